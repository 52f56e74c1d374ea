/*
 * Turns an error into its display text: std::visit picks the Display overload for the kind held,
 * so a kind added to the variant without an overload here does not compile.
 */
#include "tvrl_tts/error.hpp"

namespace tvrl_tts {
namespace {

struct Display {
  std::string operator()(const Runtime& e) const { return "ONNX Runtime: " + e.text; }
  std::string operator()(const Model& e) const { return "model: " + e.text; }
  std::string operator()(const VoiceFile& e) const { return "voices: " + e.text; }
  std::string operator()(const UnknownVoice& e) const { return "unknown voice " + e.name; }
  std::string operator()(const Input& e) const { return "input: " + e.text; }
  std::string operator()(const Stopped&) const { return "stopped"; }
};

}  // namespace

std::string Error::display() const { return std::visit(Display{}, kind_); }

}  // namespace tvrl_tts
