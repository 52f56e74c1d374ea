/*
 * Records in the project journal how narration sections came about, and works the current state
 * out again from there. Writers append events whose detail names the language and slides; readers
 * replay the journal in order, so a later record overrides an earlier one and a cleared record
 * empties that language's state. edited_slides and text_drafts are two such replays over
 * each_record. changed_sections compares two scripts and yields a slide list of the kind record
 * takes.
 */
#include "tvrl_ir/narration_edits.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "tvrl_base/decimal.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_binder/model_enums.hpp"

namespace tavrel::narration_edits {

namespace {

using tvrl_base::err;
namespace story = tvrl_binder::story;

// What counts as a section's content when scripts are compared: a difference in the other front
// matter, such as the voice style, is not a change.
struct Text {
  std::string title;
  std::string body;
  bool operator==(const Text&) const = default;
};

std::map<std::uint32_t, Text> section_texts(std::string_view script) {
  std::map<std::uint32_t, Text> out;
  for (const auto& s : story::parse(script).sections) {
    // emplace keeps the first section when a slide number repeats. The body is trimmed so that
    // white space around it does not count as an edit.
    out.emplace(s.front.slide, Text{s.front.title, std::string(tvrl_base::trim_utf8(s.body))});
  }
  return out;
}

// Slides 2 and 5 give "<lang>:2,5". slides_of parses this same form, so the two have to change
// together.
std::string detail_of(Lang lang, const std::vector<std::uint32_t>& slides) {
  std::string out(tvrl_binder::wire_name(lang));
  out += ':';
  for (std::size_t i = 0; i < slides.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(slides[i]);
  }
  return out;
}

// The slides of a "<lang>:<n>,<n>" detail written for `lang`; none otherwise.
std::vector<std::uint32_t> slides_of(std::string_view detail, Lang lang) {
  const std::string prefix = std::string(tvrl_binder::wire_name(lang)) + ":";
  if (!detail.starts_with(prefix)) return {};
  detail.remove_prefix(prefix.size());
  std::vector<std::uint32_t> out;
  while (true) {
    const std::size_t comma = detail.find(',');
    const auto slide = tvrl_base::decimal<std::uint32_t>(detail.substr(0, comma), tvrl_base::Sign::None);
    // One unreadable number discards the whole detail: "2,x,5" yields no slides, not 2 and 5.
    if (!slide) return {};
    out.push_back(*slide);
    if (comma == std::string_view::npos) return out;
    detail.remove_prefix(comma + 1);
  }
}

// A missing or non-string member reads as empty text, so an odd record does not stop the replay.
std::string text_member(const tvrl_base::json::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// Lists slides that were added, changed or removed, each once. With slides 1, 2, 3 before and 1, a
// changed 3 and 4 after, the first loop finds 3 and 4 and the second finds 2.
std::vector<std::uint32_t> changed_sections(std::string_view before, std::string_view after) {
  const auto old_texts = section_texts(before);
  const auto new_texts = section_texts(after);
  std::vector<std::uint32_t> out;
  for (const auto& [slide, text] : new_texts) {
    const auto it = old_texts.find(slide);
    if (it == old_texts.end() || !(it->second == text)) out.push_back(slide);
  }
  for (const auto& [slide, text] : old_texts) {
    if (new_texts.count(slide) == 0) out.push_back(slide);
  }
  // Removed slides were appended after the others, so the list needs sorting: 3, 4, 2 becomes 2,
  // 3, 4.
  std::sort(out.begin(), out.end());
  return out;
}

tvrl_base::Result<void, AppError> record(tvrl_project::store::ProjectStore& store, std::string_view event,
                                         Lang lang, const std::vector<std::uint32_t>& slides) {
  // No slides means no record, so a caller can pass on an empty change list as it is.
  if (slides.empty()) return {};
  if (auto appended = store.append_journal(event, detail_of(lang, slides)); !appended) {
    return err(commands::app_error(appended.error()));
  }
  return {};
}

tvrl_base::Result<void, AppError> clear(tvrl_project::store::ProjectStore& store, Lang lang) {
  // The detail is the bare language name without a colon, and the readers compare it as a whole.
  if (auto appended = store.append_journal(kCleared, tvrl_binder::wire_name(lang)); !appended) {
    return err(commands::app_error(appended.error()));
  }
  return {};
}

namespace {

// Calls `visit` with the event and detail of each narration record of the
// journal, in order; nothing for a missing journal.
tvrl_base::Result<void, AppError> each_record(
    const tvrl_project::store::ProjectStore& store,
    const std::function<void(std::string_view event, std::string_view detail)>& visit) {
  const auto path = store.layout().journal();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  auto text = tvrl_base::read_file(path);
  if (!text) return err(AppError::make("E701", "error.project.io", text.error().message));
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a line feed is still read; after it the rest is empty and the loop ends.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // Cheap filter ahead of the JSON parser. An event can be replayed only if its line holds a
    // string starting with narration_, so new event names need that prefix.
    if (line.find("\"narration_") == std::string_view::npos) continue;
    auto doc = tvrl_base::json::parse(line);
    // A record appended after a torn one shares its line.
    if (const std::size_t glued = line.rfind("{\"at\":");
        !doc && glued != std::string_view::npos && glued > 0) {
      // Keeps the text from the last record start on the line. In {"at":1,"ev{"at":2,...} the torn
      // first part is dropped and the second record is parsed.
      line.remove_prefix(glued);
      doc = tvrl_base::json::parse(line);
    }
    // Lines that still do not parse are skipped, so one damaged record does not cost the others.
    if (!doc || !doc->value.is_object()) continue;
    // Both strings are temporaries that end with this statement; a visitor has to copy what it
    // wants to keep.
    visit(text_member(doc->value, "event"), text_member(doc->value, "detail"));
  }
  return {};
}

// Accepts 1 to 128 ASCII letters, digits, underscores and dots. With colons and line feeds ruled
// out, a key can sit at the end of a "<lang>:<slide>:<key>" detail without making it ambiguous.
bool key_text(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  for (const char c : key) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The slide and reason of a "<lang>:<slide>:<key>" detail written for `lang`.
std::optional<std::pair<std::uint32_t, std::string>> origin_of(std::string_view detail, Lang lang) {
  const std::string prefix = std::string(tvrl_binder::wire_name(lang)) + ":";
  if (!detail.starts_with(prefix)) return std::nullopt;
  detail.remove_prefix(prefix.size());
  const std::size_t colon = detail.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto slide = tvrl_base::decimal<std::uint32_t>(detail.substr(0, colon), tvrl_base::Sign::None);
  const std::string_view key = detail.substr(colon + 1);
  if (!slide || !key_text(key)) return std::nullopt;
  return std::make_pair(*slide, std::string(key));
}

}  // namespace

// Replays edits as insertions and drafts as removals. Slides 2 and 5 edited, then 5 drafted,
// leaves only 2; a later edit of 5 would bring it back.
tvrl_base::Result<std::set<std::uint32_t>, AppError> edited_slides(
    const tvrl_project::store::ProjectStore& store, Lang lang) {
  std::set<std::uint32_t> out;
  auto read = each_record(store, [&](std::string_view event, std::string_view detail) {
    if (event == kCleared) {
      if (detail == tvrl_binder::wire_name(lang)) out.clear();
      return;
    }
    const bool edited = event == kEdited;
    if (!edited && event != kDrafted) return;
    for (const std::uint32_t slide : slides_of(detail, lang)) {
      if (edited) {
        out.insert(slide);
      } else {
        out.erase(slide);
      }
    }
  });
  if (!read) return err(std::move(read).error());
  return out;
}

tvrl_base::Result<std::map<std::uint32_t, std::string>, AppError> text_drafts(
    const tvrl_project::store::ProjectStore& store, Lang lang) {
  std::map<std::uint32_t, std::string> out;
  auto read = each_record(store, [&](std::string_view event, std::string_view detail) {
    if (event == kCleared) {
      if (detail == tvrl_binder::wire_name(lang)) out.clear();
      return;
    }
    if (event == kFromText) {
      // A newer reason for the same slide replaces the older one.
      if (auto origin = origin_of(detail, lang)) out[origin->first] = std::move(origin->second);
      return;
    }
    if (event != kEdited && event != kDrafted) return;
    // Either a person's edit or a model's draft ends the slide's time as a text draft, so its
    // reason is dropped.
    for (const std::uint32_t slide : slides_of(detail, lang)) out.erase(slide);
  });
  if (!read) return err(std::move(read).error());
  return out;
}

tvrl_base::Result<void, AppError> record_origin(tvrl_project::store::ProjectStore& store, Lang lang,
                                                std::uint32_t slide, std::optional<std::string_view> reason) {
  if (reason) {
    // Checked before writing with the same rule origin_of applies when reading, so a recorded
    // reason can be read back.
    if (!key_text(*reason)) {
      return err(AppError::make("E204", "error.project.draft_failed", "reason key: " + std::string(*reason)));
    }
    std::string detail = detail_of(lang, {slide});
    detail += ':';
    detail += *reason;
    if (auto appended = store.append_journal(kFromText, detail); !appended) {
      return err(commands::app_error(appended.error()));
    }
    return {};
  }
  auto held = text_drafts(store, lang);
  if (!held) return err(std::move(held).error());
  // Without a held reason there is nothing to cancel, and the journal does not grow. Otherwise a
  // drafted record is appended, which also takes the slide out of edited_slides.
  if (held->count(slide) == 0) return {};
  return record(store, kDrafted, lang, {slide});
}

}  // namespace tavrel::narration_edits
