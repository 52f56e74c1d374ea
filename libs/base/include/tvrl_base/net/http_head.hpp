// HTTP/1.x heads: reading a request head from a socket within limits, parsing
// it, looking up a header of a response head, and plain-text refusals.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvrl_base::net {

struct HeadLimits {
  // The head, its empty line included, may hold at most this many bytes and
  // line ends; past either the read stops with TooLarge.
  std::size_t max_bytes = 16 * 1024;
  std::size_t max_line_ends = 102;
  std::chrono::milliseconds deadline = std::chrono::milliseconds::max();  // the whole head
  std::chrono::milliseconds silence = std::chrono::milliseconds::max();   // between two arrivals
};

enum class HeadEnd {
  Complete,  // the empty line arrived
  TooLarge,  // a limit of HeadLimits was passed first
  Closed,    // the peer ended the stream first
  TimedOut,  // the deadline or the silence limit passed first
  Failed,    // a system error (`code`)
};

struct HeadRead {
  HeadEnd end = HeadEnd::Failed;
  std::string data;      // every byte read, possibly some past the head
  std::size_t size = 0;  // Complete: the head's bytes, "\r\n\r\n" included
  int code = 0;          // Failed: errno
};

// Reads from the socket (blocking or not) until data holds "\r\n\r\n" or a
// limit is passed. Never blocks longer than the limits allow.
HeadRead read_head(int fd, const HeadLimits& limits);

struct RequestHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, trimmed values

  // Every value of the header (lower-case name), in order.
  std::vector<std::string_view> all(std::string_view name) const;
  // The first value of the header.
  std::optional<std::string_view> one(std::string_view name) const;
};

// Parses "METHOD SP TARGET SP HTTP/1.x" and "Name: value" lines separated by
// "\r\n", up to an empty line or the end. Nothing for a malformed request
// line, another version, a line without a name and colon, a folded line or a
// name with a space.
std::optional<RequestHead> parse_request_head(std::string_view text);

// The value of the first header of that name (any letter case) in a head of
// lines ended by "\n" or "\r\n", the first line skipped; blanks around it (and
// a line's "\r") removed. Lines without a colon are passed over.
std::optional<std::string_view> find_header(std::string_view head, std::string_view name);

// Whether the comma-separated list (a Connection header) holds the lower-case token.
bool has_token(std::string_view list, std::string_view token);

// ASCII letters lowered.
std::string lower_ascii(std::string_view s);

// "OK", "Bad Request", "Forbidden", "Not Found", "Method Not Allowed",
// "Request Header Fields Too Large", "Internal Server Error",
// "Service Unavailable"; "Error" for any other status.
std::string status_text(int status);

// A whole response that refuses a request: the status line, a text/plain body
// of the status text and a line break, no caching, no sniffing, "Allow: GET"
// for 405, and "Connection: close".
std::string refusal(int status);

}  // namespace tvrl_base::net
