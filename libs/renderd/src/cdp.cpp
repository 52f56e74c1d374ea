/*
 * Drives one browser page through JSON messages over a pipe, one command at a time. connect()
 * picks or creates a page target, attaches to it and keeps the session id that later calls are
 * sent with. command() does the exchange: it sends a message with a fresh id and reads until the
 * reply with that id comes, passing what it reads to take_event() on the way. Requested URLs and
 * page errors are therefore gathered only while a command waits. navigate() has to succeed before
 * render_at(), render_keys() and capture_jpeg() are of use, as the first two call functions of the
 * loaded page.
 */
#include "tvrl_renderd/cdp.hpp"

#include <thread>

#include "tvrl_renderd/cdp_json.hpp"
#include "tvrl_base/hash.hpp"

namespace tvrl_renderd::cdp {

namespace {

using tvrl_base::err;

Result<Value, std::string> parse_json(std::string_view text) { return cdp_json::parse(text); }

// One-line JSON. The replace handler puts U+FFFD in place of invalid UTF-8, where the default
// handler would throw.
std::string compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

// Null for an absent key and for a value that is no object, so lookups can be chained without type
// checks. The pointer goes into `object` and lives no longer than it. A key that is present with
// JSON null gives a non-null pointer.
const Value* member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// true once the page is ready. A page with window.__whenReady(ms) answers as
// soon as it gets ready, or false after ms; others answer at once.
constexpr std::string_view kReadyExpression =
    "typeof window.__whenReady === 'function' ? window.__whenReady(250) : window.__ready === true";

const std::string* string_member(const Value& object, const char* key) {
  const Value* v = member(object, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// Until session_ is set, commands go out with an empty session and so address the browser rather
// than a page. A failure at any step drops the client together with the pipe it took over.
Result<Cdp, RenderError> Cdp::connect(devtools_pipe::Pipe pipe, const Options& options) {
  Cdp client(std::move(pipe), options);
  auto targets = client.command("Target.getTargets", Value::object(), "");
  if (!targets) return err(std::move(targets).error());
  std::string target_id;
  const Value* infos = member(*targets, "targetInfos");
  if (infos != nullptr && infos->is_array()) {
    for (const Value& t : *infos) {
      const std::string* type = string_member(t, "type");
      const std::string* id = string_member(t, "targetId");
      if (type != nullptr && *type == "page" && id != nullptr) {
        target_id = *id;
        break;
      }
    }
  }
  if (target_id.empty()) {
    // A browser that has not opened its first tab yet (or closed it) gets one.
    Value params = Value::object();
    params["url"] = "about:blank";
    auto created = client.command("Target.createTarget", std::move(params), "");
    if (!created) return err(std::move(created).error());
    const std::string* id = string_member(*created, "targetId");
    if (id == nullptr) return err(RenderError::cdp("no CDP page target"));
    target_id = *id;
  }
  Value attach = Value::object();
  // With flat sessions the page's messages travel on this same pipe, marked by a top-level
  // sessionId. Both command() and take_event() count on that form.
  attach["flatten"] = true;
  attach["targetId"] = target_id;
  auto attached = client.command("Target.attachToTarget", std::move(attach), "");
  if (!attached) return err(std::move(attached).error());
  const std::string* session = string_member(*attached, "sessionId");
  if (session == nullptr || session->empty()) return err(RenderError::cdp("missing CDP session id"));
  // Set before the domains are enabled, since take_event() drops events as long as session_ is
  // empty.
  client.session_ = *session;
  // Enabled before any navigate(), so that the requests and errors of the page load itself are
  // recorded.
  for (const char* method : {"Page.enable", "Runtime.enable", "Network.enable"}) {
    auto r = client.call(method, Value::object());
    if (!r) return err(std::move(r).error());
  }
  Value metrics = Value::object();
  // One image pixel per CSS pixel: a screenshot of this viewport is 1920 by 1080 whatever the
  // screen of the host.
  metrics["deviceScaleFactor"] = 1;
  metrics["height"] = 1080;
  metrics["mobile"] = false;
  metrics["width"] = 1920;
  auto r = client.call("Emulation.setDeviceMetricsOverride", std::move(metrics));
  if (!r) return err(std::move(r).error());
  return client;
}

// Gets replies as well as events. A reply has no "method" and falls out there.
void Cdp::take_event(const Value& message) {
  // Only the page's own events count.
  const std::string* session = string_member(message, "sessionId");
  if (session == nullptr || session_.empty() || *session != session_) return;
  const std::string* method = string_member(message, "method");
  if (method == nullptr) return;
  const Value* params = member(message, "params");
  if (params == nullptr) return;
  if (*method == "Network.requestWillBeSent") {
    const Value* request = member(*params, "request");
    if (request == nullptr) return;
    // Kept in order of request, repeats included.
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
      // Strings arrive in "value", objects such as an Error in "description". Arguments without a
      // string in the chosen one are left out: console.error("a", 42, "b") is recorded as
      // "console.error: a b".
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
    // Not everything thrown has a description, so the general text of the details stands in for
    // it.
    if (description == nullptr) description = string_member(*details, "text");
    if (description != nullptr) page_errors_.push_back(*description);
  }
}

Result<Value, RenderError> Cdp::call(std::string_view method, Value params) {
  return command(method, std::move(params), session_);
}

// Replies are matched by id, so one left over from an earlier command that timed out is skipped
// here. read_timeout is given to each send and recv separately, not shared out over the whole
// command.
Result<Value, RenderError> Cdp::command(std::string_view method, Value params, const std::string& session) {
  const std::uint64_t id = ++next_id_;
  Value message = Value::object();
  message["id"] = id;
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  if (!session.empty()) message["sessionId"] = session;
  auto sent = pipe_.send(compact(message), options_.read_timeout);
  if (!sent) return err(std::move(sent).error());
  for (;;) {
    auto text = pipe_.recv(options_.read_timeout);
    if (!text) return err(std::move(text).error());
    auto incoming = parse_json(*text);
    if (!incoming) return err(RenderError::cdp("CDP JSON: " + incoming.error()));
    // Comes before the id check, otherwise events that arrive ahead of the reply would be lost.
    take_event(*incoming);
    const Value* reply_id = member(*incoming, "id");
    // The parser stores non-negative integers as unsigned, so a reply's id passes this type test.
    // Events have no id and are passed over.
    if (reply_id == nullptr || !reply_id->is_number_unsigned() || reply_id->get<std::uint64_t>() != id) {
      continue;
    }
    if (const Value* error = member(*incoming, "error")) return err(RenderError::cdp(compact(*error)));
    const Value* result = member(*incoming, "result");
    // A reply without a result is still a success and gives JSON null.
    return result == nullptr ? Value() : *result;
  }
}

// The value sits two levels down, in result.value of the reply. An expression that yields
// undefined has no value there and comes back as null, so callers check the type they need.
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

// Succeeds once the ready expression yields true. The deadline is looked at between polls only, so
// a poll under way can carry the wait past ready_timeout.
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
        // browser_gave_out() compares the start of this text, up to and including the "Page
        // errors" line, to tell a page's own failure from a browser's. A change of wording here
        // has to be made there too.
        text += "\nPage errors:\n";
        for (std::size_t i = 0; i < page_errors_.size(); ++i) {
          if (i > 0) text += '\n';
          text += page_errors_[i];
        }
      }
      return err(RenderError::cdp(std::move(text)));
    }
    // Awaited because __whenReady may answer with a promise; a plain boolean passes through the
    // same way. Anything but true means another round.
    auto ready = evaluate_with(kReadyExpression, true);
    if (!ready) return err(std::move(ready).error());
    if (ready->is_boolean() && ready->get<bool>()) return {};
    std::this_thread::sleep_for(options_.ready_poll);
  }
}

// Awaited, so the screenshot that follows is taken after renderAt has settled. The key returned is
// the page's own for that instant, which make_run() compares with the one from render_keys().
Result<std::string, RenderError> Cdp::render_at(std::uint32_t ms) {
  auto key = evaluate_with("window.renderAt(" + std::to_string(ms) + ")", true);
  if (!key) return err(std::move(key).error());
  if (!key->is_string()) return err(RenderError::cdp("render key is not a string"));
  return key->get<std::string>();
}

// Asks for all instants in one evaluation: {0, 16, 33} becomes window.renderKeys([0,16,33]). The
// call is not awaited, so the page has to answer with a plain array.
Result<std::vector<std::string>, RenderError> Cdp::render_keys(const std::vector<std::uint32_t>& ms) {
  std::string expression = "window.renderKeys([";
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (i > 0) expression += ',';
    expression += std::to_string(ms[i]);
  }
  expression += "])";
  auto keys = evaluate_with(expression, false);
  if (!keys) return err(std::move(keys).error());
  // Key i belongs to ms[i], and give_keys() joins batches by position, so a shorter or longer
  // answer would shift keys onto other frames.
  if (!keys->is_array() || keys->size() != ms.size()) return err(RenderError::cdp("render keys are not strings"));
  std::vector<std::string> out;
  out.reserve(ms.size());
  for (const Value& key : *keys) {
    if (!key.is_string()) return err(RenderError::cdp("render keys are not strings"));
    out.push_back(key.get<std::string>());
  }
  return out;
}

// Returns the decoded JPEG bytes in a string, which may contain zero bytes. The picture is limited
// to the viewport set in connect().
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
