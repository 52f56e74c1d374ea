#include <algorithm>
#include <map>
#include <set>

#include "pdfium.hpp"
#include "tvrl_base/utf8.hpp"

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
static_assert(std::size(kCjkFontStems) == 56);

constexpr int kMaxFormDepth = 7;

// UTF-16 code units to code points; unpaired surrogates are dropped.
std::u32string from_utf16(const std::vector<unsigned short>& units, std::size_t count) {
  std::u32string out;
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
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
  const std::size_t need = lib.call(getter, font, static_cast<char*>(nullptr), std::size_t{0});
  if (need == 0) return {};
  std::string name(need, '\0');
  const std::size_t got = lib.call(getter, font, name.data(), need);
  if (got == 0 || got > need) return {};
  name.resize(got);
  while (!name.empty() && name.back() == '\0') name.pop_back();
  if (!tvrl_base::is_valid_utf8(name)) return {};
  return name;
}

std::u32string object_text(Pdfium& lib, FpdfHandle object, FpdfHandle text_page) {
  const unsigned long bytes =
      lib.call(&PdfiumApi::FPDFTextObj_GetText, object, text_page, static_cast<unsigned short*>(nullptr), 0ul);
  if (bytes < 2) return {};
  std::vector<unsigned short> units(bytes / 2);
  const unsigned long got = lib.call(&PdfiumApi::FPDFTextObj_GetText, object, text_page, units.data(),
                                     static_cast<unsigned long>(units.size() * 2));
  const std::size_t count = std::min<std::size_t>(got / 2, units.size());
  return from_utf16(units, count);
}

std::u32string page_text(Pdfium& lib, FpdfHandle text_page, double w, double h) {
  const int n = lib.call(&PdfiumApi::FPDFText_GetBoundedText, text_page, 0.0, h, w, 0.0,
                         static_cast<unsigned short*>(nullptr), 0);
  if (n <= 0) return {};
  std::vector<unsigned short> units(static_cast<std::size_t>(n) + 1);
  const int got = lib.call(&PdfiumApi::FPDFText_GetBoundedText, text_page, 0.0, h, w, 0.0, units.data(),
                           static_cast<int>(units.size()));
  if (got <= 0) return {};
  return from_utf16(units, std::min<std::size_t>(static_cast<std::size_t>(got), units.size()));
}

// Records one page object's font in all_fonts and its CJK characters in
// page_counts; forms are entered up to kMaxFormDepth levels below the page.
// Without a text page no characters are counted.
void collect_fonts(Pdfium& lib, FpdfHandle object, FpdfHandle text_page, std::set<std::string>& all_fonts,
                   std::map<std::string, std::uint64_t>& page_counts, int depth) {
  const int type = lib.call(&PdfiumApi::FPDFPageObj_GetType, object);
  if (type == kPageObjForm) {
    if (depth > kMaxFormDepth) return;
    const int count = lib.call(&PdfiumApi::FPDFFormObj_CountObjects, object);
    for (int i = 0; i < count; ++i) {
      FpdfHandle child = lib.call(&PdfiumApi::FPDFFormObj_GetObject, object, static_cast<unsigned long>(i));
      if (child != nullptr) collect_fonts(lib, child, text_page, all_fonts, page_counts, depth + 1);
    }
    return;
  }
  if (type != kPageObjText) return;
  FpdfHandle font = lib.call(&PdfiumApi::FPDFTextObj_GetFont, object);
  if (font == nullptr) return;
  std::string name = font_name(lib, &PdfiumApi::FPDFFont_GetBaseFontName, font);
  if (name.empty()) name = font_name(lib, &PdfiumApi::FPDFFont_GetFamilyName, font);
  name = std::string(strip_subset_tag(name));
  if (name.empty()) return;
  if (text_page != nullptr) {
    const std::uint64_t cjk = count_cjk(object_text(lib, object, text_page));
    if (cjk > 0) page_counts[name] += cjk;
  }
  all_fonts.insert(std::move(name));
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
  if (name.find('+') != 6) return name;
  for (std::size_t i = 0; i < 6; ++i) {
    if (name[i] < 'A' || name[i] > 'Z') return name;
  }
  return name.substr(7);
}

Result<PdfFontReport> pdf_fonts(const fs::path& pdf, const std::optional<fs::path>& location) {
  auto lib = require_pdfium(location);
  if (!lib) return tvrl_base::err(std::move(lib).error());
  auto doc = open_pdf(**lib, pdf);
  if (!doc) return tvrl_base::err(std::move(doc).error());
  Pdfium& api = **lib;

  PdfFontReport report;
  std::set<std::string> all_fonts;
  const int count = (*doc)->page_count();
  for (int index = 0; index < count; ++index) {
    PageFonts fonts;
    auto page = (*doc)->load_page(index);
    if (!page) {
      report.pages.push_back(fonts);
      continue;
    }
    // The text page serves both the per-font counts and the page's total; when
    // it cannot be loaded every count of the page is 0.
    FpdfHandle text_page = api.call(&PdfiumApi::FPDFText_LoadPage, page->get());
    std::map<std::string, std::uint64_t> counts;
    const int objects = api.call(&PdfiumApi::FPDFPage_CountObjects, page->get());
    for (int i = 0; i < objects; ++i) {
      FpdfHandle object = api.call(&PdfiumApi::FPDFPage_GetObject, page->get(), i);
      if (object != nullptr) collect_fonts(api, object, text_page, all_fonts, counts, 0);
    }
    for (const auto& [name, chars] : counts) {
      if (chars >= 2 && !is_cjk_font_name(name)) fonts.non_cjk_fonts.push_back(name);
    }
    if (text_page != nullptr) {
      const double w = api.call(&PdfiumApi::FPDF_GetPageWidthF, page->get());
      const double h = api.call(&PdfiumApi::FPDF_GetPageHeightF, page->get());
      fonts.cjk_chars = count_cjk(page_text(api, text_page, w, h));
      api.call(&PdfiumApi::FPDFText_ClosePage, text_page);
    }
    report.pages.push_back(std::move(fonts));
  }
  report.fonts.assign(all_fonts.begin(), all_fonts.end());
  for (const auto& name : report.fonts) {
    if (is_cjk_font_name(name)) report.cjk_fonts.push_back(name);
  }
  report.cjk_font_present = !report.cjk_fonts.empty();
  return report;
}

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
    const PageFonts& page = i < report.pages.size() ? report.pages[i] : none;
    const auto slide = static_cast<std::uint32_t>(i + 1);
    if (expected > 0 && static_cast<double>(expected) / 2.0 > static_cast<double>(page.cjk_chars)) {
      out.push_back({"E103", slide,
                     "CJK glyphs dropped: " + std::to_string(page.cjk_chars) + " CJK chars rendered, " +
                         std::to_string(expected) + " expected from OOXML"});
    }
    if (!page.non_cjk_fonts.empty()) {
      out.push_back({"E103", slide,
                     "CJK text drawn with non-CJK font(s) " + join(page.non_cjk_fonts) +
                         " (rendered as missing-glyph boxes)"});
    }
  }
  return out;
}

}  // namespace tvrl_pptx::render
