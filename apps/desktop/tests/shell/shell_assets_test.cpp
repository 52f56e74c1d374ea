/*
 * Checks the asset table compiled into the program against the folders on disk, the content type
 * chosen for a name, and what a table does with members that do not unpack. The expected table is
 * rebuilt from the two folder macros at run time, so a file that is added to a folder but not
 * embedded fails here.
 */
#include "shell/shell_assets.hpp"

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace tavrel::shell {
namespace {

namespace fs = std::filesystem;

TEST(ShellAssets, EveryFileOfTheAssetFoldersIsEmbeddedWithItsBytes) {
  // The shell's page, then the web UI's build output over it.
  std::map<std::string, fs::path> expected;
  // A relative path present under both roots keeps the path assigned last, so the order of this
  // list decides whose bytes are expected.
  for (const fs::path& root : {fs::path(TVRL_SHELL_PAGE_DIR), fs::path(TVRL_SHELL_UI_DIST)}) {
    if (root.empty() || !fs::is_directory(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) expected[fs::relative(e.path(), root).generic_string()] = e.path();
    }
  }
  std::vector<std::string> names;
  for (const auto& [name, path] : expected) {
    names.push_back(name);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    SCOPED_TRACE(name);
    const auto found = EmbeddedAssets::builtin().find(name);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, bytes.str());
  }
  // Comparing the whole list catches surplus entries as well as missing ones. The map iterates in
  // sorted order, so names() has to be sorted too.
  EXPECT_EQ(EmbeddedAssets::builtin().names(), names);
  for (const char* name : {"index.html", "tavrel-shell.js", "tavrel-shell.d.ts", "start.js"}) {
    EXPECT_NE(EmbeddedAssets::builtin().entry(name), nullptr) << name;
  }
  EXPECT_FALSE(EmbeddedAssets::builtin().find("missing.js"));
  EXPECT_FALSE(EmbeddedAssets::builtin().find("/index.html"));
}

TEST(ShellAssets, ContentTypesByExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  // Only the last extension of the last path part counts, in either case: "app.js.map" is JSON,
  // and "dir.js/file" has no extension.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/b.js", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},
      {"d.json", "application/json; charset=utf-8"},
      {"i.svg", "image/svg+xml; charset=utf-8"},
      {"i.png", "image/png"},
      {"i.jpg", "image/jpeg"},
      {"i.JPEG", "image/jpeg"},
      {"favicon.ico", "image/x-icon"},
      {"f.woff2", "font/woff2"},
      {"w.wasm", "application/wasm"},
      {"app.js.map", "application/json; charset=utf-8"},
      {"types.d.ts", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_type(c.name), c.type);
  }
}

TEST(ShellAssets, EmptyAndDamagedMembers) {
  // "\x1f\x8b..." is the gzip member of empty input; the second is cut short.
  static const char kEmpty[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00";
  // The number is the size a member must unpack to: 0 fits the empty member, 5 does not. Explicit
  // lengths are needed because the bytes contain zeros.
  EmbeddedAssets assets({{"empty.txt", std::string_view(kEmpty, 20), 0, "application/octet-stream"},
                         {"cut.txt", std::string_view(kEmpty, 12), 0, "application/octet-stream"},
                         {"wrong-size.txt", std::string_view(kEmpty, 20), 5, "application/octet-stream"}});
  ASSERT_TRUE(assets.find("empty.txt").has_value());
  EXPECT_EQ(*assets.find("empty.txt"), "");
  EXPECT_FALSE(assets.find("cut.txt"));
  EXPECT_FALSE(assets.find("wrong-size.txt"));
  // Members that cannot be unpacked are still listed, and in sorted order whatever order they were
  // given in.
  EXPECT_EQ(assets.names(), (std::vector<std::string>{"cut.txt", "empty.txt", "wrong-size.txt"}));
}

}  // namespace
}  // namespace tavrel::shell
