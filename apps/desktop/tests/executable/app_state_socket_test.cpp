// Saving, the demo's thumbnails and "project:progress" through the shell's socket.
#include <gtest/gtest.h>
#include <chrono>
#include <future>
#include <thread>

#include "tvrl_base/hash.hpp"

#include "shell/event_loop.hpp"
#include "shell/shell_assets.hpp"
#include "shell/shell_server.hpp"
#include "state/app_state.hpp"
#include "support/app_process.hpp"
#include "support/image_size.hpp"
#include "support/shell_client.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using testing::AppProcess;
using testing::ShellClient;
using tvrl_base::json::Json;

// Gives each test a freshly started executable and one connected client. A failed ASSERT in SetUp
// skips the test body, so the tests use client_ without checking the connection again.
class Executable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.ok());
    ASSERT_TRUE(client_.connect(app_.url()));
  }
  // Declared before client_, so the client is destroyed first, while the process it talks to still
  // exists.
  AppProcess app_{TVRL_TAVREL_EXE};
  ShellClient client_;
};

TEST_F(Executable, ProjectSaveOfDemoAndOfAnUnknownId) {
  auto demo = client_.invoke("project_save", Json{{"project_id", "demo"}});
  EXPECT_TRUE(demo.first);
  // Success carries no data, and the answer is JSON null rather than an empty object.
  EXPECT_EQ(demo.second.dump(), "null");
  auto nope = client_.invoke("project_save", Json{{"project_id", "nope"}});
  EXPECT_FALSE(nope.first);
  EXPECT_EQ(nope.second.dump(),
            R"({"code":"E402","message_key":"error.project.not_found","detail":"project_id=nope"})");
}

TEST_F(Executable, DemoThumbnails) {
  auto answer = client_.invoke("demo_thumbnails", Json{{"project_id", "demo"}});
  ASSERT_TRUE(answer.first) << answer.second.dump();
  ASSERT_TRUE(answer.second.is_array());
  ASSERT_EQ(answer.second.size(), 3u);
  const std::string prefix = "data:image/jpeg;base64,";
  for (std::uint32_t i = 0; i < 3; ++i) {
    const Json& t = answer.second[i];
    // Cut to 60 characters, because each entry holds a whole image as text.
    SCOPED_TRACE(t.dump().substr(0, 60));
    // Slides count from 1 while the array counts from 0, so element 0 has to say slide 1.
    EXPECT_EQ(t["slide"], i + 1);
    const std::string url = t["data_url"].get<std::string>();
    // This has to stop the test on failure, since the next step cuts the prefix off by its length
    // and decodes what is left.
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    auto jpeg = tvrl_base::base64_decode(std::string_view(url).substr(prefix.size()));
    ASSERT_TRUE(jpeg.ok());
    EXPECT_EQ(testing::jpeg_size(*jpeg), std::make_pair(480u, 270u));
  }
  // Project ids are compared with their case, so "Demo" is an unknown project.
  auto refused = client_.invoke("demo_thumbnails", Json{{"project_id", "Demo"}});
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second.dump(),
            R"({"code":"E402","message_key":"error.project.not_found","detail":"project_id=Demo"})");
}

// The project rows read their arguments by these keys.
TEST_F(Executable, ProjectRowsRefuseMissingAndMistypedArguments) {
  struct Case {
    const char* command;
    Json args;
    const char* answer;
  };
  // Each row gives valid values for the keys read before the one its answer names, because the
  // first bad key ends the reading. Null counts as missing, and "id" does not stand in for
  // "project_id".
  const Case cases[] = {
      {"project_create", Json::object(), "command project_create missing required key pptx_path"},
      {"project_create", Json{{"pptx_path", "/x.pptx"}},
       "command project_create missing required key output_dir"},
      {"project_create", Json{{"pptx_path", "/x.pptx"}, {"output_dir", "/"}, {"template", 3}},
       "invalid args `template` for command `project_create`: invalid type: integer `3`, expected a string"},
      {"project_open", Json{{"project_path", nullptr}},
       "command project_open missing required key project_path"},
      {"project_close", Json::object(), "command project_close missing required key project_id"},
      {"project_import", Json{{"id", "x"}}, "command project_import missing required key project_id"},
      {"project_thumbnails", Json::object(), "command project_thumbnails missing required key project_id"},
      {"project_set_template", Json{{"project_id", "x"}},
       "command project_set_template missing required key template"},
      {"project_set_subtitles", Json{{"project_id", "x"}, {"enabled", "yes"}},
       "invalid args `enabled` for command `project_set_subtitles`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"project_save", Json::object(), "command project_save missing required key project_id"},
      {"demo_thumbnails", Json{{"project_id", 1}},
       "invalid args `project_id` for command `demo_thumbnails`: invalid type: integer `1`, expected a "
       "string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto [ok, value] = client_.invoke(c.command, c.args);
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, Json(c.answer));
  }
}

// The shell's server over a loop of the test's own, so the setup hook runs when the test says.
TEST(ProjectProgressEvents, DroppedUntilTheSetupHookThenSentToEveryClient) {
  auto loop = shell::make_headless_loop();
  ASSERT_NE(loop, nullptr);
  auto started = shell::ShellServer::start(shell::EmbeddedAssets::builtin(), *loop, {}, {});
  ASSERT_TRUE(started.ok());
  auto& server = *started;
  // The loop needs a thread of its own, because the clients below block this one while they wait
  // for the server.
  std::thread loop_thread([&] { loop->run(); });
  ShellClient a, b;
  ASSERT_TRUE(a.connect(server->url()));
  ASSERT_TRUE(b.connect(server->url()));
  // The server has no command handler, so the call fails, but its answer shows that the connection
  // is served before any event is sent.
  EXPECT_FALSE(a.invoke("x").first);
  EXPECT_FALSE(b.invoke("x").first);

  const commands::AppState state = commands::AppState::with_demo();
  const commands::ProjectProgress deck{"p", std::nullopt, 3, "scripting", false, std::nullopt, std::nullopt};
  state->emit_project(deck);
  EXPECT_FALSE(a.next_event("project:progress", 500ms).has_value());
  // The wait on the first client has already given a stray event 500 ms to arrive, so 10 ms is
  // enough here.
  EXPECT_FALSE(b.next_event("project:progress", 10ms).has_value());

  // The hook runs on the loop's thread; waiting for the promise keeps the next event from being
  // sent before the hook is done, and keeps the captured references valid.
  std::promise<void> hooked;
  loop->post([&, handle = server->handle()] {
    state.setup(handle);
    hooked.set_value();
  });
  hooked.get_future().wait();
  state->emit_project(deck);
  // Absent optional values are sent as null, not left out, and the text comparison fixes the order
  // of the keys too.
  const std::string expected =
      R"({"event":"project:progress","payload":{"project_id":"p","slide":null,"total":3,"stage":"scripting",)"
      R"("voicing":false,"message_key":null,"detail":null}})";
  // The very next frame has to be this event, so the one dropped earlier must not turn up late.
  // Opcode 0x1 is a WebSocket text frame.
  for (ShellClient* client : {&a, &b}) {
    const auto frame = client->read_frame(5s);
    EXPECT_EQ(frame.opcode, 0x1);
    EXPECT_EQ(frame.payload, expected);
  }
  // The server is stopped while its loop still runs. The thread has to be joined before it goes
  // out of scope, or its destructor would end the whole test program.
  server->stop();
  loop->quit();
  loop_thread.join();
}

}  // namespace
}  // namespace tavrel
