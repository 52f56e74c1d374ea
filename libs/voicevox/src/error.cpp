/*
 * Turns an Error into one line of text by visiting its variant with an overload for each
 * alternative, so a new kind without a matching overload here stops the build instead of printing
 * nothing.
 */
#include "tvrl_voicevox/error.hpp"

namespace tvrl_voicevox {
namespace {

struct Display {
  std::string operator()(const Error::Library& e) const { return "VOICEVOX library: " + e.text; }
  std::string operator()(const Error::Core& e) const {
    return "VOICEVOX " + e.context + ": " + e.message + " (code " + std::to_string(e.code) + ")";
  }
  std::string operator()(const Error::StyleUnavailable& e) const {
    return "voice style " + std::to_string(e.id) + " is not available for commercial narration";
  }
  std::string operator()(const Error::Input& e) const { return "input: " + e.text; }
};

}  // namespace

std::string Error::display() const { return std::visit(Display{}, kind_); }

}  // namespace tvrl_voicevox
