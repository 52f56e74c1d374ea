/*
 * Turns each kind of import error into one line of text that starts with its E code, and supplies
 * the error code for a path that is not a regular file.
 */
#include "tvrl_pptx/error.hpp"

#include <cmath>
#include <cstdio>

namespace tvrl_pptx::error {
namespace {

// Seconds without decimals, rounding as printf does.
std::string whole_seconds(double s) {
  // Spelled out because printf's text for NaN and infinity varies between platforms.
  if (std::isnan(s)) return "NaN";
  if (std::isinf(s)) return s > 0 ? "inf" : "-inf";
  // The largest finite double prints 309 digits, so sign and terminator still fit.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", s);
  return buf;
}

// One overload per error kind; std::visit does not compile if an alternative has none that fits.
struct Display {
  std::string operator()(const Corrupt& e) const {
    return "E101 corrupt or unsupported pptx: " + e.message;
  }
  std::string operator()(const Conversion& e) const {
    return "E101 conversion failed: " + e.message;
  }
  std::string operator()(const PageCountMismatch& e) const {
    return "E101 page count mismatch: pdf has " + std::to_string(e.pages) + " pages, pptx has " +
           std::to_string(e.slides) + " slides";
  }
  std::string operator()(const Timeout& e) const {
    return "E102 conversion timed out after " + whole_seconds(e.seconds) + " s (" +
           std::to_string(e.attempts) + " attempts)";
  }
  std::string operator()(const Pdfium& e) const { return "E104 pdfium: " + e.message; }
  std::string operator()(const Stopped&) const { return "E101 the import was stopped"; }
  std::string operator()(const Io& e) const {
    return "E701 io error at " + e.path.string() + ": " + e.source.message();
  }
};

class FileKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tvrl_pptx.file"; }
  std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

std::error_code not_a_regular_file() {
  // Static because an error_code keeps a pointer to its category and compares categories by
  // address. The value is 1 since 0 means no error.
  static const FileKindCategory category;
  return std::error_code(1, category);
}

std::string PptxError::display() const { return std::visit(Display{}, kind_); }

}  // namespace tvrl_pptx::error
