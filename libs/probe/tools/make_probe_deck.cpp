// Writes the probe's test deck: a one-slide 16:9 presentation whose one text box
// holds a Chinese and a Japanese paragraph. make_probe_deck <out.pptx>
#include <zip.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// Assembles an Office Open XML package in memory as a list of part names and XML strings, then
// writes it as a zip with libzip. Small helpers each return a piece of XML: relationship lists, an
// empty shape tree, the theme, a paragraph and the slide. main joins them into the list, and the
// parts find each other only through relationship ids and relative targets, so names, ids and
// content types must agree across the list. The archive is built under a temporary name and
// renamed last, so a failed run does not leave a half-written deck at the output path.
const char* kNs =
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
// Goes first in each XML part. It is a plain char pointer, so callers wrap it in std::string
// before joining it to a literal with +.
const char* kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const std::string kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Namespace of the Relationships element itself, distinct from the officeDocument one that the r:
// prefix is bound to in kNs.
const std::string kPkgRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";

// Ids come from position: the first pair becomes rId1, the second rId2. Parts refer to these ids
// by literal text, so reordering a list or inserting before its end repoints them. Type and target
// are inserted without XML escaping.
std::string rels(const std::vector<std::pair<std::string, std::string>>& list) {
  std::string s = std::string(kXml) + "<Relationships xmlns=\"" + kPkgRelNs + "\">";
  int id = 1;
  for (const auto& [type, target] : list) {
    s += "<Relationship Id=\"rId" + std::to_string(id++) + "\" Type=\"" + type + "\" Target=\"" +
         target + "\"/>";
  }
  return s + "</Relationships>";
}

// Holds just the required root group, with id 1 and no shapes. The a: and p: prefixes are not
// declared here, so the enclosing element must carry kNs, as the master and layout do.
std::string empty_tree() {
  return "<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/>"
         "</p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld>";
}

std::string theme() {
  std::string clr;
  // Matched by index with the values below: dk1 is 000000 and lt1 is FFFFFF. These names are also
  // the targets of the master's clrMap, which makes lt1 the background and dk1 the text colour.
  const char* names[] = {"dk1", "lt1", "dk2", "lt2", "accent1", "accent2", "accent3",
                         "accent4", "accent5", "accent6", "hlink", "folHlink"};
  const char* values[] = {"000000", "FFFFFF", "44546A", "E7E6E6", "4472C4", "ED7D31",
                          "A5A5A5", "FFC000", "5B9BD5", "70AD47", "0563C1", "954F72"};
  // The bound is the length of both arrays, so a change to either must change all three.
  for (int i = 0; i < 12; ++i) {
    clr += std::string("<a:") + names[i] + "><a:srgbClr val=\"" + values[i] + "\"/></a:" + names[i] + ">";
  }
  // phClr stands for the colour given by whatever uses the style. The fill and line are each
  // repeated three times below because the schema demands at least three entries in every style
  // list.
  const std::string fill = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
  const std::string line = "<a:ln w=\"6350\"><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill></a:ln>";
  return std::string(kXml) +
         "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" name=\"Probe\">"
         "<a:themeElements><a:clrScheme name=\"Probe\">" + clr + "</a:clrScheme>"
         "<a:fontScheme name=\"Probe\"><a:majorFont><a:latin typeface=\"Calibri\"/><a:ea typeface=\"\"/>"
         "<a:cs typeface=\"\"/></a:majorFont><a:minorFont><a:latin typeface=\"Calibri\"/>"
         "<a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:minorFont></a:fontScheme>"
         "<a:fmtScheme name=\"Probe\"><a:fillStyleLst>" + fill + fill + fill + "</a:fillStyleLst>"
         "<a:lnStyleLst>" + line + line + line + "</a:lnStyleLst>"
         "<a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/>"
         "</a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst>"
         "<a:bgFillStyleLst>" + fill + fill + fill + "</a:bgFillStyleLst></a:fmtScheme>"
         "</a:themeElements></a:theme>";
}

// Size is in hundredths of a point, so 4000 gives 40 pt and 2800 gives 28 pt. The text goes in
// unescaped and must already be UTF-8 without raw & or <.
std::string paragraph(int size, const char* typeface, const char* text) {
  return "<a:p><a:r><a:rPr lang=\"zh-CN\" sz=\"" + std::to_string(size) + "\" dirty=\"0\"><a:latin typeface=\"" +
         typeface + "\"/></a:rPr><a:t>" + text + "</a:t></a:r></a:p>";
}

// Positions are in EMU, 914400 to the inch: the box starts half an inch (457200) from the left and
// top edges. Its shape id is 2 because the root group has 1 and ids must differ within a slide.
// The text is spelled as UTF-8 bytes; a hex escape swallows any hex digits after it, so a
// following letter a-f or digit needs a new literal.
std::string slide() {
  return std::string(kXml) + "<p:sld " + kNs + "><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/>"
         "<p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>"
         "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"TextBox 1\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr>"
         "<p:spPr><a:xfrm><a:off x=\"457200\" y=\"457200\"/><a:ext cx=\"10515600\" cy=\"1470000\"/></a:xfrm>"
         "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/></p:spPr>"
         "<p:txBody><a:bodyPr wrap=\"none\" rtlCol=\"0\"><a:spAutoFit/></a:bodyPr><a:lstStyle/>" +
         paragraph(4000, "Noto Sans CJK SC",
                   "MSIX \xe6\x8e\xa2\xe9\x92\x88\xef\xbc\x9a\xe4\xbc\x81\xe4\xb8\x9a\xe7\xba\xa7\xe8\xae\xa2"
                   "\xe9\x98\x85\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x90\x8c\xe6\xaf\x94\xe5\xa2\x9e\xe9\x95\xbf 42%") +
         paragraph(2800, "Noto Sans CJK JP",
                   "\xe3\x83\x91\xe3\x82\xb9\xe3\x82\xad\xe3\x83\xbc\xe3\x81\xae\xe5\xbf\x85\xe8\xa6\x81\xe6"
                   "\x80\xa7\xe3\x81\xab\xe3\x81\xa4\xe3\x81\x84\xe3\x81\xa6\xe8\xaa\xac\xe6\x98\x8e\xe3\x81"
                   "\x97\xe3\x81\xbe\xe3\x81\x99\xe3\x80\x82") +
         "</p:txBody></p:sp></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out.pptx>\n", argv[0]);
    return 2;
  }
  const std::string doc = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  const std::string pkg = "http://schemas.openxmlformats.org/package/2006/relationships/metadata/";
  const std::string pml = "application/vnd.openxmlformats-officedocument.presentationml.";
  // Each part needs a content type, either an Override or the Default for its extension. In the
  // presentation, rId1 must be the master and rId2 the slide, matching the order of its rels list.
  // Master and layout ids share one range starting at 2147483648, so the layout takes the next
  // number. The slide size 12192000 by 6858000 gives 16:9.
  std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml",
       std::string(kXml) +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/ppt/presentation.xml\" ContentType=\"" + pml + "presentation.main+xml\"/>"
           "<Override PartName=\"/ppt/slideMasters/slideMaster1.xml\" ContentType=\"" + pml + "slideMaster+xml\"/>"
           "<Override PartName=\"/ppt/slideLayouts/slideLayout1.xml\" ContentType=\"" + pml + "slideLayout+xml\"/>"
           "<Override PartName=\"/ppt/slides/slide1.xml\" ContentType=\"" + pml + "slide+xml\"/>"
           "<Override PartName=\"/ppt/theme/theme1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.theme+xml\"/>"
           "<Override PartName=\"/docProps/core.xml\" ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
           "<Override PartName=\"/docProps/app.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
           "</Types>"},
      {"_rels/.rels", rels({{doc + "officeDocument", "ppt/presentation.xml"},
                            {pkg + "core-properties", "docProps/core.xml"},
                            {doc + "extended-properties", "docProps/app.xml"}})},
      {"docProps/core.xml",
       std::string(kXml) +
           "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Tavrel probe</dc:title></cp:coreProperties>"},
      {"docProps/app.xml",
       std::string(kXml) +
           "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
           "<Application>Tavrel</Application><Slides>1</Slides></Properties>"},
      {"ppt/presentation.xml",
       std::string(kXml) + "<p:presentation " + kNs + "><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/>"
           "</p:sldMasterIdLst><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId2\"/></p:sldIdLst>"
           "<p:sldSz cx=\"12192000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>"},
      {"ppt/_rels/presentation.xml.rels", rels({{doc + "slideMaster", "slideMasters/slideMaster1.xml"},
                                                {doc + "slide", "slides/slide1.xml"},
                                                {doc + "theme", "theme/theme1.xml"}})},
      {"ppt/slideMasters/slideMaster1.xml",
       std::string(kXml) + "<p:sldMaster " + kNs + ">" + empty_tree() +
           "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\" "
           "accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" "
           "folHlink=\"folHlink\"/><p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/>"
           "</p:sldLayoutIdLst></p:sldMaster>"},
      {"ppt/slideMasters/_rels/slideMaster1.xml.rels",
       rels({{doc + "slideLayout", "../slideLayouts/slideLayout1.xml"}, {doc + "theme", "../theme/theme1.xml"}})},
      {"ppt/slideLayouts/slideLayout1.xml",
       std::string(kXml) + "<p:sldLayout " + kNs + " type=\"blank\" preserve=\"1\">" + empty_tree() +
           "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>"},
      {"ppt/slideLayouts/_rels/slideLayout1.xml.rels", rels({{doc + "slideMaster", "../slideMasters/slideMaster1.xml"}})},
      {"ppt/slides/slide1.xml", slide()},
      {"ppt/slides/_rels/slide1.xml.rels", rels({{doc + "slideLayout", "../slideLayouts/slideLayout1.xml"}})},
      {"ppt/theme/theme1.xml", theme()},
  };
  // Beside the output, so the final rename stays within one directory.
  const std::string tmp = std::string(argv[1]) + ".tmp";
  // The result is ignored because usually there is no leftover to remove.
  std::remove(tmp.c_str());
  int error = 0;
  zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) {
    std::fprintf(stderr, "make_probe_deck: cannot create %s\n", tmp.c_str());
    return 1;
  }
  // libzip keeps a pointer to the data instead of copying it and reads it in zip_close, so parts
  // must stay alive and unchanged until then. The final 0 tells libzip not to free the buffer.
  for (const auto& [name, data] : parts) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    // A null source also yields -1, so one check covers both failures.
    const zip_int64_t index = src ? zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      std::fprintf(stderr, "make_probe_deck: %s: %s\n", name.c_str(), zip_strerror(z));
      return 1;
    }
    // A fixed time keeps the clock out of the entries' time stamps.
    zip_file_set_mtime(z, static_cast<zip_uint64_t>(index), 1700000000, 0);
  }
  // The archive is actually written here, so disk errors surface at this call and not while adding
  // parts.
  if (zip_close(z) != 0) {
    std::fprintf(stderr, "make_probe_deck: %s\n", zip_strerror(z));
    return 1;
  }
  // Must follow the close, since only then is the temporary file complete.
  if (std::rename(tmp.c_str(), argv[1]) != 0) {
    std::perror("make_probe_deck: rename");
    return 1;
  }
  return 0;
}
