/*
 * Reads the head of an HTTP/1.x message from a socket, takes it apart, and builds short refusal
 * replies. read_head gathers bytes under limits on silence, total time, size and line count until
 * the blank line, and reports how it ended. parse_request_head turns a request's text into method,
 * target and headers with lower-case names, which RequestHead::all and one then search.
 * find_header and has_token work directly on text, without a parsed head.
 */
#include "tvrl_base/net/http_head.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>

namespace tvrl_base::net {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// As trim_blanks, and a line's "\r" at the end too.
std::string_view trim_line_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

// Milliseconds to wait for the next bytes: the shorter of the silence limit and
// what is left of the deadline; 0 when nothing is left.
int wait_ms(const HeadLimits& limits, Clock::time_point deadline) {
  using std::chrono::milliseconds;
  milliseconds wait = limits.silence;
  if (limits.deadline != milliseconds::max()) {
    // The cast drops fractions, so less than a millisecond left gives 0, which read_head takes as
    // timed out.
    wait = std::min(wait, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
  }
  if (wait.count() <= 0) return 0;
  // poll takes an int, so a longer wait is passed as -1, which waits indefinitely.
  if (wait.count() > 0x7FFFFFFF) return -1;  // no limit
  return static_cast<int>(wait.count());
}

}  // namespace

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

HeadRead read_head(int fd, const HeadLimits& limits) {
  HeadRead read;
  // Moves the collected data out, so it may be called only to return.
  const auto finish = [&read](HeadEnd end, int code = 0) {
    read.end = end;
    read.code = code;
    return std::move(read);
  };
  // The largest duration stands for no deadline and is kept out of the sum, since adding it to the
  // current time would overflow.
  const auto deadline = limits.deadline == std::chrono::milliseconds::max() ? Clock::time_point::max()
                                                                            : Clock::now() + limits.deadline;
  std::size_t end = std::string::npos;
  std::size_t line_ends = 0;  // in data up to the head's end, counted once per byte
  while (end == std::string::npos) {
    const int wait = wait_ms(limits, deadline);
    if (wait == 0) return finish(HeadEnd::TimedOut);
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, wait);
    // A signal is no failure: the wait is worked out again from the deadline, though the silence
    // limit starts anew.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return finish(HeadEnd::Failed, errno);
    if (rc == 0) return finish(HeadEnd::TimedOut);  // silence, or the deadline when nearer
    char buffer[4096];
    // Data that poll announced may still not be there; without MSG_DONTWAIT a blocking socket
    // could then hold the call past its limits.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) return finish(HeadEnd::Failed, errno);
    if (n == 0) return finish(HeadEnd::Closed);
    // The blank line may be split between two reads. Going back three bytes finds it when "\r\n\r"
    // came earlier and only "\n" is new, without searching all the data again.
    const std::size_t from = read.data.size() >= 3 ? read.data.size() - 3 : 0;
    read.data.append(buffer, static_cast<std::size_t>(n));
    end = read.data.find("\r\n\r\n", from);
    // Bytes after the blank line may already belong to the body and do not count against the
    // limits.
    const std::size_t head_size = end == std::string::npos ? read.data.size() : end + 4;
    // The head always ends past the bytes read before this piece.
    const std::size_t counted = read.data.size() - static_cast<std::size_t>(n);
    line_ends += static_cast<std::size_t>(
        std::count(read.data.begin() + static_cast<std::ptrdiff_t>(counted),
                   read.data.begin() + static_cast<std::ptrdiff_t>(head_size), '\n'));
    // Checked for a complete head too, so one that arrives whole but too large is still refused.
    // Exactly max_bytes passes. The blank line counts as a line end: a request line and one header
    // make 3.
    if (head_size > limits.max_bytes || line_ends > limits.max_line_ends) return finish(HeadEnd::TooLarge);
  }
  // data may run on past this size with the first bytes of what follows the head.
  read.size = end + 4;
  return finish(HeadEnd::Complete);
}

// Compares exactly, and parsing stores names in lower case, so name has to be lower case. The
// views point into this RequestHead.
std::vector<std::string_view> RequestHead::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers) {
    if (k == name) out.push_back(v);
  }
  return out;
}

// Returns the first match when the header is repeated; use all() to see the others.
std::optional<std::string_view> RequestHead::one(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<RequestHead> parse_request_head(std::string_view text) {
  RequestHead head;
  std::size_t pos = text.find("\r\n");
  const std::string_view line = text.substr(0, pos);
  const std::size_t a = line.find(' ');
  const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  // The method and target must both be non-empty. "GET / HTTP/1.1" gives a = 3 and b = 5; two
  // spaces after "GET" make b equal a + 1 and are refused. An extra space further on ends up in
  // the version and fails the comparison there.
  if (a == std::string_view::npos || b == std::string_view::npos || a == 0 || b == a + 1) {
    return std::nullopt;
  }
  head.method = std::string(line.substr(0, a));
  head.target = std::string(line.substr(a + 1, b - a - 1));
  const std::string_view version = line.substr(b + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + 2;
    pos = text.find("\r\n", start);
    const std::string_view h = text.substr(start, pos == std::string_view::npos ? pos : pos - start);
    if (h.empty()) break;
    const std::size_t colon = h.find(':');
    // A line starting with a blank would continue the previous header, the old folded form, and
    // makes the whole head invalid.
    if (colon == std::string_view::npos || colon == 0 || h.front() == ' ' || h.front() == '\t') {
      return std::nullopt;
    }
    const std::string_view key = h.substr(0, colon);
    // Also refuses a space before the colon, as in "Host : x".
    if (key.find(' ') != std::string_view::npos) return std::nullopt;
    head.headers.emplace_back(lower_ascii(key), std::string(trim_blanks(h.substr(colon + 1))));
  }
  return head;
}

// Skips the first line, so it serves request and status lines alike, and splits at "\n" alone. The
// first match wins; the view points into head.
std::optional<std::string_view> find_header(std::string_view head, std::string_view name) {
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    const std::size_t start = pos + 1;
    const std::size_t end = head.find('\n', start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        equal_ignoring_case(trim_line_blanks(line.substr(0, colon)), name)) {
      return trim_line_blanks(line.substr(colon + 1));
    }
    pos = end;
  }
  return std::nullopt;
}

// token must be given in lower case, as only the list's items are lowered: "keep-alive, Upgrade"
// contains "upgrade". Whole items are compared, not parts of them.
bool has_token(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (lower_ascii(trim_blanks(list.substr(start, comma - start))) == token) return true;
    // Steps past the end after the last item, which ends the loop.
    start = comma + 1;
  }
  return false;
}

std::string status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The body is the status text and a newline, so 404 sends "Not Found\n" with Content-Length 10.
// HTTP requires a 405 to name the allowed methods, hence the extra header.
std::string refusal(int status) {
  const std::string body = status_text(status) + "\n";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  if (status == 405) out += "Allow: GET\r\n";
  out += "Connection: close\r\n\r\n";
  return out + body;
}

}  // namespace tvrl_base::net
