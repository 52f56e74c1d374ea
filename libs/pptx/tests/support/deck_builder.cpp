/*
 * Builds PowerPoint packages in memory for tests. The string helpers produce XML fragments,
 * DeckBuilder joins them into slides, relationships and a presentation part, and ZipBuilder turns
 * the collected entries into archive bytes or a file. Nothing is checked or escaped on the way, so
 * tests can produce malformed packages, and text passed in must already be valid XML where that
 * matters. Failures of compression or of writing the file abort the program.
 */
#include "support/deck_builder.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "tvrl_base/utf8.hpp"

namespace tvrl_pptx::testing {
namespace {

// Low byte first, as ZIP requires. Higher bits are dropped, so a name length or entry count above
// 65535 would wrap.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::string raw_deflate(const std::string& data) {
  z_stream zs{};
  // The negative window size gives a bare deflate stream without zlib header and checksum, which
  // is what ZIP method 8 holds.
  if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can complete the
  // stream; the surplus is cut off afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

ZipBuilder& ZipBuilder::add(std::string name, std::string data) {
  return add(ZipEntry{std::move(name), std::move(data), true, std::nullopt});
}

// Names are not compared, so duplicates stay, and entries are written in the order they were
// added.
ZipBuilder& ZipBuilder::add(ZipEntry entry) {
  entries_.push_back(std::move(entry));
  return *this;
}

// Each pass appends a local header with its data to the output and a matching record to the
// central directory, which is kept apart because it must follow all the entries.
std::string ZipBuilder::bytes() const {
  std::string out;
  std::string central;
  for (const ZipEntry& e : entries_) {
    std::string body = e.deflate ? raw_deflate(e.data) : e.data;
    // The checksum covers the uncompressed data, for deflated entries too.
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // A declared size replaces only the uncompressed size, in both headers. The compressed size
    // stays real, so a reader can still find the end of the data.
    std::uint32_t usize = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    // Bit 11 marks the name as UTF-8. A name that is not valid UTF-8 is written as raw bytes
    // without the flag.
    std::uint32_t flags = tvrl_base::is_valid_utf8(e.name) ? 0x0800 : 0;
    std::uint32_t method = e.deflate ? 8 : 0;
    // Taken before the header is appended, because the central record must point at the start of
    // the local header.
    auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, method);
    put16(out, 0);       // time
    put16(out, 0x21);    // date 1980-01-01
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(body.size()));
    put32(out, usize);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += body;

    // Signatures are written low byte first, so this one appears in the file as "PK", 1, 2.
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(body.size()));
    put32(central, usize);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    // Zero from here to the offset: extra field length, comment length, disk number, internal and
    // external attributes.
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += e.name;
  }
  // Must be read before the directory is appended, or the end record would point past it.
  auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice, for this disk and for the whole archive, which are the same in a
  // single-part file.
  put16(out, static_cast<std::uint32_t>(entries_.size()));
  put16(out, static_cast<std::uint32_t>(entries_.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

void ZipBuilder::write(const std::filesystem::path& path) const {
  std::string b = bytes();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // fclose is checked as well, since buffered bytes may only reach the disk, and fail, at that
  // point.
  if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) std::abort();
}

std::string utf16_with_bom(std::string_view utf8, bool big_endian) {
  std::u32string cps = tvrl_base::decode_utf8(utf8);
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  auto unit = [&](std::uint32_t u) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    if (big_endian) {
      out.push_back(hi);
      out.push_back(lo);
    } else {
      out.push_back(lo);
      out.push_back(hi);
    }
  };
  for (char32_t c : cps) {
    // Code points above 0xFFFF need a surrogate pair. For U+1F600, v is 0xF600, which gives 0xD83D
    // and 0xDE00; in little-endian order the bytes are 3D D8 00 DE.
    if (c >= 0x10000) {
      std::uint32_t v = c - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

}  // namespace tvrl_pptx::testing

namespace tvrl_pptx::testing {

// There is no space at either end, so callers put one before it and before any further attribute.
std::string ns() {
  return "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
         "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
         "xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
         "xmlns:p14=\"http://schemas.microsoft.com/office/powerpoint/2010/main\" "
         "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"";
}

std::string rels(const std::string& relationships) {
  return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         relationships + "</Relationships>";
}

// The type is only the last segment of the relationship URI, such as "slide"; the target is
// written as given.
std::string rel(const std::string& id, const std::string& type, const std::string& target) {
  return "<Relationship Id=\"" + id +
         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" + type +
         "\" Target=\"" + target + "\"/>";
}

DeckBuilder& DeckBuilder::slide(SlideSpec spec) {
  slides_.push_back(std::move(spec));
  return *this;
}

// A name that zip() also generates gives a second entry with that name, placed after the generated
// one.
DeckBuilder& DeckBuilder::part(std::string name, std::string xml) {
  parts_.emplace_back(std::move(name), std::move(xml));
  return *this;
}

// Part names and ids follow from the slide's position: the second slide is slide2.xml with id 257
// and relationship rId101. Slide ids start at 256, the lowest the format allows. The presentation
// part comes after the loop because the loop collects its slide list.
ZipBuilder DeckBuilder::zip() const {
  ZipBuilder z;
  z.add("_rels/.rels", rels(rel("rId1", "officeDocument", "ppt/presentation.xml")));
  std::string ids, pres_rels;
  for (std::size_t i = 0; i < slides_.size(); ++i) {
    std::string n = std::to_string(i + 1);
    ids += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + std::to_string(100 + i) + "\"/>";
    pres_rels += rel("rId" + std::to_string(100 + i), "slide", "slides/slide" + n + ".xml");
    const SlideSpec& s = slides_[i];
    z.add("ppt/slides/slide" + n + ".xml",
          "<p:sld " + ns() + " " + s.root_attrs + "><p:cSld><p:spTree><p:nvGrpSpPr/><p:grpSpPr/>" + s.shapes +
              "</p:spTree></p:cSld>" + s.after_csld + "</p:sld>");
    // Extra relationships must avoid the ids rIdL and rIdN unless a clash is wanted.
    std::string srels = s.extra_rels;
    // The layout name is given without a leading slash, which is added here to make the target
    // absolute. Only the relationship is written; the layout itself has to be supplied through
    // part().
    if (!s.layout.empty()) srels += rel("rIdL", "slideLayout", "/" + s.layout);
    if (!s.notes.empty()) {
      srels += rel("rIdN", "notesSlide", "../notesSlides/notesSlide" + n + ".xml");
      z.add("ppt/notesSlides/notesSlide" + n + ".xml", s.notes);
    }
    // Written for each slide, even when it has no relationships.
    z.add("ppt/slides/_rels/slide" + n + ".xml.rels", rels(srels));
  }
  z.add("ppt/presentation.xml", "<p:presentation " + ns() + "><p:sldIdLst>" + ids + "</p:sldIdLst>" +
                                    slide_size + "</p:presentation>");
  z.add("ppt/_rels/presentation.xml.rels", rels(pres_rels));
  for (const auto& [name, xml] : parts_) z.add(name, xml);
  return z;
}

// The rotation is text in 60000ths of a degree, so "5400000" is a quarter turn. Empty leaves the
// attribute out.
std::string xfrm(long long x, long long y, long long cx, long long cy, const std::string& rot) {
  return "<a:xfrm" + (rot.empty() ? std::string() : " rot=\"" + rot + "\"") + "><a:off x=\"" +
         std::to_string(x) + "\" y=\"" + std::to_string(y) + "\"/><a:ext cx=\"" + std::to_string(cx) +
         "\" cy=\"" + std::to_string(cy) + "\"/></a:xfrm>";
}

// An empty transform leaves p:spPr empty, so the shape has no position of its own and depends on
// its placeholder. Empty text leaves out the text body.
std::string shape(int id, const std::string& xf, const std::string& ph, const std::string& text) {
  std::string body;
  if (!text.empty()) body = "<p:txBody><a:bodyPr/><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></p:txBody>";
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"s\"/><p:cNvSpPr/><p:nvPr>" + ph +
         "</p:nvPr></p:nvSpPr><p:spPr>" + xf + "</p:spPr>" + body + "</p:sp>";
}

// The root is used in both the opening and closing tag, so it must be a bare element name such as
// "p:sldMaster", without attributes.
std::string layout_part(const std::string& shapes, const std::string& root) {
  return "<" + root + " " + ns() + "><p:cSld><p:spTree><p:nvGrpSpPr/><p:grpSpPr/>" + shapes +
         "</p:spTree></p:cSld></" + root + ">";
}

// Each effect gets its own outer p:par, and these follow one another in the main sequence, so the
// order of the list is the order of the clicks. The same shape may appear more than once, for
// example to enter and later exit.
std::string builds(const std::vector<std::pair<int, std::string>>& effects) {
  std::string pars;
  for (const auto& [id, cls] : effects) {
    // Only "emph" takes a different preset; any other class gets 10 and is still written as given.
    const char* preset = cls == "exit" ? "10" : cls == "emph" ? "26" : "10";
    pars +=
        "<p:par><p:cTn fill=\"hold\"><p:childTnLst><p:par><p:cTn><p:childTnLst>"
        "<p:par><p:cTn presetID=\"" +
        std::string(preset) + "\" presetClass=\"" + cls +
        "\" nodeType=\"clickEffect\"><p:childTnLst>"
        "<p:set><p:cBhvr><p:cTn dur=\"1\"/><p:tgtEl><p:spTgt spid=\"" +
        std::to_string(id) +
        "\"/></p:tgtEl></p:cBhvr></p:set></p:childTnLst></p:cTn></p:par>"
        "</p:childTnLst></p:cTn></p:par></p:childTnLst></p:cTn></p:par>";
  }
  return "<p:timing><p:tnLst><p:par><p:cTn nodeType=\"tmRoot\"><p:childTnLst><p:seq><p:cTn nodeType=\"mainSeq\">"
         "<p:childTnLst>" + pars + "</p:childTnLst></p:cTn></p:seq></p:childTnLst></p:cTn></p:par></p:tnLst></p:timing>";
}

std::string entrances(const std::vector<int>& spids) {
  std::vector<std::pair<int, std::string>> effects;
  for (int id : spids) effects.emplace_back(id, "entr");
  return builds(effects);
}

// The children of p:spPr must stay in this order, transform, geometry, fill, line, as the schema
// fixes it. The explicit empty line keeps an outline from colouring the edge.
std::string filled_rect(int id, long long x, long long y, long long cx, long long cy,
                        const std::string& rgb) {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"box" + std::to_string(id) +
         "\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr>" + xfrm(x, y, cx, cy) +
         "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:solidFill><a:srgbClr val=\"" + rgb +
         "\"/></a:solidFill><a:ln><a:noFill/></a:ln></p:spPr></p:sp>";
}

}  // namespace tvrl_pptx::testing
