/*
 * Builds the page the browser renders from, and the fingerprint that tells whether a render's
 * inputs changed. The page is the template with the job's JSON and the runtime script set in at
 * two placeholders. The fingerprint is a SHA-256 over that same template and script, the job's
 * JSON and the bytes of the slides' images, so a change to what the page is built from shows in
 * it.
 */
#include "tvrl_renderd/html.hpp"

#include <string_view>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_renderd/page_assets.hpp"

namespace tvrl_renderd::html {

namespace {

using tvrl_base::err;

constexpr std::string_view kJobPlaceholder = "__JOB_JSON__";
constexpr std::string_view kRuntimePlaceholder = "__RUNTIME_JS__";
// A constant in the token's place, so that it brings no difference of its own between two
// fingerprints.
constexpr std::string_view kFingerprintToken = "fingerprint";

// JSON that cannot close the script element or open markup: these three
// characters only occur inside strings, where the escapes mean the same.
std::string escape_for_script(std::string_view json) {
  std::string out;
  // A lower bound, as each escape turns one character into six: "a<b" grows from 3 to 8.
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::string, RenderError> renderer_document(const model::BrowserJob& job) {
  const std::string_view page = page_assets::page_template();
  const std::size_t job_at = page.find(kJobPlaceholder);
  const std::size_t runtime_at = page.find(kRuntimePlaceholder);
  // The build checks the template; this guards a template changed without it.
  if (job_at == std::string_view::npos || runtime_at == std::string_view::npos ||
      runtime_at < job_at + kJobPlaceholder.size()) {
    return err(RenderError::cdp("page template placeholders missing"));
  }
  const std::string json = escape_for_script(model::to_compact(job));
  const std::string_view runtime = page_assets::runtime_script();
  std::string out;
  out.reserve(page.size() + json.size() + runtime.size());
  // Joined from slices of the template rather than replaced in place, so placeholder text that
  // happens to occur in the job's JSON is left as it is.
  out += page.substr(0, job_at);
  out += json;
  // The check above puts runtime_at at or after this offset, so the subtraction below cannot wrap;
  // placeholders side by side give an empty slice.
  const std::size_t between = job_at + kJobPlaceholder.size();
  out += page.substr(between, runtime_at - between);
  out += runtime;
  out += page.substr(runtime_at + kRuntimePlaceholder.size());
  return out;
}

Result<std::string, RenderError> renderer_fingerprint(const model::RenderJob& job) {
  auto browser = model::browser_job(job, kFingerprintToken);
  if (!browser) return err(std::move(browser).error());
  return renderer_fingerprint(job, *browser);
}

Result<std::string, RenderError> renderer_fingerprint(const model::RenderJob& job,
                                                      const model::BrowserJob& browser) {
  tvrl_base::Sha256 digest;
  digest.update(page_assets::page_template());
  digest.update(page_assets::runtime_script());
  digest.update(model::to_compact(browser, kFingerprintToken));
  for (const model::RenderSlide& slide : job.slides) {
    // Order counts in the digest: the slide's own picture, its base if it has one, then its steps
    // in turn. The pointers refer into job, which outlives the loop.
    std::vector<const std::filesystem::path*> images = {&slide.png};
    if (slide.base) images.push_back(&*slide.base);
    for (const model::RenderStep& step : slide.steps) images.push_back(&step.png);
    for (const std::filesystem::path* image : images) {
      auto path = model::resolve_asset(job.root, *image);
      // One image that cannot be resolved or read fails the whole fingerprint, rather than leaving
      // a digest that ignores it.
      if (!path) return err(std::move(path).error());
      auto bytes = tvrl_base::read_file(*path);
      if (!bytes) return err(RenderError::io(*path, bytes.error()));
      // The content is hashed, so an image replaced under the same name changes the result.
      digest.update(*bytes);
    }
  }
  return digest.finish_hex();
}

}  // namespace tvrl_renderd::html
