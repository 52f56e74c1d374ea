/*
 * Checks the conversion of digits to Chinese numerals from the smallest step up. The integer and
 * an2cn tests cover single numbers, where std::nullopt marks input that cannot be read. The
 * transform test covers running text, in which dates, ranges, fractions, percentages and plain
 * numbers are rewritten in context. The last test calls the helpers beneath it to show what
 * happens when a number inside a match is too long.
 */
#include "tvrl_g2p/zh/cn2an.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tvrl_g2p::zh::cn2an;

struct Case {
  std::string in;
  std::string out;
};

TEST(ZhCn2an, IntegerZeroRules) {
  const std::vector<Case> cases = {
      {"0", "零"},           {"000", "零"},          {"7", "七"},
      {"10", "十"},          {"12", "十二"},         {"20", "二十"},
      {"101", "一百零一"},   {"110", "一百一十"},    {"1001", "一千零一"},
      {"1010", "一千零一十"}, {"2024", "二千零二十四"}, {"10001", "一万零一"},
      {"100000", "十万"},    {"10005000", "一千万五千"}, {"100010000", "一亿零一万"},
      {"1000000001", "十亿零一"}, {"20000000000", "二百亿"},
      {"1234567890123456", "一千二百三十四万五千六百七十八亿九千零一十二万三千四百五十六"},
  };
  for (const auto& c : cases) EXPECT_EQ(integer(c.in), c.out) << c.in;
  EXPECT_EQ(integer(""), std::nullopt);
  EXPECT_EQ(integer("12a"), std::nullopt);
  EXPECT_EQ(integer("12345678901234567"), std::nullopt);
  // The limit is 16 digits counted after leading zeros: this input has 17 left and fails, while
  // the next has 19 characters but only 16 that count.
  EXPECT_EQ(integer("00012345678901234567"), std::nullopt);
  EXPECT_EQ(integer("0001234567890123456"), integer("1234567890123456"));
}

TEST(ZhCn2an, Numbers) {
  const std::vector<Case> cases = {
      {"3.14", "三点一四"},  {"-3", "负三"},      {"0.5", "零点五"},
      {"007", "七"},         {"-0", "负零"},      {"1.", "一"},
      {"１２３", "一百二十三"}, {"－１．５", "负一点五"},
      {"3.14159265358979323846", "三点一四一五九二六五三五八九七九三二"},
  };
  // A fraction stops after 16 digits, so the 20 decimals of the last case end at 三二.
  for (const auto& c : cases) EXPECT_EQ(an2cn(c.in), c.out) << c.in;
  EXPECT_EQ(an2cn("1999", true), "一九九九");
  EXPECT_EQ(an2cn(""), std::nullopt);
  EXPECT_EQ(an2cn("1.2.3"), std::nullopt);
  EXPECT_EQ(an2cn("12a"), std::nullopt);
  EXPECT_EQ(an2cn("--1"), std::nullopt);
  EXPECT_EQ(half_width("１２－３．４x"), "12-3.4x");
}

TEST(ZhCn2an, Transform) {
  const std::vector<Case> cases = {
      {"", ""},
      {"没有数字", "没有数字"},
      // Years are read digit by digit, other numbers as quantities.
      {"在2024年", "在二零二四年"},
      {"1999年", "一九九九年"},
      {"2024", "二千零二十四"},
      {"过去10年", "过去一零年"},
      {"5年", "五年"},
      {"2024年5月1日", "二零二四年五月一日"},
      {"05月", "五月"},
      {"2024年03月05日", "二零二四年三月五日"},
      // Ranges need a measure word.
      {"3-5公斤", "三到五公斤"},
      {"1.5-2.5米", "一点五到二点五米"},
      {"3-5", "三负五"},
      {"12-3", "十二负三"},
      // Fractions, percentages, degrees.
      {"1/2", "二分之一"},
      {"50%", "百分之五十"},
      {"-5%", "百分之负五"},
      {"12.5%的用户", "百分之十二点五的用户"},
      {"25℃", "二十五摄氏度"},
      // Numbers.
      {"第1000名", "第一千名"},
      {"10005000", "一千万五千"},
      {"12345678901234567", "12345678901234567"},
      {"１２３", "一百二十三"},
      {"8点零5分", "八点零五分"},
      {"1299.50美元", "一千二百九十九点五零美元"},
      {"120公里每小时", "一百二十公里每小时"},
  };
  // A hyphen means 到 only when a measure word follows: 3-5公斤 becomes 三到五公斤, but in a bare 3-5 it
  // is the sign of 5 and gives 三负五.
  for (const auto& c : cases) EXPECT_EQ(transform(c.in), c.out) << c.in;
}

TEST(ZhCn2an, SubUtilLeavesWhatItCannotRead) {
  EXPECT_EQ(sub_util("", SubMode::Date), "");
  EXPECT_EQ(sub_util("12345678901234567/2", SubMode::Fraction), "12345678901234567/2");
  EXPECT_EQ(sub_util("12345678901234567-2", SubMode::Range), "12345678901234567-2");
  // One unreadable number makes the whole call fail, even though 第3 could be converted; sub_util
  // instead returns the matched text as it was.
  EXPECT_EQ(sub_all("第3和12345678901234567"), std::nullopt);
  EXPECT_EQ(sub_all("第3和4"), "第三和四");
}

}  // namespace
