/*
 * Turns Chinese text with Latin runs in it into a string of phonetic symbols and a list of
 * segments that tie symbols to their source. g2p_transformed_segments maps punctuation, splits the
 * text into runs, and sends Latin ones to the caller's function and the others to
 * phonemize_segments. There the text is cut into tagged words; word_stages finds each word's
 * initials and finals after tone changes, and word_phonemes maps them to symbols. Within a Chinese
 * run the string is the segments joined, so a changed segment means joining again.
 */
#include "tvrl_g2p/zh/frontend.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "tvrl_base/utf8.hpp"
#include "tvrl_g2p/data.hpp"
#include "tvrl_g2p/icu.hpp"
#include "tvrl_g2p/py.hpp"
#include "tvrl_g2p/regex.hpp"
#include "tvrl_g2p/zh/jieba.hpp"
#include "tvrl_g2p/zh/pinyin.hpp"
#include "tvrl_g2p/zh/sandhi.hpp"
#include "../strings.hpp"

namespace tvrl_g2p::zh::frontend {
namespace {

using tvrl_base::decode_utf8;
using tvrl_base::encode_utf8;
using strings::replace_all;

constexpr std::u32string_view kPunc = U";:,.!?—…\"()“”";
constexpr std::string_view kUnknown = "❓";

// These words skip the test of tag and not_erhua on the whole word in word_stages.
const std::unordered_set<std::string_view>& must_erhua() {
  static const std::unordered_set<std::string_view> set = {
      "小院儿", "胡同儿", "范儿", "老汉儿", "撒欢儿", "寻老礼儿", "妥妥儿", "媳妇儿"};
  return set;
}

// Words in which 儿 stays a syllable of its own. word_stages looks up the whole word and also its
// last two characters, so 小女儿 is covered by 女儿.
const std::unordered_set<std::string_view>& not_erhua() {
  static const std::unordered_set<std::string_view> set = {
      "虐儿", "为儿", "护儿", "瞒儿", "救儿", "替儿", "有儿", "一儿", "我儿", "俺儿", "妻儿",
      "拐儿", "聋儿", "乞儿", "患儿", "幼儿", "孤儿", "婴儿", "婴幼儿", "连体儿", "脑瘫儿",
      "流浪儿", "体弱儿", "混血儿", "蜜雪儿", "舫儿", "祖儿", "美儿", "应采儿", "可儿", "侄儿",
      "孙儿", "侄孙儿", "女儿", "男儿", "红孩儿", "花儿", "虫儿", "马儿", "鸟儿", "猪儿",
      "猫儿", "狗儿", "少儿"};
  return set;
}

// False for an empty text, so an empty word counts neither as CJK nor as space.
bool all_chars(std::string_view s, bool (*pred)(char32_t)) {
  if (s.empty()) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!pred(tvrl_base::next_code_point(s, i))) return false;
  }
  return true;
}

bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }
bool is_space_char(char32_t c) { return py::is_space(c); }

// Trims py::is_space characters from both ends.
std::string trim_space(std::string_view s) {
  std::u32string c = decode_utf8(s);
  std::size_t b = 0, e = c.size();
  while (b < e && py::is_space(c[b])) ++b;
  while (e > b && py::is_space(c[e - 1])) --e;
  return encode_utf8(std::u32string_view(c).substr(b, e - b));
}

// Has to join in the same way as the last loop of phonemize_segments, whose string it replaces.
std::string join_phonemes(const std::vector<PhonemeSegment>& segs) {
  std::string s;
  for (const auto& seg : segs) s += seg.phonemes + seg.whitespace;
  return s;
}

// Group 1 is a run with at least one ASCII letter, group 2 a run with none. Space goes with what
// stands before it: "用 GPT 说" splits into "用 ", "GPT " and "说".
const Regex& split_pattern() {
  static const Regex re = [] {
    auto r = Regex::compile("([A-Za-z '-]*[A-Za-z][A-Za-z '-]*)|([^A-Za-z]+)");
    if (!r) data::fatal("pattern");
    return std::move(*r);
  }();
  return re;
}

// The 17 numerals after which 为 is read wéi.
constexpr std::u32string_view kNumerals = U"零〇一二两三四五六七八九十百千万亿";

// Reads 为 before a numeral in the second tone; true when anything changed.
bool apply_wei_rule(std::vector<PhonemeSegment>& segs) {
  bool changed = false;
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    // In phonemes, 为 is the symbol that zh_map gives for uei, followed by the tone digit; it is
    // not the character of the text.
    if (segs[i].text != "为" || segs[i].phonemes != "为4") continue;
    const std::string& next = segs[i + 1].text;
    if (next.empty()) continue;
    std::size_t k = 0;
    if (kNumerals.find(tvrl_base::next_code_point(next, k)) == std::u32string_view::npos) {
      continue;
    }
    segs[i].phonemes = "为2";
    // The units repeat the reading, so they have to change with it.
    for (auto& u : segs[i].units) u.phonemes = "为2";
    changed = true;
  }
  return changed;
}

}  // namespace

bool is_punc(std::string_view word) {
  const std::u32string c = decode_utf8(word);
  return c.size() == 1 && kPunc.find(c[0]) != std::u32string_view::npos;
}

// Besides pinyin parts the table knows ii, iii and R, which word_stages produces, and the tone
// digits. An unknown part gives no value.
std::optional<std::string_view> zh_map(std::string_view part) {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"b", "ㄅ"},   {"p", "ㄆ"},    {"m", "ㄇ"},   {"f", "ㄈ"},    {"d", "ㄉ"},
      {"t", "ㄊ"},   {"n", "ㄋ"},    {"l", "ㄌ"},   {"g", "ㄍ"},    {"k", "ㄎ"},
      {"h", "ㄏ"},   {"j", "ㄐ"},    {"q", "ㄑ"},   {"x", "ㄒ"},    {"zh", "ㄓ"},
      {"ch", "ㄔ"},  {"sh", "ㄕ"},   {"r", "ㄖ"},   {"z", "ㄗ"},    {"c", "ㄘ"},
      {"s", "ㄙ"},   {"a", "ㄚ"},    {"o", "ㄛ"},   {"e", "ㄜ"},    {"ie", "ㄝ"},
      {"ai", "ㄞ"},  {"ei", "ㄟ"},   {"ao", "ㄠ"},  {"ou", "ㄡ"},   {"an", "ㄢ"},
      {"en", "ㄣ"},  {"ang", "ㄤ"},  {"eng", "ㄥ"}, {"er", "ㄦ"},   {"i", "ㄧ"},
      {"u", "ㄨ"},   {"v", "ㄩ"},    {"ii", "ㄭ"},  {"iii", "十"},  {"ve", "月"},
      {"ia", "压"},  {"ian", "言"},  {"iang", "阳"}, {"iao", "要"}, {"in", "阴"},
      {"ing", "应"}, {"iong", "用"}, {"iou", "又"}, {"ong", "中"},  {"ua", "穵"},
      {"uai", "外"}, {"uan", "万"},  {"uang", "王"}, {"uei", "为"}, {"uen", "文"},
      {"ueng", "瓮"}, {"uo", "我"},  {"van", "元"}, {"vn", "云"},   {";", ";"},
      {":", ":"},    {",", ","},     {".", "."},    {"!", "!"},     {"?", "?"},
      {"—", "—"},    {"…", "…"},     {"\"", "\""},  {"(", "("},     {")", ")"},
      {"“", "“"},    {"”", "”"},     {"/", "/"},    {" ", " "},     {"1", "1"},
      {"2", "2"},    {"3", "3"},     {"4", "4"},    {"5", "5"},     {"R", "R"},
  };
  auto it = table.find(part);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Works in steps: raw finals, the split of i by its initial, tone sandhi, then the merging of a
// last 儿 into the syllable before. read_finals holds the state before sandhi and sandhi_finals the
// one after it; initials and finals are the end result, one entry shorter than the word if 儿 was
// merged.
WordStages Frontend::word_stages(std::string_view word, std::string_view tag) const {
  auto [initials, finals] = pinyin::get().initials_finals(word);
  const std::u32string c = decode_utf8(word);
  for (std::size_t i = 0; i < c.size() && i < finals.size(); ++i) {
    if (c[i] == U'嗯') finals[i] = "n2";
  }
  const std::size_t pairs = std::min(initials.size(), finals.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    std::string& f = finals[i];
    const std::u32string fc = decode_utf8(f);
    // Only a bare i with its tone qualifies; in in1 the second character is a letter. After sh, i4
    // becomes iii4, after z it becomes ii4.
    if (fc.size() < 2 || fc[0] != U'i' || !icu::is_number(fc[1])) continue;
    const std::string& ini = initials[i];
    if (ini == "zh" || ini == "ch" || ini == "sh" || ini == "r") {
      replace_all(f, "i", "iii");
    } else if (ini == "z" || ini == "c" || ini == "s") {
      replace_all(f, "i", "ii");
    }
  }
  WordStages st;
  st.read_finals = finals;
  st.sandhi_finals = sandhi::ToneSandhi{}.modified_tone(word, tag, finals);

  std::vector<std::string> f = st.sandhi_finals;
  const std::size_t n = f.size();
  // Moves initials and f away, so it can only be used as the final return.
  auto unchanged = [&] {
    st.initials = std::move(initials);
    st.finals = std::move(f);
    return st;
  };
  // The merging below accepts er2 and er5 only, so er1 is changed first. The exits without merging
  // keep er2 as well.
  if (n > 0 && n - 1 < c.size() && c[n - 1] == U'儿' && f[n - 1] == "er1") f[n - 1] = "er2";
  if (!must_erhua().count(word)) {
    if (not_erhua().count(word) || tag == "nr" || tag == "a" || tag == "j") return unchanged();
  }
  // With unequal counts a final can't be tied to its character, so nothing is merged.
  if (n != c.size()) return unchanged();
  const std::string last2 =
      encode_utf8(std::u32string_view(c).substr(c.size() >= 2 ? c.size() - 2 : 0));
  std::vector<std::string> new_initials, new_finals;
  for (std::size_t j = 0; j < n; ++j) {
    if (j == n - 1 && c[j] == U'儿' && (f[j] == "er2" || f[j] == "er5") &&
        !not_erhua().count(last2) && !new_finals.empty()) {
      std::string& g = new_finals.back();
      const std::u32string gc = decode_utf8(g);
      if (gc.empty()) {
        g = "R";
      } else {
        // R goes in before the last character, the tone: an4 followed by 儿 becomes anR4, and 儿
        // gets no entry of its own.
        g = encode_utf8(std::u32string_view(gc).substr(0, gc.size() - 1)) + "R" +
            encode_utf8(gc.back());
      }
      continue;
    }
    // A missing initial is stored as empty, so both lists keep the same length.
    new_initials.push_back(j < initials.size() ? initials[j] : std::string());
    new_finals.push_back(f[j]);
  }
  st.initials = std::move(new_initials);
  st.finals = std::move(new_finals);
  return st;
}

// Joins the parts with "_", puts another before each R and digit, and maps piece by piece: zh and
// ong1 become zh_ong_1 and then ㄓ中1.
std::string Frontend::word_phonemes(std::string_view word, std::string_view tag) const {
  const WordStages st = word_stages(word, tag);
  std::string joined;
  bool first = true;
  auto add = [&](const std::string& part) {
    if (!first) joined += '_';
    joined += part;
    first = false;
  };
  const std::size_t pairs = std::min(st.initials.size(), st.finals.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::string& ini = st.initials[i];
    const std::string& fin = st.finals[i];
    if (!ini.empty()) add(ini);
    // A mark that stands as both initial and final is added once.
    if (!fin.empty() && !(is_punc(fin) && fin == ini)) add(fin);
  }
  // A final of e alone turns into er when 儿 is merged: g_eR1 becomes g_er1. The "_" in the search
  // keeps ieR out; its R becomes a piece of its own in the next step, so this one must run first.
  replace_all(joined, "_eR", "_er");
  replace_all(joined, "R", "_R");
  std::string spaced;
  spaced.reserve(joined.size() + 8);
  std::size_t i = 0;
  while (i < joined.size()) {
    const std::size_t at = i;
    const char32_t ch = tvrl_base::next_code_point(joined, i);
    if ((ch >= U'0' && ch <= U'9') || (ch >= 0xFF10 && ch <= 0xFF19)) spaced += '_';
    spaced.append(joined, at, i - at);
  }
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = spaced.find('_', start);
    const std::string_view piece = std::string_view(spaced).substr(
        start, sep == std::string::npos ? std::string::npos : sep - start);
    // An empty piece has no entry either, so a word without any parts gives kUnknown.
    const auto sym = zh_map(piece);
    out += sym ? *sym : kUnknown;
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return out;
}

// Shares a word's phonemes out over its characters. Each character is first read alone, and those
// readings are kept if joined they equal phonemes. Where sandhi or a merged 儿 makes them differ,
// the cut is by count and need not fall on syllable borders.
std::vector<PhonemeUnit> Frontend::word_phoneme_units(std::string_view word,
                                                      std::string_view tag,
                                                      std::string_view phonemes) const {
  const std::u32string c = decode_utf8(word);
  if (c.size() == 1) return {PhonemeUnit{std::string(word), word_phonemes(word, tag)}};
  std::vector<PhonemeUnit> units;
  std::string concat;
  for (char32_t ch : c) {
    const std::string s = encode_utf8(ch);
    units.push_back(PhonemeUnit{s, word_phonemes(s, tag)});
    concat += units.back().phonemes;
  }
  if (concat == phonemes) return units;
  // Cut the word's phonemes by count of characters.
  const std::u32string p = decode_utf8(phonemes);
  const std::size_t r = p.size(), q = c.size();
  std::size_t prev = 0;
  for (std::size_t i = 0; i < q; ++i) {
    // 7 symbols over 2 characters are cut at 3 and 7. The last cut is always r, so no symbol is
    // lost; with fewer symbols than characters some units stay empty.
    const std::size_t e = std::min(r, (i + 1) * r / q);
    units[i].phonemes = encode_utf8(std::u32string_view(p).substr(prev, e - prev));
    prev = e;
  }
  return units;
}

std::pair<std::string, std::vector<PhonemeSegment>> Frontend::phonemize_segments(
    std::string_view text) const {
  const sandhi::Pairs pairs =
      sandhi::ToneSandhi{}.pre_merge_for_modify(jieba::get().posseg(text));
  std::vector<Token> tokens;
  for (const auto& [word, raw_tag] : pairs) {
    std::string tag = raw_tag;
    // A word tagged x but made of CJK characters alone can still be read, and the tag X takes it
    // past the tests for x below.
    if (tag == "x" && all_chars(word, is_cjk)) tag = "X";
    if (tag != "x" && is_punc(word)) tag = "x";
    if (tag == "x" || tag == "eng") {
      if (all_chars(word, is_space_char)) {
        // Space makes no token of its own: it is attached to the token before, and dropped at the
        // start of the run.
        if (!tokens.empty()) tokens.back().whitespace += word;
        continue;
      }
      Token t;
      t.tag = tag;
      t.text = word;
      if (tag == "x" && is_punc(word)) {
        t.phonemes = word;
        t.units.push_back(PhonemeUnit{"", word});
      } else {
        // phonemes stays unset for text that can't be read here, and the last loop then writes
        // kUnknown.
        t.units.push_back(PhonemeUnit{"", std::string(kUnknown)});
      }
      tokens.push_back(std::move(t));
      continue;
    }
    // A slash parts two read words only if no space lies between them and the first is neither a
    // mark nor unread text.
    if (!tokens.empty() && tokens.back().tag != "x" && tokens.back().tag != "eng" &&
        tokens.back().whitespace.empty()) {
      tokens.back().whitespace = "/";
    }
    Token t;
    t.tag = tag;
    t.text = word;
    t.phonemes = word_phonemes(word, tag);
    t.units = word_phoneme_units(word, tag, *t.phonemes);
    tokens.push_back(std::move(t));
  }
  std::string out;
  std::vector<PhonemeSegment> segs;
  segs.reserve(tokens.size());
  for (auto& t : tokens) {
    PhonemeSegment s;
    s.text = std::move(t.text);
    s.phonemes = t.phonemes ? std::move(*t.phonemes) : std::string(kUnknown);
    s.units = std::move(t.units);
    s.whitespace = std::move(t.whitespace);
    out += s.phonemes + s.whitespace;
    segs.push_back(std::move(s));
  }
  return {std::move(out), std::move(segs)};
}

const Frontend& frontend() {
  static const Frontend instance;
  return instance;
}

// Stops and closing marks get a space after them, opening marks one before: 你好（世界） becomes "你好
// (世界)", with the outer space trimmed.
std::string map_punctuation(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
      {"、", ", "}, {"，", ", "}, {"。", ". "}, {"．", ". "}, {"！", "! "}, {"：", ": "},
      {"；", "; "}, {"？", "? "}, {"«", " “"}, {"»", "” "}, {"《", " “"}, {"》", "” "},
      {"「", " “"}, {"」", "” "}, {"【", " “"}, {"】", "” "}, {"（", " ("}, {"）", ") "},
  };
  std::string s(text);
  for (const auto& [from, to] : kMap) replace_all(s, from, to);
  return trim_space(s);
}

std::vector<Segment> segments(std::string_view text) {
  std::vector<Segment> out;
  const std::u32string t = decode_utf8(text);
  for (const Match& m : split_pattern().find_all(t)) {
    // A run of nothing but space falls through and is given as a Latin segment with empty text.
    if (m.has(2)) {
      std::string z = trim_space(encode_utf8(m.str(t, 2)));
      if (!z.empty()) {
        out.push_back(Segment{false, std::move(z)});
        continue;
      }
    }
    out.push_back(Segment{true, m.has(1) ? trim_space(encode_utf8(m.str(t, 1))) : std::string()});
  }
  return out;
}

// Blank text gives an empty result without a call to english. Each run adds one string, joined to
// the next by a space, while the segments of all runs form one list in text order.
std::pair<std::string, std::vector<PhonemeSegment>> g2p_transformed_segments(
    std::string_view text, const EnglishFn& english) {
  if (trim_space(text).empty()) return {};
  const std::string mapped = map_punctuation(text);
  std::vector<std::string> run_phonemes;
  std::vector<PhonemeSegment> all;
  for (const Segment& run : segments(mapped)) {
    if (run.latin) {
      SegmentedPhonemes r = english(run.text);
      run_phonemes.push_back(std::move(r.phonemes));
      for (auto& s : r.segments) all.push_back(std::move(s));
      continue;
    }
    auto [p, segs] = frontend().phonemize_segments(run.text);
    // The rule looks at the following word, so it needs two segments, and it does not reach into
    // the next run. It changes segs in place, which leaves p out of date until it is joined again.
    if (segs.size() >= 2 && apply_wei_rule(segs)) p = join_phonemes(segs);
    run_phonemes.push_back(std::move(p));
    for (auto& s : segs) all.push_back(std::move(s));
  }
  std::string phonemes;
  for (std::size_t i = 0; i < run_phonemes.size(); ++i) {
    if (i > 0) phonemes += ' ';
    phonemes += run_phonemes[i];
  }
  return {std::move(phonemes), std::move(all)};
}

}  // namespace tvrl_g2p::zh::frontend
