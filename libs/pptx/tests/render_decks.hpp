// Generated decks for stage-1 runs: flat OpenDocument presentations written
// as text, turned into .pptx by the office converter itself.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_base/xml.hpp"
#include "tvrl_pptx/render.hpp"

namespace render_decks {

namespace fs = std::filesystem;

// TVRL_SOFFICE when set, else soffice from PATH.
inline fs::path soffice() {
  if (const char* env = std::getenv("TVRL_SOFFICE"); env != nullptr && *env != '\0') return env;
  return "soffice";
}

// A filled rectangle without outline on slide `slide` (0-based), its box in fractions of the page.
struct Block {
  std::size_t slide = 0;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  std::string color;  // "#rrggbb"
};

struct Slide {
  std::string title;  // UTF-8, drawn in a text box near the top
  std::string body;   // UTF-8, a second text box; may be empty
  bool hidden = false;
};

// A flat .fodp deck of the given page size (centimetres); blocks are drawn after their
// slide's text boxes.
inline std::string fodp(double width_cm, double height_cm, const std::vector<Slide>& slides,
                        const std::vector<Block>& blocks = {}) {
  auto cm = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3fcm", v);
    return std::string(buf);
  };
  auto box = [&](double y, const std::string& text) {
    return "<draw:frame svg:x=\"" + cm(width_cm * 0.08) + "\" svg:y=\"" + cm(y) + "\" svg:width=\"" +
           cm(width_cm * 0.84) + "\" svg:height=\"" + cm(height_cm * 0.2) +
           "\"><draw:text-box><text:p text:style-name=\"P1\">" + tvrl_base::xml_escape(text) +
           "</text:p></draw:text-box></draw:frame>";
  };
  std::string pages;
  std::string block_styles;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const Slide& s = slides[i];
    pages += "<draw:page draw:name=\"s" + std::to_string(i + 1) + "\" draw:style-name=\"" +
             (s.hidden ? "dp2" : "dp1") + "\" draw:master-page-name=\"Default\">" +
             box(height_cm * 0.1, s.title);
    if (!s.body.empty()) pages += box(height_cm * 0.45, s.body);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      const Block& b = blocks[k];
      if (b.slide != i) continue;
      const std::string style = "gr" + std::to_string(k + 1);
      pages += "<draw:rect draw:style-name=\"" + style + "\" svg:x=\"" + cm(width_cm * b.x) + "\" svg:y=\"" +
               cm(height_cm * b.y) + "\" svg:width=\"" + cm(width_cm * b.w) + "\" svg:height=\"" +
               cm(height_cm * b.h) + "\"/>";
      block_styles +=
          "<style:style style:name=\"" + style +
          "\" style:family=\"graphic\"><style:graphic-properties draw:fill=\"solid\" draw:fill-color=\"" +
          b.color + "\" draw:stroke=\"none\"/></style:style>\n";
    }
    pages += "</draw:page>\n";
  }
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:styles/>
<office:automatic-styles>
<style:page-layout style:name="PM1"><style:page-layout-properties fo:margin-top="0cm" fo:margin-bottom="0cm" fo:margin-left="0cm" fo:margin-right="0cm" fo:page-width=")" +
         cm(width_cm) + "\" fo:page-height=\"" + cm(height_cm) +
         R"(" style:print-orientation="landscape"/></style:page-layout>
<style:style style:name="dp1" style:family="drawing-page"/>
<style:style style:name="dp2" style:family="drawing-page"><style:drawing-page-properties presentation:visibility="hidden"/></style:style>
<style:style style:name="P1" style:family="paragraph"><style:text-properties fo:font-size="28pt"/></style:style>
)" + block_styles +
         R"(</office:automatic-styles>
<office:master-styles><style:master-page style:name="Default" style:page-layout-name="PM1" draw:style-name="dp1"/></office:master-styles>
<office:body><office:presentation>
)" + pages +
         "</office:presentation></office:body></office:document>\n";
}

// Writes each deck as <dir>/<name>.fodp and converts them all to <dir>/<name>.pptx
// in one converter run. Returns an empty text on success, else what went wrong.
inline std::string make_pptx(const fs::path& dir,
                             const std::vector<std::pair<std::string, std::string>>& decks) {
  tvrl_base::Command cmd;
  cmd.program = soffice();
  cmd.args = {"-env:UserInstallation=" + tvrl_pptx::render::file_url(dir / "profile"),
              "--headless",
              "--invisible",
              "--norestore",
              "--convert-to",
              "pptx",
              "--outdir",
              dir.string()};
  for (const auto& [name, text] : decks) {
    const fs::path src = dir / (name + ".fodp");
    if (!tvrl_base::write_file_atomic(src, text)) return "cannot write " + src.string();
    cmd.args.push_back(src.string());
  }
  cmd.own_process_group = true;
  auto run = tvrl_base::run(cmd, tvrl_base::RunOptions{std::chrono::seconds(300)});
  std::error_code ec;
  fs::remove_all(dir / "profile", ec);
  if (!run) return run.error().message;
  for (const auto& [name, text] : decks) {
    if (!fs::exists(dir / (name + ".pptx"))) return "no " + name + ".pptx; " + run->out + run->err;
  }
  return {};
}

}  // namespace render_decks
