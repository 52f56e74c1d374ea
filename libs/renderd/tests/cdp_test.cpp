/*
 * Drives the DevTools client over a pipe against a fake browser whose callback turns each command
 * into the messages to send back. Connecting uses up ids 1 to 6: find a page, attach to it, enable
 * three domains and set the screen size. Navigation, rendering and capture then continue the
 * numbering in the attached session. Events that arrive while a reply is awaited feed the lists of
 * page errors and requested URLs, and a navigation that never becomes ready quotes those errors.
 * Failures are compared by their full display text wherever that text is fixed.
 */
#include "tvrl_renderd/cdp.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/fake_devtools.hpp"
#include "tvrl_base/hash.hpp"

namespace tvrl_renderd::cdp {
namespace {

using nlohmann::json;
using testing::FakeBrowser;
using testing::reply;

// Short waits keep the failing cases quick: 200 ms at 5 ms per poll allows roughly 40 readiness
// checks. The read timeout stays at 2 s so that a slow machine does not fail the tests that do get
// their replies.
Options fast() {
  Options o;
  o.ready_timeout = std::chrono::milliseconds(200);
  o.ready_poll = std::chrono::milliseconds(5);
  o.read_timeout = std::chrono::milliseconds(2000);
  return o;
}

// The message has no sessionId, and the client still counts it as its own page's event. The case
// for another session therefore builds its JSON by hand.
std::string event(const std::string& method, const json& params) {
  return json{{"method", method}, {"params", params}}.dump();
}

// Pins the wire text of a whole session. Connect sends ids 1 to 6, navigate 7 and 8, render_at 9
// and capture_jpeg 10, so an added, dropped or reordered command shifts the list and fails here.
TEST(Cdp, CommandsRunFromIdOneWithByteExactParams) {
  FakeBrowser browser([](const json& cmd) -> std::vector<std::string> {
    const std::string method = cmd["method"];
    if (method == "Runtime.evaluate") {
      const std::string expr = cmd["params"]["expression"];
      // Searching backwards from position 0 makes this a prefix test. The readiness probe gets
      // true, so navigate finishes after one check, and other expressions get the render key.
      if (expr.rfind("typeof window.__whenReady", 0) == 0) return {reply(cmd["id"], {{"result", {{"value", true}}}})};
      return {reply(cmd["id"], {{"result", {{"type", "string"}, {"value", "key-1"}}}})};
    }
    if (method == "Page.captureScreenshot") {
      // The image travels as base64 because raw bytes such as 0xFF are not valid UTF-8 and could
      // not sit in a JSON string. The client must hand back the decoded bytes.
      return {reply(cmd["id"], {{"data", tvrl_base::base64_encode("\xFF\xD8jpeg")}})};
    }
    return testing::ok_reply(cmd);
  });
  auto client = Cdp::connect(browser.take_pipe(), fast());
  ASSERT_TRUE(client.ok()) << client.error().display();
  ASSERT_TRUE(client->navigate("http://127.0.0.1:1/page?t=x").ok());
  auto key = client->render_at(1234);
  ASSERT_TRUE(key.ok()) << key.error().display();
  EXPECT_EQ(*key, "key-1");
  auto jpeg = client->capture_jpeg(95);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().display();
  EXPECT_EQ(*jpeg, "\xFF\xD8jpeg");
  // The first two commands carry no sessionId because S1 is only learned from the reply to the
  // second. Keys stand in alphabetical order, as nlohmann::json sorts them, so flatten comes
  // before targetId whatever order the code sets them in.
  const std::vector<std::string> expected = {
      R"({"id":1,"method":"Target.getTargets","params":{}})",
      R"({"id":2,"method":"Target.attachToTarget","params":{"flatten":true,"targetId":"P1"}})",
      R"({"id":3,"method":"Page.enable","params":{},"sessionId":"S1"})",
      R"({"id":4,"method":"Runtime.enable","params":{},"sessionId":"S1"})",
      R"({"id":5,"method":"Network.enable","params":{},"sessionId":"S1"})",
      R"({"id":6,"method":"Emulation.setDeviceMetricsOverride","params":{"deviceScaleFactor":1,"height":1080,"mobile":false,"width":1920},"sessionId":"S1"})",
      R"({"id":7,"method":"Page.navigate","params":{"url":"http://127.0.0.1:1/page?t=x"},"sessionId":"S1"})",
      R"j({"id":8,"method":"Runtime.evaluate","params":{"awaitPromise":true,"expression":"typeof window.__whenReady === 'function' ? window.__whenReady(250) : window.__ready === true","returnByValue":true},"sessionId":"S1"})j",
      R"j({"id":9,"method":"Runtime.evaluate","params":{"awaitPromise":true,"expression":"window.renderAt(1234)","returnByValue":true},"sessionId":"S1"})j",
      R"({"id":10,"method":"Page.captureScreenshot","params":{"captureBeyondViewport":false,"format":"jpeg","quality":95},"sessionId":"S1"})",
  };
  EXPECT_EQ(browser.commands(), expected);
}

TEST(Cdp, RecordsRequestsConsoleErrorsAndExceptions) {
  const struct {
    const char* name;
    std::string message;
    // An error call without any string part adds no entry at all. An argument that has a value is
    // judged by that value alone: 3 with the description "3" is dropped, leaving "console.error:
    // boom". For exceptions the description wins, and the text is the fallback.
    std::vector<std::string> errors;
    std::vector<std::string> urls;
  } cases[] = {
      {"log", event("Runtime.consoleAPICalled", {{"type", "log"}, {"args", {{{"value", "x"}}}}}), {}, {}},
      {"error without strings",
       event("Runtime.consoleAPICalled",
             {{"type", "error"}, {"args", {{{"value", 1}}, {{"type", "object"}}, {{"description", 5}}}}}),
       {}, {}},
      {"value decides over description",
       event("Runtime.consoleAPICalled",
             {{"type", "error"}, {"args", {{{"value", "boom"}}, {{"value", 3}, {"description", "3"}}}}}),
       {"console.error: boom"}, {}},
      {"values and descriptions joined",
       event("Runtime.consoleAPICalled",
             {{"type", "error"}, {"args", {{{"value", "a"}}, {{"description", "Error: b"}}}}}),
       {"console.error: a Error: b"}, {}},
      {"args not an array", event("Runtime.consoleAPICalled", {{"type", "error"}, {"args", "x"}}), {}, {}},
      {"exception description",
       event("Runtime.exceptionThrown",
             {{"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"description", "ContractError: x"}}}}}}),
       {"ContractError: x"}, {}},
      {"exception text", event("Runtime.exceptionThrown", {{"exceptionDetails", {{"text", "Uncaught"}}}}),
       {"Uncaught"}, {}},
      {"request", event("Network.requestWillBeSent", {{"request", {{"url", "https://example.com/a"}}}}), {},
       {"https://example.com/a"}},
      {"request without url", event("Network.requestWillBeSent", {{"request", {{"url", 1}}}}), {}, {}},
      {"another session's event",
       json{{"method", "Runtime.exceptionThrown"},
            {"params", {{"exceptionDetails", {{"text", "elsewhere"}}}}},
            {"sessionId", "S2"}}.dump(),
       {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser browser([&](const json& cmd) -> std::vector<std::string> {
      // The event goes out ahead of the reply, so the client has to process it while waiting for
      // its answer. That is why both lists can be checked as soon as evaluate_with returns.
      if (cmd["method"] == "Runtime.evaluate") return {c.message, reply(cmd["id"], {{"result", {{"value", 2}}}})};
      return testing::ok_reply(cmd);
    });
    auto client = Cdp::connect(browser.take_pipe(), fast());
    ASSERT_TRUE(client.ok()) << client.error().display();
    auto value = client->evaluate_with("1+1", false);
    ASSERT_TRUE(value.ok()) << value.error().display();
    // The 2 is the fake's fixed answer; nothing computes the expression. It shows that the event
    // was not mistaken for the reply.
    EXPECT_EQ(*value, json(2));
    EXPECT_EQ(client->page_errors(), c.errors);
    EXPECT_EQ(client->requested_urls(), c.urls);
  }
}

// One client runs through all the commands, so each failure must also leave the connection usable
// for the next one.
TEST(Cdp, RepliesAreMatchedByIdAndErrorsFailTheCommand) {
  FakeBrowser browser([](const json& cmd) -> std::vector<std::string> {
    const std::string method = cmd["method"];
    const std::uint64_t id = cmd["id"];
    // A is the seventh command, so the stale reply carries id 6. Both it and the reply with id -1
    // must be skipped until id 7 arrives.
    if (method == "A") return {reply(id - 1, {{"stale", true}}), R"({"id":-1})", reply(id, {{"fresh", true}})};
    if (method == "B") return {json{{"id", id}, {"error", {{"message", "nope"}, {"code", -32000}}}}.dump()};
    // A reply with neither a result nor an error counts as success and yields JSON null.
    if (method == "C") return {json{{"id", id}}.dump()};
    if (method == "D") return {"not json"};
    if (method == "Runtime.evaluate") return {reply(id, {{"result", {{"value", 7}}}})};
    if (method == "Page.captureScreenshot") {
      // The requested quality picks the fault: 1 gives a result without data, other values give
      // data that is not base64.
      const std::string q = cmd["params"]["quality"].dump();
      if (q == "1") return {reply(id, {})};
      return {reply(id, {{"data", "@@@@"}})};
    }
    return testing::ok_reply(cmd);
  });
  auto client = Cdp::connect(browser.take_pipe(), fast());
  ASSERT_TRUE(client.ok()) << client.error().display();
  EXPECT_EQ(*client->call("A", json::object()), json({{"fresh", true}}));
  auto b = client->call("B", json::object());
  ASSERT_FALSE(b.ok());
  // The error object is quoted as dumped, with sorted keys, so code comes first although the fake
  // sets message first.
  EXPECT_EQ(b.error().display(), R"(CDP protocol error: {"code":-32000,"message":"nope"})");
  EXPECT_EQ(*client->call("C", json::object()), json());
  auto d = client->call("D", json::object());
  ASSERT_FALSE(d.ok());
  // Only the start is compared, since the JSON parser's own message follows it.
  EXPECT_EQ(d.error().display().rfind("CDP protocol error: CDP JSON: ", 0), 0u) << d.error().display();
  auto key = client->render_at(0);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().display(), "CDP protocol error: render key is not a string");
  auto missing = client->capture_jpeg(1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "CDP protocol error: screenshot data missing");
  auto bad = client->capture_jpeg(95);
  ASSERT_FALSE(bad.ok());
  // 64 is the character code of '@', the first symbol of the data.
  EXPECT_EQ(bad.error().display(), "CDP protocol error: screenshot base64: invalid symbol 64 at offset 0");
}

// The result must be an array with exactly as many strings as instants asked for. Three instants
// are sent, so two strings fail, and so does an array of three holding a number.
TEST(Cdp, RenderKeysAreOneStringPerInstantWithoutAwaitingAPaint) {
  const struct {
    const char* name;
    json value;
    // An empty optional means the call must fail. Repeated keys are fine, since two instants may
    // share one.
    std::optional<std::vector<std::string>> keys;
  } cases[] = {
      {"one each", json::array({"a", "b", "a"}), std::vector<std::string>{"a", "b", "a"}},
      {"too few", json::array({"a", "b"}), std::nullopt},
      {"not a string", json::array({"a", 2, "c"}), std::nullopt},
      {"not an array", json("a"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser browser([&](const json& cmd) -> std::vector<std::string> {
      if (cmd["method"] == "Runtime.evaluate") return {reply(cmd["id"], {{"result", {{"value", c.value}}}})};
      return testing::ok_reply(cmd);
    });
    auto client = Cdp::connect(browser.take_pipe(), fast());
    ASSERT_TRUE(client.ok()) << client.error().display();
    auto keys = client->render_keys({0, 33, 66});
    // Checked before the outcome because the same command goes out in every case. Its id is 7,
    // right after the six from connect, and being last shows that no other command follows it.
    EXPECT_EQ(browser.commands().back(),
              R"j({"id":7,"method":"Runtime.evaluate","params":{"awaitPromise":false,"expression":"window.renderKeys([0,33,66])","returnByValue":true},"sessionId":"S1"})j");
    if (c.keys) {
      ASSERT_TRUE(keys.ok()) << keys.error().display();
      EXPECT_EQ(*keys, *c.keys);
    } else {
      ASSERT_FALSE(keys.ok());
      EXPECT_EQ(keys.error().display(), "CDP protocol error: render keys are not strings");
    }
  }
}

// Runs once without and once with page errors, because the "Page errors:" section must be left out
// when there are none.
TEST(Cdp, NavigateQuotesThePageErrorsWhenNeverReady) {
  for (bool with_errors : {false, true}) {
    SCOPED_TRACE(with_errors);
    FakeBrowser browser([&](const json& cmd) -> std::vector<std::string> {
      if (cmd["method"] == "Page.navigate" && with_errors) {
        // Both events precede the navigate reply, so they are already recorded when the readiness
        // wait begins. The message lists them in order of arrival.
        return {event("Runtime.exceptionThrown", {{"exceptionDetails", {{"text", "ContractError: bad fps"}}}}),
                event("Runtime.consoleAPICalled", {{"type", "error"}, {"args", {{{"value", "second"}}}}}),
                reply(cmd["id"])};
      }
      // The probe never turns true, so navigate keeps polling until ready_timeout runs out.
      if (cmd["method"] == "Runtime.evaluate") return {reply(cmd["id"], {{"result", {{"value", false}}}})};
      return testing::ok_reply(cmd);
    });
    auto client = Cdp::connect(browser.take_pipe(), fast());
    ASSERT_TRUE(client.ok()) << client.error().display();
    const auto start = std::chrono::steady_clock::now();
    auto r = client->navigate("about:blank");
    // The limit is far above the 200 ms timeout, so it catches a wait that ignores the option
    // without failing on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              with_errors ? "CDP protocol error: renderer did not become ready\nPage errors:\n"
                            "ContractError: bad fps\nconsole.error: second"
                          : "CDP protocol error: renderer did not become ready");
  }
}

// Covers how connect picks its target: use a listed page, otherwise create one, then attach and
// require a string session id.
TEST(Cdp, ConnectFindsOrOpensAPageAndNeedsASession) {
  using Answer = std::function<std::vector<std::string>(const json&)>;
  const struct {
    const char* name;
    Answer answer;  // for the Target commands; nullptr: the usual answer
    const char* error;  // nullptr: connects
    const char* attached_to;
  } cases[] = {
      {"a page target", nullptr, nullptr, "P1"},
      {"no page target: one is opened",
       [](const json& cmd) -> std::vector<std::string> {
         if (cmd["method"] == "Target.getTargets") {
           // Neither entry is usable: the page has no targetId and the iframe has the wrong type.
           // Connect must therefore create a target and attach to NEW, not F.
           return {reply(cmd["id"], {{"targetInfos", {{{"type", "page"}}, {{"type", "iframe"}, {"targetId", "F"}}}}})};
         }
         if (cmd["method"] == "Target.createTarget") return {reply(cmd["id"], {{"targetId", "NEW"}})};
         return testing::ok_reply(cmd);
       },
       nullptr, "NEW"},
      {"no page target and none opened",
       [](const json& cmd) -> std::vector<std::string> {
         // A targetInfos that is not an array counts as no targets. The usual answer to the create
         // command then supplies no target id either, so connect gives up.
         if (cmd["method"] == "Target.getTargets") return {reply(cmd["id"], {{"targetInfos", "x"}})};
         return testing::ok_reply(cmd);
       },
       "CDP protocol error: no CDP page target", nullptr},
      {"attach without a session",
       [](const json& cmd) -> std::vector<std::string> {
         // A session id that is a number is treated as missing, not converted to text.
         if (cmd["method"] == "Target.attachToTarget") return {reply(cmd["id"], {{"sessionId", 7}})};
         return testing::ok_reply(cmd);
       },
       "CDP protocol error: missing CDP session id", nullptr},
      {"attach refused",
       [](const json& cmd) -> std::vector<std::string> {
         if (cmd["method"] == "Target.attachToTarget") {
           return {json{{"id", cmd["id"]}, {"error", {{"message", "No target with given id found"}}}}.dump()};
         }
         return testing::ok_reply(cmd);
       },
       R"(CDP protocol error: {"message":"No target with given id found"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty std::function tests as false, so cases with nullptr fall back to the usual answers.
    FakeBrowser browser([&](const json& cmd) { return c.answer ? c.answer(cmd) : testing::ok_reply(cmd); });
    auto client = Cdp::connect(browser.take_pipe(), fast());
    if (c.error != nullptr) {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(client.ok()) << client.error().display();
    bool found = false;
    // The target is read from the commands sent, as the client's result does not show it here.
    // Each attach overwrites the flag, so the last one decides, and with no attach it stays false.
    for (const std::string& text : browser.commands()) {
      const json cmd = json::parse(text);
      if (cmd["method"] == "Target.attachToTarget") found = cmd["params"]["targetId"] == c.attached_to;
    }
    EXPECT_TRUE(found);
  }
}

// Three ways to lose the browser: it stops answering, it closes its ends after a good connect, or
// there was no pipe to begin with. Each must end in an error, not a hang.
TEST(Cdp, ABrowserThatGoesAwayOrStallsFailsTheCommand) {
  // Answers the attach, then nothing: the reply never comes.
  FakeBrowser silent([](const json& cmd) -> std::vector<std::string> {
    // An empty list sends nothing back, so connect blocks on its third command until the read
    // timeout.
    if (cmd["method"] == "Page.enable") return {};
    return testing::ok_reply(cmd);
  });
  Options quick = fast();
  // This test has to sit out the whole timeout, so it is cut from 2 s to 100 ms.
  quick.read_timeout = std::chrono::milliseconds(100);
  auto stalled = Cdp::connect(silent.take_pipe(), quick);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().display(), "CDP protocol error: DevTools read timeout");

  // Declared outside the block so that the client outlives the fake browser. It is optional
  // because it can only be filled by moving in the connected client.
  std::optional<Cdp> client;
  {
    FakeBrowser gone([](const json& cmd) { return testing::ok_reply(cmd); });
    auto connected = Cdp::connect(gone.take_pipe(), fast());
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    client.emplace(std::move(*connected));
  }  // the browser's ends close
  auto after = client->call("Runtime.enable", json::object());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().display(), "CDP protocol error: DevTools pipe closed");

  // A default-constructed pipe must give the same error as one whose other side has closed.
  auto unconnected = Cdp::connect(devtools_pipe::Pipe(), fast());
  ASSERT_FALSE(unconnected.ok());
  EXPECT_EQ(unconnected.error().display(), "CDP protocol error: DevTools pipe closed");
}

}  // namespace
}  // namespace tvrl_renderd::cdp
