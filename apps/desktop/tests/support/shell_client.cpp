/*
 * Blocking test clients for the shell's loopback server: one-shot HTTP requests, and a WebSocket
 * connection carrying JSON commands and events. Connecting upgrades the socket; from then on
 * received bytes collect in one buffer, from which whole frames, then messages, are cut. Waiting
 * for an answer and waiting for an event share one connection, so each sets aside messages it did
 * not want in a common list that the event search looks through first. Waits are bounded by a
 * deadline fixed at their start, not renewed by each arrival.
 */
#include "support/shell_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

#include "tvrl_base/fd.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/net/websocket.hpp"

namespace tavrel::testing {

using Clock = std::chrono::steady_clock;

// The name must be given in lower case, since parse_response lowers the keys. The first match
// wins, and an absent header gives an empty string.
std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

// The caller owns the returned descriptor; -1 means that no connection was made.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// The write's result is dropped, so a failed send shows up only as a missing answer.
void send_all(int fd, const std::string& bytes) { (void)tvrl_base::write_all(fd, bytes); }

// Data without a complete header block, or not starting with "HTTP/1.1 ", gives an untouched
// default response.
HttpResponse parse_response(const std::string& data) {
  HttpResponse r;
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos || data.rfind("HTTP/1.1 ", 0) != 0) return r;
  // Nine characters are "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200; atoi stops at the space.
  r.status = std::atoi(data.c_str() + 9);
  std::istringstream lines(data.substr(0, end));
  std::string line;
  // Drops the status line, which is already parsed.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    // getline splits at the line feed and leaves the carriage return behind.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(key, value);
  }
  // Everything after the blank line, with no regard to a content length or chunked coding.
  r.body = data.substr(end + 4);
  return r;
}

}  // namespace

// Reads until the peer closes or the time runs out, then parses whatever came. A server that keeps
// the connection open therefore makes this call last the whole timeout.
HttpResponse http_exchange(std::uint16_t port, const std::string& request,
                           std::chrono::milliseconds timeout) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_all(fd, request);
  std::string data;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_response(data);
}

// Each extra header is given without its line ending, which is added here.
HttpResponse http_get(std::uint16_t port, const std::string& target, const std::vector<std::string>& extra) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& line : extra) request += line + "\r\n";
  request += "\r\n";
  return http_exchange(port, request);
}

// The code is the first two payload bytes, high byte first: 0x03 0xE8 gives 1000. Other frames and
// shorter payloads give 0.
std::uint16_t Frame::close_code() const {
  if (opcode != 0x8 || payload.size() < 2) return 0;
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                    static_cast<std::uint8_t>(payload[1]));
}

std::uint16_t url_port(const std::string& url) {
  const std::size_t colon = url.find(':', 7);
  return static_cast<std::uint16_t>(std::atoi(url.c_str() + colon + 1));
}

std::string url_token(const std::string& url) {
  const std::size_t slash = url.find('/', 7);
  const std::size_t end = url.find('/', slash + 1);
  return url.substr(slash + 1, end - slash - 1);
}

ShellClient::~ShellClient() { close(); }

ShellClient::ShellClient(ShellClient&& other) noexcept { *this = std::move(other); }

ShellClient& ShellClient::operator=(ShellClient&& other) noexcept {
  if (this != &other) {
    close();
    // Leaves -1 behind so that the other client's destructor does not close the descriptor taken
    // over here.
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    next_id_ = other.next_id_;
    held_ = std::move(other.held_);
    last_status_ = other.last_status_;
    port_ = other.port_;
  }
  return *this;
}

// Can be called repeatedly. Unread bytes and held messages go with the connection, while next_id_
// runs on, so ids are not reused after a reconnect.
void ShellClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  held_.clear();
}

// Replaces any open connection and succeeds only when the server answers the upgrade with status
// 101.
bool ShellClient::connect(const std::string& url, const std::vector<std::string>& extra) {
  close();
  port_ = url_port(url);
  fd_ = connect_loopback(port_);
  if (fd_ < 0) return false;
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  std::string request = "GET /" + url_token(url) + "/__ipc HTTP/1.1\r\nHost: " + host +
                        "\r\nOrigin: http://" + host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  for (const std::string& line : extra) request += line + "\r\n";
  request += "\r\n";
  send_raw(request);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::size_t end = std::string::npos;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    // Asks for just one byte more than is there, as the length of the header block is not known
    // beforehand.
    if (!fill(buffer_.size() + 1, deadline)) break;
  }
  if (end == std::string::npos) {
    // Zero stands for an answer whose headers never came in full.
    last_status_ = 0;
    return false;
  }
  last_status_ = parse_response(buffer_.substr(0, end + 4)).status;
  // Only the headers are removed: frames the server sent right behind them stay for read_frame.
  buffer_.erase(0, end + 4);
  return last_status_ == 101;
}

void ShellClient::send_raw(const std::string& bytes) { send_all(fd_, bytes); }

// WebSocket clients have to mask their frames; passing false for `masked` lets a test send one
// that is not. The fixed seed makes each thread's masks repeatable.
void ShellClient::send_frame(std::uint8_t opcode, const std::string& payload, bool fin, bool masked) {
  static thread_local std::mt19937 rng(12345);
  std::string mask;
  if (masked) {
    for (int i = 0; i < 4; ++i) mask.push_back(static_cast<char>(rng()));
  }
  std::string out = tvrl_base::net::ws::encode_frame(opcode, payload, mask);
  // Clears the top bit of the first byte, the FIN flag: 0x81 becomes 0x01, a text frame with more
  // to follow.
  if (!fin) out[0] = static_cast<char>(out[0] & 0x7F);
  send_raw(out);
}

// Waits until the buffer holds at least `n` bytes in total, not `n` more. On failure the bytes
// already received are kept.
bool ShellClient::fill(std::size_t n, Clock::time_point deadline) {
  while (buffer_.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    // An interrupted poll is retried with the time left worked out anew.
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

// Nothing is removed from the buffer until the whole frame is there, so after a timeout the next
// call starts again at the same frame. An incomplete frame gives the default Frame.
Frame ShellClient::read_frame(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Frame f;
  if (!fill(2, deadline)) return f;
  const auto b0 = static_cast<std::uint8_t>(buffer_[0]);
  const auto b1 = static_cast<std::uint8_t>(buffer_[1]);
  // Lengths up to 125 stand in these seven bits; 126 means that two length bytes follow, 127 that
  // eight do, high byte first. The bytes 81 7E 01 00 thus give a length of 256 and a header of 4,
  // so 260 bytes are awaited.
  std::uint64_t len = b1 & 0x7F;
  std::size_t header = 2;
  if (len == 126) {
    if (!fill(4, deadline)) return f;
    len = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(buffer_[2])) << 8) |
          static_cast<std::uint8_t>(buffer_[3]);
    header = 4;
  } else if (len == 127) {
    if (!fill(10, deadline)) return f;
    len = 0;
    for (std::size_t i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(buffer_[2 + i]);
    header = 10;
  }
  if (!fill(header + len, deadline)) return f;
  f.opcode = b0 & 0x0F;
  f.fin = b0 & 0x80;
  f.payload = buffer_.substr(header, static_cast<std::size_t>(len));
  buffer_.erase(0, header + static_cast<std::size_t>(len));
  return f;
}

std::optional<Json> ShellClient::read_message(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    Frame f = read_frame(left);
    if (f.opcode == 0 || f.opcode == 0x8) return std::nullopt;
    // Pings, pongs and binary frames are skipped without an answer.
    if (f.opcode != 0x1) continue;
    auto doc = tvrl_base::json::parse(f.payload);
    // Text that is not JSON is returned as a JSON string, so a test can still see it.
    if (!doc) return Json(f.payload);
    return doc->value;
  }
}

// Sends a command and waits for the message with its id. The flag tells "ok" from "err"; a timeout
// or closed connection gives false with "no answer".
std::pair<bool, Json> ShellClient::invoke(const std::string& command, const Json& args,
                                          std::chrono::milliseconds timeout) {
  const std::uint64_t id = next_id_++;
  Json request = Json::object();
  request["id"] = id;
  request["cmd"] = command;
  request["args"] = args;
  send_text(tvrl_base::json::compact(request));
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto message = read_message(left);
    if (!message) return {false, Json("no answer")};
    if (message->is_object() && message->contains("id") && (*message)["id"] == id) {
      if (message->contains("ok")) return {true, (*message)["ok"]};
      return {false, (*message)["err"]};
    }
    // Events that arrive before the answer are kept in order for next_event.
    held_.push_back(std::move(*message));
  }
}

// Takes the oldest held event of that name first, without touching the socket; only then does it
// read on until the timeout.
std::optional<Json> ShellClient::next_event(const std::string& name, std::chrono::milliseconds timeout) {
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->is_object() && it->value("event", "") == name) {
      // Copied out first, because erasing destroys the message it belongs to.
      Json payload = (*it)["payload"];
      held_.erase(it);
      return payload;
    }
  }
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto message = read_message(left);
    if (!message) return std::nullopt;
    if (message->is_object() && message->value("event", "") == name) return (*message)["payload"];
    held_.push_back(std::move(*message));
  }
}

// Discards everything that arrives, so no messages can be read afterwards. A failed fill before
// the deadline means that the connection ended; at the deadline it counts as still open.
bool ShellClient::closed_by_peer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const std::size_t before = buffer_.size();
    if (!fill(before + 1, deadline)) return Clock::now() < deadline;
    buffer_.clear();
  }
}

namespace {
std::size_t status_field(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // For "VmRSS:  1234 kB", stoul skips the blanks and stops before the unit, giving 1234. The
    // key must include the colon.
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
  }
  return 0;
}
}  // namespace

// The kernel reports this field in units of 1024 bytes. The result is 0 when the field is not
// found.
std::size_t resident_bytes() { return status_field("VmRSS:") * 1024; }

}  // namespace tavrel::testing
