/*
 * Reads a rendered PDF back through PDFium to see whether its CJK text came out in fonts that can
 * draw it. For each page, pdf_fonts first walks the page objects to map text objects to font
 * names, then goes over the text page's characters to count CJK per font and in total.
 * cjk_warnings compares the resulting report with the counts expected per slide, pairing slide and
 * page by index. The stop callback is polled between pages, objects and blocks of characters, and
 * once it returns true the whole read ends as a stopped error.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "tvrl_base/utf8.hpp"

#include "pdfium.hpp"

namespace tvrl_pptx::render {

namespace {

// Lower-case stems of CJK-capable font family names, tested in this order.
constexpr std::string_view kCjkFontStems[] = {
    "cjk",          "notosanssc",     "notosansjp",     "notosanstc",        "notosanshk",
    "notosanskr",   "notoserifsc",    "notoserifjp",    "notoseriftc",       "notoserifkr",
    "sourcehan",    "songti",         "stsong",         "stheiti",           "stkaiti",
    "stfangsong",   "heiti",          "pingfang",       "hiragino",          "yugothic",
    "yumincho",     "meiryo",         "msgothic",       "msmincho",          "mspgothic",
    "msuigothic",   "simsun",         "simhei",         "microsoftyahei",    "microsoftjhenghei",
    "mingliu",      "kaiti",          "fangsong",       "wenquanyi",         "wqy",
    "droidsansfallback", "ipagothic", "ipamincho",      "ipaex",             "takao",
    "vlgothic",     "applegothic",    "applesdgothic",  "malgun",            "gulim",
    "batang",       "dotum",          "lantinghei",     "biaukai",           "bizud",
    "sawarabi",     "kozgo",          "kozmin",         "dengxian",          "arialunicode",
    "unifont",
};
// Adding or removing a stem means changing this number too, or the build fails.
static_assert(std::size(kCjkFontStems) == 56);

// Objects directly on the page have depth 0, so forms at depths 0 to 7 are entered and one at
// depth 8 is skipped.
constexpr int kMaxFormDepth = 7;

// UTF-16 code units to code points; unpaired surrogates are dropped.
std::u32string from_utf16(const std::vector<unsigned short>& units, std::size_t count) {
  std::u32string out;
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t u = units[i];
    // The bound on i + 1 keeps a high surrogate at the very end from reading past count; like a
    // lone low one, it matches neither branch and is dropped.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Example: D840 DC0B gives 0x10000 + (0x40 << 10) + 0x0B = 0x2000B. The extra step of i then
      // passes over the low half.
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (static_cast<char32_t>(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u < 0xD800 || u > 0xDFFF) {
      out.push_back(u);
    }
  }
  return out;
}

// A font name read as UTF-8 without trailing NULs; empty when not valid UTF-8.
std::string font_name(Pdfium& lib, std::size_t (*PdfiumApi::*getter)(FpdfHandle, char*, std::size_t),
                      FpdfHandle font) {
  // Called twice: with a null buffer to learn the size, then with a buffer of that size.
  const std::size_t need = lib.call(getter, font, static_cast<char*>(nullptr), std::size_t{0});
  if (need == 0) return {};
  std::string name(need, '\0');
  const std::size_t got = lib.call(getter, font, name.data(), need);
  // A result above need means the name did not fit the buffer, so its contents are not used.
  if (got == 0 || got > need) return {};
  name.resize(got);
  while (!name.empty() && name.back() == '\0') name.pop_back();
  if (!tvrl_base::is_valid_utf8(name)) return {};
  return name;
}

std::u32string page_text(Pdfium& lib, FpdfHandle text_page, double w, double h) {
  // PDF coordinates grow upward, so the rectangle's top is the page height and its bottom 0. The
  // first call, without a buffer, only asks for the length.
  const int n = lib.call(&PdfiumApi::FPDFText_GetBoundedText, text_page, 0.0, h, w, 0.0,
                         static_cast<unsigned short*>(nullptr), 0);
  if (n <= 0) return {};
  std::vector<unsigned short> units(static_cast<std::size_t>(n) + 1);
  const int got = lib.call(&PdfiumApi::FPDFText_GetBoundedText, text_page, 0.0, h, w, 0.0, units.data(),
                           static_cast<int>(units.size()));
  if (got <= 0) return {};
  // The reported length is capped at the buffer size, so the conversion can't read beyond units.
  return from_utf16(units, std::min<std::size_t>(static_cast<std::size_t>(got), units.size()));
}

// How many objects or characters are handled between two stop checks.
constexpr int kStopEvery = 4096;

// Font names by font handle, each read once per page: the base font name, else the
// family name, without a subset tag; empty when neither is usable.
class FontNames {
 public:
  explicit FontNames(Pdfium& lib) : lib_(lib) {}
  // The reference stays good while the map grows, because unordered_map does not move its elements
  // on a rehash; PageWalk relies on this when it keeps pointers to the names. An empty name is
  // stored as well, so a font without a usable name is not asked again.
  const std::string& of(FpdfHandle font) {
    auto [it, added] = names_.try_emplace(font);
    if (added) {
      std::string name = font_name(lib_, &PdfiumApi::FPDFFont_GetBaseFontName, font);
      if (name.empty()) name = font_name(lib_, &PdfiumApi::FPDFFont_GetFamilyName, font);
      it->second = std::string(strip_subset_tag(name));
    }
    return it->second;
  }

 private:
  Pdfium& lib_;
  std::unordered_map<FpdfHandle, std::string> names_;
};

// One page's walk over its objects: the font name of every text object that
// has one, forms entered up to kMaxFormDepth levels below the page.
struct PageWalk {
  Pdfium& lib;
  FontNames& names;
  const std::function<bool()>& stopped;
  // Keyed by text object; the values point into names, which must therefore outlive this walk.
  std::unordered_map<FpdfHandle, const std::string*> text_fonts;
  // Shared by the whole recursion, so the stop check comes after every 4096 objects of the page,
  // however they are nested.
  int seen = 0;

  // False when stopped.
  bool visit(FpdfHandle object, int depth) {
    // An empty callback means the walk can't be stopped. False travels up through all levels of
    // the recursion and ends the walk.
    if (++seen % kStopEvery == 0 && stopped && stopped()) return false;
    const int type = lib.call(&PdfiumApi::FPDFPageObj_GetType, object);
    if (type == kPageObjForm) {
      // A form nested too deeply is skipped, not an error: its text gets no entry in text_fonts
      // and so no part in the per-font counts.
      if (depth > kMaxFormDepth) return true;
      const int count = lib.call(&PdfiumApi::FPDFFormObj_CountObjects, object);
      for (int i = 0; i < count; ++i) {
        FpdfHandle child = lib.call(&PdfiumApi::FPDFFormObj_GetObject, object, static_cast<unsigned long>(i));
        if (child != nullptr && !visit(child, depth + 1)) return false;
      }
      return true;
    }
    if (type != kPageObjText) return true;
    FpdfHandle font = lib.call(&PdfiumApi::FPDFTextObj_GetFont, object);
    if (font == nullptr) return true;
    const std::string& name = names.of(font);
    if (!name.empty()) text_fonts.emplace(object, &name);
    return true;
  }
};

// Counts the text page's CJK characters by the font of the walked object that
// drew each one, in one pass over the characters; false when stopped.
bool count_cjk_by_font(Pdfium& lib, FpdfHandle text_page, const PageWalk& walk,
                       std::map<std::string, std::uint64_t>& counts, const std::function<bool()>& stopped) {
  const int total = lib.call(&PdfiumApi::FPDFText_CountChars, text_page);
  // Works in blocks so that the lock is released and the stop callback asked between them: 10000
  // characters go as 0 to 4095, 4096 to 8191 and 8192 to 9999.
  for (int start = 0; start < total; start += kStopEvery) {
    if (stopped && stopped()) return false;
    const int end = std::min(total, start + kStopEvery);
    lib.locked([&](const PdfiumApi& api) {
      for (int i = start; i < end; ++i) {
        if (!is_cjk_char(static_cast<char32_t>(api.FPDFText_GetUnicode(text_page, i)))) continue;
        // A character with no text object, or one whose object has no named font, finds no entry
        // and is left out of counts; the page total in pdf_fonts still includes it.
        const auto it = walk.text_fonts.find(api.FPDFText_GetTextObject(text_page, i));
        if (it != walk.text_fonts.end()) ++counts[*it->second];
      }
    });
  }
  return true;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

// Covers kana, Hangul syllables and ideographs. CJK punctuation such as U+3002 and full-width
// forms are outside these ranges, so a line of such punctuation alone counts as no CJK text.
// glyph_warnings skips exactly the characters accepted here, so widening a range also narrows that
// audit.
bool is_cjk_char(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x20000 && c <= 0x2FA1F);
}

std::uint64_t count_cjk(std::u32string_view text) {
  std::uint64_t n = 0;
  for (char32_t c : text) {
    if (is_cjk_char(c)) ++n;
  }
  return n;
}

// Keeps just ASCII letters and digits, in lower case, before searching: "MS-Gothic" becomes
// "msgothic" and "Noto Sans CJK SC" becomes "notosanscjksc", which holds "cjk". A name written in
// CJK or full-width characters is accepted at once. Stems match anywhere in the name, so style
// suffixes do no harm, but a very short new stem could match unrelated fonts.
bool is_cjk_font_name(std::string_view name) {
  std::string reduced;
  for (char32_t c : tvrl_base::decode_utf8(name)) {
    if (is_cjk_char(c) || (c >= 0xFF00 && c <= 0xFFEF)) return true;
    if (c >= 'A' && c <= 'Z') {
      reduced.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      reduced.push_back(static_cast<char>(c));
    }
  }
  for (std::string_view stem : kCjkFontStems) {
    if (reduced.find(stem) != std::string::npos) return true;
  }
  return false;
}

std::string_view strip_subset_tag(std::string_view name) {
  // Requires the first plus sign at index 6, which also proves the name has at least seven
  // characters, so the loop and substr(7) stay in range. "ABCDEF+Carlito" gives "Carlito";
  // "Abcdef+Carlito" is returned whole. The result is a view into the caller's string.
  if (name.find('+') != 6) return name;
  for (std::size_t i = 0; i < 6; ++i) {
    if (name[i] < 'A' || name[i] > 'Z') return name;
  }
  return name.substr(7);
}

Result<PdfFontReport> pdf_fonts(const fs::path& pdf, const std::optional<fs::path>& location,
                                const std::function<bool()>& stopped) {
  auto lib = require_pdfium(location);
  if (!lib) return tvrl_base::err(std::move(lib).error());
  auto doc = open_pdf(**lib, pdf);
  if (!doc) return tvrl_base::err(std::move(doc).error());
  Pdfium& api = **lib;

  PdfFontReport report;
  std::set<std::string> all_fonts;
  const int count = (*doc)->page_count();
  for (int index = 0; index < count; ++index) {
    if (stopped && stopped()) return tvrl_base::err(PptxError::stopped());
    PageFonts fonts;
    auto page = (*doc)->load_page(index);
    if (!page) {
      // A page that does not load still gets an entry, with default values, so that later pages
      // keep the index of their slide.
      report.pages.push_back(fonts);
      continue;
    }
    // Font handles are only known to stay what they are while their page is open.
    FontNames names(api);
    // walk holds references to names and pointers into it; being declared later, it is destroyed
    // first.
    PageWalk walk{api, names, stopped, {}, 0};
    const int objects = api.call(&PdfiumApi::FPDFPage_CountObjects, page->get());
    for (int i = 0; i < objects; ++i) {
      FpdfHandle object = api.call(&PdfiumApi::FPDFPage_GetObject, page->get(), i);
      if (object != nullptr && !walk.visit(object, 0)) return tvrl_base::err(PptxError::stopped());
    }
    // Done before the text page is loaded, so the fonts of a page are reported even when its text
    // can't be read.
    for (const auto& [object, name] : walk.text_fonts) all_fonts.insert(*name);
    // The text page serves both the per-font counts and the page's total; when
    // it cannot be loaded every count of the page is 0.
    FpdfHandle text_page = api.call(&PdfiumApi::FPDFText_LoadPage, page->get());
    if (text_page == nullptr) {
      report.pages.push_back(fonts);
      continue;
    }
    std::map<std::string, std::uint64_t> counts;
    // A stop is not returned here at once: the text page has to be closed first, and the error
    // follows after that.
    const bool counted = count_cjk_by_font(api, text_page, walk, counts, stopped);
    const double w = api.call(&PdfiumApi::FPDF_GetPageWidthF, page->get());
    const double h = api.call(&PdfiumApi::FPDF_GetPageHeightF, page->get());
    if (counted) fonts.cjk_chars = count_cjk(page_text(api, text_page, w, h));
    api.call(&PdfiumApi::FPDFText_ClosePage, text_page);
    if (!counted) return tvrl_base::err(PptxError::stopped());
    for (const auto& [name, chars] : counts) {
      // A single CJK character in such a font is let pass; from two on, the font is listed for the
      // page.
      if (chars >= 2 && !is_cjk_font_name(name)) fonts.non_cjk_fonts.push_back(name);
    }
    report.pages.push_back(std::move(fonts));
  }
  // The set leaves each name once and in sorted order, which keeps report and warning texts stable
  // between runs.
  report.fonts.assign(all_fonts.begin(), all_fonts.end());
  for (const auto& name : report.fonts) {
    if (is_cjk_font_name(name)) report.cjk_fonts.push_back(name);
  }
  report.cjk_font_present = !report.cjk_fonts.empty();
  return report;
}

// A deck-wide warning carries no slide number; the others are numbered from 1 by position in
// expected_per_slide.
std::vector<RenderWarning> cjk_warnings(const std::vector<std::uint64_t>& expected_per_slide,
                                        const PdfFontReport& report) {
  std::vector<RenderWarning> out;
  const bool any_expected =
      std::any_of(expected_per_slide.begin(), expected_per_slide.end(), [](std::uint64_t n) { return n > 0; });
  if (any_expected && !report.cjk_font_present) {
    out.push_back({"E103", std::nullopt,
                   "deck has CJK text but the PDF uses no CJK font (fonts: " + join(report.fonts) + ")"});
  }
  for (std::size_t i = 0; i < expected_per_slide.size(); ++i) {
    const std::uint64_t expected = expected_per_slide[i];
    const PageFonts none;
    // A slide beyond the last page is compared with an empty page, so its expected characters all
    // count as dropped.
    const PageFonts& page = i < report.pages.size() ? report.pages[i] : none;
    const auto slide = static_cast<std::uint32_t>(i + 1);
    // Warns when fewer than half were rendered: of 10 expected, 5 pass and 4 do not. Dividing as
    // double keeps odd counts exact: for 5 expected, 2.5 > 2 warns, and for 1 expected, 0.5 > 0
    // does.
    if (expected > 0 && static_cast<double>(expected) / 2.0 > static_cast<double>(page.cjk_chars)) {
      out.push_back({"E103", slide,
                     "CJK glyphs dropped: " + std::to_string(page.cjk_chars) + " CJK chars rendered, " +
                         std::to_string(expected) + " expected from OOXML"});
    }
    // Independent of the expected count, so a slide can get both warnings.
    if (!page.non_cjk_fonts.empty()) {
      out.push_back({"E103", slide,
                     "CJK text drawn with non-CJK font(s) " + join(page.non_cjk_fonts) +
                         " (rendered as missing-glyph boxes)"});
    }
  }
  return out;
}

}  // namespace tvrl_pptx::render
