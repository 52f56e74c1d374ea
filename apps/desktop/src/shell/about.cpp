/*
 * Gathers the about data into plain structs and turns them into JSON. The view joins the updater's
 * version, the character whitelist and a fixed component table, then looks for the licence folder
 * near the running executable. The export credits read the same whitelist with the same allowed
 * filter, so a character left out of the view is not credited either. The only state kept here is
 * the constant table.
 */
#include "shell/about.hpp"

#include <set>
#include <string_view>
#include <system_error>

#include "tvrl_base/system.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_host/sidecars.hpp"
#include "tvrl_update/updater.hpp"
#include "tvrl_voicevox/whitelist.hpp"

namespace tavrel::about {

namespace fs = std::filesystem;
using tvrl_base::json::Json;

Json to_json(const VoiceCredit& credit) {
  Json out = Json::object();
  out["name"] = credit.name;
  out["credit"] = credit.credit;
  out["terms_url"] = credit.terms_url;
  return out;
}

Json to_json(const Component& component) {
  Json out = Json::object();
  out["name"] = component.name;
  out["license"] = component.license;
  out["url"] = component.url;
  return out;
}

Json to_json(const AboutView& view) {
  Json out = Json::object();
  out["version"] = view.version;
  out["voicevox"] = Json::array();
  for (const VoiceCredit& c : view.voicevox) out["voicevox"].push_back(to_json(c));
  out["components"] = Json::array();
  for (const Component& c : view.components) out["components"].push_back(to_json(c));
  // A path is raw bytes and need not be UTF-8, so it is cleaned for the JSON text; the value sent
  // can then differ from the path on disk.
  out["licenses_dir"] =
      view.licenses_dir ? Json(tvrl_base::sanitize_utf8(*view.licenses_dir)) : Json(nullptr);
  return out;
}

const std::vector<Component>& components() {
  // Built on the first call and shared by later ones; about_view copies it, so changing a view
  // leaves the table as it was.
  static const std::vector<Component> table = {
      {"LibreOffice", "MPL-2.0", "https://www.libreoffice.org/download/source-code/"},
      {"Chromium (Chrome for Testing)", "BSD-3-Clause + third-party notices",
       "https://chromium.googlesource.com/chromium/src/"},
      {"FFmpeg (LGPL build)", "LGPL-2.1-or-later", "https://ffmpeg.org/download.html"},
      {"PDFium", "BSD-3-Clause", "https://pdfium.googlesource.com/pdfium/"},
      {"llama.cpp", "MIT", "https://github.com/ggml-org/llama.cpp"},
      {"Gemma 4 E4B", "Apache-2.0", "https://huggingface.co/ggml-org/gemma-4-E4B-it-GGUF"},
      {"Kokoro-82M", "Apache-2.0", "https://huggingface.co/hexgrad/Kokoro-82M"},
      {"ONNX Runtime", "MIT", "https://github.com/microsoft/onnxruntime"},
      {"VOICEVOX CORE", "MIT", "https://github.com/VOICEVOX/voicevox_core"},
      {"VOICEVOX ONNX Runtime / voice models", "VOICEVOX terms of use",
       "https://github.com/VOICEVOX/voicevox_vvm"},
      {"jieba / pypinyin / cn2an / misaki (G2P data)", "MIT / Apache-2.0",
       "https://github.com/hexgrad/misaki"},
      {"Noto Sans CJK", "OFL-1.1", "https://github.com/notofonts/noto-cjk"},
      {"GTK 3 / WebKitGTK", "LGPL-2.1-or-later", "https://webkitgtk.org/"},
      {"Preact / @preact/signals / CodeMirror", "MIT", "https://preactjs.com/"},
  };
  return table;
}

std::optional<std::string> licenses_dir(const fs::path& executable) {
  // A bare file name has no parent; without this test the joined candidates would start at the
  // root, as in "/licenses".
  if (!executable.has_parent_path()) return std::nullopt;
  const std::string dir = executable.parent_path().native();
  for (const char* candidate : {"/../share/tavrel/licenses", "/licenses"}) {
    const std::string path = dir + candidate;
    std::error_code ec;
    // With the error code given, a folder that is missing or cannot be examined counts as not
    // found instead of throwing.
    if (fs::is_directory(path, ec)) return path;
  }
  return std::nullopt;
}

AboutView about_view() {
  AboutView view;
  view.version = std::string(tavrel::updater::kCurrentVersion);
  for (const tvrl_voicevox::Character& c : tvrl_voicevox::characters()) {
    if (c.allowed) view.voicevox.push_back({c.name, c.credit, c.terms_url});
  }
  view.components = components();
  // When the executable's path is unknown the field stays empty and becomes null in the JSON.
  if (const auto exe = tavrel::sidecars::running_executable()) view.licenses_dir = licenses_dir(*exe);
  return view;
}

std::vector<std::string> credits_for_voices(const std::vector<std::string>& voices) {
  // The set both sorts and drops repeats: "A:x", "B:y" and "A:z", with A and B allowed, add the
  // credit of A twice but keep it once.
  std::set<std::string> lines;
  for (const std::string& voice : voices) {
    const auto colon = voice.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view speaker = std::string_view(voice).substr(0, colon);
    for (const tvrl_voicevox::Character& c : tvrl_voicevox::characters()) {
      if (c.allowed && c.name == speaker) {
        // The credit text is the key, not the name, so two characters with the same credit share
        // one line.
        lines.insert(c.credit);
        break;
      }
    }
  }
  return {lines.begin(), lines.end()};
}

}  // namespace tavrel::about
