/*
 * These tests send named edit commands with JSON arguments to an application state and check the
 * JSON that comes back, either a value or an error. Most start from the built-in demo project of
 * three slides, change its story, storyboard, languages or transitions, then read a fresh snapshot
 * to see what the change did. Calls within a test share one state, so their order matters: hashes,
 * revisions and the active language carry over from one call to the next. The last test works on a
 * project on disk and compares its files with the workspace after each change.
 */
#include "commands/edit_commands.hpp"

#include <gtest/gtest.h>
#include <filesystem>
#include <stdexcept>

#include "tvrl_base/fs.hpp"

#include "support/edit_fixture.hpp"

namespace tavrel::commands {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::Commands;
using tavrel::testing::Reply;
using tvrl_base::json::Json;

// Answers the keys in the object's own iteration order, so comparing the result with a vector
// checks the order of the keys as well as their presence.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Looks the slide up by its number, not by its position in the list. The answer is a reference
// into the snapshot, so the snapshot has to live as long as the answer is used; a temporary one
// lasts until the end of the full expression.
const Json& slide_of(const Json& snapshot, std::uint32_t slide) {
  for (const Json& s : snapshot["slides"]) {
    if (s["slide"] == slide) return s;
  }
  // Static, because the function returns a reference and a local null would be gone by the time
  // the caller reads it.
  static const Json none;
  return none;
}

// Flattens a reply into one line for comparing. A success gives "ok", so a command that
// unexpectedly works shows up as a plain mismatch. A failure is either a bare string, as for bad
// arguments, or a record whose code, key and detail are joined by spaces.
std::string error_of(const Reply& r) {
  if (r.ok) return "ok";
  if (r.value.is_string()) return r.value.get<std::string>();
  return r.value["code"].get<std::string>() + " " + r.value["message_key"].get<std::string>() + " " +
         r.value["detail"].get<std::string>();
}

// Reads the demo whole, by one slide, by an absent slide and by a null slide, and follows the
// revision number through those reads.
TEST(IrGet, SnapshotKeysSlidesAndRevisions) {
  Commands c(AppState::with_demo());
  const Reply all = c.call("ir_get", {{"project_id", "demo"}});
  ASSERT_TRUE(all.ok) << all.value;
  EXPECT_EQ(keys(all.value),
            (std::vector<std::string>{"project_id", "project_name", "story_md", "storyboard_yaml",
                                      "storyboard_hash", "diagnostics", "notices", "slides", "active_lang",
                                      "languages", "languages_rev"}));
  EXPECT_EQ(all.value["slides"].size(), 3u);
  EXPECT_EQ(all.value["active_lang"], "en");

  // The slide argument narrows the slides list alone; the story text that comes with it is still
  // the whole one, as the comparison with the first snapshot shows.
  const Reply one = c.call("ir_get", {{"project_id", "demo"}, {"slide", 2}});
  ASSERT_TRUE(one.ok);
  ASSERT_EQ(one.value["slides"].size(), 1u);
  EXPECT_EQ(one.value["slides"][0]["slide"], 2);
  EXPECT_EQ(one.value["story_md"], all.value["story_md"]);
  // A slide number the project does not have is no error here, unlike in the update and preview
  // commands: the list is just empty.
  const Reply none = c.call("ir_get", {{"project_id", "demo"}, {"slide", 99}});
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value["slides"], Json::array());
  // An explicit null counts as no slide given, so the three slides come back.
  const Reply null_slide = c.call("ir_get", {{"project_id", "demo"}, {"slide", nullptr}});
  ASSERT_TRUE(null_slide.ok);
  EXPECT_EQ(null_slide.value["slides"].size(), 3u);

  // Every snapshot is one above the last; a check in between answers none.
  const auto rev = [](const Reply& r) { return r.value["languages_rev"].get<std::uint64_t>(); };
  EXPECT_EQ(rev(one), rev(all) + 1);
  EXPECT_EQ(rev(none), rev(one) + 1);
  EXPECT_EQ(rev(null_slide), rev(none) + 1);
  // The check is placed between two snapshots on purpose: if it took a revision number of its own,
  // the next snapshot would be two above the last instead of one.
  const Reply checked = c.call("ir_validate", {{"project_id", "demo"}});
  ASSERT_TRUE(checked.ok);
  EXPECT_EQ(keys(checked.value), (std::vector<std::string>{"errors", "warnings", "repairs"}));
  const Reply after = c.call("ir_get", {{"project_id", "demo"}});
  EXPECT_EQ(rev(after), rev(null_slide) + 1);

  EXPECT_EQ(error_of(c.call("ir_get", Json::object())), "command ir_get missing required key project_id");
  // The slide is read as an unsigned 32-bit number, so -1 is refused while the arguments are read
  // instead of being taken for an absent slide such as 99.
  EXPECT_EQ(
      error_of(c.call("ir_get", {{"project_id", "demo"}, {"slide", -1}})),
      "invalid args `slide` for command `ir_get`: invalid value: integer `-1`, expected an unsigned 32-bit "
      "integer");
}

TEST(IrValidate, ChecksGivenTextsWithoutChanging) {
  Commands c(AppState::with_demo());
  const std::string before = c.call("ir_get", {{"project_id", "demo"}}).value["story_md"];
  // The passed text replaces the project's story for this check alone. Its [pause] has no number,
  // and the same bare directive makes a story update fail with E401 further down.
  const Reply bad = c.call("ir_validate", {{"project_id", "demo"},
                                           {"story_md",
                                            "---\nslide: 1\ntitle: x\nvoice_style: warm\nlang: en\n---\n"
                                            "A [pause] B.\n"}});
  // A story with errors is still a successful check; the errors are part of the value, not a
  // failure of the command.
  ASSERT_TRUE(bad.ok) << bad.value;
  EXPECT_FALSE(bad.value["errors"].empty());
  // Without a text the project's own story is checked, here for slide 2, and the demo's has no
  // errors.
  const Reply own = c.call("ir_validate", {{"project_id", "demo"}, {"slide", 2}});
  ASSERT_TRUE(own.ok);
  EXPECT_EQ(own.value["errors"], Json::array());
  EXPECT_EQ(c.call("ir_get", {{"project_id", "demo"}}).value["story_md"], before);
}

// The refused edits come first and the accepted ones last, because the hash and body read at the
// start are the expected values for the refusals.
TEST(IrUpdateStory, AnswersOfTheDemo) {
  Commands c(AppState::with_demo());
  // Copied out of the reply, so the hash and body stay those from before the edits.
  const Json first = c.call("ir_get", {{"project_id", "demo"}}).value;
  const std::string hash = slide_of(first, 1)["section_hash"];
  const std::string body = slide_of(first, 1)["body"];

  // "0" is not the section's hash, so the edit is refused as based on another text. The detail
  // carries the current hash, and the body must be untouched afterwards.
  const Reply conflict = c.call(
      "ir_update_story", {{"project_id", "demo"}, {"slide", 1}, {"text", "Changed."}, {"base_hash", "0"}});
  EXPECT_EQ(error_of(conflict), "E702 error.ir.conflict slide=1 current_hash=" + hash);
  EXPECT_EQ(slide_of(c.call("ir_get", {{"project_id", "demo"}}).value, 1)["body"], body);

  // Checked field by field, because this failure also carries diagnostics, which error_of leaves
  // out.
  const Reply invalid =
      c.call("ir_update_story", {{"project_id", "demo"}, {"slide", 1}, {"text", "Broken [pause] text."}});
  ASSERT_FALSE(invalid.ok);
  EXPECT_EQ(invalid.value["code"], "E401");
  EXPECT_EQ(invalid.value["message_key"], "error.ir.story_invalid");
  EXPECT_FALSE(invalid.value["diagnostics"].empty());

  EXPECT_EQ(error_of(c.call("ir_update_story", {{"project_id", "demo"}, {"slide", 99}, {"text", "X."}})),
            "E402 error.ir.slide_not_found slide=99");
  EXPECT_EQ(error_of(c.call("ir_update_story", {{"project_id", "demo"}, {"slide", 1}})),
            "command ir_update_story missing required key text");

  // With no base_hash there is nothing to compare against, and the edit goes through whatever the
  // section held before.
  const Reply ok =
      c.call("ir_update_story", {{"project_id", "demo"}, {"slide", 1}, {"text", "A new opening."}});
  ASSERT_TRUE(ok.ok) << ok.value;
  EXPECT_EQ(keys(ok.value), (std::vector<std::string>{"new_hash", "warnings", "ir"}));
  EXPECT_EQ(slide_of(ok.value["ir"], 1)["body"], "A new opening.");
  // The new_hash in the answer is the section's hash in the returned snapshot, which lets a caller
  // chain edits without another read.
  EXPECT_EQ(slide_of(ok.value["ir"], 1)["section_hash"], ok.value["new_hash"]);
  // The hash answered by the last edit is accepted as the base of the next one. This is the
  // counterpart of the conflict above.
  const Reply based = c.call(
      "ir_update_story",
      {{"project_id", "demo"}, {"slide", 1}, {"text", "Second edit."}, {"base_hash", ok.value["new_hash"]}});
  EXPECT_TRUE(based.ok) << based.value;
}

TEST(IrUpdateStoryboard, MotionInEveryLanguageYamlAndPatchReader) {
  Commands c(AppState::with_demo());
  ASSERT_TRUE(c.call("ir_add_language", {{"project_id", "demo"}, {"lang", "ja"}}).ok);  // ja active

  // The patch itself is well formed, so the refusal is about the slide: E402, and not the "invalid
  // args" text that malformed patches get below.
  EXPECT_EQ(error_of(c.call("ir_update_storyboard",
                            {{"project_id", "demo"},
                             {"patch", {{"op", "set_motion"}, {"slide", 99}, {"motion", nullptr}}}})),
            "E402 error.ir.slide_not_found slide=99");

  // Makes the language the active one, then reads slide 2's motion override from a new snapshot.
  // The lambda returns a copy, as the reply it reads from ends with the statement. Each call
  // leaves its language active for what follows.
  const auto motion_in = [&](const char* lang) {
    EXPECT_TRUE(c.call("ir_set_language", {{"project_id", "demo"}, {"lang", lang}}).ok);
    return slide_of(c.call("ir_get", {{"project_id", "demo"}}).value, 2)["motion"]["override"];
  };
  // The motion is set while ja is active, then looked up under both languages, so a setting kept
  // for the active language alone would fail for en.
  const Json pan = {{"kind", "pan_and_zoom"}, {"highlight", nullptr}};
  const Reply set =
      c.call("ir_update_storyboard",
             {{"project_id", "demo"}, {"patch", {{"op", "set_motion"}, {"slide", 2}, {"motion", pan}}}});
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_EQ(keys(set.value),
            (std::vector<std::string>{"applied", "new_hash", "repairs", "warnings", "errors", "ir"}));
  EXPECT_EQ(motion_in("ja")["kind"], "pan_and_zoom");
  EXPECT_EQ(motion_in("en")["kind"], "pan_and_zoom");
  // A null motion is how an override is removed, again for both languages at once.
  const Reply cleared =
      c.call("ir_update_storyboard",
             {{"project_id", "demo"}, {"patch", {{"op", "set_motion"}, {"slide", 2}, {"motion", nullptr}}}});
  ASSERT_TRUE(cleared.ok) << cleared.value;
  EXPECT_TRUE(motion_in("en").is_null());
  EXPECT_TRUE(motion_in("ja").is_null());

  // The patch is valid but the YAML inside it is not. The command then succeeds with applied false
  // and a list of errors, so a caller has to look at applied and not just at whether the call
  // worked.
  const Reply yaml =
      c.call("ir_update_storyboard",
             {{"project_id", "demo"}, {"patch", {{"op", "replace_yaml"}, {"yaml", "slides: [unclosed"}}}});
  ASSERT_TRUE(yaml.ok) << yaml.value;
  EXPECT_EQ(yaml.value["applied"], false);
  EXPECT_FALSE(yaml.value["errors"].empty());

  // The reason is the tail of the message; the loop puts the common "invalid args `patch`" prefix
  // before it.
  struct Case {
    Json patch;
    std::string reason;
  };
  // The patches go wrong one level deeper at a time: no op, an unknown op, a slide of the wrong
  // type, an unknown motion kind. The last is not an object at all, and the explicit Json makes it
  // a plain string.
  const Case cases[] = {
      {{{"slide", 2}}, "missing field `op`"},
      {{{"op", "set_mot"}}, "unknown variant `set_mot`, expected `set_motion` or `replace_yaml`"},
      {{{"op", "set_motion"}, {"slide", "2"}}, "invalid type: string \"2\", expected u32"},
      {{{"op", "set_motion"}, {"slide", 2}, {"motion", {{"kind", "zoom"}}}},
       "unknown variant `zoom`, expected one of `zoom_and_highlight`, `pan_and_zoom`, `callout_arrow`, "
       "`camera_overview`"},
      {Json("set_motion"),
       "invalid type: string \"set_motion\", expected internally tagged enum StoryboardPatch"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.patch.dump());
    EXPECT_EQ(error_of(c.call("ir_update_storyboard", {{"project_id", "demo"}, {"patch", k.patch}})),
              "invalid args `patch` for command `ir_update_storyboard`: " + k.reason);
  }
  EXPECT_EQ(error_of(c.call("ir_update_storyboard", {{"project_id", "demo"}})),
            "command ir_update_storyboard missing required key patch");
}

// Pastes the same one-slide text twice, first merged and then as a replacement, so the difference
// in the other slides comes from the mode alone.
TEST(IrPasteStory, MergesWithoutModeAndReadsTheMode) {
  Commands c(AppState::with_demo());
  const Json before = c.call("ir_get", {{"project_id", "demo"}}).value;
  const std::string pasted =
      "---\nslide: 2\ntitle: \"Quarterly Revenue and Profit\"\nvoice_style: \"professional_calm\"\nlang: "
      "\"en\"\n---\n"
      "Pasted narration.\n";
  // No mode is given, which means merge: slide 2 takes the pasted words while slides 1 and 3 keep
  // the bodies they had.
  const Reply merged = c.call("ir_paste_story", {{"project_id", "demo"}, {"text", pasted}});
  ASSERT_TRUE(merged.ok) << merged.value;
  EXPECT_EQ(keys(merged.value),
            (std::vector<std::string>{"applied", "repairs", "changed_slides", "errors", "warnings", "ir"}));
  EXPECT_EQ(merged.value["applied"], true);
  EXPECT_EQ(slide_of(merged.value["ir"], 2)["body"], "Pasted narration.");
  EXPECT_EQ(slide_of(merged.value["ir"], 1)["body"], slide_of(before, 1)["body"]);
  EXPECT_EQ(slide_of(merged.value["ir"], 3)["body"], slide_of(before, 3)["body"]);

  // The mode is matched by exact spelling, so a capital letter is enough to refuse it.
  EXPECT_EQ(error_of(c.call("ir_paste_story", {{"project_id", "demo"}, {"text", pasted}, {"mode", "Merge"}})),
            "invalid args `mode` for command `ir_paste_story`: unknown variant `Merge`, expected `merge` or "
            "`replace`");
  // Replacing drops the sections the pasted text does not have. Slide 1 is still listed in the
  // snapshot, but has_section is false for it.
  const Reply replaced =
      c.call("ir_paste_story", {{"project_id", "demo"}, {"text", pasted}, {"mode", "replace"}});
  ASSERT_TRUE(replaced.ok) << replaced.value;
  EXPECT_EQ(replaced.value["applied"], true);
  EXPECT_FALSE(slide_of(replaced.value["ir"], 1)["has_section"].get<bool>());
}

// Covers both readings of a missing argument: no slide means every slide, and no transition means
// taking the directive away.
TEST(IrSetTransition, EverySlideOrOneSlideInEveryLanguage) {
  Commands c(AppState::with_demo());
  ASSERT_TRUE(c.call("ir_add_language", {{"project_id", "demo"}, {"lang", "ja"}}).ok);
  // Switches the active language and collects the bodies in slide order. The snapshot has a name
  // because the loop refers into it; looping directly over a temporary reply's slides would leave
  // the references dangling.
  const auto bodies = [&](const char* lang) {
    const Reply set = c.call("ir_set_language", {{"project_id", "demo"}, {"lang", lang}});
    EXPECT_TRUE(set.ok) << set.value;
    std::vector<std::string> out;
    const Reply snapshot = c.call("ir_get", {{"project_id", "demo"}});
    for (const Json& s : snapshot.value["slides"]) out.push_back(s["body"]);
    return out;
  };
  // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
  // test.
  const auto starts = [](const std::string& body, const std::string& prefix) {
    return body.rfind(prefix, 0) == 0;
  };

  const Reply one =
      c.call("ir_set_transition", {{"project_id", "demo"}, {"slide", 2}, {"transition", "push left 500ms"}});
  ASSERT_TRUE(one.ok) << one.value;
  // The answer is a snapshot like ir_get's, whose last key is the revision.
  EXPECT_EQ(keys(one.value).back(), "languages_rev");
  for (const char* lang : {"en", "ja"}) {
    SCOPED_TRACE(lang);
    const auto b = bodies(lang);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_FALSE(starts(b[0], "[transition:"));
    // The directive is put in front of the narration, which stays as it was. Under ja the same
    // English words are expected, since nothing has been translated here.
    EXPECT_TRUE(starts(b[1], "[transition: push left 500ms] The chart shows")) << b[1];
    EXPECT_FALSE(starts(b[2], "[transition:"));
  }
  // Gives a second slide a transition, so that the clearing call below has more than one to
  // remove.
  ASSERT_TRUE(
      c.call("ir_set_transition", {{"project_id", "demo"}, {"slide", 3}, {"transition", "dip 400ms"}}).ok);
  ASSERT_TRUE(c.call("ir_set_transition", {{"project_id", "demo"}}).ok);
  for (const char* lang : {"en", "ja"}) {
    SCOPED_TRACE(lang);
    for (const std::string& b : bodies(lang)) EXPECT_EQ(b.find("[transition"), std::string::npos) << b;
  }
}

TEST(IrPreview, NeighboursAcrossTransitions) {
  // Slide 2 fades in; slide 3 cuts (the template would give it its default transition).
  Commands c(AppState::with_demo());
  ASSERT_TRUE(
      c.call("ir_set_transition", {{"project_id", "demo"}, {"slide", 2}, {"transition", "fade_cross 700ms"}})
          .ok);
  ASSERT_TRUE(c.call("ir_set_transition", {{"project_id", "demo"}, {"slide", 3}, {"transition", "none"}}).ok);
  struct Case {
    std::uint32_t slide;
    std::optional<std::uint32_t> previous;
    std::optional<std::uint32_t> next;
  };
  // A slide's transition belongs to its entrance. Slide 2 fades in, so slide 1 shows slide 2 as
  // next and slide 2 shows slide 1 as previous. Slide 3 cuts, so there is no neighbour on either
  // side of that boundary.
  const Case cases[] = {{1, std::nullopt, 2}, {2, 1, std::nullopt}, {3, std::nullopt, std::nullopt}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.slide);
    const Reply p = c.call("ir_preview", {{"project_id", "demo"}, {"slide", k.slide}});
    ASSERT_TRUE(p.ok) << p.value;
    EXPECT_EQ(p.value["slide"], k.slide);
    EXPECT_EQ(p.value.contains("previous"), k.previous.has_value());
    EXPECT_EQ(p.value.contains("next"), k.next.has_value());
    for (const char* side : {"previous", "next"}) {
      if (!p.value.contains(side)) continue;
      const Json& n = p.value[side];
      EXPECT_EQ(n["slide"], std::string(side) == "previous" ? *k.previous : *k.next);
      // A neighbour comes without neighbours of its own, so the answer does not grow along a chain
      // of transitions.
      EXPECT_FALSE(n.contains("previous"));
      EXPECT_FALSE(n.contains("next"));
    }
  }
  EXPECT_EQ(error_of(c.call("ir_preview", {{"project_id", "demo"}, {"slide", 99}})),
            "E402 error.ir.slide_not_found slide=99");
}

TEST(IrPreview, ErrorsOfTheSlideAndItsNeighbours) {
  // A neighbour's failure is the answer; a throwing preview answers E000.
  auto state = AppState::with_demo();
  // The preview function is replaced by one that fails for slide 1 and hands the other slides to
  // the default.
  Commands failing(state,
                   [](const AppState& s, std::string_view id, std::uint32_t slide) -> AppResult<ir::Preview> {
                     if (slide == 1)
                       return tvrl_base::err(AppError::make("E402", "error.ir.slide_not_found", "slide=1"));
                     return Commands::default_preview()(s, id, slide);
                   });
  // Without a transition into slide 2, its preview would not need slide 1 and the planted failure
  // would not be met.
  ASSERT_TRUE(
      failing.call("ir_set_transition", {{"project_id", "demo"}, {"slide", 2}, {"transition", "dip 400ms"}})
          .ok);
  EXPECT_EQ(error_of(failing.call("ir_preview", {{"project_id", "demo"}, {"slide", 2}})),
            "E402 error.ir.slide_not_found slide=1");
  // Slide 3 does not border on slide 1, so the failure there does not touch it.
  EXPECT_TRUE(failing.call("ir_preview", {{"project_id", "demo"}, {"slide", 3}}).ok);

  // An exception leaving the preview function is turned into an error record, with the exception's
  // text as the detail.
  Commands throwing(AppState::with_demo(),
                    [](const AppState&, std::string_view, std::uint32_t) -> AppResult<ir::Preview> {
                      throw std::runtime_error("preview worker died");
                    });
  EXPECT_EQ(error_of(throwing.call("ir_preview", {{"project_id", "demo"}, {"slide", 1}})),
            "E000 error.unknown preview worker died");
}

TEST(EditCommands, UnknownProjectIsNotFound) {
  Commands c(AppState::with_demo());
  // Differs from the demo's id by one capital letter, which shows that ids are compared exactly.
  const Json id = "Demo";
  // The other arguments have the right names and types, so the project is what each command is
  // left to complain about. The one that cancels a translation answers this error too, instead of
  // a quiet false.
  const std::pair<const char*, Json> cases[] = {
      {"ir_get", {{"project_id", id}}},
      {"ir_validate", {{"project_id", id}}},
      {"ir_update_story", {{"project_id", id}, {"slide", 1}, {"text", "x"}}},
      {"ir_paste_story", {{"project_id", id}, {"text", "x"}}},
      {"ir_update_storyboard", {{"project_id", id}, {"patch", {{"op", "replace_yaml"}, {"yaml", ""}}}}},
      {"ir_set_transition", {{"project_id", id}}},
      {"ir_preview", {{"project_id", id}, {"slide", 1}}},
      {"ir_add_language", {{"project_id", id}, {"lang", "ja"}}},
      {"ir_remove_language", {{"project_id", id}, {"lang", "ja"}}},
      {"ir_set_language", {{"project_id", id}, {"lang", "ja"}}},
      {"ir_translate_language", {{"project_id", id}, {"lang", "ja"}}},
      {"ir_cancel_translation", {{"project_id", id}, {"lang", "ja"}}},
      {"ir_translation_plan", {{"project_id", id}, {"lang", "ja"}}},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(error_of(c.call(command, args)), "E402 error.project.not_found project_id=Demo");
  }
}

TEST(EditCommands, TheDemoIsNeverWritten) {
  // An empty folder becomes the working directory, so a file written to a relative path would land
  // in it and be seen at the end. The folder is declared before the guard, which is therefore
  // destroyed first.
  auto tmp = std::move(tvrl_base::TempDir::create().value());
  tavrel::testing::ScopedCwd cwd(tmp.path());
  Commands c(AppState::with_demo());
  ASSERT_TRUE(c.call("ir_update_story", {{"project_id", "demo"}, {"slide", 1}, {"text", "Edited."}}).ok);
  ASSERT_TRUE(c.call("ir_add_language", {{"project_id", "demo"}, {"lang", "ja"}}).ok);
  ASSERT_TRUE(c.call("ir_set_transition", {{"project_id", "demo"}}).ok);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// ---------------------------------------------------------------- saving

TEST(EditCommands, EachChangeIsSavedAndAFailedSaveKeepsTheChange) {
  // The opened project and the commands are built on the same state, so what the commands change
  // is what the project's files are compared with.
  auto state = AppState::with_demo();
  tavrel::testing::OpenProject project(state);
  Commands c(state);
  const Json id = project.id();
  // The order is part of the test: zh has to be added before it can be removed, and en is made
  // active before that removal.
  const std::pair<const char*, Json> changes[] = {
      {"ir_update_story", {{"project_id", id}, {"slide", 1}, {"text", "First change."}}},
      {"ir_add_language", {{"project_id", id}, {"lang", "zh"}}},
      {"ir_paste_story", {{"project_id", id}, {"text", tavrel::testing::section(2, "Pasted two.")}}},
      {"ir_set_transition", {{"project_id", id}, {"slide", 2}, {"transition", "dip 400ms"}}},
      {"ir_update_storyboard",
       {{"project_id", id},
        {"patch", {{"op", "set_motion"}, {"slide", 3}, {"motion", {{"kind", "camera_overview"}}}}}}},
      {"ir_set_language", {{"project_id", id}, {"lang", "en"}}},
      {"ir_remove_language", {{"project_id", id}, {"lang", "zh"}}},
  };
  for (const auto& [command, args] : changes) {
    SCOPED_TRACE(command);
    const Reply r = c.call(command, args);
    ASSERT_TRUE(r.ok) << r.value;
    // Checked after each command, so a change that was not saved is pinned to its own command and
    // not hidden by the next save.
    EXPECT_TRUE(project.files_match_workspace());
  }

  // A paste that applies nothing still saves.
  fs::remove(project.root() / "ir" / "story.md");
  // The story file was just deleted, so finding it again proves that this paste wrote it, although
  // no section was applied.
  const Reply nothing = c.call("ir_paste_story", {{"project_id", id}, {"text", "no sections here"}});
  ASSERT_TRUE(nothing.ok) << nothing.value;
  EXPECT_EQ(nothing.value["applied"], false);
  EXPECT_TRUE(project.files_match_workspace());

  // With the ir folder replaced by a file the save fails; the change stays.
  const fs::path ir = project.root() / "ir";
  // Renamed and not deleted, so the real folder can be put back once the failure has been seen.
  fs::rename(ir, project.root() / "ir.away");
  tavrel::translate::testing::write_text(ir, "not a folder");
  const Reply failed =
      c.call("ir_update_story", {{"project_id", id}, {"slide", 1}, {"text", "Kept in memory."}});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["code"], "E701");
  EXPECT_EQ(failed.value["message_key"], "error.project.io");
  // The edit is not rolled back when its save fails: the caller gets E701, yet the next snapshot
  // has the new words.
  EXPECT_EQ(slide_of(c.call("ir_get", {{"project_id", id}}).value, 1)["body"], "Kept in memory.");
  fs::remove(ir);
  fs::rename(project.root() / "ir.away", ir);
  // Edits another slide, so the text of slide 1 can reach the file just because a save writes the
  // whole story and not the edited section alone.
  ASSERT_TRUE(
      c.call("ir_update_story", {{"project_id", id}, {"slide", 2}, {"text", "After the repair."}}).ok);
  EXPECT_TRUE(project.files_match_workspace());
  const auto story = tvrl_base::read_file(ir / "story.md");
  ASSERT_TRUE(story.ok());
  EXPECT_NE(story->find("Kept in memory."), std::string::npos);
}

}  // namespace
}  // namespace tavrel::commands
