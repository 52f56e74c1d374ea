/*
 * Pins down the two hashes of a script section and the exact text each is computed from. The
 * section hash covers the front matter and the body, while the speech hash covers the language,
 * the spoken and written text and the directives that shape the sound. Tests compare the input
 * text first and the digest after it, so a failure shows whether the layout or the hashing
 * changed. Further tests vary one thing at a time to show what must and must not alter a hash. The
 * directive texts tested near the end are the form in which directives enter the speech input.
 */
#include "tvrl_binder/bind_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tvrl_binder::bind {
namespace {

using namespace story;
using model::TransitionEffect;
using model::TransitionParam;

// Leaves voice_id and notes_ref absent; tests that need them set them afterwards. The two closing
// numbers are line positions in the script.
Section make_section(std::uint32_t slide, std::string title, VoiceStyle style, Lang lang,
                     std::string body) {
  return Section{FrontMatter{slide, std::move(title), style, lang, std::nullopt, std::nullopt},
                 std::move(body), 1, 7};
}

// Keeps only the spoken part of the analysis, which is what the speech hash takes.
Spoken analysed(const std::string& body) { return analyse_body(body, 1, std::nullopt).spoken; }

TEST(SectionHash, InputLayoutAndKnownValues) {
  Section s = make_section(3, "Revenue", VoiceStyle::Warm, Lang::Zh, "Hello\nWorld");
  // Fields are joined by line feeds in a fixed order. An absent voice_id leaves an empty line and
  // an absent notes_ref reads "None"; nothing follows the body.
  EXPECT_EQ(section_hash_input(s), "3\nRevenue\nWarm\nZh\n\nNone\nHello\nWorld");
  EXPECT_EQ(section_hash(s), "f234af9110c517053c9c66fe0c711ec682398629bec1686b573513574d906597");

  Section t = make_section(1, "标题", VoiceStyle::ProfessionalCalm, Lang::Ja, "");
  t.front.voice_id = "zf_01";
  t.front.notes_ref = false;
  // With an empty body the input ends in the separator after notes_ref.
  EXPECT_EQ(section_hash_input(t), "1\n标题\nProfessionalCalm\nJa\nzf_01\nSome(false)\n");
  EXPECT_EQ(section_hash(t), "7e14f3076fd5a4cf02789b18a5c5356c515b6cea88d96444a34bb5f1e087d50c");
  t.front.notes_ref = true;
  EXPECT_EQ(section_hash_input(t), "1\n标题\nProfessionalCalm\nJa\nzf_01\nSome(true)\n");
}

TEST(SectionHash, WhatChangesIt) {
  const Section base = make_section(2, "T", VoiceStyle::Narration, Lang::En, "Body");
  Section moved = base;
  // Line positions are not part of the input, so text added above a section leaves its hash alone.
  moved.fence_line = 40;
  moved.body_line = 46;
  EXPECT_EQ(section_hash(moved), section_hash(base));
  Section empty_id = base;
  empty_id.front.voice_id = "";
  EXPECT_EQ(section_hash(empty_id), section_hash(base));  // empty and absent read alike
  Section notes = base;
  notes.front.notes_ref = false;
  // Unlike an empty voice_id, a notes_ref of false differs from an absent one: "Some(false)"
  // against "None".
  EXPECT_NE(section_hash(notes), section_hash(base));
  Section body = base;
  body.body = "Bodz";
  EXPECT_NE(section_hash(body), section_hash(base));
  // The section from a parsed script hashes the same as the one built here.
  const ParsedStory p =
      parse("---\nslide: 2\ntitle: T\nvoice_style: narration\nlang: en\n---\nBody\n\n");
  ASSERT_EQ(p.sections.size(), 1u);
  // The script ends in "Body" and two line feeds while base holds just "Body", so trailing line
  // feeds must not reach the hash.
  EXPECT_EQ(section_hash(p.sections[0]), section_hash(base));
}

TEST(SpeechHash, InputLayoutAndKnownValues) {
  const Spoken hello = analysed("[focus: Chart]Hello[pause: 500] world");
  // The layout is the language, the text as spoken, the text as written, then one line per sound
  // directive with its offset. The pause stands after the five characters of "Hello"; the focus
  // directive leaves no line.
  EXPECT_EQ(speech_hash_input(hello, Lang::En),
            "En\nHello world\nHello world\n5:Pause { ms: 500 }\n");
  EXPECT_EQ(speech_hash(hello, Lang::En),
            "2c57cd6a1468d36e564512c8b097efd10800843534626cdda6def51c57d13275");

  const Spoken zh = analysed("我去，银行[say: yínháng][speed: 1][break][lang: ja][next]");
  // The reading replaces 银行 in the spoken line only. Offset 5 counts characters, not the 15 bytes
  // before it, and directives at the same offset keep their order in the script.
  EXPECT_EQ(speech_hash_input(zh, Lang::Zh),
            "Zh\n我去，yínháng\n我去，银行\n5:Say { reading: \"yínháng\" }\n"
            "5:Speed { rate: 1.0 }\n5:Break\n5:Lang { lang: Ja }\n");
  EXPECT_EQ(speech_hash(zh, Lang::Zh),
            "38217b116db22ea795a3833eb03ddbde15a78dc0271f6f38ad0a85724ab145e2");
}

TEST(SpeechHash, OnlySoundDirectivesCount) {
  const std::string plain = speech_hash(analysed("Look at this chart"), Lang::En);
  for (const char* body :
       {"[focus: Chart 1 | glow]Look at [reveal: Box]this [hide: Logo]chart[next]",
        "[transition: push left 800]Look at [emph]this[/emph] chart"}) {
    EXPECT_EQ(speech_hash(analysed(body), Lang::En), plain) << body;
  }
  EXPECT_NE(speech_hash(analysed("Look at this chart"), Lang::Ja), plain);
  // The text and the pause are equal here; only the offsets 4 and 3 differ.
  EXPECT_NE(speech_hash(analysed("Look[pause: 1] at"), Lang::En),
            speech_hash(analysed("Loo[pause: 1]k at"), Lang::En));
}

TEST(SpeechHash, EveryPauseAndRateCounts) {
  // Stored audio is reused by this hash, and pauses and rates shape that audio.
  const char* bodies[] = {"One. Two.", "One. [pause: 5000] Two.", "One. [pause: 4999] Two.",
                          "One. Two.[pause: 5000]", "[speed: 0.8] One. Two.", "[speed: 0.9] One. Two.",
                          "One. [speed: 0.8] Two."};
  std::vector<std::string> hashes;
  for (const char* body : bodies) {
    const std::string h = speech_hash(analysed(body), Lang::En);
    // Each hash is looked up among those before it, so the bodies are proved different pair by
    // pair.
    EXPECT_EQ(std::count(hashes.begin(), hashes.end(), h), 0) << body;
    hashes.push_back(h);
  }
}

TEST(SpeechHash, QuotedReadingsAreEscaped) {
  // The literal is split before "d" because C++ would otherwise read that letter as one more digit
  // of the hex escape.
  const Spoken s = analysed("词[say: a\"b\\c\xE3\x80\x80" "d]");
  // Escaping applies to the quoted reading in the directive line only. The spoken line holds the
  // same quote, backslash and wide blank U+3000 unchanged.
  EXPECT_EQ(speech_hash_input(s, Lang::Zh),
            "Zh\na\"b\\c\xE3\x80\x80" "d\n词\n1:Say { reading: \"a\\\"b\\\\c\\u{3000}d\" }\n");
}

TEST(DirectiveDebugText, EveryKind) {
  struct Case {
    DirectiveKind kind;
    const char* text;
  };
  // Optional values print as None or Some(...). A whole rate keeps its ".0", and 1.2f prints as
  // 1.2 without the digits of its inexact float value. Printable Japanese text is not escaped. A
  // changed text for a sound directive changes the speech hashes that include it.
  const Case cases[] = {
      {kind::Pause{500}, "Pause { ms: 500 }"},
      {kind::Focus{"Chart 1", std::nullopt, "Chart 1"},
       "Focus { target: \"Chart 1\", effect: None, value: \"Chart 1\" }"},
      {kind::Focus{"A", "zoom", "A | zoom"},
       "Focus { target: \"A\", effect: Some(\"zoom\"), value: \"A | zoom\" }"},
      {kind::Reveal{"Logo", "glow"}, "Reveal { target: \"Logo\", effect: Some(\"glow\") }"},
      {kind::Hide{"Logo"}, "Hide { target: \"Logo\" }"},
      {kind::Next{}, "Next"},
      {kind::Transition{TransitionEffect::Push, TransitionParam::Left, 800u},
       "Transition { effect: Push, param: Some(Left), duration_ms: Some(800) }"},
      {kind::Transition{TransitionEffect::FadeCross, std::nullopt, std::nullopt},
       "Transition { effect: FadeCross, param: None, duration_ms: None }"},
      {kind::EmphStart{}, "EmphStart"},
      {kind::EmphEnd{}, "EmphEnd"},
      {kind::Speed{1.2f}, "Speed { rate: 1.2 }"},
      {kind::Speed{1.0f}, "Speed { rate: 1.0 }"},
      {kind::Speed{1.25f}, "Speed { rate: 1.25 }"},
      {kind::Speed{0.6f}, "Speed { rate: 0.6 }"},
      {kind::Say{"えーあい"}, "Say { reading: \"えーあい\" }"},
      {kind::Break{}, "Break"},
      {kind::Lang{Lang::Ja}, "Lang { lang: Ja }"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.kind), c.text);
}

TEST(Hex, Bytes) {
  EXPECT_EQ(hex(""), "");
  // The length is passed explicitly because the first byte is zero and would end a C string at
  // once.
  EXPECT_EQ(hex(std::string_view("\x00\x0f\xa0", 3)), "000fa0");
}

}  // namespace
}  // namespace tvrl_binder::bind
