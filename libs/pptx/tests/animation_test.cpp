/*
 * Feeds small slide fragments through the XML parser and checks what animation::transition and
 * animation::builds read from the slide root. The string helpers nest: effect makes one animated
 * paragraph group, seq puts groups in a sequence, timing puts sequences under the root time node,
 * and slide wraps the result and parses it. builds returns a pair, with the usable builds first
 * and the rejected animations, each with a reason, second.
 */
#include "tvrl_pptx/animation.hpp"

#include <gtest/gtest.h>

#include "support/deck_builder.hpp"

using namespace tvrl_pptx;
using animation::Build;
using animation::NativeTransition;
using animation::UnsupportedAnimation;

namespace {

xml::Tree slide(const std::string& inner) {
  auto t = xml::parse("<p:sld " + tvrl_pptx::testing::ns() + "><p:cSld/>" + inner + "</p:sld>");
  // EXPECT and not ASSERT, because a gtest ASSERT needs a function that returns void.
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message);
  return std::move(t).value();
}

// The attributes go on the inner p:cTn, the one that carries the preset. An empty spid leaves the
// attribute out altogether, which gives an effect without a target shape.
std::string effect(const std::string& attrs, const std::string& spid = "4") {
  return "<p:par><p:cTn fill=\"hold\"><p:childTnLst><p:cTn " + attrs +
         "><p:childTnLst><p:set><p:cBhvr><p:cTn dur=\"1\"/><p:tgtEl><p:spTgt" +
         (spid.empty() ? std::string() : " spid=\"" + spid + "\"") +
         "><p:txEl/></p:spTgt></p:tgtEl></p:cBhvr></p:set></p:childTnLst></p:cTn></p:childTnLst></p:cTn></p:par>";
}

std::string seq(const std::string& node_type, const std::string& pars) {
  return "<p:seq><p:cTn nodeType=\"" + node_type + "\"><p:childTnLst>" + pars + "</p:childTnLst></p:cTn></p:seq>";
}

std::string timing(const std::string& seqs) {
  return "<p:timing><p:tnLst><p:par><p:cTn nodeType=\"tmRoot\"><p:childTnLst>" + seqs +
         "</p:childTnLst></p:cTn></p:par></p:tnLst></p:timing>";
}

}  // namespace

// A readable duration beats the speed word: fast with 2000 gives 2000, while slow with "soon"
// falls back to 1000 and no speed at all gives 750. A negative advTm counts as absent. p:sndAc and
// p:extLst are not taken for the kind, and in mc:AlternateContent the Choice wins over the
// Fallback.
TEST(Transition, KindDirectionDurationAdvance) {
  struct Case {
    std::string xml;
    std::optional<NativeTransition> expected;
  } cases[] = {
      {"", std::nullopt},
      {"<p:transition spd=\"fast\"><p:sndAc/></p:transition>", NativeTransition{"none", std::nullopt, 500, std::nullopt}},
      {"<p:transition spd=\"fast\" p14:dur=\"2000\"><p:fade/></p:transition>",
       NativeTransition{"fade", std::nullopt, 2000, std::nullopt}},
      {"<p:transition spd=\"slow\" dur=\"soon\"><p:push dir=\"u\"/></p:transition>",
       NativeTransition{"push", "u", 1000, std::nullopt}},
      {"<p:transition advTm=\"3000\"><p:extLst/><p14:vortex dir=\"r\"/></p:transition>",
       NativeTransition{"vortex", "r", 750, 3000}},
      {"<p:transition spd=\"med\" advTm=\"-1\" dur=\"300\"/>", NativeTransition{"none", std::nullopt, 300, std::nullopt}},
      {"<mc:AlternateContent><mc:Choice Requires=\"p14\"><p:transition spd=\"slow\" p14:dur=\"1200\"><p14:prism/>"
       "</p:transition></mc:Choice><mc:Fallback><p:transition spd=\"slow\"><p:fade/></p:transition></mc:Fallback>"
       "</mc:AlternateContent>",
       NativeTransition{"prism", std::nullopt, 1200, std::nullopt}},
  };
  for (const auto& c : cases) {
    xml::Tree t = slide(c.xml);
    EXPECT_EQ(animation::transition(t.root()), c.expected) << c.xml;
  }
}

TEST(Builds, MainSequenceClicksAndTriggers) {
  xml::Tree t = slide(timing(seq(
      "mainSeq",
      effect("presetID=\"10\" presetClass=\"entr\" presetSubtype=\"x\" nodeType=\"clickEffect\"") +
          "<p:par><p:cTn><p:childTnLst>"
          "<p:cTn presetID=\"2\" presetClass=\"emph\" presetSubtype=\"4\" nodeType=\"withEffect\">"
          "<p:childTnLst><p:set><p:cBhvr><p:tgtEl><p:spTgt spid=\"5\"/></p:tgtEl></p:cBhvr></p:set></p:childTnLst></p:cTn>"
          "</p:childTnLst></p:cTn></p:par>" +
          "<p:par><p:cTn/></p:par><p:other/>" +
          effect("presetID=\"1\" presetClass=\"exit\" nodeType=\"afterEffect\"", "6") +
          effect("presetID=\"0\" presetClass=\"path\"") + effect("presetClass=\"entr\"") +
          effect("presetID=\"3\" presetClass=\"entr\"", ""))));
  auto [builds, unsupported] = animation::builds(t.root());
  // The click number is the position among the p:par children of the main sequence. The empty
  // p:par takes number 2 and p:other takes none, so the exit effect gets 3. The subtype "x" is not
  // a number and reads as 0.
  EXPECT_EQ(builds, (std::vector<Build>{
                        {4, "entr", 10, 0, 0, "click"},
                        {5, "emph", 2, 4, 1, "with_previous"},
                        {6, "exit", 1, 0, 3, "after_previous"},
                    }));
  // One effect has a class that is not supported, one has no preset id and one has no target
  // shape. They share the reason "class", and the missing parts stay nullopt.
  EXPECT_EQ(unsupported, (std::vector<UnsupportedAnimation>{
                             {4, "path", 0, "class"},
                             {4, "entr", std::nullopt, "class"},
                             {std::nullopt, "entr", 3, "class"},
                         }));
}

TEST(Builds, OtherSequencesAreUnsupportedTriggers) {
  // The p:seq without a p:cTn is passed over and adds to neither list. Clicks in the main sequence
  // start at 0 whatever stands before it, and an effect without a nodeType counts as a click.
  xml::Tree t = slide(timing(seq("interactiveSeq", effect("presetID=\"10\" presetClass=\"entr\"", "7")) +
                             "<p:seq><p:childTnLst/></p:seq>" +
                             seq("mainSeq", effect("presetID=\"10\" presetClass=\"entr\"", "8"))));
  auto [builds, unsupported] = animation::builds(t.root());
  EXPECT_EQ(builds, (std::vector<Build>{{8, "entr", 10, 0, 0, "click"}}));
  EXPECT_EQ(unsupported, (std::vector<UnsupportedAnimation>{{7, "entr", 10, "trigger"}}));
  xml::Tree none = slide("");
  EXPECT_TRUE(animation::builds(none.root()).first.empty());
}
