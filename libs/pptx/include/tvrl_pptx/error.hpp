// The deck reader's one error type. Every display text begins with its code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace tvrl_pptx::error {

// "E101 corrupt or unsupported pptx: {message}"
struct Corrupt {
  std::string message;
};
// The Corrupt message of a deck without slides; callers tell this refusal apart by it.
inline constexpr std::string_view kNoSlides = "the deck has no slides";

// "E101 conversion failed: {message}"
struct Conversion {
  std::string message;
};
// "E101 page count mismatch: pdf has {pages} pages, pptx has {slides} slides"
struct PageCountMismatch {
  std::uint64_t pages = 0;
  std::uint64_t slides = 0;
};
// "E102 conversion timed out after {seconds:.0} s ({attempts} attempts)"
struct Timeout {
  double seconds = 0;
  std::uint32_t attempts = 0;
};
// "E104 pdfium: {message}"
struct Pdfium {
  std::string message;
};
// "E101 the import was stopped": the caller's stop check answered true.
struct Stopped {};
// "E701 io error at {path}: {source}"
struct Io {
  std::filesystem::path path;
  std::error_code source;
};

// The source of an Io error for a path that is a FIFO, socket, device or
// folder where a file was expected; its message is "not a regular file".
std::error_code not_a_regular_file();

class PptxError {
 public:
  using Kind = std::variant<Corrupt, Conversion, PageCountMismatch, Timeout, Pdfium, Io, Stopped>;

  PptxError() = default;
  PptxError(Kind kind) : kind_(std::move(kind)) {}

  static PptxError corrupt(std::string message) { return Kind{Corrupt{std::move(message)}}; }
  static PptxError conversion(std::string message) {
    return Kind{Conversion{std::move(message)}};
  }
  static PptxError page_count_mismatch(std::uint64_t pages, std::uint64_t slides) {
    return Kind{PageCountMismatch{pages, slides}};
  }
  static PptxError timeout(double seconds, std::uint32_t attempts) {
    return Kind{Timeout{seconds, attempts}};
  }
  static PptxError pdfium(std::string message) { return Kind{Pdfium{std::move(message)}}; }
  static PptxError io(const std::filesystem::path& path, std::error_code source) {
    return Kind{Io{path, source}};
  }
  static PptxError stopped() { return Kind{Stopped{}}; }

  const Kind& kind() const { return kind_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(kind_); }
  template <class T>
  const T* get() const { return std::get_if<T>(&kind_); }

  // The whole display text; there is no other rendering of the error.
  std::string display() const;

 private:
  Kind kind_;
};

}  // namespace tvrl_pptx::error
