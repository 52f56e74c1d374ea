/*
 * Sends one HTTP or HTTPS request through libcurl and returns the status with the whole body. Each
 * send() sets up its own easy handle, and append_body collects the reply in a Sink, stopping the
 * transfer once the size limit is passed. A status such as 404 is still a Response; HttpError
 * stands for a transfer that could not be set up, failed or ran over the limit.
 */
#include "tvrl_base/http.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tvrl_base::http {

namespace {

void init_once() {
  static std::once_flag once;
  // Threads may make their first send at the same moment; one runs the global set-up while the
  // others wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body = nullptr;
  std::uint64_t max = 0;
  bool too_long = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // A max of 0 means no limit. The body never grows past max, so the subtraction cannot wrap: with
  // max 10 and 8 bytes held, 2 more fit and 3 do not.
  if (sink->max != 0 && n > sink->max - sink->body->size()) {
    sink->too_long = true;
    // Returning fewer bytes than were delivered makes libcurl abort the transfer.
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<Response, HttpError> send(const Request& request) {
  init_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return err(HttpError{"cannot create an HTTP transfer"});
  CURL* h = easy.get();

  Response response;
  char error_text[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  if (!request.content_type.empty()) {
    const std::string line = "Content-Type: " + request.content_type;
    headers.reset(curl_slist_append(nullptr, line.c_str()));
  }
  // libcurl would otherwise answer a POST body with "Expect: 100-continue".
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // Keeps libcurl from using signals for time-outs, which does not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Requests to this machine skip any proxy set in the environment.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  Sink sink{&response.body, request.max_body, false};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl keeps only the pointer, so the body must stay unchanged until the transfer ends. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // POSTFIELDS already implies POST; for another method, including GET with a body, only the
    // verb is replaced.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  // Comes before the rc check because the aborted transfer also fails there, with a text that
  // would hide the real cause.
  if (sink.too_long) {
    return err(HttpError{"response body longer than " + std::to_string(request.max_body) + " bytes"});
  }
  if (rc != CURLE_OK) {
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return err(HttpError{std::move(text)});
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace tvrl_base::http
