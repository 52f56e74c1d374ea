/*
 * Builds project errors and translates them for their readers. Each factory wraps one alternative
 * in the Kind variant, and display, app_code and message_key turn it into a full sentence, a short
 * code and a message key. The last two switch on the variant's index, so the order of alternatives
 * in Kind is part of their logic: reordering it changes codes and keys without a compile error.
 */
#include "tvrl_project/error.hpp"


#include "tvrl_base/utf8.hpp"

namespace tvrl_project::error {

namespace {

// A file name may hold bytes that are not UTF-8, so every path goes through here before it enters
// a message.
std::string shown(const std::filesystem::path& p) { return tvrl_base::sanitize_utf8(p.native()); }

// Merges the lambdas in display into one visitor. None of them takes a generic argument, so an
// alternative without its own lambda does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

ProjectError ProjectError::locked(const std::filesystem::path& path, std::string detail) {
  return Kind{Locked{path, std::move(detail)}};
}
ProjectError ProjectError::not_found(const std::filesystem::path& path) {
  return Kind{NotFound{path}};
}
ProjectError ProjectError::unsupported_schema(std::string found, std::string expected) {
  return Kind{UnsupportedSchema{std::move(found), std::move(expected)}};
}
ProjectError ProjectError::invalid(const std::filesystem::path& path, std::string reason) {
  return Kind{Invalid{path, std::move(reason)}};
}
ProjectError ProjectError::illegal_transition(std::string from, std::string to) {
  return Kind{IllegalTransition{std::move(from), std::move(to)}};
}
ProjectError ProjectError::hardware(std::string text) { return Kind{Hardware{std::move(text)}}; }
// errno numbers belong to the generic category; the other overload then builds the text.
ProjectError ProjectError::io(const std::filesystem::path& path, int errno_value) {
  return io(path, std::error_code(errno_value, std::generic_category()));
}
ProjectError ProjectError::io(const std::filesystem::path& path, std::error_code code) {
  // The number is kept beside the system's wording, which varies by platform: ENOENT on Linux
  // gives "No such file or directory (os error 2)". The code is stored too, so callers can test it
  // without parsing text.
  std::string text = code.message() + " (os error " + std::to_string(code.value()) + ")";
  return Kind{Io{path, code, std::move(text)}};
}
ProjectError ProjectError::io_other(const std::filesystem::path& path, std::string message) {
  // For failures without a system error: the code stays empty, with value 0, and only the message
  // tells what happened.
  return Kind{Io{path, {}, std::move(message)}};
}
ProjectError ProjectError::json(const std::filesystem::path& path, std::string source) {
  return Kind{Json{path, std::move(source)}};
}
ProjectError ProjectError::yaml(const std::filesystem::path& path, std::string source) {
  return Kind{Yaml{path, std::move(source)}};
}
ProjectError ProjectError::import(tvrl_pptx::error::PptxError e) { return Kind{Import{std::move(e)}}; }

bool ProjectError::is_stopped() const {
  const auto* import = get<Import>();
  // get yields null for another kind of error, so that test must come first.
  return import != nullptr && import->error.is<tvrl_pptx::error::Stopped>();
}

std::string ProjectError::display() const {
  return std::visit(
      Overloaded{
          [](const Locked& e) {
            return "another instance holds the project lock: " + shown(e.path) + " (" + e.detail + ")";
          },
          [](const NotFound& e) { return "project not found: " + shown(e.path); },
          [](const UnsupportedSchema& e) {
            return "unsupported project schema " + e.found + ", expected " + e.expected;
          },
          [](const Invalid& e) { return "invalid project at " + shown(e.path) + ": " + e.reason; },
          [](const IllegalTransition& e) {
            return "illegal project state transition " + e.from + " -> " + e.to;
          },
          [](const Hardware& e) { return "hardware probe failed: " + e.text; },
          [](const Io& e) { return "I/O on " + shown(e.path) + ": " + e.source; },
          [](const Json& e) { return "JSON at " + shown(e.path) + ": " + e.source; },
          [](const Yaml& e) { return "YAML at " + shown(e.path) + ": " + e.source; },
          [](const Import& e) { return "PPTX import failed: " + e.error.display(); },
      },
      kind_);
}

std::string_view ProjectError::app_code() const {
  switch (kind_.index()) {
    case 0: return "E702";  // Locked
    case 1:
    case 2:
    case 3: return "E402";  // NotFound, UnsupportedSchema, Invalid
    case 4: return "E702";  // IllegalTransition
    case 9: return "E101";  // Import
    // Also catches an alternative added at the end of Kind, which would report E701 until it gets
    // its own case.
    default: return "E701";  // Hardware, Io, Json, Yaml
  }
}

std::string_view ProjectError::message_key() const {
  switch (kind_.index()) {
    case 0: return "error.project.locked";
    case 1: return "error.project.not_found";
    case 2:
    case 3: return "error.project.invalid";
    case 4: return "error.project.state";
    case 5: return "error.project.hardware";
    case 9: {
      // An import that failed because the deck has no slides is recognised by comparing the
      // message with kNoSlides, so that constant must be the very text stored in Corrupt. Only the
      // key differs; app_code gives E101 either way.
      const auto* corrupt = std::get<Import>(kind_).error.get<tvrl_pptx::error::Corrupt>();
      if (corrupt && corrupt->message == tvrl_pptx::error::kNoSlides) return "error.project.no_slides";
      return "error.project.import_failed";
    }
    // Io, Json and Yaml share this key; Hardware, which shares E701 with them in app_code, has its
    // own.
    default: return "error.project.io";
  }
}

}  // namespace tvrl_project::error
