// Stand-in language-model server for tests: the command line and the three
// endpoints the application uses, on 127.0.0.1 only, answering from a script.
//
// Environment:
//   TVRL_STANDIN_LOG          file to append JSON lines to: first
//                             {"argv":[...],"cwd":...,"pid":...}, then one
//                             {"body":...,"method":...,"path":...} per request
//   TVRL_STANDIN_UNHEALTHY_MS GET /health answers 503 for this long after start
//   TVRL_STANDIN_HEALTHY_FILE GET /health answers 503 until this file exists
//   TVRL_STANDIN_EXIT         exit at once with this code (after the log line)
//   TVRL_STANDIN_SCRIPT       JSON array of answers, each
//                             {"path": "/completion" (default) | "/apply-template",
//                              "match": substring of the prompt (optional),
//                              "content": text | "status": int | "raw": body text |
//                              "no_content": true | "no_prompt": true,
//                              "hold": a file path (optional)}
//                             the first unused matching entry answers a request,
//                             one with "hold" once that file exists
//   TVRL_STANDIN_LIFETIME_S   exits by itself after this many seconds (default 300)
//
// /apply-template answers {"prompt": R} with R = for each message
// "<role>: <text>\n", where an array content gives its text parts joined and
// "<image>" for each image part. /completion answers
// {"content": C, "stop": true, "tokens_predicted": N}.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fd.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/net/socket.hpp"

namespace {

using tvrl_base::json::Json;
using Clock = std::chrono::steady_clock;

// The fallback applies only to an unset variable; one that is set but empty comes back as an empty
// string.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

// The file is opened and closed for each line, so a line is written out on return and a test can
// read the log while the server runs. Append mode also keeps the lines of earlier runs that used
// the same file.
void log_line(const Json& line) {
  const std::string path = env_or("TVRL_STANDIN_LOG", "");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << tvrl_base::json::compact_sorted(line) << '\n';
}

// The spec is kept as loaded, without validation; take() passes over one that is not an object.
// Once set, used is not cleared, so an entry answers at most one request.
struct Entry {
  Json spec;
  bool used = false;
};

// With no script set the list is empty: /completion then answers 500, while /apply-template still
// renders its prompt. A script that does not parse, or is not an array, ends the process with code
// 1 before main opens the port.
std::vector<Entry> load_script() {
  std::vector<Entry> entries;
  const std::string path = env_or("TVRL_STANDIN_SCRIPT", "");
  if (path.empty()) return entries;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = tvrl_base::json::parse(text.str());
  if (!doc || !doc->value.is_array()) {
    std::cerr << "llama-server stand-in: bad script " << path << "\n";
    std::exit(1);
  }
  for (const Json& e : doc->value) entries.push_back({e, false});
  return entries;
}

// Parts are joined without a separator: text "a", an image and text "b" give "a<image>b". A part
// with both keys counts as an image. Content that is neither string nor array is returned as its
// JSON text.
std::string text_of(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return tvrl_base::json::compact(content);
  for (const Json& part : content) {
    if (!part.is_object()) continue;
    if (part.contains("image_url")) {
      out += "<image>";
    } else if (part.contains("text") && part["text"].is_string()) {
      out += part["text"].get<std::string>();
    }
  }
  return out;
}

// A request without a messages array gives an empty prompt. A message whose role is missing or not
// a string still gets its line, which then starts with ": ".
std::string rendered_prompt(const Json& request) {
  std::string out;
  if (!request.contains("messages") || !request["messages"].is_array()) return out;
  for (const Json& m : request["messages"]) {
    if (!m.is_object()) continue;
    const std::string role = m.contains("role") && m["role"].is_string() ? m["role"].get<std::string>() : "";
    out += role + ": " + (m.contains("content") ? text_of(m["content"]) : "") + "\n";
  }
  return out;
}

// The text a /completion entry's "match" is looked for in.
std::string prompt_text(const Json& request, const std::string& raw) {
  // The prompt may be a plain string or an object with prompt_string. For other shapes the raw
  // body is searched, where JSON escapes are still in place, so a match with a line break in it
  // would not be found there.
  if (!request.is_object() || !request.contains("prompt")) return raw;
  const Json& p = request["prompt"];
  if (p.is_string()) return p.get<std::string>();
  if (p.is_object() && p.contains("prompt_string") && p["prompt_string"].is_string()) {
    return p["prompt_string"].get<std::string>();
  }
  return raw;
}

// The order of the script decides: an entry without "match" takes the first request for its path,
// so specific entries have to stand before general ones. The pointer aims into the vector, which
// must not grow while the pointer is in use; after loading, entries are only marked, not added.
Entry* take(std::vector<Entry>& script, const std::string& path, const std::string& haystack) {
  for (Entry& e : script) {
    if (e.used || !e.spec.is_object()) continue;
    const std::string p = e.spec.value("path", std::string("/completion"));
    if (p != path) continue;
    const std::string match = e.spec.value("match", std::string());
    if (!match.empty() && haystack.find(match) == std::string::npos) continue;
    e.used = true;
    return &e;
  }
  return nullptr;
}

struct Answer {
  int status = 200;
  std::string body;
};

// The status goes into the JSON as well as the HTTP status line: 503 gives
// {"error":{"code":503,"message":...}}.
Answer error_answer(int status, const std::string& message) {
  Json e = Json::object();
  e["error"] = Json::object({{"code", status}, {"message", message}});
  return {status, tvrl_base::json::compact(e)};
}

// A scripted answer's status or raw body, when it gives one.
std::optional<Answer> scripted_override(const Json& spec) {
  // "raw" is looked at first so that a broken body can be sent with status 200 or with another
  // one. A status of 200 without "raw" counts as no override, and the caller builds the normal
  // answer.
  const int status = spec.value("status", 200);
  if (spec.contains("raw")) return Answer{status, spec.value("raw", std::string())};
  if (status != 200) return error_answer(status, "scripted failure");
  return std::nullopt;
}

Answer answer(const std::string& method, const std::string& path, const std::string& body,
              std::vector<Entry>& script, Clock::time_point started, long unhealthy_ms) {
  if (method == "GET" && path == "/health") {
    const std::string healthy = env_or("TVRL_STANDIN_HEALTHY_FILE", "");
    std::error_code ec;
    // Both conditions have to clear before the answer is 200: the time since start and, when one
    // is named, the file. The file is looked up on each request, so a test can turn the server
    // healthy, or unhealthy again, while it runs.
    if (Clock::now() - started < std::chrono::milliseconds(unhealthy_ms) ||
        (!healthy.empty() && !std::filesystem::exists(healthy, ec))) {
      return error_answer(503, "Loading model");
    }
    return {200, "{\"status\":\"ok\"}"};
  }
  if (method != "POST" || (path != "/apply-template" && path != "/completion")) {
    return error_answer(404, "File Not Found");
  }
  auto doc = tvrl_base::json::parse(body, {[](std::string_view) { return true; }, 128});
  if (!doc) return error_answer(400, "bad JSON: " + doc.error().message);
  const Json& request = doc->value;
  if (path == "/apply-template") {
    const std::string prompt = rendered_prompt(request);
    // Having no entry is no error on this path, since the rendered prompt is an answer in itself.
    // "hold" and "content" are not read here.
    Entry* e = take(script, path, prompt);
    if (e != nullptr) {
      if (auto o = scripted_override(e->spec)) return *o;
      if (e->spec.value("no_prompt", false)) return {200, "{}"};
    }
    Json out = Json::object();
    out["prompt"] = prompt;
    return {200, tvrl_base::json::compact(out)};
  }
  Entry* e = take(script, path, prompt_text(request, body));
  if (e == nullptr) return error_answer(500, "no scripted answer");
  // A test holds this answer until it makes the file.
  if (const std::string hold = e->spec.value("hold", std::string()); !hold.empty()) {
    // The wait has no limit and blocks the only thread: until the file appears, /health is not
    // answered either and the lifetime check in main does not run. Errors from exists() count as
    // not there yet.
    std::error_code ec;
    while (!std::filesystem::exists(hold, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Applied after the hold, so a scripted failure can be held back too.
  if (auto o = scripted_override(e->spec)) return *o;
  const std::string content = e->spec.value("content", std::string());
  Json out = Json::object();
  // Leaves out just the key, so a client can be tested against a reply that is otherwise complete.
  if (!e->spec.value("no_content", false)) out["content"] = content;
  out["stop"] = true;
  // A rough count from the bytes, at least 1: ten bytes give 10 / 4 + 1 = 3.
  out["tokens_predicted"] = content.size() / 4 + 1;
  return {200, tvrl_base::json::compact_sorted(out)};
}

// A script may name any status; one not listed here gets a neutral word, and the number still
// carries the meaning.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool write_all(int fd, const std::string& data) { return tvrl_base::write_all(fd, data).ok(); }

// Reads one request (head and Content-Length body); false on a broken one.
bool read_request(int fd, std::string& method, std::string& path, std::string& body) {
  // Head and body may arrive split at any point, so the bytes are gathered here and examined again
  // after each read.
  std::string data;
  char buf[65536];
  std::size_t head_end = std::string::npos;
  std::size_t want = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The ten seconds apply to each wait for data, not to the request as a whole.
    if (::poll(&p, 1, 10000) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        // Limits only a head whose blank line has not come yet; the body may be larger than this 1
        // MiB.
        if (data.size() > (1u << 20)) return false;
        continue;
      }
      std::istringstream head(data.substr(0, head_end));
      std::string line;
      std::getline(head, line);
      std::istringstream first(line);
      first >> method >> path;
      while (std::getline(head, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The line still ends in a carriage return, as getline splits at the newline only. strtoul
        // skips the leading space and stops at the return. Without this header want stays 0 and
        // the body is empty.
        if (name == "content-length") want = std::strtoul(line.c_str() + colon + 1, nullptr, 10);
      }
    }
    // The 4 is the blank-line marker itself: with head_end 100 and want 20, the body starts at 104
    // and 124 bytes are needed.
    if (data.size() >= head_end + 4 + want) {
      body = data.substr(head_end + 4, want);
      return true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string model;
  std::string host = "127.0.0.1";
  int port = 8080;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--version") {
      std::cout << "version: 0 (stand-in)\n";
      return 0;
    }
    // Options listed here use up the next argument, so that a value is not read as an option.
    // Those without a line below are accepted and ignored, as are unknown ones.
    const bool has_value = a == "-m" || a == "--mmproj" || a == "--host" || a == "--port" ||
                           a == "--ctx-size" || a == "--parallel" || a == "--cache-ram" || a == "-ngl";
    if (!has_value || i + 1 >= argc) continue;
    const std::string v = argv[++i];
    if (a == "-m") model = v;
    if (a == "--host") host = v;
    if (a == "--port") port = std::atoi(v.c_str());
  }

  // Logged before the exits below, so a test can see the arguments and directory even of a start
  // that fails. Only --version returns without a line.
  Json first = Json::object();
  first["argv"] = Json::array();
  for (int i = 0; i < argc; ++i) first["argv"].push_back(argv[i]);
  std::error_code ec;
  first["cwd"] = std::filesystem::current_path(ec).string();
  first["pid"] = static_cast<long>(::getpid());
  log_line(first);

  if (const char* code = std::getenv("TVRL_STANDIN_EXIT")) return std::atoi(code);
  if (model.empty() || !std::filesystem::is_regular_file(model, ec)) {
    std::cerr << "llama-server stand-in: model not found: " << model << "\n";
    return 1;
  }
  if (host != "127.0.0.1") {
    std::cerr << "llama-server stand-in: serves 127.0.0.1 only\n";
    return 1;
  }
  std::vector<Entry> script = load_script();
  const long unhealthy_ms = std::atol(env_or("TVRL_STANDIN_UNHEALTHY_MS", "0").c_str());
  const long lifetime_s = std::atol(env_or("TVRL_STANDIN_LIFETIME_S", "300").c_str());

  auto listener = tvrl_base::net::listen_loopback(
      {.port = static_cast<std::uint16_t>(port), .backlog = 16, .reuse_address = true});
  if (!listener) {
    std::fprintf(stderr, "llama-server stand-in: bind: %s\n", listener.error().message.c_str());
    return 1;
  }
  const int fd = *listener;
  // Taken once the port is open, so the unhealthy period and the lifetime do not include the
  // start-up work.
  const auto started = Clock::now();
  while (Clock::now() - started < std::chrono::seconds(lifetime_s)) {
    pollfd p{fd, POLLIN, 0};
    // The timeout lets the loop look at the lifetime even when nobody connects, so an idle server
    // ends within about half a second of it.
    if (::poll(&p, 1, 500) <= 0) continue;
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string method;
    std::string path;
    std::string body;
    if (read_request(c, method, path, body)) {
      Json line = Json::object();
      line["method"] = method;
      line["path"] = path;
      line["body"] = body;
      // Written before answer() runs, so a test can see a held request in the log and only then
      // create the file that releases it. A request that could not be read is closed without a log
      // line or a reply.
      log_line(line);
      const Answer a = answer(method, path, body, script, started, unhealthy_ms);
      std::string out =
          "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) +
          "\r\nConnection: close\r\n\r\n" + a.body;
      write_all(c, out);
    }
    ::close(c);
  }
  return 0;
}
