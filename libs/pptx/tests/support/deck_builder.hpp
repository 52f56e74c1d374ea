// Writes OOXML packages for tests from XML strings: any entry names (case
// duplicates, exact duplicates, leading "/"), stored or deflated entries,
// UTF-16 parts, and optionally a wrong size in the headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvrl_pptx::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  std::optional<std::uint32_t> declared_size;  // header size to write instead of the real one
};

class ZipBuilder {
 public:
  ZipBuilder& add(std::string name, std::string data);
  ZipBuilder& add(ZipEntry entry);
  std::string bytes() const;
  // Writes the archive; aborts the test program when the file cannot be written.
  void write(const std::filesystem::path& path) const;

 private:
  std::vector<ZipEntry> entries_;
};

// UTF-16 little- or big-endian with a byte-order mark.
std::string utf16_with_bom(std::string_view utf8, bool big_endian = false);

}  // namespace tvrl_pptx::testing

namespace tvrl_pptx::testing {

// Namespace declarations for p, a, r, c, p14 and mc, to put on a root element.
std::string ns();

struct SlideSpec {
  std::string shapes{};      // children of p:spTree
  std::string root_attrs{};  // attributes of p:sld, e.g. show="0"
  std::string after_csld{};  // p:transition, p:timing, ...
  std::string layout{};      // layout part name, empty for none
  std::string notes{};       // notes part XML, empty for none
  std::string extra_rels{};  // further Relationship elements of the slide
};

// A presentation over ZipBuilder: presentation part, slide list, slides with
// their relationships, and any further parts.
class DeckBuilder {
 public:
  std::string slide_size = "<p:sldSz cx=\"9144000\" cy=\"6858000\"/>";
  DeckBuilder& slide(SlideSpec spec);
  DeckBuilder& part(std::string name, std::string xml);
  ZipBuilder zip() const;
  void write(const std::filesystem::path& path) const { zip().write(path); }

 private:
  std::vector<SlideSpec> slides_;
  std::vector<std::pair<std::string, std::string>> parts_;
};

// A p:sp with an id, an optional transform (x, y, cx, cy in EMU), optional
// placeholder element and paragraphs of text.
std::string shape(int id, const std::string& xfrm, const std::string& ph, const std::string& text);
std::string xfrm(long long x, long long y, long long cx, long long cy, const std::string& rot = "");
// A layout or master part whose tree holds the given shapes.
std::string layout_part(const std::string& shapes, const std::string& root = "p:sldLayout");
std::string rels(const std::string& relationships);
std::string rel(const std::string& id, const std::string& type, const std::string& target);
// A p:timing main sequence with one fade entrance per shape id, each on its own click.
std::string entrances(const std::vector<int>& spids);
// A p:timing main sequence with one effect per (shape id, class: "entr", "exit" or "emph"),
// each on its own click.
std::string builds(const std::vector<std::pair<int, std::string>>& effects);
// A rectangle filled with one colour ("RRGGBB"), without an outline.
std::string filled_rect(int id, long long x, long long y, long long cx, long long cy, const std::string& rgb);

}  // namespace tvrl_pptx::testing
