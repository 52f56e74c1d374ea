/*
 * Pins down the text forms of the project model: times, project.json, lock files and the hardware
 * profile. One valid project text is the hub: it must equal what a sample object writes, and the
 * parser tests cut or replace fragments of it, so that a small edit decides between acceptance and
 * refusal. Times go through format_time and parse_time in both directions. The hardware tests feed
 * fixed byte counts and texts before one test probes the real machine. Where an error text is
 * checked, its beginning is what counts, so those beginnings are part of the contract.
 */
#include "tvrl_project/model.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tvrl_project::model {
namespace {

using namespace std::chrono;

// The result is UTC on 2025-03-01: format_time writes at(9, 30, 5) as 2025-03-01T09:30:05Z. The
// sum is in whole seconds and converts to the finer Timestamp, so tests can add milliseconds or
// nanoseconds to it.
Timestamp at(int h, int m, int s) { return sys_days{year{2025} / March / 1} + hours{h} + minutes{m} + seconds{s}; }

// Fractions come in groups of three digits: none, 3, 6 or 9, the shortest that loses nothing. 120
// ms gives .120 and not .12, while one nanosecond needs nine digits. Reading the text back must
// give the same instant, so a time survives saving and loading.
TEST(Time, WritesTheFewestFractionDigits) {
  const struct {
    nanoseconds sub;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "2025-03-01T09:30:05Z"},
      {milliseconds{120}, "2025-03-01T09:30:05.120Z"},
      {microseconds{123456}, "2025-03-01T09:30:05.123456Z"},
      {nanoseconds{123456789}, "2025-03-01T09:30:05.123456789Z"},
      {nanoseconds{1}, "2025-03-01T09:30:05.000000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_time(at(9, 30, 5) + c.sub), c.text);
    auto back = parse_time(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, at(9, 30, 5) + c.sub);
  }
}

TEST(Time, WholeRangeOfTheFormatRoundTrips) {
  // The 1677 and 2262 entries lie one nanosecond outside what a signed 64-bit count of nanoseconds
  // from 1970 can hold: the last instant of such a count ends in .854775807, the text in
  // .854775808. The 1600 entry adds a leap day and a half second before 1970, where rounding
  // towards zero would pick the wrong second.
  const char* texts[] = {"0001-01-01T00:00:00Z",           "1677-09-21T00:12:43.145224191Z",
                         "1600-02-29T12:00:00.500Z",          "2262-04-11T23:47:16.854775808Z",
                         "2999-01-01T00:00:00Z",            "9999-12-31T23:59:59.999999999Z"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto t = parse_time(text);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(format_time(*t), text);
  }
  // Order and differences hold across the whole range.
  const Timestamp first = *parse_time("0001-01-01T00:00:00Z");
  const Timestamp last = *parse_time("9999-12-31T23:59:59.999999999Z");
  EXPECT_LT(first, last);
  // The span is 9999 calendar years less a nanosecond, so 9998 years of 365 days must be shorter.
  // That is about 3.15e20 ns, far above the 64-bit limit of about 9.2e18, so a difference that
  // wrapped round would fail here.
  EXPECT_TRUE(last - first > hours{24} * 365 * 9998);
  // An offset that would move it past a four-digit year is refused: it could not be written back.
  EXPECT_FALSE(parse_time("9999-12-31T23:59:59-00:30").ok());
  // Taking off the offset puts this one a minute before year 0, just as the one above lands at
  // 00:29:59 in year 10000.
  EXPECT_FALSE(parse_time("0000-01-01T00:00:00+00:01").ok());
  // Year 0 itself can be written with four digits, so the lower bound is inclusive.
  EXPECT_EQ(format_time(*parse_time("0000-01-01T00:00:00Z")), "0000-01-01T00:00:00Z");
  EXPECT_TRUE(*parse_time("2999-01-01T00:00:00Z") - *parse_time("2998-12-31T23:59:59.999999999Z") == nanoseconds{1});
}

TEST(Time, ReadsAnyOffsetAndRefusesMalformedText) {
  EXPECT_EQ(*parse_time("2025-03-01T11:30:05+02:00"), at(9, 30, 5));
  EXPECT_EQ(*parse_time("2025-03-01 04:00:05-05:30"), at(9, 30, 5));
  // Lower-case t and z are read too, and a fraction may have any one digit: .5 means 500 ms, not
  // 5.
  EXPECT_EQ(*parse_time("2025-03-01t09:30:05.5z"), at(9, 30, 5) + milliseconds{500});
  // Half past midnight less one hour falls on the day before, which here also crosses into
  // February.
  EXPECT_EQ(format_time(*parse_time("2025-03-01T00:30:00+01:00")), "2025-02-28T23:30:00Z");
  // In order: empty, no time, no offset, a day February lacks, hour 24, a point without digits,
  // text after the Z, an offset without its colon, and slashes in the date.
  for (const char* bad : {"", "2025-03-01", "2025-03-01T09:30:05", "2025-02-30T00:00:00Z",
                          "2025-03-01T24:00:00Z", "2025-03-01T09:30:05.Z", "2025-03-01T09:30:05Zx",
                          "2025-03-01T09:30:05+0200", "2025/03/01T09:30:05Z"}) {
    EXPECT_FALSE(parse_time(bad).ok()) << bad;
  }
}

// Must stay equal to kSampleText field by field. What is not set here, such as the state and the
// settings, comes from the defaults of the model, so changing a default also means changing the
// text. 16 << 30 bytes is 16 GiB, which gives tier "a" and ram_gb 16.0.
ProjectMeta sample() {
  ProjectMeta m;
  m.project_id = "3f2b8c1e-0d5a-4c8e-9b1f-2a6d7e8f9a0b";
  m.name = "Quarterly Review";
  m.created_at = m.updated_at = at(9, 30, 5) + milliseconds{120};
  m.app_version = std::string(kAppVersion);
  m.source.pptx_name = "Quarterly Review.pptx";
  m.source.pptx_sha256 = std::string(64, 'a');
  m.source.slide_count = 3;
  m.hardware = *HardwareInfo::from_memory(std::uint64_t{16} << 30, 8, Platform::Linux, Arch::X86_64, at(9, 30, 5));
  return m;
}

// Key order, two-space indentation and number forms are compared byte for byte. Other tests search
// it for fragments with their exact spaces, commas and line breaks, so a change of layout here
// breaks those searches as well.
const char* const kSampleText = R"({
  "schema_version": "1.0",
  "project_id": "3f2b8c1e-0d5a-4c8e-9b1f-2a6d7e8f9a0b",
  "name": "Quarterly Review",
  "created_at": "2025-03-01T09:30:05.120Z",
  "updated_at": "2025-03-01T09:30:05.120Z",
  "app_version": "1.1.0",
  "state": "created",
  "source": {
    "pptx_name": "Quarterly Review.pptx",
    "pptx_sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "slide_count": 3
  },
  "hardware": {
    "tier": "a",
    "platform": "linux",
    "arch": "x86_64",
    "ram_gb": 16.0,
    "cpu_cores": 8,
    "model_id": "gemma-4-e4b-it-q4_0",
    "probed_at": "2025-03-01T09:30:05Z"
  },
  "settings": {
    "lang": "zh",
    "voice_id": "",
    "slide_voices": {},
    "voice_style": "professional_calm",
    "fps": 30,
    "resolution": "1920x1080",
    "template_default": "data_focus_v1",
    "subtitles": {
      "enabled": true,
      "mode": "line",
      "position": "bottom",
      "max_lines": 2,
      "font_scale": 0.042,
      "background": true,
      "export_srt": true
    }
  }
})";

// Changes the first match and nothing after it. A missing fragment is recorded as a failure and
// the text comes back unchanged; EXPECT is used because ASSERT cannot return from a function with
// a result.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// The sample takes its app_version from kAppVersion while the text spells out 1.1.0, so raising
// the constant fails this test until the text follows.
TEST(ProjectMetaJson, NewProjectFileIsExact) {
  EXPECT_EQ(tvrl_base::json::pretty(to_json(sample())), kSampleText);
  auto back = parse_project_meta(kSampleText);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, sample());
}

TEST(ProjectMetaJson, OptionalKeysMayBeAbsentAndStayAbsent) {
  // Each removed fragment takes its comma and line break along, which keeps the rest valid JSON.
  std::string text = replaced(kSampleText, "  \"app_version\": \"1.1.0\",\n", "");
  text = replaced(text, "    \"cpu_cores\": 8,\n", "");
  text = replaced(text, "    \"slide_voices\": {},\n", "");
  text = replaced(text, "\"ram_gb\": 16.0", "\"ram_gb\": 16");
  auto m = parse_project_meta(text);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_FALSE(m->app_version.has_value());
  EXPECT_FALSE(m->hardware.cpu_cores.has_value());
  // An integer is accepted where a float is expected; it is written back as 16.0, as checked
  // below.
  EXPECT_EQ(m->hardware.ram_gb, 16.0);
  const std::string out = tvrl_base::json::pretty(to_json(*m));
  // An absent optional key is left out again rather than written as null. Empty aliases, warnings
  // and degraded slides are left out too, but slide_voices returns as an empty object although the
  // input had none.
  EXPECT_EQ(out.find("app_version"), std::string::npos);
  EXPECT_EQ(out.find("aliases"), std::string::npos);
  EXPECT_EQ(out.find("render_warnings"), std::string::npos);
  EXPECT_EQ(out.find("degraded_slides"), std::string::npos);
  EXPECT_NE(out.find("\"ram_gb\": 16.0,"), std::string::npos);
  EXPECT_NE(out.find("\"slide_voices\": {},"), std::string::npos);
}

TEST(ProjectMetaJson, RefusedFiles) {
  // Rows cover unknown keys at several depths, wrong types, ranges, repeated keys and slide keys.
  // A count does not accept 12.0, 256 is one above a u8, and 4294967296 is one above a u32. Slide
  // keys must be plain decimals, so "01" and "+1" are refused.
  const struct {
    std::string from;
    std::string to;
    const char* message_start;
  } cases[] = {
      {"\"name\": \"Quarterly Review\",", "\"name\": \"Q\",\n  \"extra\": 1,", "unknown field `extra`"},
      {"\"slide_count\": 3", "\"slide_count\": 3,\n    \"x\": 1", "unknown field `x`"},
      {"\"model_id\"", "\"x\": 1,\n    \"model_id\"", "unknown field `x`"},
      {"\"lang\": \"zh\",", "\"lang\": \"zh\",\n    \"x\": 1,", "unknown field `x`"},
      {"\"enabled\": true,", "\"enabled\": true,\n      \"x\": 1,", "unknown field `x`"},
      {"\"slide_count\": 3", "\"slide_count\": 3,\n    \"converter\": {\"engine\": \"libreoffice\", \"version\": \"7\", \"x\": 1}",
       "unknown field `x`"},
      {"\"slide_count\": 3", "\"slide_count\": 12.0", "invalid type: floating point `12.0`, expected u32"},
      {"\"slide_count\": 3", "\"slide_count\": -1", "invalid value: integer `-1`, expected u32"},
      {"\"name\": \"Quarterly Review\",", "\"name\": \"a\",\n  \"name\": \"b\",", "duplicate field `name`"},
      {"\"fps\": 30", "\"fps\": 30,\n    \"fps\": 31", "duplicate field `fps`"},
      {"\"state\": \"created\"", "\"state\": \"Created\"", "unknown variant `Created`"},
      {"\"mode\": \"line\"", "\"mode\": \"Line\"", "unknown variant `Line`, expected `line` or `word`"},
      {"\"lang\": \"zh\"", "\"lang\": \"de\"", "unknown variant `de`, expected one of `zh`, `ja`, `en`"},
      {"\"max_lines\": 2", "\"max_lines\": 256", "invalid value: integer `256`, expected u8"},
      {"\"fps\": 30", "\"fps\": -30", "invalid value: integer `-30`, expected u32"},
      {"    \"voice_id\": \"\",\n", "", "missing field `voice_id`"},
      {"\"name\": \"Quarterly Review\"", "\"name\": null", "invalid type: null, expected a string"},
      {"\"created_at\": \"2025-03-01T09:30:05.120Z\"", "\"created_at\": \"yesterday\"", "invalid date-time"},
      {"\"project_id\"", "\"aliases\": {\"01\": {}},\n  \"project_id\"", "invalid slide key \"01\""},
      {"\"project_id\"", "\"aliases\": {\"+1\": {}},\n  \"project_id\"", "invalid slide key \"+1\""},
      {"\"project_id\"", "\"aliases\": {\"4294967296\": {}},\n  \"project_id\"", "invalid slide key"},
      {"\"project_id\"", "\"degraded_slides\": [1, 2.5],\n  \"project_id\"", "invalid type: floating point `2.5`"},
      {"\"project_id\"", "\"render_warnings\": [{\"code\": \"W\", \"severity\": \"s\", \"message\": \"m\", \"x\": 1}],\n  \"project_id\"",
       "unknown field `x`"},
  };
  for (const auto& c : cases) {
    auto r = parse_project_meta(replaced(kSampleText, c.from, c.to));
    ASSERT_FALSE(r.ok()) << c.to;
    // rfind with start 0 can match at the very beginning alone, so this is a prefix test. The
    // position after " at line " is required but its numbers are left open.
    EXPECT_EQ(r.error().rfind(c.message_start, 0), 0u) << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

TEST(ProjectMetaJson, TrailingTextAfterTheObject) {
  EXPECT_TRUE(parse_project_meta(std::string(kSampleText) + " \n\t\r\n").ok());
  EXPECT_FALSE(parse_project_meta(std::string(kSampleText) + " x").ok());
  EXPECT_FALSE(parse_project_meta(std::string(kSampleText) + "{}").ok());
}

TEST(ProjectMetaJson, AliasesSortAndLastDuplicateWins) {
  // Slide 10 appears twice: the second object replaces the first whole, so "a" and "b" are gone
  // and "z" remains. Repeated keys are accepted in these maps, while a repeated field such as
  // "name" is an error.
  const std::string text = replaced(
      kSampleText, "\"project_id\"",
      "\"aliases\": {\"10\": {\"b\": \"shape_2\", \"a\": \"shape_1\"}, \"2\": {\"x\": \"pic_1\", \"x\": \"pic_2\"},"
      " \"10\": {\"z\": \"chart_1\"}},\n  \"project_id\"");
  auto m = parse_project_meta(text);
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_EQ(m->aliases.size(), 2u);
  EXPECT_EQ(m->aliases.at(2).at("x"), "pic_2");
  EXPECT_EQ(m->aliases.at(10), (std::map<std::string, std::string>{{"z", "chart_1"}}));
  // Written order comes from the numeric slide keys, 2 before 10, and then from the sorted names,
  // not from the order of insertion.
  m->aliases[10] = {{"b", "shape_2"}, {"a", "shape_1"}};
  const Json j = to_json(*m);
  EXPECT_EQ(tvrl_base::json::compact(j["aliases"]),
            "{\"2\":{\"x\":\"pic_2\"},\"10\":{\"a\":\"shape_1\",\"b\":\"shape_2\"}}");
}

TEST(SettingsJson, DefaultsAndFieldRules) {
  const Settings d = Settings::defaults();
  EXPECT_EQ(d.lang, Lang::Zh);
  EXPECT_EQ(d.voice_style, VoiceStyle::ProfessionalCalm);
  const std::string written = tvrl_base::json::compact(to_json(d));
  EXPECT_EQ(written,
            "{\"lang\":\"zh\",\"voice_id\":\"\",\"slide_voices\":{},\"voice_style\":\"professional_calm\","
            "\"fps\":30,\"resolution\":\"1920x1080\",\"template_default\":\"data_focus_v1\",\"subtitles\":"
            "{\"enabled\":true,\"mode\":\"line\",\"position\":\"bottom\",\"max_lines\":2,\"font_scale\":0.042,"
            "\"background\":true,\"export_srt\":true}}");

  Settings s;
  // These keys are strings and sort as text, so "10" comes before "2", unlike the alias keys.
  s.slide_voices = {{"2", "v2"}, {"10", "v10"}};
  s.subtitles.style_override = "bold";
  const std::string out = tvrl_base::json::compact(to_json(s));
  EXPECT_NE(out.find("\"slide_voices\":{\"10\":\"v10\",\"2\":\"v2\"}"), std::string::npos);
  EXPECT_NE(out.find("\"style_override\":\"bold\""), std::string::npos);

  // A null style_override reads as absent and is not written back. 255 is the largest max_lines
  // that fits, and fps 0 passes the parser, which checks type and range but not whether the value
  // is usable.
  auto null_override = parse_project_meta(
      replaced(replaced(replaced(kSampleText, "\"export_srt\": true", "\"export_srt\": true,\n      \"style_override\": null"),
                        "\"max_lines\": 2", "\"max_lines\": 255"),
               "\"fps\": 30", "\"fps\": 0"));
  ASSERT_TRUE(null_override.ok()) << null_override.error();
  EXPECT_FALSE(null_override->settings.subtitles.style_override.has_value());
  EXPECT_EQ(null_override->settings.subtitles.max_lines, 255);
  EXPECT_EQ(null_override->settings.fps, 0u);
  EXPECT_EQ(tvrl_base::json::pretty(to_json(*null_override)).find("style_override"), std::string::npos);
  auto int_scale = parse_project_meta(replaced(kSampleText, "\"font_scale\": 0.042", "\"font_scale\": 1"));
  ASSERT_TRUE(int_scale.ok());
  EXPECT_EQ(int_scale->settings.subtitles.font_scale, 1.0);
}

// Size is rounded down to whole GiB: 17179869183 bytes, one short of 16 GiB, gives 15.0 and tier D
// with the smaller model.
TEST(Hardware, TierAndModelFollowSixteenGiB) {
  const struct {
    std::uint64_t bytes;
    HardwareTier tier;
    const char* model;
    double gb;
  } cases[] = {
      {17179869184ULL, HardwareTier::A, "gemma-4-e4b-it-q4_0", 16.0},
      {17179869183ULL, HardwareTier::D, "gemma-4-e2b-it-q4_0", 15.0},
      {0, HardwareTier::D, "gemma-4-e2b-it-q4_0", 0.0},
      {std::uint64_t{64} << 30, HardwareTier::A, "gemma-4-e4b-it-q4_0", 64.0},
  };
  for (const auto& c : cases) {
    auto h = HardwareInfo::from_memory(c.bytes, std::nullopt, Platform::Linux, Arch::X86_64, at(0, 0, 0));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->tier, c.tier);
    EXPECT_EQ(h->model_id, c.model);
    EXPECT_EQ(h->ram_gb, c.gb);
    EXPECT_FALSE(h->gpu.has_value());
  }
  // 2^62 bytes are 2^32 GiB, one more than a 32-bit count can hold, and are refused with an error
  // instead of a wrapped size.
  auto huge = HardwareInfo::from_memory(std::uint64_t{1} << 62, std::nullopt, Platform::Linux, Arch::X86_64, at(0, 0, 0));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().display().rfind("hardware probe failed: RAM: ", 0), 0u);
}

TEST(Hardware, MemoryTextParsing) {
  EXPECT_EQ(*parse_memory_bytes("17179869184\n"), 17179869184ULL);
  EXPECT_EQ(*parse_memory_bytes("+42"), 42u);
  // Surrounding white space and one plus sign are accepted, but not a minus, two signs, two
  // numbers or a unit. 18446744073709551616 is 2^64, one above the largest 64-bit value.
  for (const char* bad : {"", "  \n", "-1", "++1", "1 2", "18446744073709551616", "12kB"}) {
    auto r = parse_memory_bytes(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().display().rfind("hardware probe failed: RAM: ", 0), 0u);
  }
  // The kB of meminfo counts 1024 bytes: 16331712 kB is 16723673088 bytes, a little under 16 GiB.
  EXPECT_EQ(*parse_meminfo_total("MemTotal:       16331712 kB\nMemFree: 1 kB\n"), 16331712ULL * 1024);
  EXPECT_FALSE(parse_meminfo_total("MemFree: 1 kB\n").ok());
  EXPECT_EQ(*arch_from_machine("x86_64"), Arch::X86_64);
  EXPECT_EQ(*arch_from_machine("aarch64"), Arch::Aarch64);
  EXPECT_FALSE(arch_from_machine("mips").ok());
}

TEST(Hardware, ProbeOfThisMachine) {
  // Reads the machine the test runs on, so it checks just what holds on a Linux host and compares
  // no sizes or tiers.
  auto h = HardwareInfo::probe();
  ASSERT_TRUE(h.ok()) << h.error().display();
  EXPECT_EQ(h->platform, Platform::Linux);
  EXPECT_GT(h->ram_gb, 0.0);
  EXPECT_TRUE(h->cpu_cores.has_value());
  const std::string out = tvrl_base::json::compact(to_json(*h));
  EXPECT_NE(out.find("\"platform\":\"linux\""), std::string::npos);
  EXPECT_EQ(out.find("gpu"), std::string::npos);
}

TEST(LockInfoJson, ReadsObjectAndArrayForms) {
  LockInfo l{42, std::string("boot"), "host", at(9, 30, 5), std::string("1.1.0")};
  EXPECT_EQ(tvrl_base::json::pretty(to_json(l)),
            "{\n  \"pid\": 42,\n  \"boot_id\": \"boot\",\n  \"host\": \"host\",\n"
            "  \"started_at\": \"2025-03-01T09:30:05Z\",\n  \"app_version\": \"1.1.0\"\n}");
  EXPECT_EQ(*parse_lock_info(tvrl_base::json::pretty(to_json(l))), l);
  // The array form gives the values by position, in the order the object form writes them.
  EXPECT_EQ(*parse_lock_info("[42, \"boot\", \"host\", \"2025-03-01T09:30:05Z\", \"1.1.0\"]"), l);
  // Unlike project.json, a lock text may carry unknown keys, here "x". The boot id and app version
  // are optional; the host is not, and a repeated key or a short array is still refused.
  auto minimal = parse_lock_info("{\"pid\": 1, \"host\": \"h\", \"started_at\": \"2025-03-01T09:30:05Z\", \"x\": [1]}");
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  EXPECT_FALSE(minimal->boot_id.has_value());
  EXPECT_FALSE(minimal->app_version.has_value());
  auto no_host = parse_lock_info("{\"pid\": 1, \"started_at\": \"2025-03-01T09:30:05Z\"}");
  ASSERT_FALSE(no_host.ok());
  EXPECT_EQ(no_host.error().rfind("missing field `host`", 0), 0u);
  auto dup = parse_lock_info("{\"pid\": 1, \"pid\": 2, \"host\": \"h\", \"started_at\": \"2025-03-01T09:30:05Z\"}");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().rfind("duplicate field `pid`", 0), 0u);
  EXPECT_FALSE(parse_lock_info("[1, null, \"h\"]").ok());
}

}  // namespace
}  // namespace tvrl_project::model
