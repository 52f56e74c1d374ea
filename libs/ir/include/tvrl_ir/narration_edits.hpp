// Which narration sections a person wrote: edit commands record the slides
// whose section they changed in the project journal, and an automatic
// drafting run leaves those sections alone. The journal keeps the record
// across restarts; an explicit redraft records the slides it replaced.
// It also keeps which drafted sections were read from the slide text rather
// than written by the language model, with why, until the slide is edited or
// drafted by the model.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_project/store.hpp"

namespace tavrel::narration_edits {

using error::AppError;
using tvrl_binder::story::Lang;

// Journal events; the detail is "<lang>:<slide>,<slide>..." ("en:2,5").
inline constexpr std::string_view kEdited = "narration_edited";
inline constexpr std::string_view kDrafted = "narration_drafted";
// A section drafted from its slide's text; the detail is
// "<lang>:<slide>:<reason key>" ("en:3:error.llm.server_missing").
inline constexpr std::string_view kFromText = "narration_from_text";
// Every record of one language before it is void (the language was removed);
// the detail is the language ("ja").
inline constexpr std::string_view kCleared = "narration_cleared";

// The slides whose section (title or body) differs between two scripts,
// ascending: changed, added or removed.
std::vector<std::uint32_t> changed_sections(std::string_view before, std::string_view after);

// Appends one journal record of the event for the slides; nothing for none.
// Fails with the mapped store error.
tvrl_base::Result<void, AppError> record(tvrl_project::store::ProjectStore& store, std::string_view event, Lang lang,
                                         const std::vector<std::uint32_t>& slides);

// Appends the record that voids every earlier record of the language.
tvrl_base::Result<void, AppError> clear(tvrl_project::store::ProjectStore& store, Lang lang);

// Records how the slide's section was just drafted: from the slide text for
// `reason` (a message key of letters, digits, "_" and "."), or by the model
// without one; the latter appends a kDrafted record only when the slide's
// latest record says it was read from its text. Fails with the mapped store
// error, or E204 "error.project.draft_failed" for a reason of other characters.
tvrl_base::Result<void, AppError> record_origin(tvrl_project::store::ProjectStore& store, Lang lang,
                                                std::uint32_t slide, std::optional<std::string_view> reason);

// Per slide of the language, the reason key of the sections whose latest
// record is kFromText since the language's last clearing. Reads as
// edited_slides does and fails as it does.
tvrl_base::Result<std::map<std::uint32_t, std::string>, AppError> text_drafts(
    const tvrl_project::store::ProjectStore& store, Lang lang);

// The slides of the language whose latest record is an edit since its last
// clearing. A missing
// journal is no record; unreadable lines are skipped. Fails only when the
// journal exists but cannot be read (E701 "error.project.io").
tvrl_base::Result<std::set<std::uint32_t>, AppError> edited_slides(const tvrl_project::store::ProjectStore& store,
                                                                   Lang lang);

}  // namespace tavrel::narration_edits
