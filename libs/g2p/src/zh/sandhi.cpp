/*
 * Adjusts Mandarin tones to their surroundings. pre_merge_for_modify takes tagged words and joins
 * neighbours whose tones affect one another. modified_tone takes one word with its finals, which
 * carry the tone as a last digit, and rewrites the digits for 不, 一, the neutral tone and third
 * tones, in that order. The order matters because later steps read digits that earlier ones may
 * have changed. Where the inner structure of a word counts, split_word divides it in two with the
 * help of jieba.
 */
#include "tvrl_g2p/zh/sandhi.hpp"

#include <algorithm>
#include <unordered_set>

#include "tvrl_base/utf8.hpp"
#include "tvrl_g2p/py.hpp"
#include "tvrl_g2p/zh/jieba.hpp"
#include "tvrl_g2p/zh/pinyin.hpp"

namespace tvrl_g2p::zh::sandhi {
namespace {

using tvrl_base::decode_utf8;
using tvrl_base::encode_utf8;

// Each literal but the last must end with a space, because adjacent literals are joined and two
// words would otherwise run together into one. neutral_word also matches these entries at the end
// of a longer word.
constexpr std::string_view kMustNeutral =
    "麻烦 麻利 鸳鸯 高粱 骨头 骆驼 马虎 首饰 馒头 馄饨 风筝 难为 "
    "队伍 阔气 闺女 门道 锄头 铺盖 铃铛 铁匠 钥匙 里脊 里头 部分 "
    "那么 道士 造化 迷糊 连累 这么 这个 运气 过去 软和 转悠 踏实 "
    "跳蚤 跟头 趔趄 财主 豆腐 讲究 记性 记号 认识 规矩 见识 裁缝 "
    "补丁 衣裳 衣服 衙门 街坊 行李 行当 蛤蟆 蘑菇 薄荷 葫芦 葡萄 "
    "萝卜 荸荠 苗条 苗头 苍蝇 芝麻 舒服 舒坦 舌头 自在 膏药 脾气 "
    "脑袋 脊梁 能耐 胳膊 胭脂 胡萝 胡琴 胡同 聪明 耽误 耽搁 耷拉 "
    "耳朵 老爷 老实 老婆 戏弄 将军 翻腾 罗嗦 罐头 编辑 结实 红火 "
    "累赘 糨糊 糊涂 精神 粮食 簸箕 篱笆 算计 算盘 答应 笤帚 笑语 "
    "笑话 窟窿 窝囊 窗户 稳当 稀罕 称呼 秧歌 秀气 秀才 福气 祖宗 "
    "砚台 码头 石榴 石头 石匠 知识 眼睛 眯缝 眨巴 眉毛 相声 盘算 "
    "白净 痢疾 痛快 疟疾 疙瘩 疏忽 畜生 生意 甘蔗 琵琶 琢磨 琉璃 "
    "玻璃 玫瑰 玄乎 狐狸 状元 特务 牲口 牙碜 牌楼 爽快 爱人 热闹 "
    "烧饼 烟筒 烂糊 点心 炊帚 灯笼 火候 漂亮 滑溜 溜达 温和 清楚 "
    "消息 浪头 活泼 比方 正经 欺负 模糊 槟榔 棺材 棒槌 棉花 核桃 "
    "栅栏 柴火 架势 枕头 枇杷 机灵 本事 木头 木匠 朋友 月饼 月亮 "
    "暖和 明白 时候 新鲜 故事 收拾 收成 提防 挖苦 挑剔 指甲 指头 "
    "拾掇 拳头 拨弄 招牌 招呼 抬举 护士 折腾 扫帚 打量 打算 打扮 "
    "打听 打发 扎实 扁担 戒指 懒得 意识 意思 悟性 怪物 思量 怎么 "
    "念头 念叨 别人 快活 忙活 志气 心思 得罪 张罗 弟兄 开通 应酬 "
    "庄稼 干事 帮手 帐篷 希罕 师父 师傅 巴结 巴掌 差事 工夫 岁数 "
    "屁股 尾巴 少爷 小气 小伙 将就 对头 对付 寡妇 家伙 客气 实在 "
    "官司 学问 字号 嫁妆 媳妇 媒人 婆家 娘家 委屈 姑娘 姐夫 妯娌 "
    "妥当 妖精 奴才 女婿 头发 太阳 大爷 大方 大意 大夫 多少 多么 "
    "外甥 壮实 地道 地方 在乎 困难 嘴巴 嘱咐 嘟囔 嘀咕 喜欢 喇嘛 "
    "喇叭 商量 唾沫 哑巴 哈欠 哆嗦 咳嗽 和尚 告诉 告示 含糊 吓唬 "
    "后头 名字 名堂 合同 吆喝 叫唤 口袋 厚道 厉害 千斤 包袱 包涵 "
    "匀称 勤快 动静 动弹 功夫 力气 前头 刺猬 刺激 别扭 利落 利索 "
    "利害 分析 出息 凑合 凉快 冷战 冤枉 冒失 养活 关系 先生 兄弟 "
    "便宜 使唤 佩服 作坊 体面 位置 似的 伙计 休息 什么 人家 亲戚 "
    "亲家 交情 云彩 事情 买卖 主意 丫头 丧气 两口 东西 东家 世故 "
    "不由 下水 下巴 上头 上司 丈夫 丈人 一辈 那个 菩萨 父亲 母亲 "
    "咕噜 邋遢 费用 冤家 甜头 介绍 荒唐 大人 泥鳅 幸福 熟悉 计划 "
    "扑腾 蜡烛 姥爷 照顾 喉咙 吉他 弄堂 蚂蚱 凤凰 拖沓 寒碜 糟蹋 "
    "倒腾 报复 逻辑 盘缠 喽啰 牢骚 咖喱 扫把 惦记";

// These match the whole word and switch off the entire neutral step. 男子 tagged n, for instance,
// ends in 子 and would otherwise get a neutral last syllable.
constexpr std::string_view kMustNotNeutral =
    "男子 女子 分子 原子 量子 莲子 石子 瓜子 电子 人人 虎虎 幺幺 "
    "干嘛 学子 哈哈 数数 袅袅 局地 以下 娃哈哈 花花草草 留得 耕地 "
    "想想 熙熙 攘攘 卵子 死死 冉冉 恳恳 佼佼 吵吵 打打 考考 整整 "
    "莘莘 落地 算子 家家户户 青青";

using WordSet = std::unordered_set<std::u32string>;

WordSet make_set(std::string_view list) {
  WordSet set;
  std::size_t f = 0;
  while (f < list.size()) {
    std::size_t sp = list.find(' ', f);
    if (sp == std::string_view::npos) sp = list.size();
    if (sp > f) set.insert(decode_utf8(list.substr(f, sp - f)));
    f = sp + 1;
  }
  return set;
}

const WordSet& must_neutral() {
  static const WordSet set = make_set(kMustNeutral);
  return set;
}
const WordSet& must_not_neutral() {
  static const WordSet set = make_set(kMustNotNeutral);
  return set;
}

bool in(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

constexpr std::u32string_view kParticles = U"吧呢啊呐噻嘛吖嗨呐哦哒滴哩哟喽啰耶喔诶";
constexpr std::u32string_view kStructural = U"的地得";
constexpr std::u32string_view kAspect = U"了着过";
constexpr std::u32string_view kPlural = U"们子";
constexpr std::u32string_view kPlace = U"上下";
constexpr std::u32string_view kDirection = U"来去";
constexpr std::u32string_view kDirectionPrefix = U"上下进出回过起开";
constexpr std::u32string_view kMeasurePrefix = U"几有两半多各整每做是";
constexpr std::u32string_view kYiStops = U"、：，；。？！“”‘’':,;.?!";

// Jieba tags punctuation and other symbols x and Latin text eng; the merge steps use this to keep
// words apart.
bool is_word_tag(std::string_view tag) { return tag != "x" && tag != "eng"; }

bool ends_with(const std::string& f, char digit) { return !f.empty() && f.back() == digit; }

// An empty range counts as true, so callers that need a syllable check the size as well.
bool all_end3(const std::vector<std::string>& finals, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (!ends_with(finals[i], '3')) return false;
  }
  return true;
}

// Replaces the final's last character (its tone digit) by `digit`.
void set_tone(std::string& f, char digit) {
  if (!f.empty()) {
    // Steps back over UTF-8 continuation bytes, because a final can be plain text: a character
    // without a reading comes through as itself, and cutting one byte would leave broken UTF-8.
    // With digit 5, ang4 becomes ang5, and an empty final becomes the digit alone.
    std::size_t i = f.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(f[i]) & 0xC0) == 0x80) --i;
    f.erase(i);
  }
  f.push_back(digit);
}

// A must-neutral word, or a word whose last two characters form one.
bool neutral_word(std::u32string_view w) {
  const WordSet& set = must_neutral();
  if (set.count(std::u32string(w))) return true;
  return w.size() >= 2 && set.count(std::u32string(w.substr(w.size() - 2)));
}

bool is_reduplication(std::u32string_view w) { return w.size() == 2 && w[0] == w[1]; }

std::size_t char_count(std::string_view s) { return tvrl_base::count_code_points(s); }

}  // namespace

std::vector<std::string> finals_with_en(std::string_view word) {
  std::vector<std::string> finals = pinyin::get().initials_finals(word).finals;
  const std::u32string c = decode_utf8(word);
  // Pairs character i with entry i, which holds where pinyin gives one entry per character. 嗯 gets
  // n2 whatever the table says.
  for (std::size_t i = 0; i < c.size() && i < finals.size(); ++i) {
    if (c[i] == U'嗯') finals[i] = "n2";
  }
  return finals;
}

// Joins neighbouring words that meet in third tones. With seam false, every syllable of both words
// must be third tone; with seam true, the last of one and the first of the next are enough. The
// joined word has at most three characters and keeps the first word's tag.
Pairs ToneSandhi::merge_three(const Pairs& pairs, bool seam) const {
  std::vector<std::vector<std::string>> finals;
  finals.reserve(pairs.size());
  for (const auto& [word, tag] : pairs) {
    // The 0 cannot pass the third-tone tests, so such an entry blocks a join with the word after
    // it.
    finals.push_back(is_word_tag(tag) ? finals_with_en(word) : std::vector<std::string>{"0"});
  }
  Pairs out;
  std::vector<bool> merged(pairs.size(), false);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    bool join = i > 0 && is_word_tag(pairs[i].second) && !merged[i - 1];
    if (join) {
      const auto& a = finals[i - 1];
      const auto& b = finals[i];
      join = seam ? (!a.empty() && ends_with(a.back(), '3') && !b.empty() &&
                     ends_with(b.front(), '3'))
                  : (all_end3(a, 0, a.size()) && all_end3(b, 0, b.size()));
    }
    if (join) {
      const std::u32string prev = decode_utf8(pairs[i - 1].first);
      join = !is_reduplication(prev) && prev.size() + char_count(pairs[i].first) <= 3;
    }
    if (join) {
      // merged[i - 1] is false here, so out.back() is still pairs[i - 1] itself; a word that was
      // just joined takes no third one in the same pass.
      out.back().first += pairs[i].first;
      merged[i] = true;
    } else {
      out.push_back(pairs[i]);
    }
  }
  return out;
}

Pairs ToneSandhi::pre_merge_for_modify(const Pairs& input) const {
  // 1. 不 joins the next word.
  Pairs p1;
  for (std::size_t j = 0; j < input.size(); ++j) {
    std::string word = input[j].first;
    const std::string& tag = input[j].second;
    if (j > 0 && is_word_tag(tag) && input[j - 1].first == "不") word = "不" + word;
    // Left out here because the next round puts 不 in front of its word. Both tests look at the
    // following word's tag, so a 不 before punctuation or at the end is kept. The joined word
    // carries the second word's tag.
    if (word == "不" && j + 1 < input.size() && is_word_tag(input[j + 1].second)) continue;
    p1.emplace_back(std::move(word), tag);
  }
  // 2. 一 between two equal words (看一看).
  Pairs p2;
  for (std::size_t j = 0; j < p1.size(); ++j) {
    if (j > 0 && p1[j].first == "一" && j + 1 < p1.size() && p1[j - 1].first == p1[j + 1].first &&
        p1[j - 1].second == "v" && is_word_tag(p1[j + 1].second)) {
      // 看, 一, 看 becomes 看一看 with the tag v, and the extra ++j skips the second 看.
      p2.back().first += "一" + p1[j + 1].first;
      ++j;
      continue;
    }
    p2.push_back(p1[j]);
  }
  // 3. 一 joins the next word; 4. reduplication.
  Pairs p3;
  for (const auto& pr : p2) {
    if (!p3.empty() && p3.back().first == "一" && is_word_tag(pr.second)) {
      p3.back().first += pr.first;
    } else {
      p3.push_back(pr);
    }
  }
  Pairs p4;
  for (const auto& pr : p3) {
    // Three equal words A A A give AA and A, since AA no longer equals the third.
    if (!p4.empty() && pr.first == p4.back().first && is_word_tag(pr.second)) {
      p4.back().first += pr.first;
    } else {
      p4.push_back(pr);
    }
  }
  // 5, 6. Third tones.
  Pairs p6 = merge_three(merge_three(p4, false), true);
  // 7. 儿 joins the word before.
  Pairs out;
  for (std::size_t j = 0; j < p6.size(); ++j) {
    if (j > 0 && p6[j].first == "儿" && is_word_tag(out.back().second)) {
      out.back().first += "儿";
    } else {
      out.push_back(p6[j]);
    }
  }
  return out;
}

// Cuts a word in two at its shortest search piece, the earliest on a tie. If ABC yields BC and
// ABC, BC is not at the start, so the result is A and BC. If it yields AB and ABC, the result is
// AB and C.
std::pair<std::string, std::string> ToneSandhi::split_word(std::string_view word) const {
  std::vector<std::string> words = jieba::get().cut_for_search(word);
  std::stable_sort(words.begin(), words.end(), [](const std::string& a, const std::string& b) {
    return char_count(a) < char_count(b);
  });
  const std::string first = words.empty() ? std::string() : words[0];
  if (word.starts_with(first)) return {first, std::string(word.substr(first.size()))};
  const std::u32string c = decode_utf8(word);
  const std::size_t m = char_count(first);
  if (m >= c.size()) return {std::string(), first};
  return {encode_utf8(std::u32string_view(c).substr(0, c.size() - m)), first};
}

std::vector<std::string> ToneSandhi::modified_tone(std::string_view word_utf8,
                                                   std::string_view tag,
                                                   std::vector<std::string> finals) const {
  const std::u32string c = decode_utf8(word_utf8);
  const std::u32string_view word(c);
  const std::size_t n = c.size();
  if (n == 0) return finals;
  // finals can be shorter than the word, since pinyin gives a whole non-Han run one entry, so
  // indices are checked first.
  auto has = [&](std::size_t i) { return i < finals.size(); };

  // 1. 不
  if (n == 3 && c[1] == U'不') {
    // In the middle of three, as in 看不懂, 不 turns neutral; elsewhere it changes to tone 2 before a
    // fourth tone, as in 不怕.
    if (finals.size() >= 2) set_tone(finals[1], '5');
  } else {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (c[i] == U'不' && has(i + 1) && ends_with(finals[i + 1], '4')) set_tone(finals[i], '2');
    }
  }

  // 2. 一
  const bool has_yi = word.find(U'一') != std::u32string_view::npos;
  const bool numeral = has_yi && std::all_of(c.begin(), c.end(), [](char32_t ch) {
                         return ch == U'一' || py::is_numeric(ch);
                       });
  if (numeral) {
    // a number such as 一零零: unchanged
  } else if (n == 3 && c[1] == U'一' && c[0] == c[2]) {
    if (finals.size() >= 2) set_tone(finals[1], '5');
  } else if (word.starts_with(U"第一")) {
    if (finals.size() >= 2) set_tone(finals[1], '1');
  } else {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (c[i] != U'一') continue;
      // In 一样 a fourth tone follows, so 一 gets tone 2; in 一天 it gets tone 4. Before a pause mark
      // it keeps the tone it had.
      if (has(i + 1) && (ends_with(finals[i + 1], '4') || ends_with(finals[i + 1], '5'))) {
        if (has(i)) set_tone(finals[i], '2');
      } else if (!in(kYiStops, c[i + 1])) {
        if (has(i)) set_tone(finals[i], '4');
      }
    }
  }

  // 3. Neutral tone.
  if (!must_not_neutral().count(c)) {
    if (!tag.empty() && (tag[0] == 'n' || tag[0] == 'v' || tag[0] == 'a')) {
      for (std::size_t j = 1; j < n; ++j) {
        if (c[j] == c[j - 1] && has(j)) set_tone(finals[j], '5');
      }
    }
    const char32_t last = c[n - 1];
    auto last_neutral = [&] {
      if (!finals.empty()) set_tone(finals.back(), '5');
    };
    const std::size_t ge = word.find(U'个');
    const bool ge_rule = (ge != std::u32string_view::npos && ge >= 1 &&
                          (py::is_numeric(c[ge - 1]) || in(kMeasurePrefix, c[ge - 1]))) ||
                         word == U"个";
    // The first matching branch wins. The 个 rule changes the first 个 in the word, as in 两个, and
    // the others change the last syllable.
    if (in(kParticles, last) || in(kStructural, last)) {
      last_neutral();
    } else if (n == 1 && in(kAspect, last) && (tag == "ul" || tag == "uz" || tag == "ug")) {
      last_neutral();
    } else if (n >= 2 && in(kPlural, last) && (tag == "n" || tag == "r")) {
      last_neutral();
    } else if (n >= 2 && in(kPlace, last) && (tag == "s" || tag == "l" || tag == "f")) {
      last_neutral();
    } else if (n >= 2 && in(kDirection, last) && in(kDirectionPrefix, c[n - 2])) {
      last_neutral();
    } else if (ge_rule) {
      if (has(ge)) set_tone(finals[ge], '5');
    } else if (neutral_word(word)) {
      last_neutral();
    }

    // The test above sees the end of the whole word. This one looks at each part, so a
    // must-neutral word that forms the first part, such as 朋友, also gets a neutral last syllable.
    auto [a, b] = split_word(word_utf8);
    const std::size_t k = std::min(char_count(a), finals.size());
    const std::u32string parts[2] = {decode_utf8(a), decode_utf8(b)};
    const std::size_t ends[2] = {k, finals.size()};
    const std::size_t begins[2] = {0, k};
    for (int p = 0; p < 2; ++p) {
      if (ends[p] > begins[p] && neutral_word(parts[p])) set_tone(finals[ends[p] - 1], '5');
    }
  }

  // 4. Third tone.
  if (n == 2) {
    if (!finals.empty() && all_end3(finals, 0, finals.size())) set_tone(finals[0], '2');
  } else if (n == 3) {
    auto [a, b] = split_word(word_utf8);
    const std::size_t la = char_count(a);
    if (all_end3(finals, 0, finals.size())) {
      // For 3 3 3, a split of 1 and 2 gives 3 2 3, and a split of 2 and 1 gives 2 2 3. A word that
      // jieba leaves whole is not changed.
      if (la == 1 && finals.size() >= 2) {
        set_tone(finals[1], '2');
      } else if (la == 2) {
        if (has(0)) set_tone(finals[0], '2');
        if (has(1)) set_tone(finals[1], '2');
      }
    } else {
      const std::size_t k = std::min(la, finals.size());
      const std::size_t begins[2] = {0, k};
      const std::size_t ends[2] = {k, finals.size()};
      for (int i = 0; i < 2; ++i) {
        const std::size_t lo = begins[i], hi = ends[i];
        // A part of 3 3 becomes 2 3. Otherwise, if the second part starts with a third tone but is
        // not all third tones, the end of the first part is checked: 3 | 3 4 becomes 2 | 3 4.
        if (all_end3(finals, lo, hi) && hi - lo == 2) {
          set_tone(finals[lo], '2');
        } else if (i == 1 && hi > lo && !all_end3(finals, lo, hi) && ends_with(finals[lo], '3') &&
                   k > 0 && ends_with(finals[k - 1], '3')) {
          set_tone(finals[k - 1], '2');
        }
      }
    }
  } else if (n == 4) {
    // Treated as two halves, so 3 3 3 3 becomes 2 3 2 3. Words of five or more characters get no
    // third-tone change.
    const std::size_t k = std::min<std::size_t>(2, finals.size());
    if (k > 0 && all_end3(finals, 0, k)) set_tone(finals[0], '2');
    if (finals.size() > k && all_end3(finals, k, finals.size())) set_tone(finals[k], '2');
  }
  return finals;
}

}  // namespace tvrl_g2p::zh::sandhi
