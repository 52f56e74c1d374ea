/*
 * Pins the text normalizer by feeding it written text and comparing the spoken form exactly. Most
 * cases go through normalize, which rewrites addresses, symbols, dates, times, units and ranges in
 * one call. Others call addresses alone, to show what that step leaves untouched, or
 * speak_address, which reads a single address. The remaining tests stress the code with very long
 * joined words and with several threads at once.
 */
#include "tvrl_g2p/en/normalize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tvrl_g2p::en::normalize {
namespace {

// Runs many rules in one sentence, so a rule that eats text meant for another shows up here. The
// query "?ref=1" is dropped while the full stop after it stays, and the hyphen is read three ways:
// a date in 2024-03-05, "to" in 5-10, and a pause between single digits in 555-1234.
TEST(Normalize, WorkedExample) {
  EXPECT_EQ(normalize("Visit https://intranet/docs/?ref=1. See report_final.pdf, meet 9:05 a.m. "
                      "on 2024-03-05, speeds 5-10 km/h, call 555-1234."),
            "Visit intranet slash docs. See report underscore final dot PDF, meet 9 oh 5 AM on "
            "March 5th, 2024, speeds 5 to 10 kilometers per hour, call 5 5 5, 1 2 3 4.");
}

// Each row is one exact input and output. Several rows pin what happens when a rule declines:
// 13/25/2024 has no number usable as a month and stays as written, while 22/11/2023 can only be
// day first and becomes November 22nd. The day is not checked against the length of the month, so
// 2/30/2024 is read as February 30th.
TEST(Normalize, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"Nothing to see here, 100 % plain. ünïcödé 日本", "Nothing to see here, 100 % plain. ünïcödé 日本"},
      // addresses
      {"http://intranet:8080/api/", "intranet 8080 slash api"},
      {"(see https://example.com/a).", "(see example dot com slash A)."},
      {"https://example.com/page#section", "example dot com slash page"},
      {"mail jane.doe+x@mail.example.org!", "mail jane dot doe plus X at mail dot example dot org!"},
      {"www.github.io rocks", "WWW dot github dot IO rocks"},
      {"visit docs.sky.dev/a/b/ now", "visit docs dot sky dot dev slash A slash B now"},
      {"GitHub.com", "GitHub dot com"},
      {"open my_file.pdf", "open MY underscore file dot PDF"},
      {"photo.jpeg and notes.PDF", "photo dot JPEG and notes.PDF"},
      {"using .NET and (.net)", "using dot NET and (dot NET)"},
      // symbols
      {"**bold**", "bold"},
      {"g# G# a#1 (#2) #3", "g# G sharp a#1 (number 2) number 3"},
      {"snake_case_name __init__", "snake case name __init__"},
      // dates
      {"2/30/2024", "February 30th, 2024"},
      {"13/25/2024", "13/25/2024"},
      {"22/11/2023", "November 22nd, 2023"},
      {"on 2024-3-1 and 2024-03-11", "on March 1st, 2024 and March 11th, 2024"},
      {"2024-13-45", "2024-13-45"},
      {"12/12/2012 1/3/2000", "December 12th, 2012 January 3rd, 2000"},
      // times
      {"12:00 am", "12 AM"},
      {"12:00 pm", "12 PM"},
      {"0:00:30", "midnight and 30 seconds"},
      {"7:00:15", "7 o'clock and 15 seconds"},
      {"00:00 24:00 0:05 00:30", "midnight midnight zero oh 5 zero 30"},
      {"13:00 14:30 24:30", "13 hundred 14 30 24 30"},
      {"10:30:05 pm 10:30:00", "10 30 PM and 5 seconds 10 30"},
      {"0:30 am", "0 to 30 am"},
      {"25:00 1:234 3:2:1", "25 to 00 1 to 234 3:2:1"},
      {"16:9", "16 to 9"},
      {"5pm, 11 a.m and 05PM", "5 PM, 11 AM and 5 PM"},
      {"at 5 p.m. and", "at 5 PM and"},
      {"at 5 p.m. Then", "at 5 PM. Then"},
      {"ends at 5 p.m.", "ends at 5 PM."},
      {"v1.5pm 13pm", "v1.5pm 13pm"},
      // units
      {"25°C and 77 °F, 90°", "25 degrees Celsius and 77 degrees Fahrenheit, 90 degrees"},
      {"1 kg 1.0 kg 01 km 0 km 3GHz", "1 kilogram 1.0 kilograms 01 kilometers 0 kilometers 3 gigahertz"},
      {"5 kms", "5 kms"},
      {"10 km/hr", "10 kilometers per hour"},
      {"5 m/s 5 km/s", "5 m per second 5 kilometers per second"},
      {"5 ms 5 m 1 h 2 g 3 s", "5 milliseconds 5 meters 1 hour 2 grams 3 seconds"},
      {"5 m's", "5 m's"},
      {"kWh/day GB/s $20/month", "kilowatt hours per day GB per second $20 per month"},
      {"100 µs", "100 microseconds"},
      // ranges
      {"10-20 2019–2020", "10 to 20 2019 to 2020"},
      {"ISBN 978-3-16", "ISBN 978-3-16"},
      {"x1.2-3", "x1.2-3"},
      {"555 - 1234", "5 5 5, 1 2 3 4"},
      {"5-10 km", "5 to 10 kilometers"},
      {"1.5-2.5", "1.5 to 2.5"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed input
  // tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.out) << c.in;
}

// Calls the address step directly, so the date must come back unchanged even though normalize
// would rewrite it.
TEST(Normalize, AddressesOnlyTouchesAddresses) {
  EXPECT_EQ(addresses("访问 https://example.com/x_y 于 2024-03-05"),
            "访问 example dot com slash X underscore Y 于 2024-03-05");
  // The word boundary is ASCII: a CJK character before a domain is no word character.
  EXPECT_EQ(addresses("见example.com"), "见example dot com");
  // Single letters inside an address are capitalised so that they are read as letter names, here A
  // and B.
  EXPECT_EQ(addresses("a@b.example.com"), "A at B dot example dot com");
}

// Joins the given number of copies of piece with nothing between them; zero copies give an empty
// string.
std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Normalize, LongJoinedWordsAndTheAddressesAfterThem) {
  // Long runs of joined words hold no address; what follows them is read as usual.
  const std::string tail = " mail jane.doe@mail.example.org, see report_final.pdf or docs.sky.dev";
  const std::string spoken =
      " mail jane dot doe at mail dot example dot org, see report underscore final dot PDF or docs dot sky dot dev";
  // The runs are hundreds of thousands of characters long, for example 6 * 100000 = 600000 for
  // "Hello.". Matching that restarts at each position and rescans the rest, or that recurses per
  // character, would take far too long or exhaust the stack here.
  struct Case {
    std::string piece;
    std::size_t times;
  } cases[] = {
      {"Hello.", 100000}, {"a-", 200000}, {"a.", 200000}, {"a+", 200000},
      {"x_", 200000},     {"ab-cd.", 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    const std::string run = repeated(c.piece, c.times);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both huge strings, which
    // EXPECT_EQ would do; SCOPED_TRACE names the piece instead.
    EXPECT_TRUE(addresses(run) == run);
    // The tail starts with a space, which ends the run, so its three addresses must be found as if
    // the run were not there.
    EXPECT_TRUE(addresses(run + tail) == run + spoken);
  }
  // A start inside a run that cannot end in an address gives way to a later one.
  struct Pair {
    const char* in;
    const char* out;
  } pairs[] = {
      {"a@b@c.com", "a@B at C dot com"},
      {"x.y.pdf", "x.Y dot PDF"},
      {"ab-cd.ef.pdf", "ab-cd.EF dot PDF"},
      {"one.two@three.org", "one dot two at three dot org"},
      {"a.com.b", "A dot com.b"},
  };
  for (const Pair& p : pairs) EXPECT_EQ(addresses(p.in), p.out) << p.in;
}

// Shows how single parts are chosen: www, css and xkcd are put in capitals to be spelled, while
// sky, github and the mixed-case GitHub stay as words. Two colons in a row still give one space,
// and empty input gives empty output.
TEST(Normalize, SpeakAddress) {
  EXPECT_EQ(speak_address("www.github.io"), "WWW dot github dot IO");
  EXPECT_EQ(speak_address("css/mp4/8080/a*b"), "CSS slash mp4 slash 8080 slash a*b");
  EXPECT_EQ(speak_address("sky::GitHub:xkcd"), "sky GitHub XKCD");
  EXPECT_EQ(speak_address(""), "");
}

// Calls normalize from eight threads at once, so state shared between calls without protection
// could show up as a wrong result or under a thread sanitizer.
TEST(Normalize, ManyThreads) {
  const std::string in = "call 555-1234 at 9:05 a.m.";
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them; no lock is needed.
  std::vector<std::string> out(8);
  // The index must be captured by value, because the loop changes i while the threads are already
  // running.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { out[i] = normalize(in); });
  // Joining first makes the writes of all threads visible to the comparisons below.
  for (auto& t : threads) t.join();
  for (const auto& o : out) EXPECT_EQ(o, "call 5 5 5, 1 2 3 4 at 9 oh 5 AM.");
}

}  // namespace
}  // namespace tvrl_g2p::en::normalize
