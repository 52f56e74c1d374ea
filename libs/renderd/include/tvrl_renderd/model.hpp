// The render job and its records, the slide templates' tokens, and the gate
// through which a job's relative paths become files under the project root.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_renderd/error.hpp"

namespace tvrl_renderd::model {

using tvrl_base::Result;
using tvrl_base::json::Document;
using tvrl_base::json::Json;
using tvrl_base::json::JsonError;
using tvrl_renderd::error::RenderError;

// ---- Slide templates ----

// "data_focus_v1", "education_warm_v1", "corporate_clean_v1".
std::span<const std::string_view> template_ids();
// The template's JSON document, or none for an unknown id (compared byte for byte).
std::optional<std::string_view> template_document(std::string_view id);

// The colours and font the stage and the subtitles are painted with.
struct TemplateTokens {
  std::string background;
  std::string caption_background;  // "rgba(R, G, B, 0.80)"
  std::string caption_color;
  std::string caption_font;
  std::string highlight_color;
  bool operator==(const TemplateTokens&) const = default;
};

// Fails with TemplateNotFound for an id that is not one of the three.
Result<TemplateTokens, RenderError> template_tokens(std::string_view id);
// Keys background, captionBackground, captionColor, captionFont, highlightColor.
Json to_json(const TemplateTokens& tokens);
std::string to_compact(const TemplateTokens& tokens);

// ---- Render job records ----

// One camera or highlight action of a slide.
struct RenderAction {
  std::string type;
  std::optional<std::array<double, 4>> bbox;  // x, y, w, h as slide fractions
  double scale = 1.0;
  std::optional<std::string> highlight;
  std::optional<std::string> color;  // "#RRGGBB"
  std::optional<std::uint32_t> element_spid;
  std::optional<std::string> effect;
  bool operator==(const RenderAction&) const = default;
};

// Where a slide image holds the slide: x, y, width, height in pixels of its 1920x1080 canvas.
using ContentRect = std::array<std::uint32_t, 4>;
inline constexpr ContentRect kFullCanvas{0, 0, 1920, 1080};

// A revealable element of a slide: its shape id and its rectangle on the
// slide image, [x, y, w, h] in image pixels.
struct RenderPart {
  std::uint32_t spid = 0;
  std::array<std::uint32_t, 4> rect{};
  bool operator==(const RenderPart&) const = default;
};

// The slide drawn without exactly these revealable elements (ascending shape
// ids): the image of a build step where painting the visible parts over the
// base image would show an element that is not yet, or no longer, visible.
struct RenderStep {
  std::vector<std::uint32_t> hidden;
  std::filesystem::path png;  // relative to the job's root
  bool operator==(const RenderStep&) const = default;
};

struct RenderSlide {
  std::uint32_t slide = 0;
  std::filesystem::path png;  // relative to the job's root
  std::filesystem::path timeline;
  std::filesystem::path audio;
  std::vector<RenderAction> actions;
  // Written as "content_rect" when present; absent means the whole canvas.
  std::optional<ContentRect> content_rect;
  // The slide drawn without its revealable elements, and those elements in
  // the deck's z-order; only for a slide whose actions reveal or hide one.
  std::optional<std::filesystem::path> base;
  std::vector<RenderPart> parts;
  // Written as "steps" only with a base and when there are any.
  std::vector<RenderStep> steps;
  bool operator==(const RenderSlide&) const = default;
};

struct RenderJob {
  std::string schema_version = "1.0";
  std::filesystem::path root;
  std::uint32_t fps = 30;
  bool subtitles = true;
  std::string template_id;  // written as "template"
  std::string lang = "zh";
  std::vector<RenderSlide> slides;
  bool operator==(const RenderJob&) const = default;

  // Reads and validates a job file: Io or Json at the path, Invalid with one
  // of "unsupported schema_version", "fps must be 30 or 60", "no slides",
  // "lang must be zh, ja or en", TemplateNotFound, then per slide its first path's
  // AssetOutsideRoot (a base or step image's included) or "content_rect outside the canvas" (an
  // empty rectangle or one reaching past 1920x1080).
  static Result<RenderJob, RenderError> load(const std::filesystem::path& path);
};

// Writers: keys in record order; an absent optional action value is left out
// (never null), and a slide's "base" and "parts" are written only with a
// base, its "steps" only with a base and steps. The job's text is the pretty file layout.
Json to_json(const RenderAction& action);
Json to_json(const RenderPart& part);
Json to_json(const RenderStep& step);
Json to_json(const RenderSlide& slide);
Json to_json(const RenderJob& job);
std::string to_compact(const RenderAction& action);
std::string to_pretty(const RenderJob& job);

// Readers of a value parsed with tvrl_base::json::parse, at a JSON pointer.
// Unknown keys are ignored; an optional action key holding null counts as
// absent. "kind" stands for "type" and "element_spid" for "elementSpid"; an
// action holding both spellings is refused as a repeated field.
Result<RenderAction, JsonError> read_action(const Document& doc, const std::string& pointer);
Result<RenderPart, JsonError> read_part(const Document& doc, const std::string& pointer);
Result<RenderStep, JsonError> read_step(const Document& doc, const std::string& pointer);
Result<RenderSlide, JsonError> read_slide(const Document& doc, const std::string& pointer);
Result<RenderJob, JsonError> read_job(const Document& doc, const std::string& pointer = "");
// Parses a job text (refusing repeated keys) and reads it; no checks of load.
Result<RenderJob, JsonError> parse_job(std::string_view text);

// ---- Helpers ----

// root joined with relative; AssetOutsideRoot carrying relative unchanged when
// it is absolute, holds a ".." component or a NUL byte. No file system access.
Result<std::filesystem::path, RenderError> resolve_asset(const std::filesystem::path& root,
                                                         const std::filesystem::path& relative);

// The path's components joined with "/" (invalid UTF-8 replaced); repeated
// separators and interior "." components vanish.
std::string relative_url(const std::filesystem::path& relative);

// "zh".
std::string default_lang();

// True for "#" and six hexadecimal digits of either case.
bool is_hex_color(std::string_view text);

// Converts a storyboard slide plan ({"actions":[...]}) into render actions.
// Fails with Cdp "slide plan actions missing", "action type missing",
// "bad bbox" or "bad highlight color <value>"; no partial list.
Result<std::vector<RenderAction>, RenderError> actions_from_plan(const Json& plan);

}  // namespace tvrl_renderd::model
