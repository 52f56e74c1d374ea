// The project lifecycle through the executable's socket, with the real office
// converter and PDFium: create, import, thumbnails, open, settings, close,
// a failing stage 1, a second instance, and the CJK fonts pack.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"

#include "render_decks.hpp"
#include "support/app_process.hpp"
#include "support/e2e.hpp"
#include "support/http_server.hpp"
#include "support/image_size.hpp"
#include "support/llama_standin.hpp"
#include "support/voice_fixture.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppProcess;
using testing::read_text;
using testing::ShellClient;
using tvrl_base::json::Json;
using Env = std::vector<std::pair<std::string, std::string>>;

// Drives the built executable over its socket and checks both the answers and the files left on
// disk. Each test makes a Lab, which holds the deck and the folders, starts one or more AppProcess
// runs with variables from Lab::env, and sends commands through a connected ShellClient. The
// project folder on disk is the state the steps share: its project.json, lock file and stage 1
// output are read back after the commands that change them. The steps within a test build on each
// other, so their order matters. FontsPack adds a local download source whose request count and
// failure switch the last test uses.
const char* const kNoto = "/usr/share/fonts/opentype/noto";

// Parses with exceptions turned off, so text that is not valid JSON gives a discarded value
// instead of throwing here.
Json read_json(const fs::path& path) { return Json::parse(read_text(path), nullptr, false); }

// Used for comparing whole answers: an error with an extra, missing or different field does not
// match, not just one with another code.
Json error_record(const std::string& code, const std::string& key, const std::string& detail) {
  return Json{{"code", code}, {"message_key", key}, {"detail", detail}};
}

// A folder with the three-slide deck "Q3 review.pptx" (Chinese text on slide
// 2), the speech fixture models and a home of its own.
struct Lab {
  // The paths below are built from tmp, and members are initialised in declaration order, so tmp
  // must stay declared above them.
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create("tvrl-lifecycle-").value());
  tavrel::synthesize::testing::SpeechEnv speech;
  fs::path decks = tmp.path() / "decks";
  fs::path out = tmp.path() / "out";
  fs::path deck = decks / "Q3 review.pptx";

  Lab() {
    fs::create_directories(decks);
    fs::create_directories(out);
    fs::create_directories(tmp.path() / "home");
    // The page is 25.4 by 14.2875, a 16:9 shape, which fits the 1920 by 1080 thumbnails checked
    // after the import. An empty string from make_pptx means success; any other text shows up in
    // the failure message. The check is non-fatal because gtest's fatal assertions cannot be used
    // in a constructor.
    const std::string made = render_decks::make_pptx(
        decks, {{"Q3 review", render_decks::fodp(25.4, 14.2875,
                                                 {{"Quarterly results", "Revenue grew in every region"},
                                                  {"第二季度", "第二季度收入增长，利润稳定"},
                                                  {"Outlook", "We expect steady growth"}})}});
    EXPECT_EQ(made, "");
  }

  // The application's variables; a name given with no value is left unset.
  Env env(const Env& extra = {}, bool fonts_dir = true) const {
    Env e = {{"TVRL_PDFIUM", testing::pdfium_library().string()},
             {"HOME", (tmp.path() / "home").string()},
             {"XDG_DATA_HOME", (tmp.path() / "home" / "data").string()}};
    // With fonts_dir false the name is left out of the list altogether. The font pack cases need
    // that, because nothing is fetched while this variable is set.
    if (fonts_dir) e.emplace_back("TVRL_FONTS_DIR", kNoto);
    for (const auto& [name, value] : extra) {
      // An extra entry overwrites the value already in the list, so no name appears twice. For
      // example, {"HOME", ""} turns the temporary home into an empty value and does not add a
      // second HOME. If extra itself repeats a name, the last value wins.
      bool replaced = false;
      for (auto& [n, v] : e) {
        if (n == name) {
          v = value;
          replaced = true;
        }
      }
      if (!replaced) e.emplace_back(name, value);
    }
    return e;
  }

  // A converter that records the fonts configuration it was given and fails.
  fs::path failing_converter(const fs::path& log) const {
    // The script path is fixed for the Lab, so a second call with another log replaces the first
    // script. The script appends to the log, so text from several runs piles up there, and it
    // stands between single quotes in the shell line, so the log path must not contain one.
    const fs::path script = tmp.path() / "soffice-fails";
    tavrel::translate::testing::write_text(
        script, "#!/bin/sh\nif [ -n \"$FONTCONFIG_FILE\" ]; then cat \"$FONTCONFIG_FILE\" >> '" +
                    log.string() + "'; fi\nexit 1\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }
};

// A wrong outcome is recorded as a non-fatal failure and the answer is returned all the same, so
// the test goes on with an error record where it expected a result. Imports pass a longer timeout
// than the default.
Json invoke_ok(ShellClient& client, const std::string& command, const Json& args,
               std::chrono::milliseconds timeout = 60s) {
  auto [ok, value] = client.invoke(command, args, timeout);
  EXPECT_TRUE(ok) << command << ": " << value.dump();
  return value;
}
// Returns the whole error, so a caller can compare it with error_record or, where the detail
// varies, check single fields.
Json invoke_err(ShellClient& client, const std::string& command, const Json& args,
                std::chrono::milliseconds timeout = 60s) {
  auto [ok, value] = client.invoke(command, args, timeout);
  EXPECT_FALSE(ok) << command << ": " << value.dump();
  return value;
}

TEST(ProjectLifecycle, CreateImportOpenSettingsAndClose) {
  Lab lab;
  AppProcess app(TVRL_TAVREL_EXE, lab.env());
  ASSERT_TRUE(app.ok());
  ShellClient client;
  ASSERT_TRUE(client.connect(app.url()));
  const fs::path root = lab.out / "Q3 review.tavpro";
  const Json create_args = {{"pptx_path", lab.deck.string()}, {"output_dir", lab.out.string()}};

  // Create.
  const Json view = invoke_ok(client, "project_create", create_args);
  // The keys are gathered in iteration order and compared as a list, so this pins their order as
  // well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  ASSERT_EQ(keys, (std::vector<std::string>{"project_id", "project_path", "name", "state", "subtitles",
                                            "template_default"}));
  const std::string id = view["project_id"].get<std::string>();
  EXPECT_EQ(view["project_path"], root.string());
  EXPECT_EQ(view["state"], "created");
  EXPECT_EQ(view["template_default"], "data_focus_v1");
  EXPECT_EQ(read_json(root / "project.json")["settings"]["template_default"], "data_focus_v1");
  EXPECT_TRUE(fs::exists(root / "lock"));
  // While the project is open, creating it again from the same deck answers the same view. After
  // the close at the end of this test, the same call is refused because the folder exists.
  EXPECT_EQ(invoke_ok(client, "project_create", create_args), view);
  // The deck path "/" has no file name to call a project folder after, and the refusal names the
  // output folder itself.
  EXPECT_EQ(invoke_err(client, "project_create", {{"pptx_path", "/"}, {"output_dir", lab.out.string()}}),
            error_record("E402", "error.project.exists", lab.out.string()));
  // A deck path that names nothing, or a folder: the cause as its key, the import's words as
  // detail; nothing is made.
  const struct {
    // The first row misspells the deck's name, so nothing is there. The second goes through the
    // deck file as if it were a folder, and the third is a folder that does exist.
    fs::path deck;
    const char* key;
    std::string cause;
  } unreadable[] = {
      {lab.decks / "Q3 reveiw.pptx", "error.project.deck_missing", "No such file or directory"},
      {lab.deck / "slides.pptx", "error.project.deck_missing", "Not a directory"},
      {lab.decks, "error.project.deck_folder", "not a regular file"},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.deck.string());
    EXPECT_EQ(invoke_err(client, "project_create",
                         {{"pptx_path", c.deck.string()}, {"output_dir", lab.out.string()}}),
              error_record("E101", c.key,
                           "PPTX import failed: E701 io error at " + c.deck.string() + ": " + c.cause));
    // The folder that must not appear is derived from the deck's stem: "Q3 reveiw.tavpro",
    // "slides.tavpro" and "decks.tavpro" for the three rows.
    EXPECT_FALSE(fs::exists(lab.out / (c.deck.stem().string() + ".tavpro")));
  }

  // Import.
  // The store makes the image folder with the project: no images yet.
  EXPECT_EQ(invoke_ok(client, "project_thumbnails", {{"project_id", id}}), Json::array());
  const Json summary = invoke_ok(client, "project_import", {{"project_id", id}}, 600s);
  EXPECT_EQ(summary, read_json(root / "source" / "stage1.json"));
  const Json meta = read_json(root / "project.json");
  EXPECT_EQ(meta["state"], "analyzing");
  // Only some non-empty voice is required, so the test does not depend on which one the import
  // settles on.
  EXPECT_TRUE(meta["settings"]["voice_id"].is_string() &&
              !meta["settings"]["voice_id"].get<std::string>().empty())
      << meta["settings"].dump();
  const Json thumbnails = invoke_ok(client, "project_thumbnails", {{"project_id", id}});
  ASSERT_EQ(thumbnails.size(), 3u);
  const std::string prefix = "data:image/png;base64,";
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    // Slides are numbered from 1 while the array starts at 0, so entry 0 must carry slide 1.
    EXPECT_EQ(thumbnails[i]["slide"], i + 1);
    const std::string url = thumbnails[i]["data_url"].get<std::string>();
    // Searching backwards from position 0 matches only at the very start. The check is fatal
    // because the lines below cut off the prefix by its length before decoding, which would throw
    // on a shorter string.
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    EXPECT_EQ(
        testing::png_size(tvrl_base::base64_decode(std::string_view(url).substr(prefix.size())).value()),
        std::make_pair(1920u, 1080u));
  }
  // The refused second import must leave the file unchanged byte for byte, so its text is kept,
  // not just its parsed state.
  const std::string meta_before = read_text(root / "project.json");
  const Json again = invoke_err(client, "project_import", {{"project_id", id}}, 600s);
  EXPECT_EQ(again["code"], "E702");
  EXPECT_EQ(again["message_key"], "error.project.state");
  EXPECT_EQ(read_text(root / "project.json"), meta_before);

  // Open: every path to the open folder answers its view; a copy is refused.
  const Json current = invoke_ok(client, "project_create", create_args);
  fs::create_directory_symlink(root, lab.tmp.path() / "link");
  for (const std::string& path : {root.string(), (root / "project.json").string(), root.string() + "/",
                                  (lab.tmp.path() / "link").string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(invoke_ok(client, "project_open", {{"project_path", path}}), current);
  }
  EXPECT_TRUE(fs::exists(root / "lock"));
  const fs::path copy = lab.tmp.path() / "copy.tavpro";
  fs::copy(root, copy, fs::copy_options::recursive);
  // The recursive copy brought the lock file along. With it removed, the refusal must come from
  // the project id being open already, and the check after it shows that the refused open left no
  // lock behind.
  fs::remove(copy / "lock");
  const std::string open_from = id + " is open from " + current["project_path"].get<std::string>();
  EXPECT_EQ(invoke_err(client, "project_open", {{"project_path", copy.string()}}),
            error_record("E702", "error.project.locked", open_from));
  EXPECT_FALSE(fs::exists(copy / "lock"));
  // A folder whose project.json is a link to the open one's: the refusal names the open folder.
  const fs::path linked = lab.tmp.path() / "linked.tavpro";
  fs::copy(root, linked, fs::copy_options::recursive);
  fs::remove(linked / "lock");
  // The copied project.json has to go first, since creating a link fails where a file already
  // exists.
  fs::remove(linked / "project.json");
  fs::create_symlink(root / "project.json", linked / "project.json");
  EXPECT_EQ(invoke_err(client, "project_open", {{"project_path", linked.string()}}),
            error_record("E702", "error.project.locked", open_from));
  EXPECT_FALSE(fs::exists(linked / "lock"));

  // Settings.
  Json changed =
      invoke_ok(client, "project_set_template", {{"project_id", id}, {"template", "corporate_clean_v1"}});
  EXPECT_EQ(changed["template_default"], "corporate_clean_v1");
  EXPECT_EQ(read_json(root / "project.json")["settings"]["template_default"], "corporate_clean_v1");
  EXPECT_EQ(invoke_ok(client, "project_save", {{"project_id", id}}), Json(nullptr));
  // The storyboard lies in a folder named after the project's language, so the language is read
  // from the settings and not assumed.
  const std::string lang = read_json(root / "project.json")["settings"]["lang"].get<std::string>();
  const fs::path storyboard = root / "storyboard" / lang / "storyboard.yaml";
  EXPECT_NE(read_text(storyboard).find("corporate_clean_v1"), std::string::npos)
      << read_text(storyboard).substr(0, 300);
  // A template name is stored as given: this made-up one is accepted, answered back and written to
  // project.json.
  changed = invoke_ok(client, "project_set_template", {{"project_id", id}, {"template", "nope_v9"}});
  EXPECT_EQ(changed["template_default"], "nope_v9");
  EXPECT_EQ(read_json(root / "project.json")["settings"]["template_default"], "nope_v9");
  changed = invoke_ok(client, "project_set_subtitles", {{"project_id", id}, {"enabled", false}});
  EXPECT_EQ(changed["subtitles"], false);
  EXPECT_EQ(read_json(root / "project.json")["settings"]["subtitles"]["enabled"], false);

  // The demo has no folder.
  const Json demo_gone = error_record("E402", "error.project.not_found", "project_id=demo");
  EXPECT_EQ(invoke_err(client, "project_thumbnails", {{"project_id", "demo"}}), demo_gone);
  EXPECT_EQ(invoke_err(client, "project_set_template", {{"project_id", "demo"}, {"template", "x"}}),
            demo_gone);
  EXPECT_EQ(invoke_err(client, "project_set_subtitles", {{"project_id", "demo"}, {"enabled", true}}),
            demo_gone);
  EXPECT_EQ(invoke_err(client, "project_import", {{"project_id", "demo"}}), demo_gone);

  // Close.
  const Json gone = error_record("E402", "error.project.not_found", "project_id=" + id);
  EXPECT_EQ(invoke_ok(client, "project_close", {{"project_id", id}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(root / "lock"));
  EXPECT_EQ(invoke_err(client, "project_thumbnails", {{"project_id", id}}), gone);
  EXPECT_EQ(invoke_err(client, "project_close", {{"project_id", id}}), gone);
  EXPECT_EQ(invoke_err(client, "project_close", {{"project_id", "demo"}}), demo_gone);
  // The demo's pictures come through a command of their own, which still answers after the project
  // is closed, while the project commands treat the demo's id as unknown.
  EXPECT_EQ(invoke_ok(client, "demo_thumbnails", {{"project_id", "demo"}}).size(), 3u);
  EXPECT_EQ(invoke_err(client, "project_create", create_args),
            error_record("E402", "error.project.exists", root.string()));
}

// Follows one project through two application runs: stage 1 fails in the first, the second is
// refused while the first holds the lock, and after the first exits the second opens the project
// and imports it successfully.
TEST(ProjectLifecycle, FailedStageOneSecondInstanceAndRecovery) {
  Lab lab;
  const fs::path root = lab.out / "Q3 review.tavpro";
  // Held by pointer so that the first process can be ended and destroyed halfway through, while
  // the second keeps running.
  auto first = std::make_unique<AppProcess>(
      TVRL_TAVREL_EXE,
      lab.env({{"TVRL_SOFFICE", lab.failing_converter(lab.tmp.path() / "conf.log").string()}}));
  ASSERT_TRUE(first->ok());
  ShellClient a;
  ASSERT_TRUE(a.connect(first->url()));
  const Json view =
      invoke_ok(a, "project_create", {{"pptx_path", lab.deck.string()}, {"output_dir", lab.out.string()}});
  const std::string id = view["project_id"].get<std::string>();
  const Json failed = invoke_err(a, "project_import", {{"project_id", id}}, 600s);
  EXPECT_EQ(failed["code"], "E101");
  EXPECT_EQ(failed["message_key"], "error.project.import_failed");
  // Only the start of the detail is checked; the rest is left open and printed if the check fails.
  EXPECT_EQ(failed["detail"].get<std::string>().rfind("PPTX import failed: E101", 0), 0u) << failed.dump();
  EXPECT_EQ(read_json(root / "project.json")["state"], "failed");

  // This run gets no failing converter, which is what lets the later import of the same project
  // succeed.
  AppProcess second(TVRL_TAVREL_EXE, lab.env());
  ASSERT_TRUE(second.ok());
  ShellClient b;
  ASSERT_TRUE(b.connect(second.url()));
  // The expected detail contains the first process's id, so this has to run before that process is
  // ended and reset.
  EXPECT_EQ(invoke_err(b, "project_open", {{"project_path", root.string()}}),
            error_record("E702", "error.project.locked",
                         "another instance holds the project lock: " + (root / "lock").string() + " (pid " +
                             std::to_string(first->pid()) + " is running)"));

  // A clean exit releases the idle project's lock, so the other instance can open it.
  a.close();
  ASSERT_TRUE(first->terminate(20s).has_value());
  first.reset();
  EXPECT_FALSE(fs::exists(root / "lock"));
  const Json reopened = invoke_ok(b, "project_open", {{"project_path", root.string()}});
  // The failed state was read back from disk by another process. A failed project may be imported
  // again, unlike one in state "analyzing", which the previous test shows being refused.
  EXPECT_EQ(reopened["state"], "failed");
  const Json summary = invoke_ok(b, "project_import", {{"project_id", id}}, 600s);
  EXPECT_EQ(summary["slides_ooxml"], 3);
  EXPECT_EQ(read_json(root / "project.json")["state"], "analyzing");
}

// A "fonts" pack of one small file served from the loopback server.
struct FontsPack {
  // The length 4 is given explicitly because the literal begins with a zero byte and would
  // otherwise be taken as empty. The whole font is 4 + 4096 = 4100 bytes.
  std::string font = std::string("\x00\x01\x00\x00", 4) + std::string(4096, 'f');
  // Looked at on each request, so setting it later makes the running server answer 404 from then
  // on.
  std::atomic<bool> missing{false};
  // The handler reaches font and missing through this, so both must stay declared above the
  // server: they are then built before it and destroyed after it. For the same reason the struct
  // must stay where it was built.
  tvrl_models::testing::HttpServer server{[this](const tvrl_models::testing::HttpRequest& r) {
    if (missing) return tvrl_models::testing::HttpReply::text(404, "gone");
    return tvrl_models::testing::serve_range(r, font);
  }};
  fs::path manifest;

  explicit FontsPack(const fs::path& dir) : manifest(dir / "manifest.json") {
    // Size and hash are computed from the very bytes the server sends, so the manifest stays right
    // if font changes. The address comes from the server, which is already constructed when this
    // body runs.
    const Json file = {{"name", "Tiny.ttf"},
                       {"bytes", font.size()},
                       {"sha256", tvrl_base::sha256_hex(font)},
                       {"urls", Json::array({server.url("/Tiny.ttf")})}};
    const Json m = {{"schema", 1},
                    {"packs", Json::array({Json{{"id", "fonts"},
                                                {"dir", "fonts"},
                                                {"version", "1"},
                                                {"purpose", "fonts"},
                                                {"license", ""},
                                                {"source", ""},
                                                {"files", Json::array({file})}}})}};
    tvrl_base::write_file_atomic(manifest, m.dump()).value();
  }
};

// Runs one import in a fresh process and returns what it wrote to stderr, or an empty string if it
// did not start. The text is taken after the process is told to end, so late messages are
// included. The checks are non-fatal because gtest's fatal ones need a function returning void.
std::string import_stderr(const Lab& lab, const Env& env, bool fonts_dir, bool expect_ok) {
  AppProcess app(TVRL_TAVREL_EXE, lab.env(env, fonts_dir));
  EXPECT_TRUE(app.ok());
  if (!app.ok()) return "";
  ShellClient client;
  EXPECT_TRUE(client.connect(app.url()));
  // The process id gives each run its own output folder, such as "out-4321", so the same deck can
  // be made into a project again without meeting the folder of an earlier case.
  const fs::path out = lab.tmp.path() / ("out-" + std::to_string(app.pid()));
  fs::create_directories(out);
  const Json view =
      invoke_ok(client, "project_create", {{"pptx_path", lab.deck.string()}, {"output_dir", out.string()}});
  // Calls the client directly because whether the import should succeed differs from case to case.
  auto [ok, value] = client.invoke("project_import", {{"project_id", view["project_id"]}}, 600s);
  EXPECT_EQ(ok, expect_ok) << value.dump();
  client.close();
  app.terminate(20s);
  return app.stderr_text();
}

// The cases share one server whose request count keeps growing, so the two that expect no requests
// must come before the one that downloads.
TEST(ProjectLifecycle, CjkFontsPack) {
  Lab lab;
  FontsPack pack(lab.tmp.path());
  const fs::path conf_log = lab.tmp.path() / "conf.log";
  const std::string failing = lab.failing_converter(conf_log).string();
  const fs::path models = lab.tmp.path() / "models";
  fs::create_directories(models);

  {
    SCOPED_TRACE("fonts folder set: nothing is fetched");
    import_stderr(lab, {{"TVRL_MODELS_MANIFEST", pack.manifest.string()}, {"TVRL_SOFFICE", failing}}, true,
                  false);
    EXPECT_EQ(pack.server.requests(), 0u);
  }
  {
    SCOPED_TRACE("no models folder: nothing is tried");
    // The models folder and both home variables are emptied together, overriding the values
    // Lab::env sets for the last two.
    import_stderr(lab,
                  {{"TVRL_MODELS_MANIFEST", pack.manifest.string()},
                   {"TVRL_SOFFICE", failing},
                   {"TVRL_MODELS", ""},
                   {"HOME", ""},
                   {"XDG_DATA_HOME", ""}},
                  false, false);
    EXPECT_EQ(pack.server.requests(), 0u);
  }
  {
    SCOPED_TRACE("the pack is fetched before stage 1 and handed to the converter");
    // The failing converter appends to this log, so it is cleared first: the folder found in it
    // below must then come from this run.
    fs::remove(conf_log);
    const std::string err = import_stderr(lab,
                                          {{"TVRL_MODELS_MANIFEST", pack.manifest.string()},
                                           {"TVRL_SOFFICE", failing},
                                           {"TVRL_MODELS", models.string()}},
                                          false, false);
    EXPECT_GT(pack.server.requests(), 0u);
    EXPECT_NE(err.find("TVRL import: CJK fonts downloaded\n"), std::string::npos) << err;
    EXPECT_EQ(read_text(models / "fonts" / "Tiny.ttf"), pack.font);
    EXPECT_NE(read_text(conf_log).find((models / "fonts").string()), std::string::npos)
        << read_text(conf_log);
  }
  {
    SCOPED_TRACE("every source fails: the import goes on without the pack");
    // This case uses the real converter, as no failing one is passed, so the import can succeed.
    // Its models folder is the speech fixture's and not the one above, where the downloaded font
    // already lies.
    pack.missing = true;
    const std::string err = import_stderr(
        lab,
        {{"TVRL_MODELS_MANIFEST", pack.manifest.string()}, {"TVRL_MODELS", lab.speech.models().string()}},
        false, true);
    // The reason between the brackets is left open: the test finds the opening words, then looks
    // for the closing words from that point on.
    const auto at = err.find("TVRL import: CJK fonts unavailable (");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find("); slide thumbnails may lose CJK text\n", at), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace tavrel
