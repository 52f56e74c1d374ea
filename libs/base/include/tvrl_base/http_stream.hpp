// Streaming HTTP GET (libcurl): the final response's status and headers first,
// then the body piece by piece to a handler that may stop the transfer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tvrl_base/result.hpp"

namespace tvrl_base::http {

struct StreamRequest {
  std::string url;
  std::vector<std::string> headers;  // extra request headers, "Name: value"
  std::string user_agent;            // none when empty
  std::chrono::milliseconds connect_timeout{15000};
  // No response head within this time, or no body byte for read_timeout, fails the transfer.
  std::chrono::milliseconds head_timeout{30000};
  std::chrono::milliseconds read_timeout{30000};
  std::size_t buffer_size = 262144;  // receive buffer; body pieces are at most this long
  // Longest body taken (0: no limit): the handler gets at most this many bytes,
  // and a longer body then fails the transfer unless the handler stopped it.
  std::uint64_t max_body = 0;
  // Polled while waiting; when it answers true the transfer stops as if the handler had.
  std::function<bool()> stop_requested;
};

// The final response (after redirects): status and header lines in order.
struct Head {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // value without surrounding blanks

  // The last header of that name (ASCII case-insensitive), or nullptr.
  const std::string* find(std::string_view name) const;
};

enum class Flow { Continue, Stop };

// Called on the transferring thread; on_head exactly once before any body piece.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual Flow on_head(const Head& head) = 0;
  virtual Flow on_body(std::string_view piece) = 0;
};

struct StreamEnd {
  bool stopped = false;  // the handler or stop_requested ended the transfer early
};

struct StreamError {
  std::string message;        // the transfer's error text
  bool head_seen = false;     // the failure came after the response head
  bool closed_early = false;  // the connection closed before the announced body end
  bool unreachable = false;   // the host (or proxy) name did not resolve, or no connection was made
};

// Sends one GET, following at most 10 redirects (http and https only, also when
// redirected), without Accept-Encoding, error statuses as ordinary answers,
// loopback never proxied, TLS checked against the system's trust store. Fails
// when no complete answer arrived (connection, time-out, protocol, too many
// redirects, a body cut short or longer than `max_body`); a stop by the
// handler is not a failure. Thread-safe.
Result<StreamEnd, StreamError> get_stream(const StreamRequest& request, StreamHandler& handler);

}  // namespace tvrl_base::http
