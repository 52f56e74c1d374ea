// The language-model server as a child process on the loopback interface,
// its registry, and the schema-constrained JSON completions made through it.
//
// Every failure is a plain error text with a fixed prefix (listed per
// function); nothing here retries or logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_host/sidecars.hpp"
#include "tvrl_ir/translate.hpp"

namespace tavrel::translate {

using tavrel::translate::SlideText;
using tvrl_base::json::Json;

struct LlmPaths {
  std::filesystem::path server;  // the llama-server program
  std::filesystem::path model;   // the GGUF model file
};

// The model (TVRL_LLM_MODEL, else gemma-4-E4B-it-Q4_0.gguf, then
// gemma-4-E2B-it-Q4_0.gguf in the models folder's "gemma4") and the server
// (the sidecar lookup). Fails with "model not found: download the gemma4 pack
// (looked in <folder or "<models>">)", "model not found: <path>",
// "llama-server not found: set TVRL_LLAMA_SERVER" or
// "llama-server not found: <path>". Changes nothing.
tvrl_base::Result<LlmPaths, std::string> locate();
tvrl_base::Result<LlmPaths, std::string> locate(const tavrel::sidecars::Host& host);

// One registered server process. Releasing it (destruction) kills its whole
// process group, reaps it and unregisters it; an id already taken out by
// kill_all is ignored.
class Server {
 public:
  explicit Server(std::uint64_t id) : id_(id) {}
  Server(Server&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  Server& operator=(Server&& other) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { release(); }

  std::uint64_t id() const { return id_; }
  // The exit status once the process has ended; nothing while it runs, when
  // the id is not registered or the query fails. Never waits.
  std::optional<tvrl_base::ExitStatus> exited() const;

 private:
  void release();
  std::uint64_t id_ = 0;
};

// The pid of a registered server, for diagnostics and tests.
std::optional<pid_t> server_pid(std::uint64_t id);

// Kills, reaps and unregisters every registered server. Called at exit.
void kill_all();

// What the drafting requests need of a model: one JSON answer to one user
// message under a JSON schema and a token limit, or an error text.
class JsonModel {
 public:
  virtual ~JsonModel() = default;
  virtual tvrl_base::Result<Json, std::string> complete_json(const Json& content, const Json& schema,
                                                             std::uint32_t n_predict) = 0;
};

struct Waits {
  std::chrono::milliseconds ready{240000};    // until /health answers a success status
  std::chrono::milliseconds poll{300};        // between readiness checks
  std::chrono::milliseconds request{180000};  // per HTTP request
  // Asked before every readiness check (empty: never); true ends the wait.
  std::function<bool()> stopped{};
};

// One running server as its client sees it.
class LlamaTranslator final : public JsonModel {
 public:
  // Starts the server on a free loopback port with the fixed command line,
  // the projector (when given) and the extra arguments, and waits until it is
  // ready; one readiness check waits at most 1 s. Fails with "free port: ...",
  // "spawn <program>: ...", "llama-server exited: <status>", "llama-server
  // not ready after <N> s" or "llama-server start stopped" (waits.stopped);
  // a started process is killed and reaped on every failure.
  static tvrl_base::Result<LlamaTranslator, std::string> spawn_with(
      const LlmPaths& paths, const std::optional<std::filesystem::path>& mmproj,
      const std::vector<std::string>& extra, const Waits& waits = {});
  // spawn_with with the device arguments of llm_backend::args.
  static tvrl_base::Result<LlamaTranslator, std::string> start_inner(
      const LlmPaths& paths, const std::optional<std::filesystem::path>& mmproj, const Waits& waits = {});

  LlamaTranslator(LlamaTranslator&&) noexcept = default;
  LlamaTranslator& operator=(LlamaTranslator&&) noexcept = default;

  // The chat message rendered by the server's template, then completed under
  // the schema. Fails with "apply-template: ", "apply-template json: ",
  // "completion: ", "completion json: " or "model output is not JSON: ".
  tvrl_base::Result<Json, std::string> complete_json(const Json& content, const Json& schema,
                                                     std::uint32_t n_predict) override;
  // A {title, body} answer to a text prompt (token limit 1536), both trimmed;
  // a member that is not a string is empty. Errors as complete_json.
  tvrl_base::Result<SlideText, std::string> complete(std::string_view prompt);

  const std::string& base_url() const { return base_url_; }
  std::uint16_t port() const { return port_; }
  const Server& server() const { return server_; }

 private:
  LlamaTranslator(std::uint16_t port, std::chrono::milliseconds request_timeout, Server server);
  tvrl_base::Result<std::string, std::string> post(std::string_view path, const std::string& body);

  std::uint16_t port_ = 0;
  std::string base_url_;
  std::chrono::milliseconds request_timeout_;
  Server server_;
};

}  // namespace tavrel::translate
