/*
 * Builds the data the renderer page draws a job from and writes it as compact JSON. browser_job
 * reads each slide's timeline from disk but keeps images only as relative names, and stops at the
 * first error. to_compact joins those names with a token into asset URLs as it writes, so one job
 * can be written under another token without reading its files again.
 */
#include "tvrl_renderd/browser_job.hpp"

#include <utility>

#include "tvrl_base/fs.hpp"

namespace tvrl_renderd::model {

namespace {

using tvrl_base::err;

// Quotes and escaping come from the JSON writer, so text holding a quote or backslash cannot end
// the string early.
std::string json_string(std::string_view text) { return tvrl_base::json::compact(Json(std::string(text))); }

}  // namespace

// Joins its parts as they are, escaping nothing, so the name must already be in URL form: token
// "t" and name "img/1.png" give "/asset/t/img/1.png".
std::string asset_url(std::string_view token, std::string_view name) {
  return "/asset/" + std::string(token) + "/" + std::string(name);
}

Result<Json, RenderError> read_timeline(const std::filesystem::path& path) {
  auto text = tvrl_base::read_file(path);
  if (!text) return err(RenderError::io(path, text.error()));
  tvrl_base::json::ParseOptions options;
  // Answers true for every key, so a repeated key takes its last value, as JSON.parse does in a
  // browser: {"a":1,"a":2} reads as a = 2.
  options.last_key_wins = [](std::string_view) { return true; };
  auto doc = tvrl_base::json::parse(*text, options);
  if (!doc) return err(RenderError::json(path, doc.error().message));
  return std::move(doc->value);
}

Result<BrowserJob, RenderError> browser_job(const RenderJob& job, std::string_view token) {
  BrowserJob out;
  out.token = std::string(token);
  out.slides.reserve(job.slides.size());
  for (const RenderSlide& slide : job.slides) {
    auto path = resolve_asset(job.root, slide.timeline);
    if (!path) return err(std::move(path).error());
    auto timeline = read_timeline(*path);
    if (!timeline) return err(std::move(timeline).error());
    BrowserSlide browser_slide;
    browser_slide.slide = slide.slide;
    browser_slide.image = relative_url(slide.png);
    browser_slide.timeline = std::move(*timeline);
    browser_slide.actions = slide.actions;
    // A rectangle covering the full canvas is left out, so such a slide gives the same JSON as one
    // without a rectangle.
    if (slide.content_rect && *slide.content_rect != kFullCanvas)
      browser_slide.content_rect = slide.content_rect;
    // Parts and steps are taken over only together with a base image; without one, those the job's
    // slide lists are dropped here.
    if (slide.base) {
      browser_slide.base = relative_url(*slide.base);
      browser_slide.parts = slide.parts;
      for (const RenderStep& step : slide.steps) {
        browser_slide.steps.emplace_back(step.hidden, relative_url(step.png));
      }
    }
    out.slides.push_back(std::move(browser_slide));
  }
  auto tokens = template_tokens(job.template_id);
  if (!tokens) return err(std::move(tokens).error());
  out.tokens = std::move(*tokens);
  out.fps = job.fps;
  out.subtitles = job.subtitles;
  out.lang = job.lang;
  return out;
}

std::string to_compact(const BrowserJob& job) { return to_compact(job, job.token); }

// Uses the token passed in and never job.token. The timeline goes through compact_sorted, so its
// key order in the file does not change the text.
std::string to_compact(const BrowserJob& job, std::string_view token) {
  std::string out = "{\"fps\":" + std::to_string(job.fps);
  out += ",\"subtitles\":";
  out += job.subtitles ? "true" : "false";
  out += ",\"lang\":" + json_string(job.lang);
  out += ",\"template\":" + to_compact(job.tokens);
  out += ",\"slides\":[";
  for (std::size_t i = 0; i < job.slides.size(); ++i) {
    const BrowserSlide& slide = job.slides[i];
    if (i > 0) out += ',';
    out += "{\"slide\":" + std::to_string(slide.slide);
    out += ",\"imageUrl\":" + json_string(asset_url(token, slide.image));
    out += ",\"timeline\":" + tvrl_base::json::compact_sorted(slide.timeline);
    out += ",\"actions\":[";
    for (std::size_t j = 0; j < slide.actions.size(); ++j) {
      if (j > 0) out += ',';
      out += to_compact(slide.actions[j]);
    }
    out += ']';
    if (slide.content_rect) {
      const ContentRect& c = *slide.content_rect;
      out += ",\"contentRect\":[" + std::to_string(c[0]) + ',' + std::to_string(c[1]) + ',' +
             std::to_string(c[2]) + ',' + std::to_string(c[3]) + ']';
    }
    if (slide.base) {
      out += ",\"baseUrl\":" + json_string(asset_url(token, *slide.base));
      out += ",\"parts\":[";
      for (std::size_t j = 0; j < slide.parts.size(); ++j) {
        if (j > 0) out += ',';
        out += tvrl_base::json::compact(to_json(slide.parts[j]));
      }
      out += ']';
    }
    // Without steps the key is absent, whereas a slide with a base gets "parts" even when that
    // list is empty.
    if (!slide.steps.empty()) {
      out += ",\"steps\":[";
      for (std::size_t j = 0; j < slide.steps.size(); ++j) {
        if (j > 0) out += ',';
        out += "{\"hidden\":[";
        const auto& hidden = slide.steps[j].first;
        // A step that hides nothing still gets its entry, with "hidden":[]; elements 3 and 7 give
        // [3,7].
        for (std::size_t k = 0; k < hidden.size(); ++k) out += (k > 0 ? "," : "") + std::to_string(hidden[k]);
        out += "],\"url\":" + json_string(asset_url(token, slide.steps[j].second)) + '}';
      }
      out += ']';
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace tvrl_renderd::model
