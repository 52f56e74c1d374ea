#include "tvrl_renderd/cdp.hpp"

#include <unistd.h>

#include <thread>

#include "tvrl_renderd/cdp_json.hpp"
#include "net.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_renderd::cdp {

namespace {

using tvrl_base::err;

constexpr std::size_t kHttpPiece = 4096;
constexpr std::size_t kMaxHead = 64 * 1024;

struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

Result<Value, std::string> parse_json(std::string_view text) { return cdp_json::parse(text); }

std::string compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

const Value* member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Value& object, const char* key) {
  const Value* v = member(object, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The Content-Length of a lower-cased head, from its first such line.
std::optional<std::size_t> content_length(const std::string& head) {
  constexpr std::string_view kName = "content-length:";
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    const std::string_view line(head.data() + start, end - start);
    if (line.substr(0, kName.size()) == kName) {
      std::string_view rest = line.substr(kName.size());
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r')) rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.remove_suffix(1);
      if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
      if (rest.empty() || rest.size() > 18) return std::nullopt;
      std::size_t n = 0;
      for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      return n;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Result<Value, RenderError> http_json(std::uint16_t port, std::string_view path, const Options& options) {
  auto fd = net::connect_tcp("127.0.0.1", port);
  if (!fd) return err(RenderError::cdp("debug port " + std::to_string(port) + ": " + fd.error()));
  const Fd guard{*fd};
  net::set_read_timeout(guard.fd, options.ws.read_timeout);
  const std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (const int e = net::write_all(guard.fd, request); e != 0) return err(ws::io_error(e));

  std::string data;
  auto read_piece = [&]() -> Result<bool, RenderError> {
    const std::size_t old = data.size();
    data.resize(old + kHttpPiece);
    const ssize_t n = net::read_some(guard.fd, data.data() + old, kHttpPiece);
    data.resize(old + static_cast<std::size_t>(n < 0 ? 0 : n));
    if (n < 0) return err(ws::io_error(static_cast<int>(-n)));
    return n > 0;
  };
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return err(RenderError::cdp("missing content-length"));
    auto more = read_piece();
    if (!more) return err(std::move(more).error());
    if (!*more) return err(RenderError::cdp("debug HTTP EOF"));
  }
  const std::size_t body_start = head_end + 4;
  std::string head = tvrl_base::sanitize_utf8(std::string_view(data).substr(0, body_start));
  for (char& c : head) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto length = content_length(head);
  if (!length) return err(RenderError::cdp("missing content-length"));
  if (*length > options.ws.max_message) return err(RenderError::cdp("debug HTTP response too large"));
  while (data.size() - body_start < *length) {
    auto more = read_piece();
    if (!more) return err(std::move(more).error());
    if (!*more) return err(RenderError::cdp("debug HTTP EOF"));
  }
  const std::string body = tvrl_base::sanitize_utf8(std::string_view(data).substr(body_start, *length));
  auto value = parse_json(body);
  if (!value) return err(RenderError::cdp("debug JSON: " + value.error()));
  return std::move(*value);
}

Result<Cdp, RenderError> Cdp::connect(std::uint16_t port, const Options& options) {
  auto targets = http_json(port, "/json/list", options);
  if (!targets) return err(std::move(targets).error());
  const Value* page = nullptr;
  if (targets->is_array()) {
    for (const Value& t : *targets) {
      const std::string* type = string_member(t, "type");
      if (type != nullptr && *type == "page") {
        page = &t;
        break;
      }
    }
  }
  if (page == nullptr) return err(RenderError::cdp("no CDP page target"));
  const std::string* url = string_member(*page, "webSocketDebuggerUrl");
  if (url == nullptr) return err(RenderError::cdp("missing page webSocketDebuggerUrl"));
  auto socket = ws::WebSocket::connect(*url, options.ws);
  if (!socket) return err(std::move(socket).error());
  Cdp client(std::move(*socket), options);
  for (const char* method : {"Page.enable", "Runtime.enable", "Network.enable"}) {
    auto r = client.call(method, Value::object());
    if (!r) return err(std::move(r).error());
  }
  Value metrics = Value::object();
  metrics["deviceScaleFactor"] = 1;
  metrics["height"] = 1080;
  metrics["mobile"] = false;
  metrics["width"] = 1920;
  auto r = client.call("Emulation.setDeviceMetricsOverride", std::move(metrics));
  if (!r) return err(std::move(r).error());
  return client;
}

void Cdp::take_event(const Value& message) {
  const std::string* method = string_member(message, "method");
  if (method == nullptr) return;
  const Value* params = member(message, "params");
  if (params == nullptr) return;
  if (*method == "Network.requestWillBeSent") {
    const Value* request = member(*params, "request");
    if (request == nullptr) return;
    if (const std::string* url = string_member(*request, "url")) requested_urls_.push_back(*url);
    return;
  }
  if (*method == "Runtime.consoleAPICalled") {
    const std::string* type = string_member(*params, "type");
    const Value* args = member(*params, "args");
    if (type == nullptr || *type != "error" || args == nullptr || !args->is_array()) return;
    std::string text;
    bool first = true;
    for (const Value& arg : *args) {
      // A present "value" decides, even when it is not a string.
      const Value* v = member(arg, "value");
      if (v == nullptr) v = member(arg, "description");
      if (v == nullptr || !v->is_string()) continue;
      if (!first) text += ' ';
      text += v->get_ref<const std::string&>();
      first = false;
    }
    if (!text.empty()) page_errors_.push_back("console.error: " + text);
    return;
  }
  if (*method == "Runtime.exceptionThrown") {
    const Value* details = member(*params, "exceptionDetails");
    if (details == nullptr) return;
    const Value* exception = member(*details, "exception");
    const std::string* description = exception != nullptr ? string_member(*exception, "description") : nullptr;
    if (description == nullptr) description = string_member(*details, "text");
    if (description != nullptr) page_errors_.push_back(*description);
  }
}

Result<Value, RenderError> Cdp::call(std::string_view method, Value params) {
  const std::uint64_t id = ++next_id_;
  Value command = Value::object();
  command["id"] = id;
  command["method"] = std::string(method);
  command["params"] = std::move(params);
  auto sent = socket_.send_text(compact(command));
  if (!sent) return err(std::move(sent).error());
  for (;;) {
    auto text = socket_.recv_text();
    if (!text) return err(std::move(text).error());
    auto message = parse_json(*text);
    if (!message) return err(RenderError::cdp("CDP JSON: " + message.error()));
    take_event(*message);
    const Value* reply_id = member(*message, "id");
    if (reply_id == nullptr || !reply_id->is_number_unsigned() || reply_id->get<std::uint64_t>() != id) {
      continue;
    }
    if (const Value* error = member(*message, "error")) return err(RenderError::cdp(compact(*error)));
    const Value* result = member(*message, "result");
    return result == nullptr ? Value() : std::move(*result);
  }
}

Result<Value, RenderError> Cdp::evaluate_with(std::string_view expression, bool await_promise) {
  Value params = Value::object();
  params["awaitPromise"] = await_promise;
  params["expression"] = std::string(expression);
  params["returnByValue"] = true;
  auto result = call("Runtime.evaluate", std::move(params));
  if (!result) return err(std::move(result).error());
  const Value* inner = member(*result, "result");
  const Value* value = inner != nullptr ? member(*inner, "value") : nullptr;
  return value == nullptr ? Value() : *value;
}

Result<void, RenderError> Cdp::navigate(std::string_view url) {
  Value params = Value::object();
  params["url"] = std::string(url);
  auto loaded = call("Page.navigate", std::move(params));
  if (!loaded) return err(std::move(loaded).error());
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= options_.ready_timeout) {
      std::string text = "renderer did not become ready";
      if (!page_errors_.empty()) {
        text += "\nPage errors:\n";
        for (std::size_t i = 0; i < page_errors_.size(); ++i) {
          if (i > 0) text += '\n';
          text += page_errors_[i];
        }
      }
      return err(RenderError::cdp(std::move(text)));
    }
    auto ready = evaluate_with("window.__ready === true", false);
    if (!ready) return err(std::move(ready).error());
    if (ready->is_boolean() && ready->get<bool>()) return {};
    std::this_thread::sleep_for(options_.ready_poll);
  }
}

Result<std::string, RenderError> Cdp::render_at(std::uint32_t ms) {
  auto key = evaluate_with("window.renderAt(" + std::to_string(ms) + ")", true);
  if (!key) return err(std::move(key).error());
  if (!key->is_string()) return err(RenderError::cdp("render key is not a string"));
  return key->get<std::string>();
}

Result<std::string, RenderError> Cdp::capture_jpeg(std::uint8_t quality) {
  Value params = Value::object();
  params["captureBeyondViewport"] = false;
  params["format"] = "jpeg";
  params["quality"] = quality;
  auto result = call("Page.captureScreenshot", std::move(params));
  if (!result) return err(std::move(result).error());
  const std::string* data = string_member(*result, "data");
  if (data == nullptr) return err(RenderError::cdp("screenshot data missing"));
  auto jpeg = tvrl_base::base64_decode(*data);
  if (!jpeg) return err(RenderError::cdp("screenshot base64: " + jpeg.error().message));
  return std::move(*jpeg);
}

}  // namespace tvrl_renderd::cdp
