// Loopback page server: serves the renderer page and the project's files to
// the render's browsers on 127.0.0.1, both guarded by the render's page token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "tvrl_base/result.hpp"
#include "tvrl_renderd/error.hpp"

namespace tvrl_renderd::server {

using tvrl_base::Result;
using tvrl_renderd::error::RenderError;

struct ServerOptions {
  std::chrono::milliseconds read_timeout{5000};  // silence allowed while a request head arrives
  std::chrono::milliseconds idle_sleep{10};      // accept loop's longest wait for a connection (and the stop flag)
};

class StaticServer {
 public:
  // Listens on 127.0.0.1 with a system-chosen port. Fails with Cdp
  // "server bind: <error>" or the system's text; no thread is then started.
  static Result<StaticServer, RenderError> start(const std::filesystem::path& root, std::string token,
                                                 std::string page, const ServerOptions& options = {});

  StaticServer(StaticServer&&) noexcept = default;
  StaticServer& operator=(StaticServer&&) noexcept;
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;
  // Sets the stop flag and joins the accept thread; requests being answered
  // finish on their own threads, which hold their own copies of the data.
  ~StaticServer();

  std::uint16_t port() const { return port_; }

 private:
  StaticServer() = default;
  void stop();

  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread accept_;
  std::uint16_t port_ = 0;
};

// Serves one request on the connection (which the caller closes). Fails with
// the system's text when the head cannot be read or the answer not written.
Result<void, RenderError> handle(int connection, const std::filesystem::path& root, std::string_view token,
                                 std::string_view page, const ServerOptions& options = {});

// The head ("Connection: close" and the fixed cache and sniffing headers),
// then the body, in two writes.
Result<void, RenderError> write_response(int connection, int status, std::string_view content_type,
                                         std::string_view body);

// By the exact extension of the file name: jpg/jpeg, png, json, wav, else
// "application/octet-stream".
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace tvrl_renderd::server
