/*
 * Checks two text passes. normalize rewrites written forms such as dates, times, money, units and
 * model numbers into words, mostly leaving the digits in place for a later numeral conversion.
 * cleanup reduces text to characters that can be read: it keeps some, maps others and turns the
 * rest into spaces. Order matters inside normalize, because a web address holds colons and slashes
 * that the time and per-unit steps would otherwise rewrite.
 */
#include "tvrl_g2p/zh/normalize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tvrl_g2p/en/normalize.hpp"

namespace {

using tvrl_g2p::zh::normalize::cleanup;
using tvrl_g2p::zh::normalize::normalize;

struct Case {
  std::string in;
  std::string out;
};

TEST(ZhNormalize, WrittenForms) {
  const std::vector<Case> cases = {
      {"", ""},
      {"**重点**内容", "重点内容"},
      // ISO dates keep their digits.
      {"2024-03-05", "2024年03月05日"},
      {"x2024-03-05", "x2024-03-05"},
      // Clock times.
      {"8:00", "8点"},
      {"08:05", "8点零5分"},
      {"8:30", "8点30分"},
      {"8:00:05", "8点零5秒"},
      {"8:30:05", "8点30分5秒"},
      {"8:00:00", "8点"},
      {"0:00", "0点"},
      {"24:00", "24点"},
      {"会议8:30开始", "会议8点30分开始"},
      {"25:30", "25比30"},
      {"9:75", "9比75"},
      {"25:30:15", "25比30"},
      {"12:30:4", "12比30:4"},
      {"8:00-9:00", "8点-9比00"},
      {"8:00 - 9:00", "8点 - 9点"},
      {"８:００", "８比００"},  // other digits do not parse: the ratio form
      // Ratios.
      {"16:9", "16比9"},
      // Money.
      {"$1,299.50", "1299.50美元"},
      {"¥3.5万", "3.5万元"},
      {"¥100元", "100元"},
      {"€20 亿", "20亿欧元"},
      {"£5 each", "5英镑each"},
      {"$ 100", "100美元"},
      {"¥1,000,000", "1000000元"},
      {"¥100/天", "100元每天"},
      // Per unit.
      {"3次/周", "3次每周"},
      {"5/小时", "5每小时"},
      // Model numbers.
      {"2024款", "二零二四款"},
      {"型号2024款", "型号二零二四款"},
      {"新品2024系列", "新品二零二四系列"},
      {"12024型", "12024型"},
      {"x2024型", "x2024型"},
      {"2０２４型", "2０２４型"},
      // Units.
      {"5km", "5公里"},
      {"120 km/h", "120公里每小时"},
      {"3 kg", "3公斤"},
      {"10ms延迟", "10毫秒延迟"},
      {"5 kms", "5 kms"},
  };
  // A colon pair is a time only within range: 24:00 passes, but 25:30 and 9:75 become ratios. Zero
  // minutes are not spoken, and minutes below ten gain 零, so 08:05 gives 8点零5分. A model year needs
  // four digits with no digit or Latin letter before them, so 12024型 stays as it is.
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.out) << c.in;
}

TEST(ZhNormalize, AddressesComeFirst) {
  // The address's colon and slashes never reach the time, ratio or per-unit steps.
  const std::string out = normalize("请访问https://example.com:8080/docs/天");
  EXPECT_EQ(out.find("比"), std::string::npos) << out;
  EXPECT_EQ(out.find("每"), std::string::npos) << out;
  EXPECT_NE(out.find("dot"), std::string::npos) << out;
  // The address itself must be spelled exactly as the English normaliser does it.
  EXPECT_EQ(normalize("邮件a.b@example.com"),
            "邮件" + tvrl_g2p::en::normalize::addresses("a.b@example.com"));
}

TEST(ZhNormalize, WorkedExample) {
  EXPECT_EQ(normalize("会议于2024-03-05 8:05开始，票价$1,200/人，新品2024款，速度120 km/h，A/B测试。"),
            "会议于2024年03月05日 8点零5分开始，票价1200美元每人，新品二零二四款，速度120公里每小时，A/B测试。");
}

TEST(ZhCleanup, KeepsMapsOrBlanks) {
  const std::vector<Case> cases = {
      {"", ""},
      {"中文abc，。", "中文abc，。"},
      {"\u3400\uF900", "\u3400\uF900"},
      {"a\tb\u3000c", "a\tb\u3000c"},
      {";:,.!?—…\"()“”", ";:,.!?—…\"()“”"},
      {"、，。．！：；？«»《》「」【】（）", "、，。．！：；？«»《》「」【】（）"},
      {"2024", "二零二四"},
      {"二〇二四年", "二零二四年"},
      {"あ한Ａ", "   "},
      {"R&D", "R and D"},
      {"a+b", "a plus b"},
      {"x=y", "x equals y"},
      {"me@home", "me at home"},
      {"'quoted'", " quoted "},
      {"don't e-mail", "don't e-mail"},
      {"中-文", "中 文"},
      {"‘好’", "“好”"},
      {"#", " "},
      {"A/B", "A B"},
      {"and/or", "and slash or"},
      {"TCP/IP", "TCP slash IP"},
      {"a/bc", "a slash bc"},
      {"中/英", "中、英"},
      {"/api", " slash api"},
      {"api/", "api slash "},
      {"/", "、"},
  };
  // Digits are read one by one here, so quantities have to be converted beforehand. A slash
  // depends on its neighbours: it is a space between two single letters, the word slash beside a
  // longer Latin word, and 、 between Han characters.
  for (const auto& c : cases) EXPECT_EQ(cleanup(c.in), c.out) << c.in;
}

}  // namespace
