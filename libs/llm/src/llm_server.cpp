#include "tvrl_llm/llm_server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "tvrl_base/http.hpp"
#include "tvrl_base/net/socket.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_llm/llm_backend.hpp"

namespace tavrel::translate {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;

// Order is preference: locate() takes the first name that exists, so the E2B file is used only
// when the E4B file is absent.
constexpr std::string_view kModelNames[] = {"gemma-4-E4B-it-Q4_0.gguf", "gemma-4-E2B-it-Q4_0.gguf"};

bool is_file(const fs::path& p) {
  // The error_code overload turns a failed lookup into false instead of an exception.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Owns the child processes. Hold the mutex for any access to entries, including calls on a Child
// inside it, because another thread may move or remove elements.
struct Registry {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, tvrl_base::Child>> entries;
};

// A function-local static is built on first use, and C++ makes that construction thread-safe.
Registry& registry() {
  static Registry r;
  return r;
}

// Ids are handed out with a pre-increment, so the first is 1 and 0 stays free to mean "no process"
// in Server.
std::atomic<std::uint64_t> g_next_id{0};

// Kills the entry's process group and reaps it (the Child's destructor does both).
void take_out(std::vector<std::pair<std::uint64_t, tvrl_base::Child>>& entries, std::size_t i) {
  // The child is moved out first, because its slot is then refilled from the back and dropped.
  // Entry order is therefore not kept, and the size check avoids moving the last element onto
  // itself. The caller must hold the registry mutex, which stays locked through wait().
  tvrl_base::Child child = std::move(entries[i].second);
  if (i + 1 != entries.size()) entries[i] = std::move(entries.back());
  entries.pop_back();
  child.kill_group();
  child.kill();
  (void)child.wait();
}

// Used for the server's replies and for the model's own output alike. The callback answers true
// whatever key it is given.
tvrl_base::json::ParseOptions lenient_keys() {
  tvrl_base::json::ParseOptions o;
  o.last_key_wins = [](std::string_view) { return true; };
  return o;
}

}  // namespace

tvrl_base::Result<LlmPaths, std::string> locate() { return locate(tavrel::sidecars::Host::system()); }

tvrl_base::Result<LlmPaths, std::string> locate(const tavrel::sidecars::Host& host) {
  LlmPaths paths;
  // A path from the environment replaces the search altogether: if it does not exist, the check
  // further down fails instead of falling back to the models directory.
  if (auto env = host.env("TVRL_LLM_MODEL")) {
    paths.model = *env;
  } else {
    const auto models = tavrel::sidecars::models_dir(host);
    if (models) {
      for (std::string_view name : kModelNames) {
        const fs::path candidate = *models / "gemma4" / name;
        if (is_file(candidate)) {
          paths.model = candidate;
          break;
        }
      }
    }
    if (paths.model.empty()) {
      // The models directory itself may be unknown, in which case the message shows a placeholder
      // rather than dereferencing an empty value.
      const std::string where = models ? (*models / "gemma4").string() : "<models>";
      return err("model not found: download the gemma4 pack (looked in " + where + ")");
    }
  }
  if (!is_file(paths.model)) return err("model not found: " + paths.model.string());
  const auto server = tavrel::sidecars::locate(tavrel::sidecars::Helper::LlamaServer, host);
  if (!server) return err(std::string("llama-server not found: set TVRL_LLAMA_SERVER"));
  if (!is_file(*server)) return err("llama-server not found: " + server->string());
  paths.server = *server;
  return paths;
}

Server& Server::operator=(Server&& other) noexcept {
  // The process held so far is ended before the new id is taken over. Leaving 0 in the source
  // makes a later release() on it a no-op, so one id never has two owners; the self-check keeps an
  // object from killing its own process.
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// Calling it twice is harmless because the id becomes 0. An id that kill_all() has already removed
// is simply not found, and is cleared the same way.
void Server::release() {
  // This return comes before the lock on purpose: spawn_with() assigns to an empty Server while it
  // already holds the mutex, and locking a std::mutex again on the same thread is undefined
  // behaviour.
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    if (r.entries[i].first == id_) {
      take_out(r.entries, i);
      break;
    }
  }
  id_ = 0;
}

// An empty result has two meanings: the process is still running, or its id is no longer in the
// registry.
std::optional<tvrl_base::ExitStatus> Server::exited() const {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto& [id, child] : r.entries) {
    if (id != id_) continue;
    auto status = child.try_wait();
    if (!status) return std::nullopt;
    return *status;
  }
  return std::nullopt;
}

std::optional<pid_t> server_pid(std::uint64_t id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto& [entry_id, child] : r.entries) {
    if (entry_id == id) return child.pid();
  }
  return std::nullopt;
}

// Entries are taken from the back, so none has to be moved into a gap. The lock is held until the
// list is empty, which makes a concurrent spawn_with() wait before it can start a new child.
void kill_all() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  while (!r.entries.empty()) take_out(r.entries, r.entries.size() - 1);
}

LlamaTranslator::LlamaTranslator(std::uint16_t port, std::chrono::milliseconds request_timeout, Server server)
    : port_(port),
      base_url_("http://127.0.0.1:" + std::to_string(port)),
      request_timeout_(request_timeout),
      server_(std::move(server)) {}

// Picks a port, starts the server on it and blocks until /health answers with a 2xx status, the
// process exits, a stop is requested or waits.ready runs out.
tvrl_base::Result<LlamaTranslator, std::string> LlamaTranslator::spawn_with(
    const LlmPaths& paths, const std::optional<fs::path>& mmproj, const std::vector<std::string>& extra,
    const Waits& waits) {
  auto port = tvrl_base::net::free_port();
  if (!port) return err("free port: " + port.error().message);

  tvrl_base::Command cmd;
  // The checked file itself: never looked up in PATH, and not re-resolved
  // against the working directory the child gets.
  std::error_code ec;
  cmd.program = fs::absolute(paths.server, ec);
  // If no absolute path can be formed, the path is used as it was given.
  if (ec) cmd.program = paths.server;
  cmd.args = {"-m", paths.model.string()};
  if (mmproj) {
    cmd.args.push_back("--mmproj");
    cmd.args.push_back(mmproj->string());
  }
  for (const char* a : {"--host", "127.0.0.1", "--port"}) cmd.args.push_back(a);
  cmd.args.push_back(std::to_string(*port));
  for (const char* a : {"--ctx-size", "4096", "--parallel", "1", "--jinja", "--cache-ram", "0"}) {
    cmd.args.push_back(a);
  }
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
  // The test looks at the path as given, so a bare file name leaves the working directory unset.
  if (paths.server.has_parent_path()) cmd.cwd = cmd.program.parent_path();
  // A group of its own is what lets take_out() kill the server's descendants without signalling
  // this program's group.
  cmd.own_process_group = true;

  Server server(0);
  {
    Registry& r = registry();
    // Spawning and registering happen under one lock, so kill_all() cannot run between them and
    // miss a process that has started but is not yet listed.
    std::lock_guard<std::mutex> lock(r.mutex);
    auto child = tvrl_base::Child::spawn(cmd);
    if (!child) {
      const auto& e = child.error();
      const std::string why = e.code != 0 ? std::strerror(e.code) : e.message;
      return err("spawn " + paths.server.string() + ": " + why);
    }
    const std::uint64_t id = ++g_next_id;
    r.entries.emplace_back(id, std::move(child).value());
    // Assigning here does not lock again: release() sees id 0 in the old value and returns early.
    server = Server(id);
  }

  LlamaTranslator translator(*port, waits.request, std::move(server));
  const auto t0 = std::chrono::steady_clock::now();
  // Short checks, so a stop is heard while the model loads.
  const auto health_timeout =
      std::min({waits.request, std::max(waits.ready, waits.poll), std::chrono::milliseconds(1000)});
  // The order of checks matters. A process that has died is reported with its exit status rather
  // than as a timeout, and the deadline is tested after the health request, so at least one
  // request is made even when ready is 0.
  for (;;) {
    if (waits.stopped && waits.stopped()) return err(std::string("llama-server start stopped"));
    if (auto status = translator.server_.exited()) {
      return err("llama-server exited: " + status->describe());
    }
    auto health = tvrl_base::http::send({"GET", translator.base_url_ + "/health", "", "", health_timeout});
    if (health && health->status >= 200 && health->status < 300) return translator;
    if (std::chrono::steady_clock::now() - t0 > waits.ready) {
      // The cast drops fractions, so a limit of 1500 ms is reported as 1 s.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(waits.ready).count();
      return err("llama-server not ready after " + std::to_string(secs) + " s");
    }
    std::this_thread::sleep_for(waits.poll);
  }
}

tvrl_base::Result<LlamaTranslator, std::string> LlamaTranslator::start_inner(
    const LlmPaths& paths, const std::optional<fs::path>& mmproj, const Waits& waits) {
  std::vector<std::string> extra;
  for (std::string_view a : llm_backend::args()) extra.emplace_back(a);
  return spawn_with(paths, mmproj, extra, waits);
}

// Transport failures and statuses from 400 up become errors; a lower status returns its body as it
// is. Callers put the name of their step in front of the message.
tvrl_base::Result<std::string, std::string> LlamaTranslator::post(std::string_view path,
                                                                  const std::string& body) {
  auto r = tvrl_base::http::send(
      {"POST", base_url_ + std::string(path), body, "application/json", request_timeout_});
  if (!r) return err(std::move(r).error().message);
  if (r->status >= 400) {
    return err("HTTP status " + std::to_string(r->status) + " for " + base_url_ + std::string(path));
  }
  // The body is a member of the result, not a local variable, so without std::move it would be
  // copied.
  return std::move(r->body);
}

// The content may be plain text or an array of parts with images. Rendering the template in a
// separate request yields the prompt text, which the second request needs because /completion
// takes a finished prompt rather than messages.
tvrl_base::Result<Json, std::string> LlamaTranslator::complete_json(const Json& content, const Json& schema,
                                                                    std::uint32_t n_predict) {
  Json message = Json::object();
  message["content"] = content;
  message["role"] = "user";
  Json first = Json::object();
  first["chat_template_kwargs"] = Json::object({{"enable_thinking", false}});
  first["messages"] = Json::array({message});
  auto rendered = post("/apply-template", tvrl_base::json::compact_sorted(first));
  if (!rendered) return err("apply-template: " + rendered.error());
  auto rendered_doc = tvrl_base::json::parse(*rendered, lenient_keys());
  if (!rendered_doc) return err("apply-template json: " + rendered_doc.error().message);
  // Stays null if the reply has no "prompt" member, and null is then passed on to the second
  // request.
  Json prompt = nullptr;
  if (rendered_doc->value.is_object() && rendered_doc->value.contains("prompt")) {
    prompt = std::move(rendered_doc->value["prompt"]);
  }

  Json images = Json::array();
  if (content.is_array()) {
    for (const Json& part : content) {
      if (!part.is_object()) continue;
      const auto image = part.find("image_url");
      if (image == part.end() || !image->is_object()) continue;
      const auto url = image->find("url");
      if (url == image->end() || !url->is_string()) continue;
      const std::string& text = url->get_ref<const std::string&>();
      const auto comma = text.find(',');
      if (comma == std::string::npos) continue;
      // Keeps what follows the first comma of a data URL: "data:image/png;base64,iVBORw0KGgo="
      // becomes "iVBORw0KGgo=". A URL without a comma was skipped above, as were parts of another
      // shape. The order of the images in the content is kept.
      images.push_back(text.substr(comma + 1));
    }
  }
  Json prompt_value = std::move(prompt);
  // With images the prompt becomes an object that pairs the rendered text with the image data;
  // without them it stays a bare value.
  if (!images.empty()) {
    Json multimodal = Json::object();
    multimodal["multimodal_data"] = std::move(images);
    multimodal["prompt_string"] = std::move(prompt_value);
    prompt_value = std::move(multimodal);
  }

  Json second = Json::object();
  second["cache_prompt"] = false;
  second["json_schema"] = schema;
  second["n_predict"] = n_predict;
  second["prompt"] = std::move(prompt_value);
  second["seed"] = 42;
  second["temperature"] = 0.2;
  second["top_p"] = 0.9;
  auto completed = post("/completion", tvrl_base::json::compact_sorted(second));
  if (!completed) return err("completion: " + completed.error());
  auto completed_doc = tvrl_base::json::parse(*completed, lenient_keys());
  if (!completed_doc) return err("completion json: " + completed_doc.error().message);
  // If "content" is missing or not a string, the text stays empty and the parse below reports it
  // as output that is not JSON. An answer cut off by n_predict fails there too.
  std::string text;
  if (completed_doc->value.is_object()) {
    const auto c = completed_doc->value.find("content");
    if (c != completed_doc->value.end() && c->is_string()) text = c->get<std::string>();
  }
  auto answer = tvrl_base::json::parse(text, lenient_keys());
  if (!answer) return err("model output is not JSON: " + answer.error().message);
  return std::move(answer->value);
}

// The schema asks for two string members, but the reply is still read defensively: a missing or
// non-string member becomes an empty string, and it is left to the caller to reject an empty body.
tvrl_base::Result<SlideText, std::string> LlamaTranslator::complete(std::string_view prompt) {
  const Json schema =
      Json::object({{"additionalProperties", false},
                    {"properties", Json::object({{"body", Json::object({{"type", "string"}})},
                                                 {"title", Json::object({{"type", "string"}})}})},
                    {"required", Json::array({"title", "body"})},
                    {"type", "object"}});
  auto answer = complete_json(Json(std::string(prompt)), schema, 1536);
  if (!answer) return err(std::move(answer).error());
  auto member = [&](const char* key) -> std::string {
    if (!answer->is_object()) return "";
    const auto it = answer->find(key);
    if (it == answer->end() || !it->is_string()) return "";
    return std::string(tvrl_base::trim_utf8(it->get_ref<const std::string&>()));
  };
  return SlideText{member("title"), member("body")};
}

}  // namespace tavrel::translate
