/*
 * Builds the renderer's error values and turns them into text. Each factory wraps one alternative
 * of a variant, and display picks the wording by the alternative held. Paths are stored as given
 * and made valid UTF-8 only when shown. I/O errors keep a code beside their text, so disk_full can
 * judge the cause without reading words.
 */
#include "tvrl_renderd/error.hpp"

#include <cerrno>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_renderd::error {

namespace {

std::string shown(const std::filesystem::path& p) { return tvrl_base::sanitize_utf8(p.native()); }

// Joins several lambdas into one callable whose overloads std::visit chooses between by type. A
// kind added to the variant without its own lambda in display fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

RenderError RenderError::invalid(const std::filesystem::path& path, std::string message) {
  return Kind{Invalid{path, std::move(message)}};
}
RenderError RenderError::template_not_found(std::string id) {
  return Kind{TemplateNotFound{std::move(id)}};
}
RenderError RenderError::asset_outside_root(const std::filesystem::path& path) {
  return Kind{AssetOutsideRoot{path}};
}
RenderError RenderError::io(const std::filesystem::path& path, std::error_code code) {
  std::string text = code.message() + " (os error " + std::to_string(code.value()) + ")";
  return Kind{Io{path, code, std::move(text)}};
}
// Code 0 means that only a message is known. The error stored then has an empty code, which
// disk_full answers with false.
RenderError RenderError::io(const std::filesystem::path& path, const tvrl_base::IoError& error) {
  if (error.code != 0) return io(path, std::error_code(error.code, std::generic_category()));
  return Kind{Io{path, {}, error.message}};
}
// For a lack of space the caller describes in its own words: the code is set here, so disk_full
// still holds.
RenderError RenderError::no_space(const std::filesystem::path& path, std::string text) {
  return Kind{Io{path, std::error_code(ENOSPC, std::generic_category()), std::move(text)}};
}
// A used-up quota (EDQUOT) counts as a full disk too.
bool RenderError::disk_full() const {
  const auto* io = get<Io>();
  if (io == nullptr || !io->code) return false;
  // Codes may come from the system or the generic category; the condition maps a system ENOSPC to
  // the generic one, so both compare equal.
  const std::error_condition c = io->code.default_error_condition();
  return c.category() == std::generic_category() && (c.value() == ENOSPC || c.value() == EDQUOT);
}
RenderError RenderError::json(const std::filesystem::path& path, std::string source) {
  return Kind{Json{path, std::move(source)}};
}
RenderError RenderError::chromium(std::string text) { return Kind{Chromium{std::move(text)}}; }
RenderError RenderError::cdp(std::string text) { return Kind{Cdp{std::move(text)}}; }
RenderError RenderError::ffmpeg(std::string text) { return Kind{Ffmpeg{std::move(text)}}; }
RenderError RenderError::external_network(std::string text) {
  return Kind{ExternalNetwork{std::move(text)}};
}
RenderError RenderError::cancelled() { return Kind{Cancelled{}}; }

// Adds the browser's log to Chromium and Cdp errors; other kinds, and a tail that is blank once
// trimmed, leave the error as it was.
RenderError RenderError::with_chrome_log(RenderError error, std::string_view tail) {
  const std::string clean = tvrl_base::sanitize_utf8(tail);
  // A view into clean, which must outlive it.
  const std::string_view trimmed = tvrl_base::trim_utf8(clean);
  if (trimmed.empty()) return error;
  const auto append = [&](std::string& text) {
    text += "\nChrome log:\n";
    text += trimmed;
  };
  if (auto* c = std::get_if<Chromium>(&error.kind_)) append(c->text);
  if (auto* c = std::get_if<Cdp>(&error.kind_)) append(c->text);
  return error;
}

std::string RenderError::display() const {
  // Each lambda has to return the same type, so the fixed text for a cancelled render is made a
  // std::string; a bare literal would not compile beside the others.
  return std::visit(
      Overloaded{
          [](const Invalid& e) { return "invalid render job at " + shown(e.path) + ": " + e.message; },
          [](const TemplateNotFound& e) { return "template not found: " + e.id; },
          [](const AssetOutsideRoot& e) { return "asset outside project root: " + shown(e.path); },
          [](const Io& e) { return "I/O on " + shown(e.path) + ": " + e.source; },
          [](const Json& e) { return "JSON at " + shown(e.path) + ": " + e.source; },
          [](const Chromium& e) { return "Chromium failed: " + e.text; },
          [](const Cdp& e) { return "CDP protocol error: " + e.text; },
          [](const Ffmpeg& e) { return "ffmpeg failed: " + e.text; },
          [](const ExternalNetwork& e) { return "renderer requested external network: " + e.text; },
          [](const Cancelled&) { return std::string("render cancelled"); },
      },
      kind_);
}

}  // namespace tvrl_renderd::error
