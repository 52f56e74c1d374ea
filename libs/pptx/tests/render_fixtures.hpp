// Test helpers for the render module: small PDFs written as text, PNG reading,
// and where the PDFium library is.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/utf8.hpp"

namespace render_fixtures {

namespace fs = std::filesystem;

// TVRL_PDFIUM when set, else the library fetched by scripts/install-deps.
inline std::optional<fs::path> pdfium_location() {
  // An empty variable counts as unset. The path is returned without checking that it exists, so a
  // wrong setting shows up only when the library is used.
  if (const char* env = std::getenv("TVRL_PDFIUM"); env != nullptr && *env != '\0') return fs::path(env);
#ifdef TVRL_TEST_PDFIUM
  return fs::path(TVRL_TEST_PDFIUM);
#else
  // Built without TVRL_TEST_PDFIUM and with no environment setting, there is no location to give.
  return std::nullopt;
#endif
}

// The folder holding the library, for the folder form of the location.
inline std::optional<fs::path> pdfium_folder() {
  auto at = pdfium_location();
  // A path that is not a directory, including one that does not exist, is taken as a file and
  // yields its parent. A folder, or no location, passes through unchanged.
  if (at && !fs::is_directory(*at)) return at->parent_path();
  return at;
}

// A PDF assembled object by object. Text is drawn with Type0 fonts whose
// character codes are the code points (Identity-H), mapped back by a
// ToUnicode CMap, so any BaseFont name can carry any text.
class PdfBuilder {
 public:
  struct Page {
    // Tests fill Page by position, as in {960, 540, content, ""}, so the order of these fields
    // matters.
    double width = 960;
    double height = 540;
    std::string content;     // content stream
    std::string xobjects;    // entries of /XObject, e.g. "/Fm1 7 0 R"
  };

  // Registers a font; returns its resource name ("/F1", ...).
  std::string font(const std::string& base_name) {
    // The position in fonts_ fixes the resource name: the first font is /F1, and build() derives
    // the same names from the same order.
    fonts_.push_back(base_name);
    return "/F" + std::to_string(fonts_.size());
  }

  // A "BT ... Tj ET" drawing text (UTF-8) with the font at (x, y).
  std::string text(const std::string& font_res, const std::string& utf8, double x = 20, double y = 20) {
    std::string hex;
    char buf[8];
    // Each code point becomes one four-digit hex code, so "ab" is drawn as <00610062>.
    for (char32_t c : tvrl_base::decode_utf8(utf8)) {
      // Recording the character here is what puts it in the ToUnicode map, so text must be created
      // before build() is called.
      used_.insert(c);
      std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(c));
      hex += buf;
    }
    return "BT " + font_res + " 24 Tf " + num(x) + " " + num(y) + " Td <" + hex + "> Tj ET\n";
  }

  // A form XObject drawing content (every font usable inside); returns its
  // handle for xobject(). xobjects lists the forms it draws in turn.
  int form(const std::string& content, const std::string& xobjects = "") {
    // The handle is the 1-based position in forms_. It is not an object number, since those are
    // assigned only in build().
    forms_.push_back({content, xobjects});
    return static_cast<int>(forms_.size());
  }

  void page(Page p) { pages_.push_back(std::move(p)); }

  // Works in two passes: it first reserves numbers and fills the bodies in objects_, then writes
  // them out while noting byte offsets for the xref table. Clearing objects_ restarts the
  // numbering at 3, so a builder can be built again after more content is added.
  std::string build() {
    // Object layout: 1 catalog, 2 pages, then fonts (3 objects each plus the
    // shared ToUnicode), forms, then pages (page + content).
    objects_.clear();
    // With one font, one form and one page the numbers are: ToUnicode 3, font 4, descendant 5,
    // descriptor 6, form 7, page 8, content 9.
    const int to_unicode = reserve();
    std::vector<int> font_ids;
    for (std::size_t i = 0; i < fonts_.size(); ++i) font_ids.push_back(reserve());
    std::vector<int> descendant_ids, descriptor_ids;
    for (std::size_t i = 0; i < fonts_.size(); ++i) {
      descendant_ids.push_back(reserve());
      descriptor_ids.push_back(reserve());
    }
    std::vector<int> form_ids;
    // All form numbers are reserved before any form body is written, so a form can refer to
    // another whatever their order.
    for (std::size_t i = 0; i < forms_.size(); ++i) form_ids.push_back(reserve());
    std::string font_dict = "<<";
    // One dictionary listing every registered font is shared by all forms and pages, so content
    // can use any name font() returned.
    for (std::size_t i = 0; i < fonts_.size(); ++i) font_dict += " /F" + std::to_string(i + 1) + " " + ref(font_ids[i]);
    font_dict += " >>";

    set(to_unicode, stream("", cmap()));
    for (std::size_t i = 0; i < fonts_.size(); ++i) {
      const std::string name = pdf_name(fonts_[i]);
      set(font_ids[i], "<< /Type /Font /Subtype /Type0 /BaseFont " + name +
                           " /Encoding /Identity-H /DescendantFonts [" + ref(descendant_ids[i]) + "] /ToUnicode " +
                           ref(to_unicode) + " >>");
      set(descendant_ids[i], "<< /Type /Font /Subtype /CIDFontType2 /BaseFont " + name +
                                 " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>"
                                 " /FontDescriptor " + ref(descriptor_ids[i]) + " /DW 1000 >>");
      set(descriptor_ids[i], "<< /Type /FontDescriptor /FontName " + name +
                                 " /Flags 4 /FontBBox [0 -200 1000 800] /ItalicAngle 0 /Ascent 800"
                                 " /Descent -200 /CapHeight 700 /StemV 80 >>");
    }
    for (std::size_t i = 0; i < forms_.size(); ++i) {
      set(form_ids[i], stream("/Type /XObject /Subtype /Form /BBox [0 0 2000 2000] /Resources << /Font " +
                                  font_dict + " /XObject << " + resolve(forms_[i].xobjects, form_ids) + " >> >>",
                              forms_[i].content));
    }
    std::string kids;
    for (const auto& p : pages_) {
      // Pages can be numbered this late because only the kids list refers to them, and it is
      // written after this loop.
      const int page_id = reserve();
      const int content_id = reserve();
      set(page_id, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + num(p.width) + " " + num(p.height) +
                       "] /Resources << /Font " + font_dict + " /XObject << " + resolve(p.xobjects, form_ids) +
                       " >> >> /Contents " + ref(content_id) + " >>");
      set(content_id, stream("", p.content));
      kids += ref(page_id) + " ";
    }
    std::string out = "%PDF-1.7\n";
    // Indexed by object number: slot 0 stays unused, 1 and 2 are the catalog and page tree, and
    // objects_ starts at 3.
    std::vector<std::size_t> offsets(objects_.size() + 3, 0);
    auto emit = [&](int id, const std::string& body) {
      // The offset must be taken before appending, as the xref entry points at the first byte of
      // "N 0 obj".
      offsets[static_cast<std::size_t>(id)] = out.size();
      out += std::to_string(id) + " 0 obj\n" + body + "\nendobj\n";
    };
    // The numbers 1 and 2 are fixed: the trailer names 1 as /Root and each page names 2 as
    // /Parent.
    emit(1, "<< /Type /Catalog /Pages 2 0 R >>");
    emit(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages_.size()) + " >>");
    for (const auto& [id, body] : objects_) emit(id, body);
    const std::size_t count = objects_.size() + 3;
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(count) + "\n0000000000 65535 f \n";
    char line[32];
    for (std::size_t i = 1; i < count; ++i) {
      // An xref entry must be exactly 20 bytes, so the space before the newline is required.
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[i]);
      out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(count) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    return out;
  }

  // An /XObject entry naming a form; resolved to its object in build().
  static std::string xobject(const std::string& name, int form_handle) {
    // Handle 1 gives "/Fm @1@", a placeholder that resolve() swaps for a reference such as "7 0
    // R".
    return "/" + name + " @" + std::to_string(form_handle) + "@";
  }

 private:
  struct Form {
    std::string content;
    std::string xobjects;
  };

  static std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
  }
  static std::string ref(int id) { return std::to_string(id) + " 0 R"; }
  // /Length counts the data alone, without the newlines that separate it from the stream and
  // endstream keywords.
  static std::string stream(const std::string& dict, const std::string& data) {
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
  }
  // Escapes bytes that cannot stand in a PDF name, so "Eight Sans" becomes /Eight#20Sans.
  // Iterating as unsigned char keeps UTF-8 bytes at two hex digits.
  static std::string pdf_name(const std::string& s) {
    std::string out = "/";
    char buf[8];
    for (unsigned char c : s) {
      if (c > 0x20 && c < 0x7F && c != '#' && c != '/' && c != '(' && c != ')' && c != '<' && c != '>' &&
          c != '[' && c != ']' && c != '{' && c != '}' && c != '%') {
        out += static_cast<char>(c);
      } else {
        std::snprintf(buf, sizeof buf, "#%02X", c);
        out += buf;
      }
    }
    return out;
  }
  std::string resolve(std::string s, const std::vector<int>& form_ids) const {
    for (std::size_t i = 0; i < form_ids.size(); ++i) {
      // The closing @ keeps handle 1 from matching inside "@11@". The search ends because the
      // replacement holds no @; a handle without a form is left as it is.
      const std::string token = "@" + std::to_string(i + 1) + "@";
      for (auto at = s.find(token); at != std::string::npos; at = s.find(token)) {
        s.replace(at, token.size(), ref(form_ids[i]));
      }
    }
    return s;
  }
  std::string cmap() const {
    std::string body =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    std::vector<char32_t> codes(used_.begin(), used_.end());
    char buf[64];
    // A bfchar block may hold at most 100 entries, so 250 characters give blocks of 100, 100 and
    // 50. With no text there are no blocks.
    for (std::size_t i = 0; i < codes.size(); i += 100) {
      const std::size_t n = std::min<std::size_t>(100, codes.size() - i);
      body += std::to_string(n) + " beginbfchar\n";
      for (std::size_t k = i; k < i + n; ++k) {
        std::snprintf(buf, sizeof buf, "<%04X> <%04X>\n", static_cast<unsigned>(codes[k]),
                      static_cast<unsigned>(codes[k]));
        body += buf;
      }
      body += "endbfchar\n";
    }
    body += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend";
    return body;
  }
  int reserve() {
    // The number follows from the map's size, so the entry is added at once; otherwise the next
    // call would return the same number.
    const int id = 3 + static_cast<int>(objects_.size());
    objects_.emplace(id, "");
    return id;
  }
  void set(int id, std::string body) { objects_[id] = std::move(body); }

  std::vector<std::string> fonts_;
  std::vector<Form> forms_;
  std::vector<Page> pages_;
  // Characters from all text() calls, whatever the font, because every font shares one ToUnicode
  // map.
  std::set<char32_t> used_;
  std::map<int, std::string> objects_;
};

// A PDF of the given object bodies, numbered from 1 (object 1 the catalog).
// A body holding "stream\n" gets its /Length filled in for "@LEN@".
inline std::string pdf_from_objects(const std::vector<std::string>& bodies) {
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    std::string body = bodies[i];
    // Both positions are taken before the replacement below, which may shift the text.
    const auto start = body.find("stream\n");
    const auto end = body.rfind("\nendstream");
    const auto len = body.find("@LEN@");
    if (start != std::string::npos && end != std::string::npos && len != std::string::npos) {
      // Skips the 7 bytes of "stream\n": for "stream\nabc\nendstream" start is 0 and end is 10,
      // giving 10 - 7 = 3. Only the first "@LEN@" is filled in.
      body.replace(len, 5, std::to_string(end - (start + 7)));
    }
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + body + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  // Offsets were stored in object order, so the first entry belongs to object 1.
  for (std::size_t at : offsets) {
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Reduces the result to success or failure, for use in EXPECT_TRUE and ASSERT_TRUE.
inline bool write_text_file(const fs::path& path, const std::string& text) {
  return static_cast<bool>(tvrl_base::write_file_atomic(path, text));
}

struct Png {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Starts at -1, like interlace, because 0 is a valid PNG value for both.
  int color_type = -1;
  int bit_depth = 0;
  int interlace = -1;
  std::vector<std::string> chunks;    // chunk types in file order
  std::vector<unsigned char> rgb;     // width * height * 3

  const unsigned char* at(std::uint32_t x, std::uint32_t y) const {
    // Rows are packed without padding: with width 4, pixel (1, 2) starts at byte (2 * 4 + 1) * 3 =
    // 27. Coordinates are not checked, so x and y must lie inside the image.
    return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
  }
};

// Reads an RGB8 PNG; the chunk list is read from the raw bytes.
inline std::optional<Png> read_png(const fs::path& path) {
  auto bytes = tvrl_base::read_file(path);
  if (!bytes || bytes->size() < 8) return std::nullopt;
  Png out;
  // Starts after the 8-byte signature and needs 8 more bytes for a chunk's length and type.
  for (std::size_t at = 8; at + 8 <= bytes->size();) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes->data() + at);
    const std::size_t len = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    out.chunks.emplace_back(bytes->data() + at + 4, 4);
    // Besides its data a chunk has 4 bytes each of length, type and CRC. The 13-byte IHDR at 8
    // therefore leads to the next chunk at 33.
    at += 12 + len;
  }
  png_image image{};
  // libpng's simplified API requires a zeroed struct with the version set before the first call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) return std::nullopt;
  out.width = image.width;
  out.height = image.height;
  image.format = PNG_FORMAT_RGB;
  // The size depends on image.format, so the format must be set first.
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which at() relies on.
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return std::nullopt;
  // Header fields straight from IHDR.
  const auto* ihdr = reinterpret_cast<const unsigned char*>(bytes->data() + 16);
  // Read from the file because the decoded pixels are always converted to 8-bit RGB and no longer
  // show how they were stored. IHDR data begins at byte 16, after the signature, length and type;
  // the successful decode above means these bytes exist.
  out.bit_depth = ihdr[8];
  out.color_type = ihdr[9];
  out.interlace = ihdr[12];
  return out;
}

}  // namespace render_fixtures
