// A small blocking HTTP client (libcurl): one request, one answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tvrl_base/result.hpp"

namespace tvrl_base::http {

struct HttpError {
  std::string message;  // the transfer's error text, e.g. "Couldn't connect to server"
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::string body;          // sent when not empty, or when the method is not GET
  std::string content_type;  // Content-Type header when not empty
  std::chrono::milliseconds timeout{180000};  // whole request, connect included
  std::uint64_t max_body = 0;                 // longest body taken; 0: no limit
};

struct Response {
  long status = 0;
  std::string body;
};

// Sends the request and answers the final status and body; an error status
// is an ordinary answer. Fails only when no answer arrived (connection,
// time-out, protocol, a body longer than `max_body`, which is never buffered
// beyond that). Only http and https; loopback hosts never go through a proxy.
// Thread-safe; the library is initialised once per process.
Result<Response, HttpError> send(const Request& request);

}  // namespace tvrl_base::http
