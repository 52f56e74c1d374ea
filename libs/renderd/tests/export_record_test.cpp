// The export record's bound: a record far larger than a project's pieces can
// need reads as none without being parsed.
#include "tvrl_renderd/export_record.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tvrl_base/fs.hpp"

namespace tvrl_renderd::pipeline {
namespace {

namespace fs = std::filesystem;

std::string entry(std::uint32_t slide, char id) {
  return R"({"lang":"en","slide":)" + std::to_string(slide) + R"(,"identity":")" + std::string(64, id) +
         R"(","frames":90,"frame_hash":")" + std::string(64, 'f') + R"(","size":1000,"sha256":")" +
         std::string(64, 'e') + R"("})";
}

// Writes the record of `count` pieces in blocks, never holding it whole.
void write_record(const fs::path& work, std::size_t count) {
  std::FILE* out = std::fopen((work / kExportRecordFile).c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fputs(R"({"pieces":[)", out);
  const std::string one = entry(1, 'a');
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) std::fputc(',', out);
    std::fputs(one.c_str(), out);
  }
  std::fputs(R"(],"video":null})", out);
  std::fclose(out);
}

long peak_kb() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(ExportRecordBound, ARecordPastItsBoundReadsAsNoneUnparsed) {
  auto tmp = tvrl_base::TempDir::create("renderd-record-");
  ASSERT_TRUE(tmp);
  const fs::path work = tmp->path();
  const std::size_t slides = 10;
  const std::size_t allowed = slides * kRecordEntriesPerSlide * kRecordLanguages;

  const struct {
    const char* what;
    std::size_t entries;
    bool read;
  } cases[] = {
      {"two pieces a slide", 2 * slides, true},
      {"as many as allowed", allowed, true},
      {"one more than allowed", allowed + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_record(work, c.entries);
    const auto record = read_export_record(work, slides);
    ASSERT_EQ(record.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(record->pieces.size(), c.entries);
    }
  }

  // 350,000 copies of one entry (some 80 MB): none, and never held in memory.
  write_record(work, 350000);
  ASSERT_GT(fs::file_size(work / kExportRecordFile), 80u * 1000 * 1000);
  const long before = peak_kb();
  EXPECT_FALSE(read_export_record(work, slides));
  EXPECT_LT(peak_kb() - before, 40 * 1024) << "the record was read or parsed whole";
}

}  // namespace
}  // namespace tvrl_renderd::pipeline
