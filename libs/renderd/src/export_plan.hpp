// The plan of an export: each slide's length and audio, the pieces with their
// identities, the video's identity, and which pieces an earlier export left
// ready and which are to be made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_renderd/export_record.hpp"
#include "tvrl_renderd/ffmpeg.hpp"
#include "tvrl_renderd/pieces.hpp"
#include "tvrl_renderd/pipeline.hpp"

namespace tvrl_renderd::pipeline {

struct ExportPlan {
  std::filesystem::path ffmpeg;               // the executable
  std::vector<ffmpeg::EncoderInput> inputs;   // per slide: its WAV, lead-in and frames
  std::uint32_t total = 0;                    // frames of the video
  std::vector<PiecePlan> pieces;              // in video order
  std::optional<std::string> video_identity;  // none when a WAV cannot be read
};

// Reads every slide's timing, finds ffmpeg and plans the pieces. Fails as
// read_timing, Ffmpeg::executable, piece_identity and plan_pieces, or
// Invalid when the video has more than 2^32-1 frames.
Result<ExportPlan, RenderError> plan_export(const model::RenderJob& job,
                                            const std::optional<std::filesystem::path>& ffmpeg_hint);

// The pieces an export starts from: those intact in the work folder under
// the record, and the others to make, each identity once, with their frames.
struct PieceChoice {
  std::map<std::string, PieceRecord> ready;  // by identity
  std::vector<PiecePlan> todo;
  std::vector<std::uint32_t> needed;  // the frames of todo, in order
};
// Cancelled when the check says so.
Result<PieceChoice, RenderError> choose_pieces(const ExportPlan& plan, const ExportRecord& record,
                                               const std::filesystem::path& work, const CancelCheck& cancel);

// Drops the record's entries of lang that are no piece of the plan, so each
// language's entries stay pieces of one plan of it, a killed render's too.
void drop_superseded(ExportRecord& record, const std::string& lang, const ExportPlan& plan);

}  // namespace tvrl_renderd::pipeline
