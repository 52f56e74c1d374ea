#include "tvrl_renderd/cdp.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "support/fake_devtools.hpp"
#include "tvrl_base/hash.hpp"

namespace tvrl_renderd::cdp {
namespace {

using nlohmann::json;
using testing::FakeBrowser;
using testing::FakeEndpoint;
using testing::Peer;
using testing::reply;

Options fast() {
  Options o;
  o.ready_timeout = std::chrono::milliseconds(200);
  o.ready_poll = std::chrono::milliseconds(5);
  o.ws.read_timeout = std::chrono::milliseconds(2000);
  return o;
}

std::string event(const std::string& method, const json& params) {
  return json{{"method", method}, {"params", params}}.dump();
}

TEST(Cdp, CommandsRunFromIdOneWithByteExactParams) {
  FakeBrowser browser([](const json& cmd) -> std::vector<std::string> {
    const std::string method = cmd["method"];
    if (method == "Runtime.evaluate") {
      const std::string expr = cmd["params"]["expression"];
      if (expr == "window.__ready === true") return {reply(cmd["id"], {{"result", {{"value", true}}}})};
      return {reply(cmd["id"], {{"result", {{"type", "string"}, {"value", "key-1"}}}})};
    }
    if (method == "Page.captureScreenshot") {
      return {reply(cmd["id"], {{"data", tvrl_base::base64_encode("\xFF\xD8jpeg")}})};
    }
    return testing::ok_reply(cmd);
  });
  auto client = Cdp::connect(browser.port(), fast());
  ASSERT_TRUE(client.ok()) << client.error().display();
  ASSERT_TRUE(client->navigate("http://127.0.0.1:1/page?t=x").ok());
  auto key = client->render_at(1234);
  ASSERT_TRUE(key.ok()) << key.error().display();
  EXPECT_EQ(*key, "key-1");
  auto jpeg = client->capture_jpeg(95);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().display();
  EXPECT_EQ(*jpeg, "\xFF\xD8jpeg");
  const std::vector<std::string> expected = {
      R"({"id":1,"method":"Page.enable","params":{}})",
      R"({"id":2,"method":"Runtime.enable","params":{}})",
      R"({"id":3,"method":"Network.enable","params":{}})",
      R"({"id":4,"method":"Emulation.setDeviceMetricsOverride","params":{"deviceScaleFactor":1,"height":1080,"mobile":false,"width":1920}})",
      R"({"id":5,"method":"Page.navigate","params":{"url":"http://127.0.0.1:1/page?t=x"}})",
      R"j({"id":6,"method":"Runtime.evaluate","params":{"awaitPromise":false,"expression":"window.__ready === true","returnByValue":true}})j",
      R"j({"id":7,"method":"Runtime.evaluate","params":{"awaitPromise":true,"expression":"window.renderAt(1234)","returnByValue":true}})j",
      R"({"id":8,"method":"Page.captureScreenshot","params":{"captureBeyondViewport":false,"format":"jpeg","quality":95}})",
  };
  EXPECT_EQ(browser.commands(), expected);
}

TEST(Cdp, RecordsRequestsConsoleErrorsAndExceptions) {
  const struct {
    const char* name;
    std::string message;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser browser([&](const json& cmd) -> std::vector<std::string> {
      if (cmd["method"] == "Runtime.evaluate") return {c.message, reply(cmd["id"], {{"result", {{"value", 2}}}})};
      return testing::ok_reply(cmd);
    });
    auto client = Cdp::connect(browser.port(), fast());
    ASSERT_TRUE(client.ok()) << client.error().display();
    auto value = client->evaluate_with("1+1", false);
    ASSERT_TRUE(value.ok()) << value.error().display();
    EXPECT_EQ(*value, json(2));
    EXPECT_EQ(client->page_errors(), c.errors);
    EXPECT_EQ(client->requested_urls(), c.urls);
  }
}

TEST(Cdp, RepliesAreMatchedByIdAndErrorsFailTheCommand) {
  FakeBrowser browser([](const json& cmd) -> std::vector<std::string> {
    const std::string method = cmd["method"];
    const std::uint64_t id = cmd["id"];
    if (method == "A") return {reply(id - 1, {{"stale", true}}), R"({"id":-1})", reply(id, {{"fresh", true}})};
    if (method == "B") return {json{{"id", id}, {"error", {{"message", "nope"}, {"code", -32000}}}}.dump()};
    if (method == "C") return {json{{"id", id}}.dump()};
    if (method == "D") return {"not json"};
    if (method == "Runtime.evaluate") return {reply(id, {{"result", {{"value", 7}}}})};
    if (method == "Page.captureScreenshot") {
      const std::string q = cmd["params"]["quality"].dump();
      if (q == "1") return {reply(id, {})};
      return {reply(id, {{"data", "@@@@"}})};
    }
    return testing::ok_reply(cmd);
  });
  auto client = Cdp::connect(browser.port(), fast());
  ASSERT_TRUE(client.ok()) << client.error().display();
  EXPECT_EQ(*client->call("A", json::object()), json({{"fresh", true}}));
  auto b = client->call("B", json::object());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().display(), R"(CDP protocol error: {"code":-32000,"message":"nope"})");
  EXPECT_EQ(*client->call("C", json::object()), json());
  auto d = client->call("D", json::object());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().display().rfind("CDP protocol error: CDP JSON: ", 0), 0u) << d.error().display();
  auto key = client->render_at(0);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().display(), "CDP protocol error: render key is not a string");
  auto missing = client->capture_jpeg(1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "CDP protocol error: screenshot data missing");
  auto bad = client->capture_jpeg(95);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "CDP protocol error: screenshot base64: invalid symbol 64 at offset 0");
}

TEST(Cdp, NavigateQuotesThePageErrorsWhenNeverReady) {
  for (bool with_errors : {false, true}) {
    SCOPED_TRACE(with_errors);
    FakeBrowser browser([&](const json& cmd) -> std::vector<std::string> {
      if (cmd["method"] == "Page.navigate" && with_errors) {
        return {event("Runtime.exceptionThrown", {{"exceptionDetails", {{"text", "ContractError: bad fps"}}}}),
                event("Runtime.consoleAPICalled", {{"type", "error"}, {"args", {{{"value", "second"}}}}}),
                reply(cmd["id"])};
      }
      if (cmd["method"] == "Runtime.evaluate") return {reply(cmd["id"], {{"result", {{"value", false}}}})};
      return testing::ok_reply(cmd);
    });
    auto client = Cdp::connect(browser.port(), fast());
    ASSERT_TRUE(client.ok()) << client.error().display();
    const auto start = std::chrono::steady_clock::now();
    auto r = client->navigate("about:blank");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              with_errors ? "CDP protocol error: renderer did not become ready\nPage errors:\n"
                            "ContractError: bad fps\nconsole.error: second"
                          : "CDP protocol error: renderer did not become ready");
  }
}

TEST(HttpJson, ReadsAsFarAsContentLengthSays) {
  const std::string body = R"([{"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:1/x"}])";
  const struct {
    const char* name;
    std::string response;
    bool keep_open;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"kept open", testing::http_response(body), true, nullptr},
      {"any letter case",
       "HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh:  +" + std::to_string(body.size()) + " \r\n\r\n" + body + "extra", true,
       nullptr},
      {"split body", testing::http_response(body), false, nullptr},
      {"no length", "HTTP/1.1 200 OK\r\n\r\n" + body, false, "CDP protocol error: missing content-length"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n" + body, false,
       "CDP protocol error: missing content-length"},
      {"early close", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + body, false,
       "CDP protocol error: debug HTTP EOF"},
      {"closed before head", "HTTP/1.1 200 OK\r\n", false, "CDP protocol error: debug HTTP EOF"},
      {"not JSON", testing::http_response("nope"), false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> request;
    FakeEndpoint endpoint([&](std::size_t, Peer& peer) {
      request.set_value(peer.read_head());
      if (std::string(c.name) == "split body") {
        const std::size_t half = c.response.size() - 10;
        peer.write(c.response.substr(0, half));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        peer.write(c.response.substr(half));
      } else {
        peer.write(c.response);
      }
      if (c.keep_open) {
        peer.read_head();  // until the client hangs up
      } else {
        peer.close();
      }
    });
    auto value = http_json(endpoint.port(), "/json/list", fast());
    EXPECT_EQ(request.get_future().get(),
              "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(endpoint.port()) +
                  "\r\nConnection: close\r\n\r\n");
    if (std::string(c.name) == "not JSON") {
      ASSERT_FALSE(value.ok());
      EXPECT_EQ(value.error().display().rfind("CDP protocol error: debug JSON: ", 0), 0u);
    } else if (c.error == nullptr) {
      ASSERT_TRUE(value.ok()) << value.error().display();
      EXPECT_EQ(value->dump(), body);
    } else {
      ASSERT_FALSE(value.ok());
      EXPECT_EQ(value.error().display(), c.error);
    }
  }
  auto refused = http_json(1, "/json/list");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "CDP protocol error: debug port 1: Connection refused (os error 111)");
}

TEST(Cdp, ConnectNeedsAPageTargetWithAWebSocketUrl) {
  const struct {
    const char* targets;
    const char* error;
  } cases[] = {
      {R"([{"type":"service_worker","webSocketDebuggerUrl":"ws://x"}])", "CDP protocol error: no CDP page target"},
      {R"({"type":"page"})", "CDP protocol error: no CDP page target"},
      {R"([{"type":"page","webSocketDebuggerUrl":7},{"type":"page","webSocketDebuggerUrl":"ws://x"}])",
       "CDP protocol error: missing page webSocketDebuggerUrl"},
      {R"([{"type":"page","webSocketDebuggerUrl":"http://x"}])", "CDP protocol error: non-ws URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targets);
    FakeEndpoint endpoint([&](std::size_t, Peer& peer) {
      peer.read_head();
      peer.write(testing::http_response(c.targets));
    });
    auto client = Cdp::connect(endpoint.port(), fast());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().display(), c.error);
  }
}

}  // namespace
}  // namespace tvrl_renderd::cdp
