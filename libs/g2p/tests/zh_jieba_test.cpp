/*
 * Checks word segmentation and part-of-speech tagging, both on the shipped tables through seg()
 * and on tiny ones built with Jieba::parse. Text is turned into a graph of dictionary words, the
 * route picks the most probable path through it, and stretches of single characters that form no
 * dictionary word go to a hidden Markov model. The loading tests fix how dictionary lines and
 * model JSON are read, since the frequencies decide the route. The tiny dictionaries let a score
 * be worked out by hand.
 */
#include "tvrl_g2p/zh/jieba.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using tvrl_g2p::zh::jieba::Jieba;
using tvrl_g2p::zh::jieba::Tagged;
using Words = std::vector<std::string>;

const Jieba& seg() { return tvrl_g2p::zh::jieba::get(); }

std::string join_tagged(const Tagged& t) {
  std::string s;
  for (const auto& [w, tag] : t) s += (s.empty() ? "" : " / ") + w + ":" + tag;
  return s;
}

// A model file with a tiny part-of-speech section.
std::string hmm_json(const std::string& finalseg_extra = "", const std::string& posseg = "") {
  // finalseg_extra is pasted after the emit member, so it must bring its own leading comma.
  std::string fs = R"({"start": {"B": -0.5, "S": -1.0}, "trans": {"B": {"E": -0.5}},
                      "emit": {"B": {"甲": -1.0}})" + finalseg_extra + "}";
  // State keys join a position letter and a tag with a comma, as in S,n. A posseg argument
  // replaces this whole section.
  std::string ps = posseg.empty()
                       ? R"({"start": {"S,n": -1.0}, "trans": {"S,n": {"S,n": -0.1}},
                            "emit": {"S,n": {"甲": -1.0}}, "char_states": {"甲": ["S,n"]}})"
                       : posseg;
  return R"({"finalseg": )" + fs + R"(, "posseg": )" + ps + "}";
}

TEST(ZhJiebaLoad, ShippedDictionaryAndModels) {
  EXPECT_EQ(seg().word_count(), 349045u);
  EXPECT_NEAR(seg().log_total(), std::log(60101967.0), 1e-12);
  EXPECT_EQ(seg().freq("AT&T"), 3u);
  EXPECT_EQ(seg().tag_of("龢"), "zg");
  EXPECT_EQ(seg().tag_of("不存在的词语"), "x");
  EXPECT_EQ(seg().pos_hmm().size(), 256u);
  // Scores are logarithms, so a state that cannot start a word holds the floor kMinProb; a 0 here
  // would mean certainty.
  EXPECT_EQ(seg().finalseg().start[1], tvrl_g2p::zh::jieba::kMinProb);
  const auto& cs = seg().pos_hmm().char_states;
  ASSERT_TRUE(cs.count(U'一'));
  EXPECT_EQ(cs.at(U'一').size(), 60u);
  const auto& de = cs.at(U'的');
  ASSERT_EQ(de.size(), 27u);
  EXPECT_EQ(seg().pos_hmm().states[de[0]].letter, U'S');
  EXPECT_EQ(seg().pos_hmm().states[de[0]].tag, "uj");
}

TEST(ZhJiebaLoad, DictionaryLineRules) {
  const std::string dict =
      "甲乙 +7 n\r\n"
      "丙 12x v\n"
      "丁  5 v\n"          // two spaces: empty frequency field
      "戊 99999999999999999999 a\n"
      "  己 4  \n"         // trimmed; no tag
      "\n"
      "甲乙 3 vn\n"        // repeated word: last line wins, both count
      "庚 2";
  auto j = Jieba::parse(dict, hmm_json());
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_EQ(j->freq("甲乙"), 3u);
  EXPECT_EQ(j->tag_of("甲乙"), "vn");
  // The whole field must be a number: 12x counts as 0, not 12. A value too large for the integer
  // type also gives 0.
  EXPECT_EQ(j->freq("丙"), 0u);
  EXPECT_EQ(j->freq("丁"), 0u);
  // Fields are split at single spaces, so the second space makes field two empty and shifts 5 into
  // the tag position.
  EXPECT_EQ(j->tag_of("丁"), "5");
  EXPECT_EQ(j->freq("戊"), 0u);
  EXPECT_EQ(j->freq("己"), 4u);
  EXPECT_EQ(j->tag_of("己"), "x");
  EXPECT_EQ(j->freq("庚"), 2u);
  EXPECT_EQ(j->word_count(), 6u);
  // The total sums the lines, not the stored words: 7 from the replaced 甲乙 line, 4, 3 and 2 make
  // 16, although freq now gives 3.
  EXPECT_NEAR(j->log_total(), std::log(7.0 + 4 + 3 + 2), 1e-12);
}

TEST(ZhJiebaLoad, MalformedModelMessages) {
  struct Case {
    std::string json;
    std::string message;
  };
  const std::vector<Case> cases = {
      {hmm_json(R"(, "extra": 1)"), ""},  // unknown members are ignored
      {R"({"finalseg": {"start": {}, "trans": {}, "emit": {}}})", "jieba_hmm.json"},
      {"not json", "jieba_hmm.json"},
      {hmm_json() + " x", "jieba_hmm.json"},
      {R"({"finalseg": {"start": {"Q": 1}, "trans": {}, "emit": {}}, "posseg": {}})", "B/E/M/S"},
      {R"({"finalseg": {"start": {"": 1}, "trans": {}, "emit": {}}, "posseg": {}})",
       "non-empty key"},
      {hmm_json("", R"({"start": {}, "trans": {"Sn": {}}, "emit": {}, "char_states": {}})"),
       "state key"},
      {hmm_json("", R"({"start": {}, "trans": {",n": {}}, "emit": {}, "char_states": {}})"),
       "non-empty key"},
      {hmm_json("", R"({"start": {"B,v": 0}, "trans": {"S,n": {}}, "emit": {},
                        "char_states": {}})"),
       "no entry found for key"},
  };
  for (const auto& c : cases) {
    auto j = Jieba::parse("甲 1 n\n", c.json);
    if (c.message.empty()) {
      EXPECT_TRUE(j.ok()) << c.json;
    } else {
      ASSERT_FALSE(j.ok()) << c.json;
      EXPECT_EQ(j.error().rfind(c.message, 0), 0u) << j.error();
    }
  }
}

TEST(ZhJiebaCut, ShippedExamples) {
  struct Case {
    std::string text;
    Words words;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"我来到北京清华大学", {"我", "来到", "北京", "清华大学"}},
      {"他来到了网易杭研大厦", {"他", "来到", "了", "网易", "杭研", "大厦"}},
      {"iPhone手机12.5%的用户，。！", {"iPhone", "手机", "12.5%", "的", "用户", "，。！"}},
      {"ver1.2.3版本", {"ver1.2", ".", "3", "版本"}},
      {"_init_", {"_", "init", "_"}},
      {"50%的人", {"50%", "的", "人"}},
      {"１２３个", {"１２３", "个"}},
      {"café咖啡", {"caf", "é", "咖啡"}},
      {"中华人民共和国", {"中华人民共和国"}},
      {"  a\r\nb\rc", {" ", " ", "a", "\r\n", "b", "\r", "c"}},
  };
  // Only one decimal part belongs to a number, so ver1.2.3 breaks after ver1.2. Adjacent marks
  // stay together as one word, but spaces come out singly, and a carriage return is kept with the
  // line feed after it.
  for (const auto& c : cases) EXPECT_EQ(seg().cut(c.text), c.words) << c.text;
}

TEST(ZhJiebaCut, SearchCut) {
  EXPECT_TRUE(seg().cut_for_search("").empty());
  // Shorter dictionary words come before the word that contains them, pairs first and then
  // triples: 共和 precedes 共和国.
  EXPECT_EQ(seg().cut_for_search("我来到北京清华大学"),
            (Words{"我", "来到", "北京", "清华", "华大", "大学", "清华大学"}));
  EXPECT_EQ(seg().cut_for_search("中华人民共和国"),
            (Words{"中华", "华人", "人民", "共和", "共和国", "中华人民共和国"}));
  EXPECT_EQ(seg().cut_for_search("北京"), (Words{"北京"}));
}

// Tiny dictionaries show the route's tie rule and the buffer rules.
TEST(ZhJiebaCut, RouteTiesAndBuffer) {
  // Every word has the same frequency, so 甲乙/丙 and 甲/乙丙 score exactly
  // alike; the path whose first word is longer wins.
  auto j = Jieba::parse("甲 4 n\n乙 4 n\n丙 4 n\n甲乙 4 n\n乙丙 4 n\n", hmm_json());
  ASSERT_TRUE(j.ok()) << j.error();
  const std::u32string text = U"甲乙丙";
  auto graph = j->dag(text);
  ASSERT_EQ(graph.size(), 3u);
  // Each entry lists the inclusive end indexes of words starting there: 甲 ends at 0 and 甲乙 at 1.
  EXPECT_EQ(graph[0], (std::vector<std::size_t>{0, 1}));
  auto r = j->route(text, graph);
  ASSERT_EQ(r.size(), 4u);
  // The extra entry past the text scores 0, so the sums from the right have a base. Every word
  // here has probability 4/20, so two words score 2 log 0.2 and three single characters score
  // less.
  EXPECT_EQ(r[3].first, 0.0);
  EXPECT_EQ(r[0].second, 1u);
  EXPECT_EQ(j->cut("甲乙丙"), (Words{"甲乙", "丙"}));

  // A single-step stretch that is itself a word of positive frequency comes
  // out character by character; one of frequency 0 goes to the model.
  auto k = Jieba::parse("甲 9000 n\n乙 9000 n\n甲乙 1 n\n丙丁 0 n\n", hmm_json());
  ASSERT_TRUE(k.ok()) << k.error();
  // The total is 18001, so 甲 and 乙 together score about log 0.25 and beat 甲乙 at log(1/18001).
  EXPECT_EQ(k->cut("甲乙"), (Words{"甲", "乙"}));
  const auto g = k->dag(U"丙丁");
  EXPECT_EQ(g[0], (std::vector<std::size_t>{0}));  // frequency 0 is no word
}

TEST(ZhJiebaCut, UnknownCharactersStillGetStates) {
  // U+9FD0 is in no emission map: the transitions decide, and it stays one word.
  EXPECT_EQ(seg().cut("\u9FD0"), (Words{"\u9FD0"}));
  const auto words = seg().cut("\u9FD0\u9FD1\u9FD2");
  std::string joined;
  for (const auto& w : words) joined += w;
  EXPECT_EQ(joined, "\u9FD0\u9FD1\u9FD2");
}

TEST(ZhJiebaPosseg, ShippedExamples) {
  struct Case {
    std::string text;
    std::string tagged;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"我来到北京清华大学", "我:r / 来到:v / 北京:ns / 清华大学:nt"},
      {"iPhone手机12.5%的用户，。！",
       "iPhone:eng / 手机:n / 12.5:m / %:x / 的:uj / 用户:n / ，:x / 。:x / ！:x"},
      {"ver1.2.3版本", "ver1:eng / .2.3:m / 版本:n"},
      {"3D打印", "3:m / D:eng / 打印:v"},
      {"x86架构", "x86:eng / 架构:n"},
      {"AT&T公司", "AT&T:nz / 公司:n"},
      {"他来到了网易杭研大厦", "他:r / 来到:v / 了:ul / 网易:n / 杭:j / 研:vn / 大厦:n"},
      {"\u9FD0", "\u9FD0:x"},
      {"\u3400", "\u3400:x"},
  };
  // Unlike cut, tagging separates % from 12.5 and lists adjacent marks one by one.
  for (const auto& c : cases) EXPECT_EQ(join_tagged(seg().posseg(c.text)), c.tagged) << c.text;

  const Tagged ws = seg().posseg("  \r\n\r");
  const Tagged want = {{" ", "x"}, {" ", "x"}, {"\r\n", "x"}, {"\r", "x"}};
  EXPECT_EQ(ws, want);
}

TEST(ZhJiebaPosseg, BufferedDictionaryWordGivesCharacters) {
  auto j = Jieba::parse("甲 9000 n\n乙 9000 v\n甲乙 1 q\n", hmm_json());
  ASSERT_TRUE(j.ok()) << j.error();
  // The route prefers the single characters, and each takes its own dictionary tag, not q from 甲乙.
  EXPECT_EQ(j->posseg("甲乙"), (Tagged{{"甲", "n"}, {"乙", "v"}}));
  // A sign between number and Latin stretches is its own gap.
  EXPECT_EQ(j->posseg("a1+2"), (Tagged{{"a1", "eng"}, {"+", "x"}, {"2", "m"}}));
}

TEST(ZhJiebaPosseg, WordsJoinToText) {
  const std::string text = "今天，我们在AT&T的3D实验室里测试了GPT-4o模型。\n结果：很好！";
  std::string joined;
  for (const auto& [w, t] : seg().posseg(text)) joined += w;
  EXPECT_EQ(joined, text);
  joined.clear();
  for (const auto& w : seg().cut(text)) joined += w;
  EXPECT_EQ(joined, text);
}

}  // namespace
