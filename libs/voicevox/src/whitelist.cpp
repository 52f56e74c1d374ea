/*
 * Supplies the list of characters whose voices may be offered, from a JSON document linked into
 * the binary. characters() parses that document on first use and hands out the same list from then
 * on; parse_whitelist() does the reading and can be given other text. An error in one character
 * refuses the whole document.
 */
#include "tvrl_voicevox/whitelist.hpp"

#include <cstdio>
#include <cstdlib>

// Symbols of the assembler file that embeds the whitelist document.
extern "C" const char tvrl_voicevox_whitelist[];
// Marks the position one past the last byte, so the length comes from subtraction and the document
// needs no terminating NUL.
extern "C" const char tvrl_voicevox_whitelist_end[];

namespace tvrl_voicevox {
namespace {

namespace json = tvrl_base::json;
using tvrl_base::err;

tvrl_base::Result<Character, json::JsonError> read_character(const json::Document& doc,
                                                             const std::string& pointer) {
  auto rec = json::Record::open(doc, pointer, {}, false, "struct Character");
  if (!rec) return err(std::move(rec).error());
  Character c;
  struct Text {
    const char* key;
    std::string* out;
  };
  // Ties each required key to its field in c. The row order also decides which error is reported
  // when several keys are bad.
  const Text texts[] = {{"uuid", &c.uuid},   {"name", &c.name},           {"voice", &c.voice},
                        {"credit", &c.credit}, {"terms_url", &c.terms_url}, {"note", &c.note}};
  for (const Text& t : texts) {
    auto v = rec->string(t.key);
    if (!v) return err(std::move(v).error());
    *t.out = std::move(*v);
  }
  auto allowed = rec->boolean("allowed");
  if (!allowed) return err(std::move(allowed).error());
  c.allowed = *allowed;
  const json::Json* models = rec->find("models");
  if (models == nullptr) return err(rec->missing("models"));
  if (!models->is_array()) return err(rec->invalid_type("models", "a sequence"));
  const std::string models_pointer = rec->pointer_of("models");
  for (std::size_t i = 0; i < models->size(); ++i) {
    const json::Json& m = (*models)[i];
    // Array elements have no key to read through rec, so the type error and its position are put
    // together by hand.
    if (!m.is_string()) {
      return err(json::JsonError{"invalid type: " + json::describe(m) + ", expected a string" +
                                 doc.where(json::child(models_pointer, i))});
    }
    c.models.push_back(m.get<std::string>());
  }
  return c;
}

}  // namespace

tvrl_base::Result<Whitelist, json::JsonError> parse_whitelist(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return err(std::move(doc).error());
  auto top = json::Record::open(*doc, "", {}, false, "struct Whitelist");
  if (!top) return err(std::move(top).error());
  const json::Json* list = top->find("characters");
  if (list == nullptr) return err(top->missing("characters"));
  if (!list->is_array()) return err(top->invalid_type("characters", "a sequence"));
  Whitelist w;
  w.characters.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto c = read_character(*doc, json::child("/characters", i));
    if (!c) return err(std::move(c).error());
    w.characters.push_back(std::move(*c));
  }
  return w;
}

std::string_view embedded_whitelist() {
  return {tvrl_voicevox_whitelist,
          static_cast<std::size_t>(tvrl_voicevox_whitelist_end - tvrl_voicevox_whitelist)};
}

const std::vector<Character>& characters() {
  // A function-local static is initialised once, even when several threads arrive together, and
  // lives until the program ends, so callers may keep the reference. A document that does not
  // parse stops the program, as there is then no list to judge voices by.
  static const Whitelist parsed = [] {
    auto w = parse_whitelist(embedded_whitelist());
    if (!w) {
      std::fputs("embedded voice whitelist\n", stderr);
      std::abort();
    }
    return std::move(*w);
  }();
  return parsed.characters;
}

}  // namespace tvrl_voicevox
