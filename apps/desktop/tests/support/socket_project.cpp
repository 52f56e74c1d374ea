/*
 * Puts shell scripts in ffmpeg's place so that an export pauses at a chosen moment, and drives
 * project creation and import over a ShellClient. Each script looks through its arguments for the
 * one call to hold, then polls for a gate file every 0.05 s; other calls go straight to the real
 * ffmpeg. The import needs the id from project_create's answer, so the two commands run in that
 * order.
 */
#include "support/socket_project.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/e2e.hpp"
#include "tvrl_base/fs.hpp"

namespace tavrel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::pair<std::string, std::string>> office_env(const fs::path& dir) {
  return {
      {"TVRL_SOFFICE", "/usr/bin/soffice"},
      {"TVRL_PDFIUM", pdfium_library().string()},
      {"TVRL_FONTS_DIR", "/usr/share/fonts"},
      {"HOME", (dir / "home").string()},
      {"XDG_DATA_HOME", (dir / "home" / "data").string()},
  };
}

namespace {

// `script` written at `path`, made executable.
bool write_script(const fs::path& path, const std::string& script) {
  if (!tvrl_base::write_file_atomic(path, script)) return false;
  std::error_code ec;
  // The script is started like a program, so it needs the execute bit that a plain file write does
  // not promise.
  fs::permissions(path, fs::perms::owner_all, ec);
  return !ec;
}

}  // namespace

bool write_join_held_ffmpeg(const fs::path& path, const fs::path& gate) {
  return write_script(path, R"(#!/bin/sh
for a in "$@"; do
  if [ "$a" = concat ]; then
    while [ ! -e ')" + gate.string() + R"(' ]; do sleep 0.05; done
  fi
done
exec /usr/bin/ffmpeg "$@"
)");
}

// The held encode runs as a child instead of through exec, because the script must go on to create
// `held` afterwards. A failed encode passes on its exit code and leaves `held` absent.
bool write_soundtrack_held_ffmpeg(const fs::path& path, const fs::path& held, const fs::path& gate) {
  // Only the soundtrack's encode maps the filter's "[aout]".
  return write_script(path, R"(#!/bin/sh
for a in "$@"; do
  if [ "$a" = '[aout]' ]; then
    /usr/bin/ffmpeg "$@" || exit $?
    : > ')" + held.string() + R"('
    while [ ! -e ')" + gate.string() + R"(' ]; do sleep 0.05; done
    exit 0
  fi
done
exec /usr/bin/ffmpeg "$@"
)");
}

std::optional<ImportedProject> create_and_import(ShellClient& client, const fs::path& deck, const fs::path& out) {
  auto [created, view] =
      client.invoke("project_create", {{"pptx_path", deck.string()}, {"output_dir", out.string()}}, 60s);
  EXPECT_TRUE(created) << view.dump();
  if (!created) return std::nullopt;
  ImportedProject p{view["project_id"].get<std::string>(), view["project_path"].get<std::string>()};
  auto [imported, summary] = client.invoke("project_import", {{"project_id", p.id}}, 300s);
  EXPECT_TRUE(imported) << summary.dump();
  if (!imported) return std::nullopt;
  return p;
}

std::vector<tvrl_base::json::Json> progress_of(ShellClient& watcher, const std::string& id) {
  std::vector<tvrl_base::json::Json> out;
  EXPECT_TRUE(watcher.invoke("app_info").first);
  // A zero wait takes what has already arrived and ends the loop at the first miss. Events of
  // other projects are consumed here too, so a later call will not see them.
  while (auto e = watcher.next_event("export:progress", 0ms)) {
    if ((*e)["project_id"] == id) out.push_back(*e);
  }
  return out;
}

}  // namespace tavrel::testing
