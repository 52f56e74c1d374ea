/*
 * Writes the fontconfig configuration that font lookups run under, and reports the characters of a
 * deck that no font can draw. fonts_conf_text joins the system configuration, extra folders and
 * the alias table into one XML text; FontCoverage::load parses such a text into a private FcConfig
 * and merges the character sets of the fonts found there into one, which covers() then queries.
 * glyph_warnings takes that question as a plain predicate, walks the text of the slides and folds
 * uncovered characters into one E103 warning per slide and script.
 */
#include <fontconfig/fontconfig.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <cstdio>
#include <memory>
#include <vector>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_base/xml.hpp"
#include "tvrl_pptx/geometry.hpp"
#include "tvrl_pptx/render.hpp"

#include "fontconfig.hpp"

namespace tvrl_pptx::render {

namespace {

struct OfficeFace {
  const char* family;
  const char* stand_in;
};

// Office faces the system's own aliases leave to the generic fallback. Calibri
// Light shares Calibri's advance widths; Aptos has no free clone, so each cut
// takes the Liberation face closest in width and style.
constexpr OfficeFace kOfficeFaces[] = {
    {"Calibri Light", "Carlito"},          {"Aptos", "Liberation Sans"},
    {"Aptos Display", "Liberation Sans"},  {"Aptos Light", "Liberation Sans"},
    {"Aptos SemiBold", "Liberation Sans"}, {"Aptos ExtraBold", "Liberation Sans"},
    {"Aptos Black", "Liberation Sans"},    {"Aptos Narrow", "Liberation Sans Narrow"},
    {"Aptos Serif", "Liberation Serif"},   {"Aptos Mono", "Liberation Mono"},
};

// A POSIX path is a byte string that need not be UTF-8, while the XML and the error messages built
// from it must be.
std::string path_text(const std::filesystem::path& p) { return tvrl_base::sanitize_utf8(p.native()); }

struct ConfigDeleter {
  void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
struct CharSetDeleter {
  void operator()(FcCharSet* c) const { FcCharSetDestroy(c); }
};

// Characters no font is expected to draw, or that another audit covers.
bool audited(char32_t c) {
  if (c < 0x20 || tvrl_base::is_white_space(c) || (c >= 0x7F && c < 0xA0)) return false;
  if (is_cjk_char(c)) return false;
  // The second test takes in planes 15 and 16, which are private use as well.
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;  // private use: symbol-font codes
  const auto u = static_cast<UChar32>(c);
  // Unassigned is judged by the Unicode data of the linked ICU, so a character newer than that
  // data is passed over rather than reported.
  if (u_charType(u) == U_FORMAT_CHAR || u_charType(u) == U_UNASSIGNED) return false;
  // Catches what the category test lets through: the variation selector U+FE0F is a nonspacing
  // mark, not a format character, yet draws nothing by itself.
  return !u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// "Hebrew text", "Old Italic text"; "symbols" for characters of no one script.
std::string script_label(char32_t c) {
  // ICU functions return at once when status already holds a failure, so it has to start at
  // U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  if (U_FAILURE(status) || script == USCRIPT_COMMON || script == USCRIPT_INHERITED ||
      script == USCRIPT_UNKNOWN) {
    return "symbols";
  }
  const char* name = uscript_getName(script);
  if (name == nullptr || *name == '\0') return "symbols";
  std::string label(name);
  // ICU's long script names join words with underscores: Old_Italic becomes "Old Italic".
  for (char& ch : label) {
    if (ch == '_') ch = ' ';
  }
  return label + " text";
}

std::string code_point(char32_t c) {
  char buf[16];
  // Pads to four digits but doesn't cut longer values: U+05D0, U+1F600. Even eight hex digits with
  // the prefix and the NUL take 11 of the 16 bytes.
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

}  // namespace

std::optional<std::filesystem::path> system_fonts_config() {
  // A fresh configuration: the lookup then reads no fonts.
  std::unique_ptr<FcConfig, ConfigDeleter> config(FcConfigCreate());
  if (!config) return std::nullopt;
  // A null name asks for the default configuration file. The returned string belongs to the
  // caller, so it is copied into the path before it is freed.
  FcChar8* found = FcConfigGetFilename(config.get(), nullptr);
  if (found == nullptr) return std::nullopt;
  std::filesystem::path out(reinterpret_cast<const char*>(found));
  FcStrFree(found);
  return out;
}

std::string fonts_conf_text(const std::optional<std::filesystem::path>& system_config,
                            const std::optional<std::filesystem::path>& fonts,
                            const std::optional<std::filesystem::path>& cache,
                            const std::optional<std::filesystem::path>& deck_fonts) {
  std::string out =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<fontconfig>\n";
  // Stands ahead of the include so that this cache folder is listed before those the system file
  // names.
  if (cache) out += "  <cachedir>" + tvrl_base::xml_escape(path_text(*cache)) + "</cachedir>\n";
  if (system_config) {
    // ignore_missing lets the rest of the configuration load when the system file has gone.
    out += "  <include ignore_missing=\"yes\">" + tvrl_base::xml_escape(path_text(*system_config)) +
           "</include>\n";
  }
  if (fonts) out += "  <dir>" + tvrl_base::xml_escape(path_text(*fonts)) + "</dir>\n";
  if (deck_fonts) out += "  <dir>" + tvrl_base::xml_escape(path_text(*deck_fonts)) + "</dir>\n";
  for (const OfficeFace& face : kOfficeFaces) {
    out += std::string("  <alias binding=\"same\"><family>") + face.family + "</family><accept><family>" +
           face.stand_in + "</family></accept></alias>\n";
  }
  out += "</fontconfig>\n";
  return out;
}

// One merged set is enough, since the question is whether some font has a character, not which
// one.
struct FontCoverage::Fonts {
  std::unique_ptr<FcCharSet, CharSetDeleter> chars;
};

tvrl_base::Result<FontCoverage, std::string> FontCoverage::load(const std::optional<fs::path>& fonts_dir) {
  std::optional<fs::path> fonts;
  if (fonts_dir) {
    std::error_code ec;
    // Gives an absolute path and fails for a folder that does not exist, which turns a mistyped
    // folder into an error instead of a silently smaller font set.
    fonts = fs::canonical(*fonts_dir, ec);
    if (ec) return tvrl_base::err("fonts folder " + path_text(*fonts_dir) + ": " + ec.message());
  }
  const std::string text = fonts_conf_text(system_fonts_config(), fonts, std::nullopt);
  std::unique_ptr<FcConfig, ConfigDeleter> config(FcConfigCreate());
  if (!config) return tvrl_base::err(std::string("fontconfig: out of memory"));
  if (FcConfigParseAndLoadFromMemory(config.get(), reinterpret_cast<const FcChar8*>(text.c_str()), FcTrue) !=
      FcTrue) {
    return tvrl_base::err(std::string("fontconfig: the configuration does not load"));
  }
  if (FcConfigBuildFonts(config.get()) != FcTrue)
    return tvrl_base::err(std::string("fontconfig: fonts not read"));
  auto all = std::make_shared<Fonts>();
  all->chars.reset(FcCharSetCreate());
  if (!all->chars) return tvrl_base::err(std::string("fontconfig: out of memory"));
  FcFontSet* set = FcConfigGetFonts(config.get(), FcSetSystem);
  // A null set is read as no fonts: the merged set then stays empty and load still succeeds.
  for (int i = 0; set != nullptr && i < set->nfont; ++i) {
    FcCharSet* chars = nullptr;
    // The character set found here belongs to the pattern and is not freed. Merging copies its
    // contents, so the result outlives config, which is destroyed on return.
    if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &chars) == FcResultMatch && chars != nullptr) {
      FcCharSetMerge(all->chars.get(), chars, nullptr);
    }
  }
  FontCoverage out;
  out.fonts_ = std::move(all);
  return out;
}

bool FontCoverage::covers(char32_t c) const {
  // A FontCoverage that did not come from load has no set and covers nothing.
  return fonts_ && FcCharSetHasChar(fonts_->chars.get(), static_cast<FcChar32>(c)) == FcTrue;
}

// covers must hold a callable. Counts are occurrences, not distinct characters: a slide whose only
// uncovered text is U+05D0 twice gives one warning for "Hebrew text (2 characters, first U+05D0;
// ...)".
std::vector<RenderWarning> glyph_warnings(const geometry::Deck& deck,
                                          const std::function<bool(char32_t)>& covers) {
  struct Missing {
    std::string label;
    char32_t first = 0;
    std::uint64_t count = 0;
  };
  std::vector<RenderWarning> out;
  for (const auto& slide : deck.slides) {
    std::vector<Missing> missing;  // by label, in order of first appearance
    for (const auto& element : slide.elements) {
      for (char32_t c : tvrl_base::decode_utf8(element.text)) {
        if (!audited(c) || covers(c)) continue;
        const std::string label = script_label(c);
        Missing* entry = nullptr;
        for (auto& m : missing) {
          if (m.label == label) entry = &m;
        }
        // emplace_back may move the vector's elements, so entry is looked up afresh for each
        // character and not kept across them.
        if (entry == nullptr) entry = &missing.emplace_back(Missing{label, c, 0});
        ++entry->count;
      }
    }
    for (const auto& m : missing) {
      out.push_back({"E103", slide.slide,
                     "no installed font has glyphs for " + m.label + " (" + std::to_string(m.count) +
                         (m.count == 1 ? " character" : " characters") + ", first " + code_point(m.first) +
                         "; rendered as missing-glyph boxes)"});
    }
  }
  return out;
}

}  // namespace tvrl_pptx::render
