/*
 * Checks the embedded whitelist text, the character list that `characters()` returns and the
 * parser's handling of edited documents. The embedded text is first compared with the data file,
 * then serves as the reference for the list's order. The parser tests parse that text into a JSON
 * tree, change it, write it back to text and pass it to `parse_whitelist`. Exact counts pin the
 * present data, so adding or removing a character means updating them.
 */
#include "tvrl_voicevox/whitelist.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"

namespace tvrl_voicevox {
namespace {

using Doc = nlohmann::ordered_json;

// Each call parses a new tree, so a test can edit its copy without affecting another.
Doc embedded_document() { return Doc::parse(embedded_whitelist()); }

TEST(Whitelist, EmbedsTheDataFileUnchanged) {
  auto file = tvrl_base::read_file(std::filesystem::path(TVRL_DATA_DIR) / "voicevox_whitelist.json");
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ(embedded_whitelist(), *file);
}

TEST(Whitelist, CharactersInDocumentOrderWithTheirFields) {
  const auto& list = characters();
  // Stops the test on a wrong size, before `front()` and the indexed loop below rely on it.
  ASSERT_EQ(list.size(), 44u);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const Character& c) { return c.allowed; }),
            36);
  const Character& first = list.front();
  EXPECT_EQ(first.uuid, "7ffcb7ce-00ec-4bdc-82cd-45a8889e43ff");
  EXPECT_EQ(first.name, "四国めたん");
  EXPECT_EQ(first.voice, "female");
  EXPECT_EQ(first.credit, "VOICEVOX:四国めたん");
  EXPECT_EQ(first.terms_url, "https://zunko.jp/con_ongen_kiyaku.html");
  EXPECT_TRUE(first.allowed);
  EXPECT_FALSE(first.note.empty());
  EXPECT_EQ(first.models, (std::vector<std::string>{"0.vvm", "5.vvm", "s0.vvm"}));

  // The document's own order, entry by entry.
  const Doc doc = embedded_document();
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].uuid, doc["characters"][i]["uuid"].get<std::string>()) << i;
  }
  // A set drops repeats, so reaching 44 entries, the list's own size, proves the uuids distinct.
  std::set<std::string> uuids;
  int female = 0, male = 0, other = 0, name_credits = 0;
  for (const Character& c : list) {
    uuids.insert(c.uuid);
    // Each comparison adds 0 or 1. The expected 28 + 11 + 5 makes 44, leaving no room for a fourth
    // voice value, while 40 name credits leave four characters whose credit differs from their
    // name.
    female += c.voice == "female";
    male += c.voice == "male";
    other += c.voice == "other";
    name_credits += c.credit == "VOICEVOX:" + c.name;
    EXPECT_EQ(c.uuid.size(), 36u) << c.name;
    EXPECT_FALSE(c.models.empty()) << c.name;
  }
  EXPECT_EQ(uuids.size(), 44u);
  EXPECT_EQ(female, 28);
  EXPECT_EQ(male, 11);
  EXPECT_EQ(other, 5);
  EXPECT_EQ(name_credits, 40);
}

TEST(Whitelist, VoicesNamedElsewhereAreAllowed) {
  const char* const uuids[] = {
      "c30dc15a-0992-4f8d-8bb8-ad3b314e6a6f", "1a17ca16-7ee5-4ea5-b191-2f02ace24d21",
      "8eaad775-3119-417e-8cf4-2a10bfd592c8", "67d5d8da-acd7-4207-bb10-b5542d3a663b",
      "0acebdee-a4a5-4e12-a695-e19609728e30", "7d1e7ba7-f957-40e5-a3fc-da49f769ab65",
  };
  for (const char* uuid : uuids) {
    SCOPED_TRACE(uuid);
    const auto& list = characters();
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const Character& c) { return c.uuid == uuid; });
    ASSERT_NE(it, list.end());
    EXPECT_TRUE(it->allowed);
  }
}

TEST(Whitelist, ThreadsShareOneList) {
  // Sized before the threads start, so each thread writes its own element without a lock, and the
  // joins come before the reads.
  std::vector<const std::vector<Character>*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &characters(); });
  }
  for (auto& t : threads) t.join();
  // Compares addresses, so an equal copy of the list would fail.
  for (const auto* p : seen) EXPECT_EQ(p, &characters());
}

TEST(Whitelist, UnreadKeysDoNotMatter) {
  Doc doc = embedded_document();
  doc.erase("engine_version");
  for (auto& c : doc["characters"]) c.erase("policy");
  auto parsed = parse_whitelist(doc.dump(1));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->characters, characters());
}

TEST(Whitelist, MalformedDocumentsNameTheField) {
  struct Case {
    const char* what;
    // A plain function pointer suffices because the lambdas capture nothing.
    void (*edit)(Doc&);
    const char* message_start;
  };
  const Case cases[] = {
      {"credit missing", [](Doc& d) { d["characters"][3].erase("credit"); },
       "missing field `credit` at line "},
      {"allowed not a boolean", [](Doc& d) { d["characters"][0]["allowed"] = "yes"; },
       "invalid type: string \"yes\", expected a boolean at line "},
      {"model name not a text", [](Doc& d) { d["characters"][1]["models"][0] = 5; },
       "invalid type: integer `5`, expected a string at line "},
      {"characters missing", [](Doc& d) { d.erase("characters"); },
       "missing field `characters`"},
      {"entry not an object", [](Doc& d) { d["characters"][2] = 1; },
       "invalid type: integer `1`, expected struct Character at line "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh document per case keeps one edit from causing the next case's error.
    Doc doc = embedded_document();
    c.edit(doc);
    auto parsed = parse_whitelist(doc.dump(1));
    ASSERT_FALSE(parsed.ok());
    // `rfind` with position 0 can match only at the start, so 0 means the message has this prefix;
    // the line number after it stays unchecked.
    EXPECT_EQ(parsed.error().message.rfind(c.message_start, 0), 0u) << parsed.error().message;
  }
  // Written as raw text because a JSON tree cannot hold the same key twice.
  auto repeated = parse_whitelist(R"({"characters": [{"uuid": "a", "uuid": "b"}]})");
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().message.rfind("duplicate field `uuid`", 0), 0u)
      << repeated.error().message;
}

}  // namespace
}  // namespace tvrl_voicevox
