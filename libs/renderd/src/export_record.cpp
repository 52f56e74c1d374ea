#include "tvrl_renderd/export_record.hpp"

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/json.hpp"

namespace tvrl_renderd::pipeline {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::json::Json;

bool hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::optional<ExportRecord> read_export_record(const fs::path& work) {
  auto bytes = tvrl_base::read_file(work / kExportRecordFile);
  if (!bytes) return std::nullopt;
  auto doc = tvrl_base::json::parse(*bytes);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  const Json& v = doc->value;
  ExportRecord out;
  const auto fingerprint = text(v, "fingerprint");
  const auto frame_hash = text(v, "frame_hash");
  const auto audio = text(v, "audio");
  const auto encoder = text(v, "encoder");
  const auto path = text(v, "output");
  const auto sha = text(v, "output_sha256");
  const Json* size = member(v, "output_size");
  const Json* keys = member(v, "keys");
  if (!fingerprint || !frame_hash || !hex64(*frame_hash) || !audio || !hex64(*audio) || !encoder || !hex64(*encoder) || !path || path->empty() ||
      !sha || !hex64(*sha) || size == nullptr || !size->is_number_unsigned() || keys == nullptr ||
      !keys->is_array()) {
    return std::nullopt;
  }
  out.keys.reserve(keys->size());
  for (const Json& key : *keys) {
    if (!key.is_string()) return std::nullopt;
    out.keys.push_back(key.get<std::string>());
  }
  out.fingerprint = *fingerprint;
  out.frame_hash = *frame_hash;
  out.audio = *audio;
  out.encoder = *encoder;
  out.output = *path;
  out.video = {size->get<std::uint64_t>(), *sha};
  return out;
}

Result<void, RenderError> write_export_record(const fs::path& work, const ExportRecord& record) {
  Json v = Json::object();
  v["fingerprint"] = record.fingerprint;
  v["frame_hash"] = record.frame_hash;
  v["audio"] = record.audio;
  v["encoder"] = record.encoder;
  v["output"] = record.output;
  v["output_size"] = record.video.size;
  v["output_sha256"] = record.video.sha256;
  v["keys"] = record.keys;
  const fs::path file = work / kExportRecordFile;
  if (auto w = tvrl_base::write_file_atomic(file, tvrl_base::json::compact(v) + "\n"); !w) {
    return err(RenderError::io(file, w.error()));
  }
  return {};
}

Result<std::string, RenderError> audio_digest(const std::vector<ffmpeg::EncoderInput>& inputs, std::uint32_t fps) {
  tvrl_base::Sha256 digest;
  digest.update("fps " + std::to_string(fps) + "\n");
  for (const ffmpeg::EncoderInput& in : inputs) {
    auto wav = output::digest_file(in.wav, {});
    if (!wav) return err(std::move(wav).error());
    digest.update(std::to_string(in.lead_in_ms) + " " + std::to_string(in.frames) + " " + wav->sha256 + "\n");
  }
  return digest.finish_hex();
}

}  // namespace tvrl_renderd::pipeline
