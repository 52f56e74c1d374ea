// Repair of hand-edited storyboard text: reads it tolerantly, fixes a fixed
// set of common defects with one note per fix, reads the result into a
// storyboard and checks it against the built-in schema.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_binder/model.hpp"

namespace tvrl_binder::repair {

// One fix: where ("/slides/0/actions/1/type", "" for the whole text) and what.
struct Repair {
  std::string path;
  std::string message;
  bool operator==(const Repair&) const = default;
};

struct RepairError {
  enum class Kind {
    Yaml,     // text: the YAML reader's message for the text as passed in
    Version,  // text: the schema version as found
    Invalid,  // messages: not a mapping, the reading failure, or the schema findings
  };
  Kind kind = Kind::Invalid;
  std::string text;
  std::vector<std::string> messages;
};

struct Repaired {
  model::Storyboard storyboard;
  std::vector<Repair> notes;
};

// Spoken text of each slide, by slide number.
using SpokenBySlide = std::map<std::uint32_t, std::string>;

tvrl_base::Result<Repaired, RepairError> repair_storyboard(std::string_view text,
                                                          const SpokenBySlide& spoken);

// Removes the keys of `map` that are not in `known`, in byte order, noting
// each at base + "/" + key.
void drop_unknown(model::Value::Map& map, std::initializer_list<std::string_view> known,
                  std::string_view base, std::vector<Repair>& notes);

// Every tab of a line's leading indentation becomes two spaces; trailing
// white space after it is removed. The number of lines stays.
std::string normalize_indentation(std::string_view text);

}  // namespace tvrl_binder::repair
