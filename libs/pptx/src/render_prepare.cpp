/*
 * Readies a deck for conversion by unpacking its embedded fonts and rewriting XML that the
 * converter should read otherwise. converter_xml turns a part into tokens and lets Rewriter copy
 * the source, replacing date fields with plain runs and dropping the choices of equations that
 * have a fallback. prepare_deck collects slides, layouts and masters through their relationships,
 * tests them with converter_xml and writes a copy of the deck only when some part changes. An
 * embedded font that can't be used becomes a warning, while an unreadable package or part ends the
 * preparation with an error.
 */
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_set>

#include "markup.hpp"
#include "prepare.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_pptx/package.hpp"
#include "tvrl_pptx/render.hpp"
#include "tvrl_pptx/xml.hpp"

namespace tvrl_pptx::render {

namespace {

// Nested alternate content rewritten within one part; deeper is left as written.
constexpr int kMaxDepth = 256;

using markup::attribute;
using markup::Kind;
using markup::local_name;
using markup::prefix_of;
using markup::Token;
using markup::tokenize;

// Works by byte offsets: text outside the edits is copied as it stands, so the tokens must come
// from the very text in x. That text is held as a view and must outlive the object.
class Rewriter {
 public:
  Rewriter(std::string_view x, std::vector<Token> tokens) : x_(x), t_(std::move(tokens)) {
    // next_math_[i]: the first equation element at or after token i.
    next_math_.assign(t_.size() + 1, t_.size());
    // Filled from the back, with the token count meaning "none". With five tokens and one equation
    // at 3, the entries are 3, 3, 3, 3, 5, 5.
    for (std::size_t i = t_.size(); i-- > 0;) {
      const bool math = t_[i].kind != Kind::End && t_[i].kind != Kind::Other &&
                        local_name(t_[i].name).starts_with("oMath");
      next_math_[i] = math ? i : next_math_[i + 1];
    }
  }

  // Set by any edit; converter_xml drops the output when it stays false.
  bool changed = false;

  std::string run() {
    std::string out;
    out.reserve(x_.size());
    emit(0, t_.size(), 0, x_.size(), out, 0);
    return out;
  }

 private:
  // Copies x_[from, to) holding tokens [first, last) into out, rewritten.
  void emit(std::size_t first, std::size_t last, std::size_t from, std::size_t to, std::string& out, int depth) {
    // Everything before done is already written or deliberately left out. Each edit first copies
    // up to its own start, then moves done past what it replaced; the tail is copied at the end.
    std::size_t done = from;
    std::size_t i = first;
    while (i < last) {
      const Token& k = t_[i];
      const std::string_view local = local_name(k.name);
      const bool opens = k.kind == Kind::Start || k.kind == Kind::Empty;
      // A date field becomes a run with the text stored in it: an a:fld of type datetime1 holding
      // a:rPr, a:pPr and a:t turns into an a:r with a:rPr and a:t. The prefix is taken from the
      // source, so the run stays in the same namespace.
      if (opens && local == "fld" && is_date_field(k)) {
        const std::string prefix(prefix_of(k.name));
        out.append(x_.substr(done, k.begin - done));
        out += "<" + prefix + "r>";
        if (k.kind == Kind::Start) {
          run_content(i + 1, k.partner, prefix + "pPr", out);
          done = t_[k.partner].end;
          i = k.partner + 1;
        } else {
          // A field without content still needs a text element, since a run requires one.
          out += "<" + prefix + "t></" + prefix + "t>";
          done = k.end;
          ++i;
        }
        out += "</" + prefix + "r>";
        changed = true;
        continue;
      }
      // Alternate content that fails this test is stepped into token by token, so date fields and,
      // below the depth limit, equations further inside are still found.
      if (k.kind == Kind::Start && local == "AlternateContent" && depth < kMaxDepth && is_equation(i)) {
        // Without its choices the alternate content is read as its fallback; the
        // namespace declarations on it stay in scope.
        const std::string choice = std::string(prefix_of(k.name)) + "Choice";
        out.append(x_.substr(done, k.end - done));
        std::size_t pos = k.end;
        std::size_t j = i + 1;
        // Visits the direct children only: after an element, j goes on behind its closing tag.
        while (j < k.partner) {
          const Token& c = t_[j];
          if (c.kind != Kind::Start && c.kind != Kind::Empty) {
            ++j;
            continue;
          }
          const std::size_t close = c.kind == Kind::Start ? c.partner : j;
          out.append(x_.substr(pos, c.begin - pos));
          // A choice is passed over by moving pos without emitting it. Any other branch goes
          // through emit again with its own tags included, so date fields and nested equations in
          // the fallback are rewritten too.
          if (c.name != choice) emit(j, close + 1, c.begin, t_[close].end, out, depth + 1);
          pos = t_[close].end;
          j = close + 1;
        }
        out.append(x_.substr(pos, t_[k.partner].end - pos));
        done = t_[k.partner].end;
        i = k.partner + 1;
        changed = true;
        continue;
      }
      ++i;
    }
    out.append(x_.substr(done, to - done));
  }

  bool is_date_field(const Token& k) const {
    const auto type = attribute(x_.substr(k.begin, k.end - k.begin), "type");
    // A prefix test, because the numbered forms such as datetime1 are dates too. A field without a
    // type is left alone.
    return type && type->starts_with("datetime");
  }

  // A field's content as a run's: its paragraph properties left out.
  void run_content(std::size_t first, std::size_t last, const std::string& skipped, std::string& out) const {
    // first must directly follow the field's start tag and last be its end tag, so the copied
    // range is exactly what lies between them.
    std::size_t done = t_[first - 1].end;
    for (std::size_t i = first; i < last; ++i) {
      const Token& k = t_[i];
      if ((k.kind != Kind::Start && k.kind != Kind::Empty) || k.name != skipped) continue;
      out.append(x_.substr(done, k.begin - done));
      const std::size_t stop = k.kind == Kind::Start ? k.partner : i;
      done = t_[stop].end;
      // Continues behind the skipped element, so its own children are not examined.
      i = stop;
    }
    out.append(x_.substr(done, t_[last].begin - done));
  }

  // Alternate content whose choice holds an equation and whose fallback holds something.
  bool is_equation(std::size_t ac) const {
    const std::string prefix(prefix_of(t_[ac].name));
    const std::string choice = prefix + "Choice";
    const std::string fallback = prefix + "Fallback";
    bool equation = false;
    bool drawn = false;
    for (std::size_t j = ac + 1; j < t_[ac].partner; ++j) {
      const Token& k = t_[j];
      if (k.kind != Kind::Start) continue;  // an empty branch holds nothing
      // One lookup instead of a search: a choice at token 5 that closes at 20 holds an equation if
      // next_math_[5] is, say, 9, but not if it is 20 or more.
      if (k.name == choice && next_math_[j] < k.partner) equation = true;
      // Both conditions are needed: dropping the choices while the fallback is empty would leave
      // nothing of the equation to draw.
      if (k.name == fallback && k.partner > j + 1) drawn = true;
      // Jumps to the branch's end, so the branches of nested alternate content are not mistaken
      // for this one's.
      j = k.partner;
    }
    return equation && drawn;
  }

  std::string_view x_;
  std::vector<Token> t_;
  std::vector<std::size_t> next_math_;
};

// Unpacking one font may take this long; the tool is then ended.
constexpr std::chrono::seconds kUnpackTimeout{60};

// Unpacks one embedded font part into file (TrueType). The font data is read
// by a separate process (the Embedded OpenType decoder does not survive every
// damaged file); the error text says why the font cannot be used.
tvrl_base::Result<void, std::string> unpack_font(package::Package& pkg, const std::string& part,
                                                 const fs::path& file) {
  auto bytes = pkg.bytes(part);
  // Two separate failures: the package could not be read, or it has no such part.
  if (!bytes) return tvrl_base::err(bytes.error().display());
  if (!*bytes) return tvrl_base::err(part + " is missing");
  fs::path eot = file;
  eot.replace_extension(".eot");
  if (auto w = tvrl_base::write_file_atomic(eot, **bytes); !w) return tvrl_base::err(w.error().message);
  // Releases the font data before waiting for the tool, which reads it from the file.
  bytes->reset();
  tvrl_base::Command cmd;
  cmd.program = "eot2ttf";
  cmd.args = {eot.string(), file.string()};
  cmd.own_process_group = true;
  auto ran = tvrl_base::run(cmd, tvrl_base::RunOptions{kUnpackTimeout, 4096});
  std::error_code ec;
  // The intermediate file goes whatever the outcome; an error in removing it is ignored.
  fs::remove(eot, ec);
  std::string why;
  if (!ran) {
    why = "eot2ttf cannot be started: " + ran.error().message;
  } else if (ran->timed_out) {
    why = "unpacking it took longer than " + std::to_string(kUnpackTimeout.count()) + " s";
  } else if (!ran->status.success()) {
    // A tool that reports success without writing a file sets ec here and is treated like one that
    // wrote an empty file.
    why = "the font data is not valid Embedded OpenType (eot2ttf " + ran->status.describe() + ")";
  } else if (fs::file_size(file, ec) == 0 || ec) {
    why = "the font data is empty";
  }
  if (why.empty()) return {};
  // Removes partial output, so that a later font lookup in the folder doesn't meet a damaged font.
  fs::remove(file, ec);
  return tvrl_base::err(std::move(why));
}

}  // namespace

// No value means that the part can stay as it is: it names neither kind of content, can't be split
// into tokens, or needed no edit. The plain text search comes first to spare most parts the
// tokenizing.
std::optional<std::string> converter_xml(std::string_view xml) {
  if (xml.find("datetime") == std::string_view::npos && xml.find("oMath") == std::string_view::npos)
    return std::nullopt;
  auto tokens = tokenize(xml);
  if (!tokens) return std::nullopt;
  Rewriter r(xml, std::move(*tokens));
  std::string out = r.run();
  if (!r.changed) return std::nullopt;
  return out;
}

Result<PreparedDeck> prepare_deck(const fs::path& deck, const fs::path& copy, const fs::path& fonts) {
  PreparedDeck prepared;
  auto opened = package::Package::open(deck);
  if (!opened) return tvrl_base::err(std::move(opened).error());
  package::Package& pkg = *opened;

  // The usual place, kept when the package relationships name no internal main document.
  std::string pres_part = "ppt/presentation.xml";
  for (const auto& r : pkg.rels(""))
    if (r.rel_type == "officeDocument" && !r.external) pres_part = r.target;
  auto pres_rels = pkg.rels(pres_part);

  // The embedded fonts, each face as its own file.
  if (auto pres = pkg.xml(pres_part); pres && *pres) {
    // A presentation part that is absent or can't be read as XML only means that no fonts are
    // unpacked; no error is raised here.
    if (auto list = (*pres)->root().child("p:embeddedFontLst")) {
      // Counts attempts over all families, so names never collide but may have gaps: if the second
      // of three fails, font1.ttf and font3.ttf remain.
      std::size_t n = 0;
      for (const xml::Node& font : list->children_named("p:embeddedFont")) {
        std::string family = "?";
        if (auto f = font.child("p:font"))
          if (auto face = f->attr("typeface")) family = std::string(*face);
        for (const char* style : {"p:regular", "p:bold", "p:italic", "p:boldItalic"}) {
          auto face = font.child(style);
          if (!face) continue;
          auto id = face->attr("r:id");
          std::optional<std::string> target;
          for (const auto& r : pres_rels)
            if (id && r.id == *id && !r.external) target = r.target;
          std::string why;
          if (!target) {
            why = "its font part is not in the deck";
          } else {
            std::error_code ec;
            // Created when a face with a font part turns up, so a deck without embedded fonts
            // leaves no folder behind. Failure here is an error and not a warning.
            fs::create_directories(fonts, ec);
            if (ec) return tvrl_base::err(PptxError::io(fonts, ec));
            auto unpacked = unpack_font(pkg, *target, fonts / ("font" + std::to_string(++n) + ".ttf"));
            if (unpacked) {
              // Set only after a font was unpacked, so the result names no folder without a usable
              // font.
              prepared.fonts = fonts;
              continue;
            }
            why = unpacked.error();
          }
          // style + 2 skips the "p:" prefix, so p:boldItalic is reported as boldItalic.
          prepared.warnings.push_back(
              {"E103", std::nullopt,
               "the deck's embedded font \"" + family + "\" (" + std::string(style + 2) +
                   ") cannot be used: " + why + "; its text is drawn with a stand-in"});
        }
      }
    }
  }

  // Slides, their layouts and masters whose XML the converter should read otherwise.
  std::vector<std::string> parts;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& part) {
    // Compares folded names, so two spellings of one part are added once, under the first
    // spelling.
    if (seen.insert(package::fold_name(part)).second) parts.push_back(part);
  };
  for (const auto& r : pres_rels)
    if (!r.external && (r.rel_type == "slide" || r.rel_type == "slideMaster")) add(r.target);
  // parts grows while it is walked: slides bring in layouts, and layouts their masters. The index
  // stays valid when the vector reallocates, where an iterator would not, and seen ends the circle
  // of masters and layouts that refer to each other.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    for (const auto& r : pkg.rels(parts[i]))
      if (!r.external && (r.rel_type == "slideLayout" || r.rel_type == "slideMaster")) add(r.target);
  }
  std::unordered_set<std::string> rewrite;
  for (const auto& part : parts) {
    auto bytes = pkg.bytes(part);
    if (!bytes) return tvrl_base::err(std::move(bytes).error());
    // Only the name is kept; the text is built again while the copy is written, so the rewritten
    // parts are not all held in memory. A part that is named but absent is passed over.
    if (*bytes && converter_xml(**bytes)) rewrite.insert(package::fold_name(part));
  }
  // No copy is written and copied keeps its default; fonts and warnings gathered above are still
  // returned.
  if (rewrite.empty()) return prepared;

  // The first callback picks the parts by folded name, as they were stored in rewrite; the second
  // supplies their new text.
  auto written = pkg.write_copy(
      copy, [&](std::string_view part) { return rewrite.count(package::fold_name(part)) > 0; },
      [](std::string_view, std::string_view bytes) { return converter_xml(bytes); });
  if (!written) return tvrl_base::err(std::move(written).error());
  prepared.copied = true;
  return prepared;
}

}  // namespace tvrl_pptx::render
