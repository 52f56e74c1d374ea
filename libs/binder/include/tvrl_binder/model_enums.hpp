// Storyboard enumerations with their wire names (lower snake case, as written
// in YAML and JSON) and variant names (their debug text).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tvrl_binder {

// Name tables of an enumeration, in declaration order. Specialised below and
// for the enumerations of other modules.
template <class E>
struct EnumNames;

// The enumerator's numeric value is the index into the table, so the enumerators must count up
// from 0 without gaps and the table must follow their order. The index is not checked, so e must
// be a declared enumerator. An enumeration without an EnumNames specialisation fails to compile
// here, since the primary template is only declared. The view points at a string literal and stays
// valid for the whole run.
template <class E>
constexpr std::string_view wire_name(E e) {
  return EnumNames<E>::wire[static_cast<std::size_t>(e)];
}

// Works by the same index rule as wire_name, on the second table, so both tables must change
// together with the enumeration.
template <class E>
constexpr std::string_view variant_name(E e) {
  return EnumNames<E>::variant[static_cast<std::size_t>(e)];
}

// Exact, case-sensitive match of a wire name.
template <class E>
constexpr std::optional<E> from_wire(std::string_view name) {
  const auto& names = EnumNames<E>::wire;
  // A match at index i is turned straight back into the enumerator with value i, the inverse of
  // wire_name: "dip" is found at index 2 of the TransitionEffect table and gives Dip. Neither case
  // nor white space is adjusted, so "Dip" or " dip" gives none.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

namespace model {

// Moving or inserting an enumerator shifts the values after it, so both name tables below must
// change in the same place; the compiler does not notice a wrong order.
enum class ActionType : std::uint8_t {
  CameraOverview,
  ZoomAndHighlight,
  PanAndZoom,
  CalloutArrow,
  StepReveal,
  Reveal,
  Hide,
  BuildStep,
  TransitionOnly,
};

enum class Easing : std::uint8_t { Linear, EaseInOut, EaseOutCubic, Spring };

enum class HighlightStyle : std::uint8_t { PulseBorderTeal, GlowAmber, UnderlineRed, ShadowFocus };

enum class TransitionEffect : std::uint8_t {
  None,
  FadeCross,
  Dip,
  Push,
  Cover,
  Uncover,
  Wipe,
  Split,
  Iris,
  ZoomIn,
  ZoomOut,
};

// One list serves every effect that takes a parameter; nothing in this type ties a value to a
// particular effect.
enum class TransitionParam : std::uint8_t { Left, Right, Up, Down, Black, White, Horizontal, Vertical };

enum class Confidence : std::uint8_t { High, Low };

enum class TtsEngine : std::uint8_t { Voicevox, Kokoro };

// The value 0 is TriggerWord, while FrameEvent starts at FallbackProportional through its own
// initialiser.
enum class ResolvedFrom : std::uint8_t { TriggerWord, Override, FallbackProportional };

enum class SubtitleMode : std::uint8_t { Line, Word };

}  // namespace model

// The model namespace is closed first because a specialisation must stand in a namespace that
// encloses the primary template.
template <>
struct EnumNames<model::ActionType> {
  static constexpr std::array<std::string_view, 9> wire = {
      "camera_overview", "zoom_and_highlight", "pan_and_zoom", "callout_arrow", "step_reveal",
      "reveal",          "hide",               "build_step",   "transition_only"};
  static constexpr std::array<std::string_view, 9> variant = {
      "CameraOverview", "ZoomAndHighlight", "PanAndZoom", "CalloutArrow", "StepReveal",
      "Reveal",         "Hide",             "BuildStep",  "TransitionOnly"};
};

template <>
struct EnumNames<model::Easing> {
  static constexpr std::array<std::string_view, 4> wire = {"linear", "ease_in_out",
                                                           "ease_out_cubic", "spring"};
  static constexpr std::array<std::string_view, 4> variant = {"Linear", "EaseInOut",
                                                              "EaseOutCubic", "Spring"};
};

template <>
struct EnumNames<model::HighlightStyle> {
  static constexpr std::array<std::string_view, 4> wire = {"pulse_border_teal", "glow_amber",
                                                           "underline_red", "shadow_focus"};
  static constexpr std::array<std::string_view, 4> variant = {"PulseBorderTeal", "GlowAmber",
                                                              "UnderlineRed", "ShadowFocus"};
};

template <>
struct EnumNames<model::TransitionEffect> {
  // The size is written out: too many names fail to compile, but too few leave empty views at the
  // end. ZoomIn has the value 9 and so reads the tenth entry, "zoom_in".
  static constexpr std::array<std::string_view, 11> wire = {
      "none",  "fade_cross", "dip",  "push",    "cover",   "uncover",
      "wipe",  "split",      "iris", "zoom_in", "zoom_out"};
  static constexpr std::array<std::string_view, 11> variant = {
      "None", "FadeCross", "Dip",  "Push",   "Cover",  "Uncover",
      "Wipe", "Split",     "Iris", "ZoomIn", "ZoomOut"};
};

template <>
struct EnumNames<model::TransitionParam> {
  static constexpr std::array<std::string_view, 8> wire = {
      "left", "right", "up", "down", "black", "white", "horizontal", "vertical"};
  static constexpr std::array<std::string_view, 8> variant = {
      "Left", "Right", "Up", "Down", "Black", "White", "Horizontal", "Vertical"};
};

template <>
struct EnumNames<model::Confidence> {
  static constexpr std::array<std::string_view, 2> wire = {"high", "low"};
  static constexpr std::array<std::string_view, 2> variant = {"High", "Low"};
};

template <>
struct EnumNames<model::TtsEngine> {
  static constexpr std::array<std::string_view, 2> wire = {"voicevox", "kokoro"};
  static constexpr std::array<std::string_view, 2> variant = {"Voicevox", "Kokoro"};
};

template <>
struct EnumNames<model::ResolvedFrom> {
  // These strings are what from_wire accepts, so changing one makes text written with the old name
  // unreadable through it.
  static constexpr std::array<std::string_view, 3> wire = {"trigger_word", "override",
                                                           "fallback_proportional"};
  static constexpr std::array<std::string_view, 3> variant = {"TriggerWord", "Override",
                                                              "FallbackProportional"};
};

template <>
struct EnumNames<model::SubtitleMode> {
  static constexpr std::array<std::string_view, 2> wire = {"line", "word"};
  static constexpr std::array<std::string_view, 2> variant = {"Line", "Word"};
};

}  // namespace tvrl_binder
