// What a slide image shows of a deck's date fields, equations and embedded
// fonts: stage 1 with the real office converter and PDFium on generated decks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "render_decks.hpp"
#include "render_fixtures.hpp"
#include "themed_deck.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_pptx/geometry.hpp"
#include "tvrl_pptx/render.hpp"

namespace tvrl_pptx::render {
namespace {

using namespace std::chrono_literals;
using tvrl_pptx::testing::DeckExtras;
using tvrl_pptx::testing::rel;
using tvrl_pptx::testing::themed_deck;
using tvrl_pptx::testing::ThemedSlide;

// Names made up for this test, so a match in the output can come only from the deck or from the
// folder the test fills. None of them contains another, which lets the checks on the warnings
// search for each one by itself.
constexpr const char* kFace = "Tvrl Deck Face";
constexpr const char* kBrokenFace = "Tvrl Broken Face";
constexpr const char* kDamagedFace = "Tvrl Damaged Face";
const fs::path kMonoFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// A text box (not a placeholder) holding one paragraph of the given runs.
std::string text_box(int id, long long y, const std::string& runs) {
  // Runs are inserted as markup, so callers pass finished a:r or a:fld elements. The position and
  // size are in EMU. Two boxes with the same y and the same look can be compared pixel by pixel.
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) +
         "\" name=\"Text\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"457200\" y=\"" +
         std::to_string(y) +
         "\"/><a:ext cx=\"8229600\" cy=\"1143000\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom>"
         "</p:spPr><p:txBody><a:bodyPr/><a:lstStyle/><a:p>" +
         runs + "</a:p></p:txBody></p:sp>";
}

// A run's properties and text, for a run or a field.
std::string run_body(const std::string& text, const std::string& face = "Liberation Sans") {
  // The font and size are set on the run itself, so a field and a plain run with the same text are
  // drawn alike. The text goes in without escaping and must not contain markup characters.
  return "<a:rPr lang=\"en-US\" sz=\"4000\"><a:latin typeface=\"" + face + "\"/></a:rPr><a:t>" + text + "</a:t>";
}

std::string run(const std::string& text, const std::string& face = "Liberation Sans") {
  return "<a:r>" + run_body(text, face) + "</a:r>";
}

// An equation as PowerPoint stores it: the math for readers that know it,
// a picture of it (rId2) for the others.
std::string equation() {
  const std::string nv = "<p:nvSpPr><p:cNvPr id=\"4\" name=\"Equation\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr>";
  const std::string xf = "<a:xfrm><a:off x=\"1828800\" y=\"1828800\"/><a:ext cx=\"3657600\" cy=\"2743200\"/></a:xfrm>"
                         "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom>";
  // Both branches share the same id, position and size. The picture is found only if the slide has
  // a relationship rId2, which the test adds to its third slide. The fallback's own text is a
  // single space without fill, so only the picture shows.
  return "<mc:AlternateContent><mc:Choice xmlns:a14=\"http://schemas.microsoft.com/office/drawing/2010/main\" "
         "Requires=\"a14\"><p:sp>" + nv + "<p:spPr>" + xf + "<a:noFill/></p:spPr><p:txBody><a:bodyPr/>"
         "<a:lstStyle/><a:p><a14:m><m:oMathPara xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\">"
         "<m:oMath><m:r><a:rPr lang=\"en-US\" i=\"1\"><a:latin typeface=\"Cambria Math\"/></a:rPr><m:t>E=mc</m:t>"
         "</m:r></m:oMath></m:oMathPara></a14:m><a:endParaRPr lang=\"en-US\"/></a:p></p:txBody></p:sp></mc:Choice>"
         "<mc:Fallback><p:sp>" + nv + "<p:spPr>" + xf + "<a:blipFill><a:blip r:embed=\"rId2\"/><a:stretch>"
         "<a:fillRect/></a:stretch></a:blipFill></p:spPr><p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r>"
         "<a:rPr lang=\"en-US\"><a:noFill/></a:rPr><a:t> </a:t></a:r></a:p></p:txBody></p:sp></mc:Fallback>"
         "</mc:AlternateContent>";
}

// TrueType stores its numbers with the high byte first. The two bytes must already exist, since
// the string is overwritten in place and does not grow.
void put16(std::string& s, std::size_t at, std::uint32_t v) {
  s[at] = static_cast<char>((v >> 8) & 0xFF);
  s[at + 1] = static_cast<char>(v & 0xFF);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  put16(s, at, v >> 16);
  put16(s, at + 2, v & 0xFFFF);
}
// The casts through unsigned char keep bytes of 0x80 and above from being sign-extended into the
// result.
std::uint32_t get16(const std::string& s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 8) |
         static_cast<unsigned char>(s[at + 1]);
}

// A solid red 24-bit BMP.
std::string red_bmp(std::uint32_t side) {
  // BMP rows are padded to a multiple of four bytes. A side of 64 needs 192 bytes and no padding,
  // while a side of 5 needs 15 bytes and takes 16.
  const std::uint32_t row = (side * 3 + 3) / 4 * 4;
  // The 54 bytes are the file header of 14 and the info header of 40. Fields not set below stay
  // zero, which for the compression field means uncompressed pixels.
  std::string b(54 + row * side, '\0');
  // BMP numbers have the low byte first, the opposite of the font helpers above.
  auto le32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  b[0] = 'B';
  b[1] = 'M';
  le32(2, static_cast<std::uint32_t>(b.size()));
  le32(10, 54);
  le32(14, 40);
  le32(18, side);
  le32(22, side);
  // One colour plane and 24 bits per pixel. Both fields are 16 bits wide and hold small values, so
  // setting the low byte is enough.
  b[26] = 1;
  b[28] = 24;
  le32(34, row * side);
  for (std::uint32_t y = 0; y < side; ++y)
    for (std::uint32_t x = 0; x < side; ++x) b[54 + y * row + x * 3 + 2] = static_cast<char>(0xFF);  // B, G, R
  return b;
}

// The TrueType font with its family renamed: a new name table (Windows,
// English) appended and pointed to; the other tables stay as they are.
std::string renamed_font(const std::string& ttf, const std::string& family) {
  // Font tables have to start at a multiple of four bytes, so the copy is padded before the new
  // table is appended.
  std::string out = ttf;
  while (out.size() % 4) out.push_back('\0');
  // A PostScript name may not contain spaces, so "Tvrl Deck Face" becomes "TvrlDeckFace". The PDF
  // may list the font under either form, and the test accepts both.
  const std::string ps = [&] {
    std::string p;
    for (char c : family)
      if (c != ' ') p += c;
    return p;
  }();
  // The numbers are the name ids of the font format: family, style, full name and PostScript name.
  // The format wants the records sorted, and these four are in rising order.
  const std::pair<int, std::string> names[] = {{1, family}, {2, "Regular"}, {4, family}, {6, ps}};
  std::string strings;
  // A header of 6 bytes and four records of 12 make 54 bytes, which is also the offset of the
  // strings written into the header below.
  std::string table(6 + 12 * 4, '\0');
  put16(table, 2, 4);
  put16(table, 4, static_cast<std::uint32_t>(table.size()));
  std::size_t r = 6;
  for (const auto& [id, text] : names) {
    std::string utf16;
    // Puts a zero byte before each character, which is right for UTF-16 only while the names are
    // plain ASCII.
    for (char c : text) {
      utf16.push_back('\0');
      utf16.push_back(c);
    }
    // Platform 3, encoding 1 and language 0x409 mean Windows, Unicode and US English. The record
    // ends with the length in bytes and the offset from the start of the strings, so strings must
    // be extended only after its size has been written.
    put16(table, r, 3);
    put16(table, r + 2, 1);
    put16(table, r + 4, 0x409);
    put16(table, r + 6, static_cast<std::uint32_t>(id));
    put16(table, r + 8, static_cast<std::uint32_t>(utf16.size()));
    put16(table, r + 10, static_cast<std::uint32_t>(strings.size()));
    strings += utf16;
    r += 12;
  }
  table += strings;
  const std::uint32_t tables = get16(ttf, 4);
  for (std::uint32_t i = 0; i < tables; ++i) {
    // The table directory starts at byte 12 with 16 bytes for each table: tag, checksum, offset
    // and length. Only the offset and length of the name table are redirected, and the old names
    // stay in the file without anything pointing to them.
    const std::size_t rec = 12 + 16 * i;
    if (ttf.compare(rec, 4, "name") != 0) continue;
    // out.size() is the place where the table will start, so this has to happen before the table
    // is appended.
    put32(out, rec + 8, static_cast<std::uint32_t>(out.size()));
    put32(out, rec + 12, static_cast<std::uint32_t>(table.size()));
  }
  out += table;
  return out;
}

bool has_font(const std::vector<std::string>& fonts, std::string_view family) {
  // Compares without the prefix that a PDF puts before the name of a font it embeds only in part.
  // A substring is enough, because a style may follow the family name.
  return std::any_of(fonts.begin(), fonts.end(),
                     [&](const std::string& f) { return strip_subset_tag(f).find(family) != std::string_view::npos; });
}

// Pixels that differ between two images of the same size.
std::size_t differing(const render_fixtures::Png& a, const render_fixtures::Png& b) {
  // Images of different sizes count as wholly different, so a check for zero differences fails and
  // no pixel is read past the end of the smaller image.
  if (a.width != b.width || a.height != b.height) return SIZE_MAX;
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < a.rgb.size(); i += 3)
    if (a.rgb[i] != b.rgb[i] || a.rgb[i + 1] != b.rgb[i + 1] || a.rgb[i + 2] != b.rgb[i + 2]) ++n;
  return n;
}

std::size_t red_pixels(const render_fixtures::Png& p) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < p.rgb.size(); i += 3)
    if (p.rgb[i] > 200 && p.rgb[i + 1] < 60 && p.rgb[i + 2] < 60) ++n;
  return n;
}

// Counts pixels that are dark in all three channels. The test uses it to show that text was drawn
// at all, because two blank images would also be equal.
std::size_t dark_pixels(const render_fixtures::Png& p) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < p.rgb.size(); i += 3)
    if (p.rgb[i] < 128 && p.rgb[i + 1] < 128 && p.rgb[i + 2] < 128) ++n;
  return n;
}

class DeckContent : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = tvrl_base::TempDir::create("tvrl-deck-content-");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<tvrl_base::TempDir>(std::move(dir).value());
  }

  // Writes the deck under the given name and runs the whole of stage 1 into a folder of the same
  // name. Two imports in one test therefore need different names. The fonts folder is left out by
  // default, which is how the embedded font is tested without any other source for it.
  Result<Stage1Summary> import(const std::string& name, const std::string& bytes,
                               const std::optional<fs::path>& fonts = std::nullopt) {
    const fs::path deck = dir_->path() / (name + ".pptx");
    EXPECT_TRUE(tvrl_base::write_file_atomic(deck, bytes));
    Stage1Options options;
    options.soffice = render_decks::soffice();
    options.fonts_dir = fonts;
    options.pdfium_location = render_fixtures::pdfium_location();
    // Generous, because the real converter runs here and may be slow to start on a loaded machine.
    options.timeout = 600s;
    return run_stage1(deck, out(name), options);
  }
  fs::path out(const std::string& name) const { return dir_->path() / name; }
  std::optional<render_fixtures::Png> image(const std::string& name, int slide) const {
    // The slide number is padded to three digits, so slide 3 is read from slide_003.png. Slides
    // count from 1.
    char file[32];
    std::snprintf(file, sizeof file, "slide_%03d.png", slide);
    return render_fixtures::read_png(out(name) / "slides_png" / file);
  }

  // Empty until SetUp, as creating the folder can fail.
  std::unique_ptr<tvrl_base::TempDir> dir_;
};

// Two decks are imported. The first holds the date field, the same text as a plain run, the
// equation and text in the embedded font. The second has only the last slide, with the same font
// taken from a folder. Equal images then show that the date and the font were drawn as intended,
// without any stored picture to compare with.
TEST_F(DeckContent, DateFieldsEquationsAndEmbeddedFontsAreDrawnAsStored) {
  // The font the deck embeds: a Debian face under a name no installed font has, as EOT.
  auto mono = tvrl_base::read_file(kMonoFont);
  ASSERT_TRUE(mono) << kMonoFont;
  const fs::path installed = dir_->path() / "installed";
  fs::create_directories(installed);
  const fs::path ttf = installed / "face.ttf";
  ASSERT_TRUE(tvrl_base::write_file_atomic(ttf, renamed_font(*mono, kFace)));
  tvrl_base::Command mkeot;
  mkeot.program = "mkeot";
  mkeot.args = {ttf.string()};
  auto eot = tvrl_base::run(mkeot, tvrl_base::RunOptions{std::chrono::seconds(60)});
  ASSERT_TRUE(eot) << eot.error().message;
  // A size check on the converted font, so that a tool that ran but wrote little or nothing is
  // noticed here and not as a puzzling difference between images later.
  ASSERT_GT(eot->out.size(), mono->size() / 2) << eot->err;

  const std::string stored_date = "3/14/2019";
  const std::string face_text = "iiii WWWW 0123 illegal";
  // Slides 1 and 2 differ only in that the date is a field in one and a run in the other. If the
  // converter put in the current date, their images would differ.
  const std::vector<ThemedSlide> slides = {
      {text_box(2, 914400, run("Report of ") + "<a:fld id=\"{5C1B2D4E-0000-4000-8000-000000000001}\" "
                                               "type=\"datetime1\">" +
                               run_body(stored_date) + "</a:fld>"),
       ""},
      {text_box(2, 914400, run("Report of ") + run(stored_date)), ""},
      {equation(), "", rel("rId2", "image", "../media/image1.bmp")},
      {text_box(2, 914400, run(face_text, kFace)), ""},
  };
  DeckExtras extras;
  extras.content_types = "<Default Extension=\"bmp\" ContentType=\"image/bmp\"/>"
                         "<Default Extension=\"fntdata\" ContentType=\"application/x-fontdata\"/>";
  // The three entries are a usable font, one that is no font at all and one that is damaged. The
  // last is listed as bold, so the warning has to name the style too.
  extras.presentation_tail =
      std::string("<p:embeddedFontLst><p:embeddedFont><p:font typeface=\"") + kFace +
      "\" pitchFamily=\"49\" charset=\"0\"/><p:regular r:id=\"rId30\"/></p:embeddedFont>"
      "<p:embeddedFont><p:font typeface=\"" + kBrokenFace + "\"/><p:regular r:id=\"rId31\"/></p:embeddedFont>"
      "<p:embeddedFont><p:font typeface=\"" + kDamagedFace + "\"/><p:bold r:id=\"rId32\"/></p:embeddedFont>"
      "</p:embeddedFontLst>";
  extras.presentation_rels = rel("rId30", "font", "fonts/font1.fntdata") + rel("rId31", "font", "fonts/font2.fntdata") +
                             rel("rId32", "font", "fonts/font3.fntdata");
  // Flagged as compressed while it is not: the decoder fails hard on it.
  std::string damaged = eot->out;
  // The header of an EOT file starts with three four-byte numbers, so byte 12 is the low byte of
  // the flags, where bit 0x04 marks compressed font data.
  damaged[12] = static_cast<char>(damaged[12] | 0x04);
  // The part names must match the targets of the relationships above, and the 4000 x's are the
  // font that cannot be read.
  extras.parts = {{"ppt/media/image1.bmp", red_bmp(64)},
                  {"ppt/fonts/font1.fntdata", eot->out},
                  {"ppt/fonts/font2.fntdata", std::string(4000, 'x')},
                  {"ppt/fonts/font3.fntdata", damaged}};
  const std::string content = themed_deck("Liberation Sans", "Liberation Sans", slides, extras);

  auto imported = import("content", content);
  ASSERT_TRUE(imported) << imported.error().display();
  // slides[3] is the fourth slide of the first deck and becomes slide 1 here. This deck embeds
  // nothing, so its font can come only from the installed folder.
  auto reference = import("reference", themed_deck("Liberation Sans", "Liberation Sans", {slides[3]}), installed);
  ASSERT_TRUE(reference) << reference.error().display();

  // The date: what the narration reads is what the image shows.
  auto model = geometry::extract_geometry(dir_->path() / "content.pptx");
  ASSERT_TRUE(model) << model.error().display();
  ASSERT_EQ(model->slides.size(), 4u);
  ASSERT_FALSE(model->slides[0].elements.empty());
  // The text taken from the deck keeps the stored date as well, so it agrees with what the image
  // is checked for below.
  EXPECT_EQ(model->slides[0].elements[0].text, "Report of " + stored_date);
  auto field = image("content", 1);
  auto plain = image("content", 2);
  ASSERT_TRUE(field && plain);
  // Without this, two images with no text on them would pass the comparison that follows.
  EXPECT_GT(dark_pixels(*plain), 1000u);  // the text is drawn
  EXPECT_EQ(differing(*field, *plain), 0u);

  // The equation: its fallback picture fills its box (1.83 to 5.49 MEU of 9.14 across).
  auto eq = image("content", 3);
  ASSERT_TRUE(eq);
  const std::size_t red = red_pixels(*eq);
  // The box is 0.4 of the slide in each direction. The slide is 1440 pixels wide in the image, so
  // the picture covers 576 x 432 = 248832 pixels, and the bound leaves room for blurred edges.
  EXPECT_GT(red, 200000u);  // 576 x 432 pixels
  // The slide starts 240 pixels from the left of the image, which gives x = 240 + 576 = 816. The y
  // of 486 lies between the picture's top at 288 and its bottom at 720.
  const auto* centre = eq->at(240 + 1440 * 4 / 10, 1080 * 45 / 100);
  EXPECT_GT(centre[0], 200);
  EXPECT_LT(centre[1], 60);

  // The embedded font: drawn as through the same face installed in the fonts folder.
  EXPECT_TRUE(has_font(imported->pdf_fonts, "TvrlDeckFace") || has_font(imported->pdf_fonts, kFace));
  EXPECT_TRUE(has_font(reference->pdf_fonts, "TvrlDeckFace") || has_font(reference->pdf_fonts, kFace));
  auto embedded = image("content", 4);
  auto through_folder = image("reference", 1);
  ASSERT_TRUE(embedded && through_folder);
  EXPECT_GT(dark_pixels(*embedded), 1000u);
  EXPECT_EQ(differing(*embedded, *through_folder), 0u);

  // The fonts that cannot be read are named, each once; the one that can is not.
  std::string messages;
  std::size_t broken = 0;
  std::size_t damaged_named = 0;
  for (const auto& w : imported->warnings) {
    messages += w.message + "; ";
    if (w.message.find(kBrokenFace) != std::string::npos) ++broken;
    // Matches the quoted name together with the style, so a warning that names the font but leaves
    // out that it is the bold one is not counted.
    if (w.message.find(std::string("\"") + kDamagedFace + "\" (bold) cannot be used") != std::string::npos)
      ++damaged_named;
    EXPECT_EQ(w.code, "E103");
    // A font belongs to the deck as a whole, so these warnings carry no slide number.
    EXPECT_FALSE(w.slide);
    EXPECT_EQ(w.message.find(kFace), std::string::npos) << w.message;
  }
  EXPECT_EQ(broken, 1u) << messages;
  EXPECT_EQ(damaged_named, 1u) << messages;
  // Together with the two counts above this leaves no room for a further warning, such as a second
  // one for the same font or one about the date or the equation.
  EXPECT_EQ(imported->warnings.size(), 2u) << messages;
  EXPECT_TRUE(reference->warnings.empty());
}

}  // namespace
}  // namespace tvrl_pptx::render
