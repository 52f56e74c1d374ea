/*
 * Turns a slide's p:transition and p:timing elements into plain records. transition reads the one
 * transition; builds goes through every p:seq and sorts its effects into playable builds and
 * unsupported ones. Effects pass from effects_in to read_effect, and the integer attributes go
 * through number_attr, where a value that does not parse counts as absent. No state is kept
 * between calls.
 */
#include "tvrl_pptx/animation.hpp"

#include "numbers.hpp"

namespace tvrl_pptx::animation {
namespace {

std::optional<std::uint32_t> number_attr(const xml::Node& n, std::string_view name) {
  auto v = n.attr(name);
  if (!v) return std::nullopt;
  return detail::parse_u32(*v);
}

struct Effect {
  std::string cls;
  std::optional<std::uint32_t> preset_id;
  std::optional<std::uint32_t> spid;
};

// Takes the first p:spTgt below the effect, so an effect with several targets reports only the
// first shape.
Effect read_effect(const xml::Node& ctn) {
  Effect e;
  e.cls = std::string(ctn.attr("presetClass").value_or(""));
  e.preset_id = number_attr(ctn, "presetID");
  if (auto tgt = ctn.find("p:spTgt")) e.spid = number_attr(*tgt, "spid");
  return e;
}

// The presetClass attribute marks an effect; p:cTn nodes without it only group or time others and
// are dropped. Document order is kept.
std::vector<xml::Node> effects_in(const xml::Node& n) {
  std::vector<xml::Node> all, out;
  n.find_all("p:cTn", all);
  for (const xml::Node& c : all)
    if (c.attr("presetClass")) out.push_back(c);
  return out;
}

}  // namespace

std::optional<NativeTransition> transition(const xml::Node& slide) {
  auto tr = slide.child("p:transition");
  if (!tr) return std::nullopt;
  NativeTransition t;
  t.kind = "none";
  // The first child that is neither sound nor extension list names the transition: "p:push" gives
  // "push". Without one the kind stays "none".
  for (xml::Node c : tr->children()) {
    if (c.name() == "p:sndAc" || c.name() == "p:extLst") continue;
    std::string_view n = c.name();
    auto colon = n.rfind(':');
    t.kind = std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
    if (auto dir = c.attr("dir")) t.dir = std::string(*dir);
    break;
  }
  // An exact duration wins, p14:dur before dur. The coarse spd counts only when neither parses,
  // and a missing spd gives 750.
  if (auto d = number_attr(*tr, "p14:dur")) {
    t.duration_ms = *d;
  } else if (auto d2 = number_attr(*tr, "dur")) {
    t.duration_ms = *d2;
  } else {
    auto spd = tr->attr("spd");
    t.duration_ms = spd == "fast" ? 500 : spd == "slow" ? 1000 : 750;
  }
  t.advance_after_ms = number_attr(*tr, "advTm");
  return t;
}

std::pair<std::vector<Build>, std::vector<UnsupportedAnimation>> builds(const xml::Node& slide) {
  std::vector<Build> out;
  std::vector<UnsupportedAnimation> unsupported;
  auto timing = slide.child("p:timing");
  if (!timing) return {out, unsupported};
  std::vector<xml::Node> seqs;
  timing->find_all("p:seq", seqs);
  for (const xml::Node& seq : seqs) {
    auto ctn = seq.child("p:cTn");
    if (!ctn) continue;
    auto list = ctn->child("p:childTnLst");
    if (!list) continue;
    // A sequence without a nodeType also lands here; its effects are reported and take no click
    // number.
    if (ctn->attr("nodeType") != "mainSeq") {
      for (const xml::Node& fx : effects_in(*list)) {
        Effect e = read_effect(fx);
        unsupported.push_back({e.spid, e.cls, e.preset_id, "trigger"});
      }
      continue;
    }
    // Counts the p:par children of the main sequence. All effects inside one share its number, so
    // those in the third p:par get click 2, even if the second held none.
    std::uint32_t click = 0;
    for (xml::Node par : list->children()) {
      if (par.name() != "p:par") continue;
      for (const xml::Node& fx : effects_in(par)) {
        Effect e = read_effect(fx);
        bool playable = e.cls == "entr" || e.cls == "emph" || e.cls == "exit";
        if (!e.spid || !e.preset_id || !playable) {
          unsupported.push_back({e.spid, e.cls, e.preset_id, "class"});
          continue;
        }
        Build b;
        b.spid = *e.spid;
        b.cls = e.cls;
        b.preset_id = *e.preset_id;
        b.preset_subtype = number_attr(fx, "presetSubtype").value_or(0);
        b.click = click;
        auto node_type = fx.attr("nodeType");
        // Any other or missing nodeType counts as started by a click.
        b.trigger = node_type == "afterEffect"  ? "after_previous"
                    : node_type == "withEffect" ? "with_previous"
                                                : "click";
        out.push_back(std::move(b));
      }
      if (click != UINT32_MAX) ++click;
    }
  }
  return {out, unsupported};
}

}  // namespace tvrl_pptx::animation
