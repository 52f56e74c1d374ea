// The drafting run against the stand-in language-model server: one server
// with its projector, an analysis and a narration request per slide with the
// slide's page image, the drafts and aliases written, the server gone after.
#include <gtest/gtest.h>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_llm/draft.hpp"

#include "support/deck_builder.hpp"
#include "support/llama_standin.hpp"

namespace tavrel::draft {
namespace {

namespace fs = std::filesystem;
namespace t = tvrl_pptx::testing;
using tavrel::translate::testing::ScopedEnv;
using tvrl_base::json::Json;
using tvrl_project::store::ProjectStore;

// Builds a notes page with a slide-image placeholder and a body placeholder; the body one holds
// the note text.
std::string notes_part(const std::string& text) {
  return "<p:notes " + t::ns() + "><p:cSld><p:spTree>" + t::shape(2, "", "<p:ph type=\"sldImg\"/>", "") +
         t::shape(3, "", "<p:ph type=\"body\" idx=\"1\"/>", text) + "</p:spTree></p:cSld></p:notes>";
}

std::string title_shape(const std::string& text) {
  return t::shape(2, t::xfrm(457200, 274638, 8229600, 1143000), "<p:ph type=\"title\"/>", text);
}
std::string body_shape(const std::string& text) {
  return t::shape(3, t::xfrm(457200, 1600200, 8229600, 4525963), "", text);
}

// One slide's input and its scripted outcome: the narration is both the server's answer and the
// text expected in the story.
struct Slide {
  std::string shapes;
  std::string note;
  std::string narration;
};

// Slide 2 has no elements and a short narration: it gets the transition directive.
const std::vector<Slide>& slides() {
  static const std::vector<Slide> s = {
      {title_shape("Quarterly results") + body_shape("Revenue grew in every region"),
       "Revenue grew in all regions.", "Revenue grew in every region this quarter, led by strong demand."},
      {"", "Costs fell this year.", "Costs fell this year."},
      {title_shape("Outlook") + body_shape("We expect steady growth"), "Growth should stay steady.",
       "We expect steady growth next year as new products reach customers."},
  };
  return s;
}

// One answer serves every slide, because each has exactly one note, n1. Marking it "related" is
// what carries the note into the narration prompt that the test checks later.
std::string analysis_answer() {
  return tvrl_base::json::compact(Json{{"notes", {{"n1", "related"}}},
                                       {"pictures", Json::object()},
                                       {"decorative_text", Json::array()},
                                       {"visual_kind", "none"},
                                       {"visual_summary", ""}});
}

struct Drafting {
  // Members are initialised in this order: dir needs tmp, and log needs dir.
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create().value());
  fs::path dir = tmp.path();
  fs::path log = dir / "standin.jsonl";
  std::optional<ProjectStore> store;
  std::map<std::uint32_t, std::string> images;  // slide -> PNG bytes

  Drafting() {
    t::DeckBuilder d;
    for (const Slide& s : slides()) d.slide({s.shapes, "", "", "", notes_part(s.note), ""});
    d.write(dir / "deck.pptx");
    auto made = ProjectStore::create(dir / "deck.pptx", dir);
    EXPECT_TRUE(made.ok()) << made.error().display();
    store.emplace(std::move(made).value());
    for (std::uint32_t n = 1; n <= slides().size(); ++n) {
      // The PNG signature followed by the page number makes each image different, so a request
      // carrying another slide's page would be noticed.
      images[n] = "\x89PNG\r\n\x1a\n page " + std::to_string(n);
      char name[32];
      std::snprintf(name, sizeof name, "slide_%03u.png", n);
      // Written after the import because the folder comes from the store's layout. The name is
      // zero-padded to three digits, as in slide_001.png.
      tavrel::translate::testing::write_text(store->layout().slides_png() / name, images[n]);
    }
    Json script = Json::array();
    for (std::uint32_t n = 1; n <= slides().size(); ++n) {
      const Slide& s = slides()[n - 1];
      // Ties the analysis answer to the note as it appears in that prompt, for slide 2: Notes:
      // {"n1":"Costs fell this year."}. The narration prompt lists notes as "Relevant notes: [",
      // so this text does not match there.
      script.push_back({{"match", "Notes: {\"n1\":\"" + s.note + "\"}"}, {"content", analysis_answer()}});
      script.push_back({{"match", "narration for slide " + std::to_string(n) + " of 3 "},
                        {"content", tvrl_base::json::compact(Json{{"title", "Slide " + std::to_string(n)},
                                                                  {"narration", s.narration}})}});
    }
    tavrel::translate::testing::write_text(dir / "script.json", tvrl_base::json::compact(script));
    tavrel::translate::testing::write_text(dir / "gemma-4-E4B-it-Q4_0.gguf", "model");
    // Sits beside the model under the E4B name, because the test gives TVRL_MMPROJ no value and
    // relies on the projector being found by name.
    tavrel::translate::testing::write_text(dir / "mmproj-gemma-4-E4B-it-Q8_0.gguf", "projector");
    fs::create_directories(dir / "home");
  }

  std::string body(std::uint32_t slide) const {
    const std::string story = store->read_story(store->meta().settings.lang).value().value_or("");
    for (const auto& s : tvrl_binder::story::parse(story).sections) {
      if (s.front.slide == slide) return s.body;
    }
    return "<none>";
  }
};

TEST(DraftStandin, AnalysisAndNarrationPerSlideThroughOneServer) {
  Drafting run;
  // Declared after the fixture, so the overrides end before the folder they point into is removed.
  // HOME and XDG_DATA_HOME also lead into that folder, which keeps the run away from the user's
  // own data.
  ScopedEnv env[] = {
      {"TVRL_LLAMA_SERVER", tavrel::translate::testing::standin_llama_server().string()},
      {"TVRL_LLM_MODEL", (run.dir / "gemma-4-E4B-it-Q4_0.gguf").string()},
      {"TVRL_MMPROJ", std::nullopt},
      {"TVRL_STANDIN_LOG", run.log.string()},
      {"TVRL_STANDIN_SCRIPT", (run.dir / "script.json").string()},
      {"TVRL_STANDIN_LIFETIME_S", "120"},
      {"TVRL_STANDIN_UNHEALTHY_MS", std::nullopt},
      {"TVRL_STANDIN_EXIT", std::nullopt},
      {"HOME", (run.dir / "home").string()},
      {"XDG_DATA_HOME", (run.dir / "home" / "data").string()},
  };
  tavrel::translate::ModelGuard slot(tavrel::translate::MODEL_GATE);
  ::testing::internal::CaptureStderr();
  auto total = generate(*run.store, slot);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(total.ok()) << total.error().text() << printed;
  // A run that falls back to slide text also succeeds, so total.ok() alone proves little. The
  // missing messages show that the server's answers were used.
  EXPECT_EQ(printed.find("rejected"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("model unavailable"), std::string::npos) << printed;

  // One server, started with the projector beside the model.
  const auto lines = tavrel::translate::testing::read_log(run.log);
  // Log entries with "argv" describe a server start, so the number of pids collected is the number
  // of servers started.
  std::vector<pid_t> pids;
  for (const Json& line : lines) {
    if (line.contains("argv")) {
      pids.push_back(static_cast<pid_t>(line["pid"].get<long>()));
      const std::string argv = tvrl_base::json::compact(line["argv"]);
      EXPECT_NE(argv.find("\"--mmproj\",\"" + (run.dir / "mmproj-gemma-4-E4B-it-Q8_0.gguf").string() + "\""),
                std::string::npos)
          << argv;
    }
  }
  ASSERT_EQ(pids.size(), 1u);
  // Checked after generate has returned, while the slot is still held: the run itself must end the
  // server.
  EXPECT_TRUE(tavrel::translate::testing::process_gone(pids[0]));

  // Per slide: the analysis, then the narration, each with that slide's page image.
  const auto requests = tavrel::translate::testing::requests_to(run.log, "/completion");
  ASSERT_EQ(requests.size(), 6u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Two requests per slide: indexes 0 and 1 belong to slide 1, 2 and 3 to slide 2, 4 and 5 to
    // slide 3.
    const std::uint32_t slide = static_cast<std::uint32_t>(i / 2 + 1);
    SCOPED_TRACE("request " + std::to_string(i + 1));
    // The log keeps the request body as a string, so it needs a parse of its own.
    const Json body = Json::parse(requests[i]["body"].get<std::string>());
    const Json& prompt = body["prompt"];
    ASSERT_TRUE(prompt.is_object()) << body.dump();
    // Comparing with a one-element array also rules out extra images from other slides.
    EXPECT_EQ(prompt["multimodal_data"], Json::array({tvrl_base::base64_encode(run.images[slide])}));
    const std::string text = prompt["prompt_string"].get<std::string>();
    const Slide& s = slides()[slide - 1];
    if (i % 2 == 0) {
      EXPECT_NE(text.find("Analyze this presentation slide"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("narration for slide " + std::to_string(slide) + " of 3 "), std::string::npos);
      // The analysis kept the note as related.
      EXPECT_NE(text.find("Relevant notes: [\"" + s.note + "\"]"), std::string::npos) << text;
    }
  }

  // The sections: markers on the slides with elements, the transition where due.
  std::uint64_t bytes = 0;
  for (std::uint32_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE("slide " + std::to_string(n));
    const std::string body = run.body(n);
    bytes += body.size();
    const std::string narration = slides()[n - 1].narration;
    if (n == 2) {
      EXPECT_EQ(body, "[transition: dip 900ms] " + narration);
    } else {
      EXPECT_NE(body.find("[focus: el_"), std::string::npos) << body;
      EXPECT_EQ(body.find("[transition:"), std::string::npos) << body;
      // Only the tail is compared, because a focus marker may split the narration further up. For
      // slide 1 it is "ed by strong demand.". A narration shorter than 20 characters would make
      // the subtraction wrap and substr throw.
      const std::string last_words = narration.substr(narration.size() - 20);
      EXPECT_NE(body.find(last_words), std::string::npos) << body;
    }
  }
  // Here the total equals the stored sizes, so these drafts have no trailing line feed for the
  // section to drop.
  EXPECT_EQ(*total, bytes);

  // The alias table in project.json: the marked elements of slides 1 and 3, none for slide 2.
  const Json meta = Json::parse(tvrl_base::read_file(run.store->root() / "project.json").value());
  const Json& aliases = meta["aliases"];
  ASSERT_TRUE(aliases.is_object()) << meta.dump();
  for (const char* n : {"1", "3"}) {
    SCOPED_TRACE(n);
    // Must pass before the lookups below: on a const Json, operator[] with a missing key is
    // undefined.
    ASSERT_TRUE(aliases.contains(n)) << aliases.dump();
    EXPECT_FALSE(aliases[n].empty());
    for (const auto& [alias, id] : aliases[n].items()) {
      EXPECT_TRUE(alias.starts_with("el_")) << alias;
      EXPECT_NE(run.body(static_cast<std::uint32_t>(std::stoul(n))).find("[focus: " + alias),
                std::string::npos);
    }
  }
  // Accepts either no entry or an empty one; contains is tested first so that the lookup only
  // happens on an existing key.
  EXPECT_TRUE(!aliases.contains("2") || aliases["2"].empty()) << aliases.dump();
}

}  // namespace
}  // namespace tavrel::draft
