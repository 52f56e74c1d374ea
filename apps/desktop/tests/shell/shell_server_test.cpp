/*
 * Runs real servers on loopback and talks to them through raw sockets and WebSocket clients, so
 * refusals, framing, answers, events, time-outs and connection limits are checked from outside.
 * Most tests share a fixture: a command sent by a client reaches the handler on the event loop's
 * thread, is recorded there under a mutex, and its answer returns over the WebSocket. Tests that
 * need other options start their own server. Where a loop thread runs, the server is stopped
 * first, then the loop quits, and then the thread is joined. Thread, descriptor and socket-state
 * checks read /proc, so they depend on Linux.
 */
#include "shell/shell_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/shell_client.hpp"

namespace tavrel::shell {
namespace {

using tavrel::testing::Frame;
using tavrel::testing::http_exchange;
using tavrel::testing::http_get;
using tavrel::testing::ShellClient;
using namespace std::chrono_literals;

// Resident memory means nothing under AddressSanitizer: its quarantine holds freed blocks.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in a nested condition because a preprocessor without __has_feature cannot
// parse the call, even after a false defined() in the same expression.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Polls `done` until it holds or a deadline generous for a loaded two-core machine passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock is read, so something already true succeeds at once.
  // The limit is only checked between tries, so a slow condition can overrun it.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// This process's threads by id and its descriptors by number and target. A thread or
// socket that ends is gone from these sets; one started later has an id or target not seen.
std::set<std::string> live_threads() {
  std::set<std::string> out;
  std::error_code ec;
  // With the error_code overload a folder that cannot be opened yields an empty range instead of
  // an exception.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

std::set<std::string> open_files() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(e.path(), link_ec);
    if (target.string().rfind("/proc/", 0) == 0) continue;  // this listing's own descriptor
    // Number and target are joined so that a reused number still counts as new: "7 socket:[100]"
    // and "7 socket:[200]" differ. A descriptor that closes before its link is read is listed with
    // "?".
    out.insert(e.path().filename().string() + " " + (link_ec ? std::string("?") : target.string()));
  }
  return out;
}

// What `now` holds beyond `before`, comma-separated.
std::string added(const std::set<std::string>& before, const std::set<std::string>& now) {
  // An empty result means nothing new. Items that are only in `before` are ignored, so threads or
  // descriptors that have ended since do not count against a test.
  std::string out;
  for (const auto& item : now) {
    if (before.count(item)) continue;
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The state column of /proc/net/tcp for the IPv4 loopback connection from port `local`
// to port `remote`: 1 is established; 0 when no such socket is listed.
int tcp_state(std::uint16_t local, std::uint16_t remote) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  char want_local[32], want_remote[32];
  // The table shows the address as a hexadecimal word in the byte order of a little-endian
  // machine, but the port as a plain hexadecimal number with four digits: port 8080 is "1F90".
  std::snprintf(want_local, sizeof want_local, "0100007F:%04X", local);
  std::snprintf(want_remote, sizeof want_remote, "0100007F:%04X", remote);
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, from, to, state;
    row >> slot >> from >> to >> state;
    // Both ends of a loopback connection are listed, each in its own row, so the order of the two
    // ports picks the end. The state is hexadecimal as well: "0A" is 10.
    if (from == want_local && to == want_remote) return std::stoi(state, nullptr, 16);
  }
  return 0;
}

std::uint16_t local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Port 0 stands for failure, as a connected socket has a port above 0; the caller asserts on it.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::string read_page_file(const std::string& name) {
  // Opened as binary so the bytes compare exactly with a served body. A file that cannot be opened
  // gives an empty string.
  std::ifstream in(std::string(TVRL_SHELL_PAGE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A server on port 0 with a headless loop on its own thread and a handler that
// records every request and answers by the command's name.
class ShellServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override { stop(); }

  // The loop has to exist before the server, which is given a reference to it. An ASSERT that
  // fails here only leaves this method, so members can stay half set up, and stop() has to cope
  // with that.
  void start(ServerOptions options) {
    loop_ = make_headless_loop();
    ASSERT_TRUE(loop_);
    auto server = ShellServer::start(
        EmbeddedAssets::builtin(), *loop_, [this](Request& r) { return handle(r); }, std::move(options));
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(*server);
    // The id is stored before the loop runs, so it precedes every handler call. The test that
    // compares it reads it under mutex_ after handler calls have released that mutex, which makes
    // the plain member enough.
    loop_thread_ = std::thread([this] {
      loop_id_ = std::this_thread::get_id();
      loop_->run();
    });
    port_ = server_->port();
    token_ = server_->token();
  }

  // Each step is checked because TearDown runs even when SetUp failed part-way. The server goes
  // before the loop it was started with, and the thread is joined before the loop object is
  // destroyed.
  void stop() {
    if (server_) server_->stop();
    if (loop_) loop_->quit();
    if (loop_thread_.joinable()) loop_thread_.join();
    server_.reset();
    loop_.reset();
  }

  // Called on the loop's thread for each request that could be read. The request is recorded
  // before any decision, so even refused commands count as seen. Returning false makes the server
  // answer that the command was not found; returning true without completing the answer is what
  // "drop" exercises.
  bool handle(Request& r) {
    std::lock_guard lock(mutex_);
    seen_.push_back({r.command, r.args, std::this_thread::get_id()});
    if (r.command == "nope") return false;
    if (r.command == "echo") r.answer.resolve(r.args);
    if (r.command == "reject_obj") r.answer.reject(Json{{"code", "E1"}, {"message_key", "k"}});
    if (r.command == "reject_text") r.answer.reject(std::string_view("no good"));
    // Only the first completion may reach the client: the test expects the value 1 and no trace of
    // the second value or of the rejection.
    if (r.command == "twice") {
      r.answer.resolve(1);
      r.answer.resolve(2);
      r.answer.reject(std::string_view("late"));
    }
    // The stored copy keeps the answer open after this call returns, so that a test can complete
    // it later and from another thread.
    if (r.command == "later") kept_.push_back(r.answer);
    return true;  // "drop": handled, never answered
  }

  std::size_t seen_count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "Origin: http://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return server_->url(); }

  // The thread is kept with each request so a test can prove that handlers run on the loop's
  // thread and not on one that serves connections.
  struct Seen {
    std::string command;
    Json args;
    std::thread::id thread;
  };
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<ShellServer> server_;
  std::thread loop_thread_;
  std::thread::id loop_id_;
  std::uint16_t port_ = 0;
  std::string token_;
  // Guards seen_ and kept_, which the loop's thread fills while the test's thread reads them.
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<Answer> kept_;
};

// Every header line ends in CRLF but the closing blank line is left out, so further headers can
// follow.
const char* kUpgrade =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Each fault is tried on an asset request and on a WebSocket upgrade, with everything else in the
// request correct, so that only the named fault can explain the status. No case may reach the
// command handler.
TEST_F(ShellServerTest, RefusesForeignHostsOriginsTokensAndMethods) {
  const std::string p = std::to_string(port_);
  // A neighbouring port is sure to differ from the real one; 65535 has no successor, so 1 is used
  // there.
  const std::string other = std::to_string(port_ == 65535 ? 1 : port_ + 1);
  const std::string t = token_;
  std::string changed = t;
  // Swapping one character for '0' or '1' always gives a different token of the same length, so a
  // comparison that skips a position would show up.
  changed[10] = changed[10] == '0' ? '1' : '0';
  std::string upper = t;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string good_host = "Host: 127.0.0.1:" + p + "\r\n";
  const std::string good_origin = "Origin: http://127.0.0.1:" + p + "\r\n";
  struct Case {
    std::string label;
    std::string head;  // request line and headers, without the final blank line
    int status;
  };
  std::vector<Case> cases;
  for (const std::string& target : {"/" + t + "/", "/" + t + "/__ipc"}) {
    // The asset target is the token plus two slashes, so a longer one must be the upgrade path:
    // with a token of 64 characters that is 66 against 71.
    const bool ws = target.size() > t.size() + 2;
    const std::string up = ws ? std::string(kUpgrade) : "";
    // Asset cases leave Origin out unless they test it. Upgrade cases need the right one, since an
    // upgrade without Origin is itself refused, as the case after the loop shows.
    const std::string org = ws ? good_origin : "";
    const std::string line = "GET " + target + " HTTP/1.1\r\n";
    const std::string kind = ws ? " (upgrade)" : " (asset)";
    cases.push_back({"no host" + kind, line + org + up, 403});
    cases.push_back({"localhost" + kind, line + "Host: localhost:" + p + "\r\n" + org + up, 403});
    cases.push_back({"other port" + kind, line + "Host: 127.0.0.1:" + other + "\r\n" + org + up, 403});
    cases.push_back({"no port" + kind, line + "Host: 127.0.0.1\r\n" + org + up, 403});
    cases.push_back({"evil host" + kind, line + "Host: evil.example:" + p + "\r\n" + org + up, 403});
    cases.push_back({"two hosts" + kind, line + good_host + good_host + org + up, 403});
    cases.push_back({"evil origin" + kind, line + good_host + "Origin: http://evil.example\r\n" + up, 403});
    cases.push_back({"null origin" + kind, line + good_host + "Origin: null\r\n" + up, 403});
    cases.push_back(
        {"other origin" + kind, line + good_host + "Origin: http://127.0.0.1:" + other + "\r\n" + up, 403});
    // The wrong-token paths keep the rest of the target, so they differ from a good request only
    // in the token part.
    const std::string rest = ws ? "__ipc" : "";
    for (const auto& [label, bad] :
         std::vector<std::pair<std::string, std::string>>{{"no token", "/" + rest},
                                                          {"changed digit", "/" + changed + "/" + rest},
                                                          {"prefix", "/" + t.substr(0, 32) + "/" + rest},
                                                          {"upper case", "/" + upper + "/" + rest},
                                                          {"query", "/" + rest + "?token=" + t}}) {
      cases.push_back({label + kind, "GET " + bad + " HTTP/1.1\r\n" + good_host + org + up, 403});
    }
    for (const char* method : {"POST", "PUT", "OPTIONS"}) {
      cases.push_back({std::string(method) + kind,
                       std::string(method) + " " + target + " HTTP/1.1\r\n" + good_host + org + up, 405});
    }
    cases.push_back({"body" + kind, line + good_host + org + up + "Content-Length: 2\r\n", 400});
    cases.push_back({"chunked" + kind, line + good_host + org + up + "Transfer-Encoding: chunked\r\n", 400});
  }
  cases.push_back(
      {"upgrade without origin", "GET /" + t + "/__ipc HTTP/1.1\r\n" + good_host + kUpgrade, 403});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Cases that expect 400 also send the two body bytes that "Content-Length: 2" announces. The
    // chunked case sends the same bytes, which are not a valid chunk, so the refusal has to rest
    // on the header.
    const auto response = http_exchange(port_, c.head + "\r\n" + (c.status == 400 ? "ab" : ""));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("connection"), "close");
  }
  EXPECT_EQ(seen_count(), 0u);
}

// Size and number of headers are limited separately. The first request carries a single value of
// 17 KiB. The second has 101 small headers besides Host, about 900 bytes in all, so there it is
// the count that must cause the 431.
TEST_F(ShellServerTest, BoundsTheRequestHead) {
  const std::string big =
      "GET /" + token_ + "/ HTTP/1.1\r\n" + host() + "\r\nX-Pad: " + std::string(17 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(http_exchange(port_, big).status, 431);
  std::string many = "GET /" + token_ + "/ HTTP/1.1\r\n" + host() + "\r\n";
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  EXPECT_EQ(http_exchange(port_, many + "\r\n").status, 431);
  EXPECT_EQ(seen_count(), 0u);
}

// No thread runs the loop here, so the time-out has to work without it. The handler can stay empty
// because the head never ends and no command arises.
TEST(ShellServerTimeout, ClosesAHeadNeverFinished) {
  auto loop = make_headless_loop();
  ServerOptions options;
  options.head_timeout = 300ms;
  auto server = ShellServer::start(EmbeddedAssets::builtin(), *loop, {}, options);
  ASSERT_TRUE(server.ok());
  const auto started = std::chrono::steady_clock::now();
  // The client would wait up to 5 seconds, so a return in under 3 means that the server closed the
  // connection. Status 0 shows that no response was sent, and the lower bound of 250 ms leaves
  // some slack below the 300 ms limit.
  const auto response = http_exchange((*server)->port(), "GET / HTTP/1.1\r\nHost: 1", 5s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(response.status, 0);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST_F(ShellServerTest, ServesOnlyTableEntries) {
  const std::string base = "/" + token_ + "/";
  // The token is right in all of these, so the answer is 404 and not 403. Dot segments, plain,
  // encoded once or encoded twice, zero bytes, backslashes, broken escapes and a stray non-ASCII
  // byte must all fail as names that are not in the table.
  for (const char* rest :
       {"../x", "%2e%2e/x", "%2E%2E%2Fx", ".%2e/x", "%252e%252e/x", "index.html%00.js", "%00", "a%5c..%5cb",
        "/index.html", "%zz", "%4", "\xff", "./index.html", "__ipc/x", "missing.js"}) {
    SCOPED_TRACE(rest);
    EXPECT_EQ(http_get(port_, base + rest).status, 404);
  }
  const auto index = http_get(port_, base);
  ASSERT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<title>Tavrel</title>"), std::string::npos);
  // The query is not part of the name: this has to find "tavrel-shell.js" and return its exact
  // bytes.
  const auto js = http_get(port_, base + "tavrel-shell.js?v=1");
  ASSERT_EQ(js.status, 200);
  EXPECT_EQ(js.body, read_page_file("tavrel-shell.js"));
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  // The policy goes out with HTML, so a script comes without it.
  EXPECT_EQ(js.header("content-security-policy"), "");
  EXPECT_EQ(seen_count(), 0u);
}

TEST_F(ShellServerTest, HtmlCarriesThePolicyWithAFreshNonce) {
  const auto first = http_get(port_, "/" + token_ + "/index.html");
  const auto second = http_get(port_, "/" + token_ + "/");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  // The policy is compared as fixed text around one variable part, so any change to a directive
  // has to be made here too.
  const std::string prefix = "default-src 'none'; script-src 'self'; style-src 'self' 'nonce-";
  const std::string suffix =
      "'; img-src 'self' data:; media-src data:; font-src 'self'; connect-src 'self'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  auto nonce_of = [&](const tavrel::testing::HttpResponse& r) {
    const std::string csp = r.header("content-security-policy");
    // A result of 0 from rfind with start 0 means "begins with"; the search cannot move on to
    // later positions.
    EXPECT_EQ(csp.rfind(prefix, 0), 0u) << csp;
    EXPECT_GE(csp.size(), prefix.size() + suffix.size());
    EXPECT_EQ(csp.substr(csp.size() - suffix.size()), suffix);
    // What remains between prefix and suffix is the nonce. The size check above guards against the
    // two overlapping.
    return csp.substr(prefix.size(), csp.size() - prefix.size() - suffix.size());
  };
  const std::string n1 = nonce_of(first);
  const std::string n2 = nonce_of(second);
  EXPECT_EQ(n1.size(), 24u);
  EXPECT_NE(n1, n2);
  // The nonce in the page must be the one in the same response's header, or the browser would
  // refuse the inline style.
  EXPECT_NE(first.body.find("<style nonce=\"" + n1 + "\">"), std::string::npos);
  EXPECT_EQ(first.body.find("__TVRL_CSP_NONCE__"), std::string::npos);
  const std::pair<const char*, const char*> headers[] = {
      {"content-type", "text/html; charset=utf-8"},    {"cache-control", "no-store"},
      {"x-content-type-options", "nosniff"},           {"referrer-policy", "no-referrer"},
      {"cross-origin-resource-policy", "same-origin"}, {"connection", "close"},
  };
  for (const auto& [name, value] : headers) EXPECT_EQ(first.header(name), value) << name;
  // The placeholder has 18 characters and the nonce 24, so each replacement makes the page 6 bytes
  // longer. The length therefore has to be taken after the replacement.
  EXPECT_EQ(first.header("content-length"), std::to_string(first.body.size()));
}

TEST_F(ShellServerTest, ClosesOnProtocolViolations) {
  struct Case {
    const char* label;
    std::function<void(ShellClient&)> send;
    std::uint16_t code;
  };
  // Each sender commits one violation on a fresh connection, and the code is the close status the
  // server has to give for it.
  const Case cases[] = {
      {"unmasked", [](ShellClient& c) { c.send_frame(0x1, "{}", true, false); }, 1002},
      {"binary", [](ShellClient& c) { c.send_frame(0x2, "ab"); }, 1003},
      {"invalid utf-8", [](ShellClient& c) { c.send_text("{\"id\":1,\"cmd\":\"\xc3\x28\"}"); }, 1007},
      {"continuation first", [](ShellClient& c) { c.send_frame(0x0, "x"); }, 1002},
      {"8 MiB + 1 announced",
       [](ShellClient& c) {
         // 0x81 is a final text frame; 0xFF sets the mask bit and the length marker 127, which
         // says that a 64-bit length follows.
         std::string head = {static_cast<char>(0x81), static_cast<char>(0xFF)};
         const std::uint64_t n = (std::uint64_t{8} << 20) + 1;
         // The length goes out with its highest byte first: 8388609 becomes 00 00 00 00 00 80 00
         // 01. Only the four mask bytes follow and no payload, so the server must refuse on the
         // announced length alone.
         for (int s = 56; s >= 0; s -= 8) head.push_back(static_cast<char>((n >> s) & 0xFF));
         c.send_raw(head + "mask");
       },
       1009},
      {"fragments over 8 MiB",
       [](ShellClient& c) {
         // Each fragment is below the limit, but 5 MiB plus 3 MiB plus one byte is 8388609 in
         // total. The limit has to apply to the assembled message and not just to single frames.
         c.send_frame(0x1, std::string(5 << 20, 'a'), false);
         c.send_frame(0x0, std::string(3 << 20, 'a') + "b", true);
       },
       1009},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ShellClient client;
    ASSERT_TRUE(client.connect(url()));
    c.send(client);
    // The close frame must be the first thing to arrive, so no answer may be sent before it, and
    // the server must then end the connection itself.
    Frame f = client.read_frame();
    EXPECT_EQ(f.opcode, 0x8);
    EXPECT_EQ(f.close_code(), c.code);
    EXPECT_TRUE(client.closed_by_peer());
  }
  EXPECT_EQ(seen_count(), 0u);
}

TEST_F(ShellServerTest, ReassemblesFragmentsAroundAPing) {
  ShellClient client;
  ASSERT_TRUE(client.connect(url()));
  // The cuts fall inside the command name and inside the arguments, so no fragment is valid JSON
  // alone. Only the last one has the final flag set.
  client.send_frame(0x1, "{\"id\":1,\"cmd\":\"ec", false);
  client.send_frame(0x9, "hello");
  client.send_frame(0x0, "ho\",\"args\":{\"a\":", false);
  client.send_frame(0x0, "[1,2]}}", true);
  // The pong comes before the answer: a control frame is served while the message around it is
  // still incomplete, and without disturbing the fragments gathered so far.
  Frame pong = client.read_frame();
  EXPECT_EQ(pong.opcode, 0xA);
  EXPECT_EQ(pong.payload, "hello");
  auto answer = client.read_message();
  ASSERT_TRUE(answer);
  EXPECT_EQ(tvrl_base::json::compact(*answer), "{\"id\":1,\"ok\":{\"a\":[1,2]}}");
  // The two bytes are 0x03E8, which is status 1000 with the high byte first. The server has to
  // return the same code before it closes.
  client.send_frame(0x8, std::string("\x03\xe8", 2));
  Frame close = client.read_frame();
  EXPECT_EQ(close.opcode, 0x8);
  EXPECT_EQ(close.close_code(), 1000);
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(ShellServerTest, AnswersEachRequestOnce) {
  ShellClient client;
  ASSERT_TRUE(client.connect(url()));
  struct Case {
    const char* command;
    const char* answer;
  };
  // The ids in the expected answers follow the order of the rows, since the loop counts up from 1.
  // A row added in the middle shifts all those after it.
  const Case cases[] = {
      {"echo", "{\"id\":1,\"ok\":{\"x\":1}}"},
      {"nope", "{\"id\":2,\"err\":\"Command nope not found\"}"},
      {"reject_obj", "{\"id\":3,\"err\":{\"code\":\"E1\",\"message_key\":\"k\"}}"},
      {"reject_text", "{\"id\":4,\"err\":\"no good\"}"},
      {"twice", "{\"id\":5,\"ok\":1}"},
      {"drop", "{\"id\":6,\"err\":\"command drop ended without an answer\"}"},
  };
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    client.send_text("{\"id\":" + std::to_string(id++) + ",\"cmd\":\"" + c.command +
                     "\",\"args\":{\"x\":1}}");
    auto answer = client.read_message();
    ASSERT_TRUE(answer);
    EXPECT_EQ(tvrl_base::json::compact(*answer), c.answer);
  }
  // "twice" sent nothing more.
  client.send_text("{\"id\":7,\"cmd\":\"echo\"}");
  auto last = client.read_message();
  ASSERT_TRUE(last);
  EXPECT_EQ(tvrl_base::json::compact(*last), "{\"id\":7,\"ok\":{}}");
  std::lock_guard lock(mutex_);
  // Six rows and the last echo make seven; "nope" is among them because the handler records a
  // command before refusing it.
  ASSERT_EQ(seen_.size(), 7u);
  EXPECT_EQ(seen_[0].command, "echo");
  EXPECT_EQ(seen_[0].args, Json({{"x", 1}}));
  for (const Seen& s : seen_) EXPECT_EQ(s.thread, loop_id_);
}

TEST_F(ShellServerTest, RefusesUnreadableRequestsAndStaysOpen) {
  ShellClient client;
  ASSERT_TRUE(client.connect(url()));
  struct Case {
    std::string text;
    std::string prefix;  // the answer up to the reason's details
  };
  // A repeated key counts as invalid JSON, even inside the arguments. The answer carries a null id
  // as long as no valid id could be read; once it could, as with 8 and 9, the error names it so
  // the caller can match it.
  const Case cases[] = {
      {"not json", "{\"id\":null,\"err\":\"invalid request: not JSON"},
      {"[1,2]", "{\"id\":null,\"err\":\"invalid request: not an object\"}"},
      {"{\"id\":1,\"cmd\":\"echo\",\"cmd\":\"x\"}", "{\"id\":null,\"err\":\"invalid request: not JSON"},
      {"{\"id\":1,\"args\":{\"a\":1,\"a\":2},\"cmd\":\"echo\"}",
       "{\"id\":null,\"err\":\"invalid request: not JSON"},
      {"{\"cmd\":\"echo\"}", "{\"id\":null,\"err\":\"invalid request: missing id\"}"},
      {"{\"id\":-1,\"cmd\":\"echo\"}",
       "{\"id\":null,\"err\":\"invalid request: id is not an unsigned integer\"}"},
      {"{\"id\":1.5,\"cmd\":\"echo\"}",
       "{\"id\":null,\"err\":\"invalid request: id is not an unsigned integer\"}"},
      {"{\"id\":8,\"cmd\":3}", "{\"id\":8,\"err\":\"invalid request: cmd is not a text\"}"},
      {"{\"id\":9,\"cmd\":\"echo\",\"args\":[]}",
       "{\"id\":9,\"err\":\"invalid request: args is not an object\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    client.send_text(c.text);
    auto answer = client.read_message();
    ASSERT_TRUE(answer);
    // Only the start is compared, because parser details may follow "not JSON". Rows that end in a
    // brace cover the whole answer.
    EXPECT_EQ(tvrl_base::json::compact(*answer).rfind(c.prefix, 0), 0u) << tvrl_base::json::compact(*answer);
  }
  auto [ok, value] = client.invoke("echo", Json{{"after", true}});
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, Json({{"after", true}}));
  // Only the final echo was handed to the handler, which shows that the connection survived and
  // that no bad request got through.
  EXPECT_EQ(seen_count(), 1u);
}

TEST_F(ShellServerTest, AnswersCompletedOutOfOrderCarryTheirIds) {
  ShellClient client;
  ASSERT_TRUE(client.connect(url()));
  for (int id = 1; id <= 3; ++id) {
    client.send_text("{\"id\":" + std::to_string(id) + ",\"cmd\":\"later\"}");
  }
  // The handler adds to seen_ and kept_ under one lock, so once three requests are counted all
  // three answers are stored.
  ASSERT_TRUE(eventually([&] { return seen_count() >= 3; }));
  std::vector<Answer> kept;
  {
    std::lock_guard lock(mutex_);
    kept = kept_;
    kept_.clear();
  }
  ASSERT_EQ(kept.size(), 3u);
  // Completes an answer from a thread other than the loop's. Joining at once fixes the order of
  // completion as 3, 1, 2, and the messages must arrive in exactly that order.
  std::thread([&] { kept[2].resolve("third"); }).join();
  kept[0].reject(std::string_view("first"));
  kept[1].resolve("second");
  kept.clear();
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto m = client.read_message();
    ASSERT_TRUE(m);
    got.push_back(tvrl_base::json::compact(*m));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{\"id\":3,\"ok\":\"third\"}", "{\"id\":1,\"err\":\"first\"}",
                                           "{\"id\":2,\"ok\":\"second\"}"}));
}

TEST_F(ShellServerTest, BroadcastsEventsToEveryConnection) {
  auto handle = server_->handle();
  {
    const auto started = std::chrono::steady_clock::now();
    // With nobody connected an emit has no one to wait for, so a thousand of them must fit into a
    // second.
    for (int i = 0; i < 1000; ++i) handle->emit("nobody", i);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  ShellClient a, b;
  ASSERT_TRUE(a.connect(url()));
  ASSERT_TRUE(b.connect(url()));
  // Both connections are registered once each has had an answer.
  EXPECT_TRUE(a.invoke("echo").first);
  EXPECT_TRUE(b.invoke("echo").first);
  // Eight threads with 1000 events each make 8000 events, and each of the two clients has to
  // receive all of them.
  constexpr int kThreads = 8, kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) handle->emit("tick", Json{{"t", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  for (ShellClient* c : {&a, &b}) {
    // Order is required per emitting thread only; events of different threads may mix freely.
    // next[t] holds the number expected from thread t, so a lost, repeated or swapped event shows
    // at once.
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kEach; ++n) {
      auto payload = c->next_event("tick", 10s);
      ASSERT_TRUE(payload) << n;
      const int t = (*payload)["t"].get<int>();
      EXPECT_EQ((*payload)["i"].get<int>(), next[t]);
      next[t] = (*payload)["i"].get<int>() + 1;
    }
  }
}

TEST(ShellServerStall, ClosesAClientThatNeverReads) {
  auto loop = make_headless_loop();
  ServerOptions options;
  // Long enough that the reading client, starved on a loaded machine under the sanitizer, is
  // not taken for stalled.
  options.stall_timeout = 10s;
  auto started = ShellServer::start(EmbeddedAssets::builtin(), *loop, {}, options);
  ASSERT_TRUE(started.ok());
  auto& server = *started;
  std::thread loop_thread([&] { loop->run(); });
  // What the emitter uses lives longer than the joiner that ends it.
  auto handle = server->handle();
  // 10000 events with 4096 bytes of padding come to about 41 MB per client, far beyond usual
  // socket buffers, so the connection that is never read backs up on the server.
  const std::string big(4096, 'p');
  constexpr int kEvents = 10000;
  std::atomic<bool> emitted{false};
  // Written by the emitter thread alone and read after it has been joined, so it needs no lock.
  std::chrono::steady_clock::duration longest{};
  std::thread emitter;
  // Stops the server and joins both threads however the test leaves.
  struct Joiner {
    std::function<void()> run;
    ~Joiner() { run(); }
  } joiner{[&] {
    server->stop();
    loop->quit();
    // The emitter may not have been started yet, or may already have been joined by the test
    // itself.
    if (emitter.joinable()) emitter.join();
    loop_thread.join();
  }};
  ShellClient stalled, reader;
  ASSERT_TRUE(stalled.connect(server->url()));
  ASSERT_TRUE(reader.connect(server->url()));
  // Both are registered once an answer came back ("Command x not found").
  EXPECT_FALSE(stalled.invoke("x").first);
  EXPECT_FALSE(reader.invoke("x").first);
  emitter = std::thread([&] {
    for (int i = 0; i < kEvents; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      handle->emit("e", Json{{"i", i}, {"pad", big}});
      longest = std::max(longest, std::chrono::steady_clock::now() - t0);
    }
    emitted = true;
  });
  // The reading client must get every event in order although the other connection is stuck, so
  // one slow client may not cost another any events.
  for (int i = 0; i < kEvents; ++i) {
    auto payload = reader.next_event("e", 60s);
    ASSERT_TRUE(payload) << i;
    ASSERT_EQ((*payload)["i"].get<int>(), i);
  }
  emitter.join();
  EXPECT_TRUE(emitted);
  // No emit waited for the stalled client: that wait would last the stall time-out.
  EXPECT_LT(longest, options.stall_timeout);
  // The server gives the stalled connection up on its own timer (its socket leaves the
  // established state); then reading what arrived ends with the close.
  const std::uint16_t client_port = local_port(stalled.fd());
  ASSERT_NE(client_port, 0);
  // The state is taken from the kernel's table because reading from the stalled client would end
  // the stall. A socket no longer listed gives 0, which also counts as given up.
  EXPECT_TRUE(eventually([&] { return tcp_state(server->port(), client_port) != 1; }))
      << "the server still holds the stalled connection open";
  EXPECT_TRUE(stalled.closed_by_peer(60s));
}

TEST_F(ShellServerTest, SoakLeavesNothingBehind) {
  auto round = [&] {
    ShellClient client;
    ASSERT_TRUE(client.connect(url()));
    for (int i = 0; i < 1000; ++i) {
      // Odd rounds call a command that succeeds and even rounds one that is refused, so both
      // answer paths are worn equally.
      auto [ok, value] = client.invoke(i % 2 ? "echo" : "nope", Json{{"i", i}});
      ASSERT_EQ(ok, i % 2 == 1);
    }
    client.close();
    // A hundred connections are opened, used once and dropped without an explicit close(), so the
    // server has to clean up after clients that simply go away.
    for (int i = 0; i < 100; ++i) {
      ShellClient c;
      ASSERT_TRUE(c.connect(url()));
      ASSERT_TRUE(c.invoke("echo").first);
    }
  };
  // The set-up has settled once the loop has answered a request. Threads and descriptors
  // left by an earlier test may still be ending: they may leave these sets, and only
  // what the rounds add must be gone again.
  {
    ShellClient warm;
    ASSERT_TRUE(warm.connect(url()));
    ASSERT_TRUE(warm.invoke("echo").first);
  }
  const auto threads = live_threads();
  const auto files = open_files();
  // Asks only whether anything new remains, so threads or descriptors that were present before may
  // disappear meanwhile.
  auto settled = [&] { return added(threads, live_threads()).empty() && added(files, open_files()).empty(); };
  // An ASSERT that fails inside the round leaves only the lambda, so the checks below run all the
  // same.
  round();
  EXPECT_TRUE(eventually(settled)) << "threads: " << added(threads, live_threads())
                                   << "; descriptors: " << added(files, open_files());
  if constexpr (!kAddressSanitizer) {
    // A second round costs no lasting memory.
    const std::size_t rss = tavrel::testing::resident_bytes();
    round();
    EXPECT_TRUE(eventually(settled));
    EXPECT_LE(tavrel::testing::resident_bytes(), rss + (std::size_t{2} << 20));
  }
}

TEST(ShellServerPorts, FallsBackWhenThePortIsTaken) {
  auto loop = make_headless_loop();
  auto first = ShellServer::start(EmbeddedAssets::builtin(), *loop, {}, {});
  ASSERT_TRUE(first.ok());
  ServerOptions options;
  // The first server still holds this port, so the second cannot bind it and must take another one
  // instead of failing.
  options.port = (*first)->port();
  auto second = ShellServer::start(EmbeddedAssets::builtin(), *loop, {}, options);
  ASSERT_TRUE(second.ok());
  EXPECT_NE((*second)->port(), (*first)->port());
  EXPECT_EQ((*second)->url(),
            "http://127.0.0.1:" + std::to_string((*second)->port()) + "/" + (*second)->token() + "/");
  EXPECT_EQ((*second)->token().size(), 64u);
  EXPECT_NE((*second)->token(), (*first)->token());

  ServerOptions failing;
  // Takes the place of opening the listening socket, so a failure can be produced at will. Its
  // error text must come out of start() unchanged.
  failing.listen = [](std::uint16_t) -> tvrl_base::Result<int, std::string> {
    return tvrl_base::err(std::string("no sockets today"));
  };
  auto none = ShellServer::start(EmbeddedAssets::builtin(), *loop, {}, failing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no sockets today");
}

// Unfinished request heads cannot keep a complete request out: when every
// place is taken, the oldest unfinished head gives its place up; open pages
// never do.
TEST(ShellServerHeads, CompleteRequestGetsInPastUnfinishedHeads) {
  struct Case {
    const char* name;
    int slow_heads;
    int pages;   // open WebSocket connections
    int status;  // of a page load made last
  };
  // There are 8 places. In the first row 20 heads compete for them, so at least 12 have to give
  // way even before the page load. In the second, 7 pages leave one place, which the page load
  // must win from the heads. In the third no unfinished head exists to give way, so the answer is
  // 503.
  const Case cases[] = {
      {"more unfinished heads than places", 20, 0, 200},
      {"unfinished heads beside open pages", 20, 7, 200},
      {"every place an open page", 0, 8, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = make_headless_loop();
    ServerOptions options;
    options.max_connections = 8;
    options.head_timeout = 60s;  // places come free by giving way, not by the time-out
    auto started = ShellServer::start(EmbeddedAssets::builtin(), *loop, {}, options);
    ASSERT_TRUE(started.ok());
    auto& server = *started;
    std::thread loop_thread([&] { loop->run(); });

    std::vector<ShellClient> pages(static_cast<std::size_t>(c.pages));
    for (ShellClient& page : pages) {
      ASSERT_TRUE(page.connect(server->url()));
      EXPECT_EQ(page.invoke("x").second, "Command x not found");  // the page holds its place
    }
    std::vector<int> slow;
    for (int i = 0; i < c.slow_heads; ++i) {
      const int fd = tavrel::testing::connect_loopback(server->port());
      ASSERT_GE(fd, 0);
      // Stops inside the Host value and before the blank line, so the head stays unfinished for as
      // long as the socket is open.
      const std::string part = "GET /" + server->token() + "/ HTTP/1.1\r\nHost: 127.0.0.1";
      // Without MSG_NOSIGNAL, writing to a connection that the server has already closed could end
      // the test process with SIGPIPE instead of returning an error.
      ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
      slow.push_back(fd);
    }
    // Connections are taken in the order they were made, so this one comes last.
    EXPECT_EQ(http_get(server->port(), "/" + server->token() + "/").status, c.status);
    // Asking every page again shows that none of them lost its place to the heads or to the page
    // load.
    for (ShellClient& page : pages) EXPECT_EQ(page.invoke("x").second, "Command x not found");

    for (int fd : slow) ::close(fd);
    pages.clear();
    server->stop();
    loop->quit();
    loop_thread.join();
  }
}

}  // namespace
}  // namespace tavrel::shell
