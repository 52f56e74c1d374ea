/*
 * Checks how manifest text is parsed and validated, how server and mirror settings change the
 * download addresses, and how the manifest of the running process is built. Most tests parse
 * either a small sample or the embedded manifest and compare the fields, or the error message. The
 * source tests pass a parsed manifest to with_sources, which returns a new one and so lets several
 * settings start from the same base. The process manifest is built once, so the tests of an
 * unusable override file run in child processes with their own environment.
 */
#include "tvrl_models/manifest.hpp"

#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"

namespace {
using tvrl_models::Manifest;

// The two files cover both shapes of an entry: one with addresses and no unpack, one with an empty
// address list and an unpack name. "extra" and "ignored" are unknown keys that the reader has to
// skip. Other tests edit this text by search and replace, so a change to its spacing can break
// them.
const char* kSmall = R"({
  "schema": 1,
  "extra": true,
  "packs": [{
    "id": "p", "dir": "pd", "version": "v1", "purpose": "tts", "license": "L", "source": "S",
    "ignored": 1,
    "files": [
      {"name": "a.bin", "bytes": 3, "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "urls": ["http://127.0.0.1:1/a.bin", "https://example.org/a.bin"]},
      {"name": "d.tar.gz", "bytes": 5, "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
       "urls": [], "unpack": "d"}
    ]
  }]
})";

TEST(Manifest, BuiltInTables) {
  auto m = tvrl_models::parse_manifest(tvrl_models::embedded_manifest_text());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->schema, 1u);
  struct PackCase {
    const char* id;
    const char* dir;
    const char* version;
    const char* purpose;
    // Has to be 64 bits wide: the gemma4 total of 5150682240 is above the 32-bit limit of
    // 4294967295.
    std::uint64_t total;
  };
  const PackCase packs[] = {
      {"fonts", "fonts", "noto-cjk-sans-2.004", "fonts", 32905100},
      {"kokoro", "kokoro", "v1.0+v1.1-zh", "tts", 733068832},
      {"voicevox-ja", "voicevox", "vvm-0.17.1+dic-1.11", "tts-ja", 321441395},
      {"gemma4", "gemma4", "gemma-4-E4B-it-Q4_0+mmproj-Q8_0", "llm", 5150682240},
  };
  // Fatal on purpose, since the loop below indexes four packs.
  ASSERT_EQ(m->packs.size(), 4u);
  std::uint64_t all = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(packs[i].id);
    const auto& p = m->packs[i];
    EXPECT_EQ(p.id, packs[i].id);
    EXPECT_EQ(p.dir, packs[i].dir);
    EXPECT_EQ(p.version, packs[i].version);
    EXPECT_EQ(p.purpose, packs[i].purpose);
    EXPECT_FALSE(p.source.empty());
    std::uint64_t total = 0;
    for (const auto& f : p.files) total += f.bytes;
    EXPECT_EQ(total, packs[i].total);
    all += total;
  }
  // The sum of the four totals above, 32905100 + 733068832 + 321441395 + 5150682240. It has to be
  // updated together with them when a file changes.
  EXPECT_EQ(all, 6238097567u);
  EXPECT_EQ(m->packs[0].license, "SIL Open Font License 1.1");
  EXPECT_EQ(m->packs[1].license, "Apache-2.0");
  EXPECT_EQ(m->packs[3].license, "Apache-2.0");

  struct FileCase {
    const char* pack;
    const char* name;
    std::uint64_t bytes;
    const char* sha256;
    const char* unpack;
  };
  // Listed in manifest order, pack by pack, because the loop below walks both with a single
  // running index. Moving a file in the manifest means moving its row here.
  const FileCase files[] = {
      {"fonts", "NotoSansCJKjp-Regular.otf", 16467736, "68a3fc98800b2a27b371f2fb79991daf3633bd89309d4ffaa6946fd587f375b5", nullptr},
      {"fonts", "NotoSansCJKsc-Regular.otf", 16437364, "2c76254f6fc379fddfce0a7e84fb5385bb135d3e399294f6eeb6680d0365b74b", nullptr},
      {"kokoro", "kokoro-v1.1-zh.onnx", 325506167, "859f9ded9f53be16c24857cdab3254a45da53c3afd5ba6ef134c7de3f822e326", nullptr},
      {"kokoro", "voices-v1.1-zh.bin", 53815880, "14cb6186c99e4f6016871405f62046c5df863ae27465cbdc4ee08be7dd703acd", nullptr},
      {"kokoro", "kokoro-v1.0.onnx", 325532387, "7d5df8ecf7d4b1878015a32686053fd0eebe2bc377234608764cc0ef3636a6c5", nullptr},
      {"kokoro", "voices-v1.0.bin", 28214398, "bca610b8308e8d99f32e6fe4197e7ec01679264efed0cac9140fe9c29f1fbf7d", nullptr},
      {"voicevox-ja", "open_jtalk_dic_utf_8-1.11.tar.gz", 23646843, "fe6ba0e43542cef98339abdffd903e062008ea170b04e7e2a35da805902f382a", "open_jtalk_dic_utf_8-1.11"},
      {"voicevox-ja", "0.vvm", 59308488, "ecd35374d4182cd883cba5040376f7f888cc6ba248b1c2f4cea07cdb34bb1318", nullptr},
      {"voicevox-ja", "1.vvm", 60571189, "e16ffb6fc3e13e1be4ebc3831cc39df019cbac96b28bbed7653a4bb51c4d7d5d", nullptr},
      {"voicevox-ja", "4.vvm", 59304904, "716d2900f6b93ba22119af0e236c32fdbf6fea81c519b5d4830afcb2db349522", nullptr},
      {"voicevox-ja", "8.vvm", 59304782, "0625c497f1f22be87d03281676c0292d834e262338e70ccaf83af7f34aa83b99", nullptr},
      {"voicevox-ja", "12.vvm", 59305189, "894464a6cbf59bdf930b8406097f44d2f25bb762db5bc71c9e9c31e1f904c715", nullptr},
      {"gemma4", "gemma-4-E4B-it-Q4_0.gguf", 4590807392, "a555b900214b477d8880e7832e0b8925e139b0159640036b09fe472b6f2097f2", nullptr},
      {"gemma4", "mmproj-gemma-4-E4B-it-Q8_0.gguf", 559874848, "9257f21a0f5358204b4a612cff83fad2e56412f4f607f0049331ce60c0cf9d34", nullptr},
  };
  std::size_t index = 0;
  for (const auto& p : m->packs) {
    for (const auto& f : p.files) {
      // Stops before reading past the table when the manifest has more files than rows. The check
      // after the loops catches the opposite, rows without a file.
      ASSERT_LT(index, std::size(files));
      const FileCase& c = files[index++];
      SCOPED_TRACE(c.name);
      EXPECT_EQ(p.id, c.pack);
      EXPECT_EQ(f.name, c.name);
      EXPECT_EQ(f.bytes, c.bytes);
      EXPECT_EQ(f.sha256, c.sha256);
      // A null pointer in the table means that the manifest must have no unpack value, so it is
      // turned into an empty optional before comparing.
      EXPECT_EQ(f.unpack, c.unpack ? std::optional<std::string>(c.unpack) : std::nullopt);
    }
  }
  EXPECT_EQ(index, std::size(files));
}

TEST(Manifest, ReaderKeepsFieldsAndIgnoresUnknownKeys) {
  auto m = tvrl_models::parse_manifest(kSmall);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->packs.size(), 1u);
  const auto& p = m->packs[0];
  EXPECT_EQ(p.dir, "pd");
  ASSERT_EQ(p.files.size(), 2u);
  EXPECT_EQ(p.files[0].urls, (std::vector<std::string>{"http://127.0.0.1:1/a.bin", "https://example.org/a.bin"}));
  EXPECT_EQ(p.files[0].unpack, std::nullopt);
  EXPECT_EQ(p.files[1].unpack, "d");
  // find returns a pointer to the manifest's own element, not to a copy, so the result is valid
  // only as long as the manifest is. The match is case-sensitive: "P" finds nothing.
  EXPECT_EQ(m->find("p"), &m->packs[0]);
  EXPECT_EQ(m->find("P"), nullptr);
}

TEST(Manifest, ReaderRefusesBadValues) {
  const std::string good = kSmall;
  // Returns a copy of the sample with the first match replaced, so each case differs from valid
  // text in one place. If the sample no longer contains the pattern, the check names it, and
  // std::string::replace then throws because npos is out of range.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  // Patterns carry their quotes and commas to hit the right spot: "a.bin" with its opening quote
  // matches the file name but not the addresses that end in a.bin. In the raw strings, \r and \n
  // stay as JSON escapes and become real control characters only when the JSON is parsed.
  const Case cases[] = {
      {"upper-case digest", replace("ba7816bf", "BA7816BF"), "invalid sha256"},
      {"short digest", replace("ba7816bf", "ba78"), "invalid sha256"},
      {"name with ..", replace("\"a.bin\",", "\"../x\","), "invalid name"},
      {"name ..", replace("\"a.bin\",", "\"..\","), "invalid name"},
      {"empty name", replace("\"a.bin\",", "\"\","), "invalid name"},
      {"dir with /", replace("\"pd\"", "\"p/d\""), "invalid dir"},
      {"unpack .", replace("\"unpack\": \"d\"", "\"unpack\": \".\""), "invalid unpack"},
      {"ftp source", replace("https://example.org", "ftp://example.org"), "invalid source"},
      {"source without host", replace("https://example.org/a.bin", "https://"), "invalid source"},
      {"source with CR LF", replace("https://example.org/a.bin", R"(https://example.org/a.bin\r\nX-Injected: 1)"),
       "invalid source"},
      {"source with LF", replace("https://example.org/a.bin", R"(https://example.org/\na.bin)"), "invalid source"},
      {"source with CR", replace("https://example.org/a.bin", R"(https://example.org/a.bin\r)"), "invalid source"},
      {"missing sha256", replace("\"sha256\": \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\",", ""),
       "missing field `sha256`"},
      {"missing license", replace("\"license\": \"L\",", ""), "missing field `license`"},
      {"negative bytes", replace("\"bytes\": 3", "\"bytes\": -3"), "expected u64"},
      {"not JSON", "{", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = tvrl_models::parse_manifest(c.text);
    ASSERT_FALSE(m);
    // Looks for the reason inside the message, so the text around it may change freely.
    EXPECT_NE(m.error().message.find(c.reason), std::string::npos) << m.error().message;
  }
}

TEST(Manifest, SourcesFromBuildSettings) {
  auto base = tvrl_models::parse_manifest(kSmall);
  ASSERT_TRUE(base);
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    const char* name;
    const char* server;
    const char* mirrors;
    std::vector<std::string> a_urls;
    std::vector<std::string> d_urls;
  };
  // A server address is built as server, pack id, digest and file name, with "p" being the id and
  // not the folder "pd". It goes before the other sources, and a slash at the end of the server is
  // not doubled. A mirror is looked up by file name and replaces the addresses listed in the
  // manifest, but not the server's.
  const std::vector<Case> cases = {
      {"nothing set", "", "", {"http://127.0.0.1:1/a.bin", "https://example.org/a.bin"}, {}},
      {"server only", "https://dl.test/models/", "",
       {"https://dl.test/models/p/" + digest + "/a.bin", "http://127.0.0.1:1/a.bin", "https://example.org/a.bin"},
       {"https://dl.test/models/p/0000000000000000000000000000000000000000000000000000000000000000/d.tar.gz"}},
      {"mirror replaces the file's sources", "", R"({"a.bin": "https://mirror.test/a"})",
       {"https://mirror.test/a"}, {}},
      {"both", "http://s.test", R"({"d.tar.gz": "https://m.test/d"})",
       {"http://s.test/p/" + digest + "/a.bin", "http://127.0.0.1:1/a.bin", "https://example.org/a.bin"},
       {"http://s.test/p/0000000000000000000000000000000000000000000000000000000000000000/d.tar.gz",
        "https://m.test/d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = tvrl_models::with_sources(*base, c.server, c.mirrors);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->packs[0].files[0].urls, c.a_urls);
    EXPECT_EQ(m->packs[0].files[1].urls, c.d_urls);
  }
  // The settings are held to the same rules as the manifest: only http or https, and no line
  // breaks. The mirrors must be a JSON object, so a list is refused.
  EXPECT_FALSE(tvrl_models::with_sources(*base, "ftp://s.test", ""));
  EXPECT_FALSE(tvrl_models::with_sources(*base, "", R"({"a.bin": "file:///etc/passwd"})"));
  EXPECT_FALSE(tvrl_models::with_sources(*base, "", "[1]"));
  EXPECT_FALSE(tvrl_models::with_sources(*base, "https://s.test/\r\nX: 1", ""));
  EXPECT_FALSE(tvrl_models::with_sources(*base, "", R"({"a.bin": "https://m.test/a\nX: 1"})"));
}

// file name -> upstream address, from the table of MODEL_SOURCES.md.
std::map<std::string, std::string> upstream_sources() {
  std::map<std::string, std::string> out;
  const std::string text = tvrl_base::read_file(TVRL_MODEL_SOURCES_MD).value();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // The last line may lack a newline. It then ends at the end of the text, and pos moves past
    // it, which ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // "| pack | file | URL | status | evidence |"
    std::vector<std::string> cells;
    std::size_t at = 0;
    while ((at = line.find("| ", at)) != std::string::npos) {
      const std::size_t stop = line.find(" |", at + 2);
      if (stop == std::string::npos) break;
      cells.push_back(line.substr(at + 2, stop - at - 2));
      // Moves to the bar that closes this cell, as it also opens the next one. For "| pack | file
      // |" the first cell is found at 0 and stops at 6, so the search goes on from the bar at 7.
      at = stop + 1;
    }
    if (cells.size() >= 3 && cells[2].rfind("https://", 0) == 0) out[cells[1]] = cells[2];
  }
  return out;
}

TEST(Manifest, UpstreamSourceOfEveryFile) {
  const auto upstream = upstream_sources();
  ASSERT_EQ(upstream.size(), 14u);
  auto base = tvrl_models::parse_manifest(tvrl_models::embedded_manifest_text());
  ASSERT_TRUE(base);
  // One manifest without any settings and one with a server. Both come from the same base, so the
  // same pack and file index names the same file in each.
  auto plain = tvrl_models::with_sources(*base, "", "");
  auto served = tvrl_models::with_sources(*base, "https://dl.example/packs", "");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(served);
  std::size_t files = 0;
  for (std::size_t p = 0; p < plain->packs.size(); ++p) {
    for (std::size_t f = 0; f < plain->packs[p].files.size(); ++f) {
      const auto& file = plain->packs[p].files[f];
      SCOPED_TRACE(file.name);
      // Fatal, because at() on the next line would throw for a file that the table does not list.
      ASSERT_EQ(upstream.count(file.name), 1u);
      const std::string& up = upstream.at(file.name);
      // The embedded manifest must list exactly the documented address, and the served variant
      // puts the server's address in front of it.
      EXPECT_EQ(file.urls, std::vector<std::string>{up});
      EXPECT_EQ(served->packs[p].files[f].urls,
                (std::vector<std::string>{"https://dl.example/packs/" + plain->packs[p].id + "/" +
                                              file.sha256 + "/" + file.name,
                                          up}));
      ++files;
    }
  }
  // Together with the 14 table rows checked above, this shows that the table and the manifest name
  // the same files, with none left over on either side.
  EXPECT_EQ(files, 14u);
}

TEST(Manifest, ProcessManifestOnceAcrossThreads) {
  // This binary keeps the built-in manifest; see manifest_override_test for the override.
  ASSERT_EQ(std::getenv("TVRL_MODELS_MANIFEST"), nullptr);
  // Sized before the threads start, so the vector never reallocates while they run. Each thread
  // writes only its own slot, which needs no lock, and the slots are read after the joins.
  std::vector<const Manifest*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &tvrl_models::manifest(); });
  }
  for (auto& t : threads) t.join();
  // A set of the eight pointers has one element only if all threads were given the same manifest
  // object.
  EXPECT_EQ(std::set<const Manifest*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0]->packs.size(), 4u);
  EXPECT_EQ(seen[0]->packs[2].id, "voicevox-ja");
  // The embedded manifest with this build's source settings.
  auto built = tvrl_models::with_sources(tvrl_models::parse_manifest(tvrl_models::embedded_manifest_text()).value(),
                                         tvrl_models::build_models_server(), tvrl_models::build_models_mirrors());
  ASSERT_TRUE(built);
  EXPECT_EQ(seen[0]->packs[3].files[1].urls, built->packs[3].files[1].urls);
}

// Each case runs in a child process: the process manifest is built once.
TEST(ManifestOverride, AnUnusableFileGivesNoPacksAndSaysWhy) {
  // In this style the child process runs the test again from its start instead of continuing from
  // a fork. That is why it suits a program that has already started threads, and why the child
  // does not inherit a manifest built earlier.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto dir = std::move(tvrl_base::TempDir::create("manifest-").value());
  const auto bad = dir.path() / "bad.json";
  ASSERT_TRUE(tvrl_base::write_file_atomic(bad, R"({"schema": 1})"));
  const std::string path = bad.string();
  const std::pair<std::string, std::string> cases[] = {
      {path, "0 packs; model manifest .*bad.json: missing field `packs`"},
      {path + ".none", "0 packs; model manifest .*bad.json.none: "},
  };
  for (const auto& [file, said] : cases) {
    SCOPED_TRACE(file);
    // The variable has to be set before the first call that builds the manifest. The child prints
    // the pack count and the error to stderr, which is matched against the pattern, and exit code
    // 0 shows that a bad file does not end the process.
    EXPECT_EXIT(
        {
          ::setenv("TVRL_MODELS_MANIFEST", file.c_str(), 1);
          const auto& problem = tvrl_models::manifest_error();
          std::fprintf(stderr, "%zu packs; %s\n", tvrl_models::manifest().packs.size(),
                       problem ? problem->message.c_str() : "no error");
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), said);
  }
}

}  // namespace
