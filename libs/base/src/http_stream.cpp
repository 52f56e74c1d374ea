/*
 * Runs one blocking HTTP GET through libcurl and passes the response to a handler piece by piece.
 * get_stream sets up the curl handle and a Transfer, which the header, body and progress callbacks
 * share as their state. Headers are gathered first and handed over just before the first body
 * bytes, so the handler sees the head once and ahead of any data. A callback ends the transfer by
 * returning a value that curl takes as an abort, having first noted the reason in the Transfer.
 * get_stream reads those notes when curl returns and picks a StreamEnd or a StreamError.
 */
#include "tvrl_base/http_stream.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tvrl_base::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;

// curl's global setup has to come before any handle is made; call_once also holds back other
// threads until the first caller has finished it.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Line ends go too, because curl passes header lines with their "\r\n". The blank line that closes
// a header block thus becomes empty, which on_header tests for.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Whole seconds print as seconds and the rest as milliseconds: 30000 gives "30 s", 1500 gives
// "1500 ms".
std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

struct Transfer {
  CURL* easy = nullptr;
  StreamHandler* handler = nullptr;
  const StreamRequest* request = nullptr;
  Head head;
  bool head_delivered = false;
  bool head_seen = false;  // some response's header block ended
  bool stopped = false;
  bool too_long = false;
  std::uint64_t body_bytes = 0;
  std::string timeout_text;
  // Starts with the Transfer itself, so name lookup and connecting count against head_timeout as
  // well.
  Clock::time_point last_activity = Clock::now();

  Flow deliver_head() {
    head_delivered = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    return handler->on_head(head);
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = Clock::now();
  const std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (a redirect or an interim answer came before): start its headers afresh.
    t->head.headers.clear();
    return n;
  }
  const std::string_view trimmed = trim_blanks(line);
  if (trimmed.empty()) {
    // Stays true across a redirect, so the wait for the next response falls under read_timeout.
    t->head_seen = true;
    return n;
  }
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return n;
  t->head.headers.emplace_back(std::string(trim_blanks(trimmed.substr(0, colon))),
                               std::string(trim_blanks(trimmed.substr(colon + 1))));
  return n;
}

// Any return value other than n makes curl fail the transfer, so the flag that explains it is set
// first.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = Clock::now();
  if (!t->head_delivered && t->deliver_head() == Flow::Stop) {
    t->stopped = true;
    return 0;
  }
  std::size_t take = n;
  const std::uint64_t max = t->request->max_body;
  // body_bytes never passes max, so the subtraction cannot wrap. With max 10, 8 bytes passed on
  // and 5 arriving, take becomes 2: the handler gets those 2 and the transfer then ends as too
  // long. A body of exactly 10 bytes is accepted, and max 0 means no limit.
  if (max != 0 && take > max - t->body_bytes) {
    take = static_cast<std::size_t>(max - t->body_bytes);
    t->too_long = true;
  }
  t->body_bytes += take;
  if (take != 0 && t->handler->on_body(std::string_view(data, take)) == Flow::Stop) {
    t->stopped = true;
    return 0;
  }
  return t->too_long ? 0 : n;
}

// curl calls this also while no bytes move, which is what lets a silent server time out. A nonzero
// return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->stop_requested && t->request->stop_requested()) {
    t->stopped = true;
    return 1;
  }
  // Measures silence, not total time: each header line or body piece starts the count again.
  const auto idle = Clock::now() - t->last_activity;
  if (!t->head_seen && idle > t->request->head_timeout) {
    t->timeout_text = "no response within " + seconds_text(t->request->head_timeout);
    return 1;
  }
  if (t->head_seen && idle > t->request->read_timeout) {
    t->timeout_text = "no data received for " + seconds_text(t->request->read_timeout);
    return 1;
  }
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

const std::string* Head::find(std::string_view name) const {
  const std::string* found = nullptr;
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) found = &value;
  }
  return found;
}

Result<StreamEnd, StreamError> get_stream(const StreamRequest& request, StreamHandler& handler) {
  init_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return err(StreamError{"cannot create an HTTP transfer", false, false});
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& line : request.headers) {
    // release() comes first because append returns the same list grown; resetting while still
    // owning the old head would free it.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  Transfer t;
  t.easy = h;
  t.handler = &handler;
  t.request = &request;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets are held to the same schemes, so a Location header cannot lead to another
  // protocol such as file.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Statuses of 400 and above are not errors here; the handler gets their head and body like any
  // other.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(request.buffer_size));
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // curl calls the progress function only when this is 0.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = curl_easy_perform(h);
  // Tested before rc, since a requested stop also makes curl return an error code, yet counts as a
  // normal end.
  if (t.stopped) return StreamEnd{true};
  if (rc != CURLE_OK) {
    StreamError e;
    // Tells whether the handler was given the head; a failure between the headers and the first
    // body byte leaves it false.
    e.head_seen = t.head_delivered;
    e.closed_early = rc == CURLE_PARTIAL_FILE;
    e.unreachable =
        rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT;
    // Our own reasons go first: for these aborts curl knows only that a callback ended the
    // transfer.
    if (t.too_long) {
      e.message = "response body longer than " + std::to_string(request.max_body) + " bytes";
    } else if (!t.timeout_text.empty()) {
      e.message = t.timeout_text;
    } else {
      e.message = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    }
    return err(std::move(e));
  }
  // A response without a body never reaches on_body, so its head is delivered here. Nothing
  // follows it, so the handler's answer changes nothing.
  if (!t.head_delivered) t.deliver_head();
  return StreamEnd{false};
}

}  // namespace tvrl_base::http
