/*
 * Checks how the hardware preference and benchmark are read, stored and shown as JSON, using a
 * temporary home folder. The fixture builds a Host whose environment comes from a map, so HOME
 * leads to that folder. SESSION_CPU_ONLY is global and outlives a single test: the tests that
 * raise it also expect set_preference to clear it, and the view test counts on finding it false.
 */
#include "tvrl_llm/llm_backend.hpp"

#include <gtest/gtest.h>
#include <filesystem>
#include <map>

#include "tvrl_base/fs.hpp"

namespace tavrel::llm_backend {
namespace {

namespace fs = std::filesystem;

class HardwareRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = tvrl_base::TempDir::create("tvrl-hw-");
    ASSERT_TRUE(dir.ok());
    // release() hands over the path, and TearDown removes the folder.
    home_ = std::move(dir).value().release();
    env_["HOME"] = home_.string();
  }
  void TearDown() override { fs::remove_all(home_); }

  tavrel::sidecars::Host host() const {
    tavrel::sidecars::Host h;
    // The lambda holds a copy of the map, so a Host does not see later changes to env_. Tests call
    // host() again after changing it.
    h.env = [env = env_](const std::string& name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    h.executable = [] { return std::optional<fs::path>(); };
    return h;
  }
  fs::path file() const { return home_ / ".local/share/Tavrel/hardware.json"; }
  void store(const std::string& text) {
    fs::create_directories(file().parent_path());
    ASSERT_TRUE(tvrl_base::write_file_atomic(file(), text).ok());
  }
  std::string stored() const { return tvrl_base::read_file(file()).value(); }

  fs::path home_;
  std::map<std::string, std::string> env_;
};

// One bad member discards the whole record: a valid "cpu" next to an incomplete benchmark still
// gives the default. Unknown extra members do no harm.
TEST_F(HardwareRecordTest, ReadsValidRecordsAndFallsBackOnAnythingElse) {
  const Benchmark bench{"Apple M2", 12.5, 3.0};
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    HardwareRecord expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"gpu only", "{\"preference\":\"gpu\"}", {Preference::Gpu, std::nullopt}},
      {"unknown preference", "{\"preference\":\"fast\"}", {}},
      {"benchmark without gpu_secs",
       "{\"preference\":\"cpu\",\"benchmark\":{\"device\":\"x\",\"cpu_secs\":1}}",
       {}},
      {"benchmark with a mistyped member",
       "{\"preference\":\"cpu\",\"benchmark\":{\"device\":1,\"cpu_secs\":1,\"gpu_secs\":2}}",
       {}},
      {"repeated member", "{\"preference\":\"gpu\",\"preference\":\"cpu\"}", {}},
      {"not JSON", "{", {}},
      {"not an object", "[]", {}},
      {"full record, other members ignored",
       "{\"x\":1,\"preference\":\"cpu\",\"benchmark\":{\"device\":\"Apple M2\",\"cpu_secs\":12.5,"
       "\"gpu_secs\":3}}",
       {Preference::Cpu, bench}},
      {"null benchmark", "{\"benchmark\":null}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous case; removing a missing file is not an error.
    fs::remove(file());
    if (c.content) store(*c.content);
    EXPECT_EQ(load_record(host()), c.expected);
  }
}

TEST_F(HardwareRecordTest, SetPreferenceWritesTheExactFile) {
  // The folder has to be absent here, so that the call below shows it gets created.
  ASSERT_FALSE(fs::exists(file().parent_path()));
  SESSION_CPU_ONLY = true;
  ASSERT_TRUE(set_preference(Preference::Cpu, false, host()).ok());
  EXPECT_FALSE(SESSION_CPU_ONLY.load());
  EXPECT_EQ(stored(), "{\n  \"preference\": \"cpu\",\n  \"benchmark\": null\n}");

  // The integer 1 comes back as 1.0 because the seconds are written as floating-point numbers.
  // With false as second argument the stored benchmark survives the change of preference.
  store("{\"preference\":\"gpu\",\"benchmark\":{\"device\":\"d\",\"cpu_secs\":2.5,\"gpu_secs\":1}}");
  ASSERT_TRUE(set_preference(Preference::Auto, false, host()).ok());
  EXPECT_EQ(stored(),
            "{\n  \"preference\": \"auto\",\n  \"benchmark\": {\n    \"device\": \"d\",\n"
            "    \"cpu_secs\": 2.5,\n    \"gpu_secs\": 1.0\n  }\n}");
  // With true the benchmark is dropped and written as null.
  ASSERT_TRUE(set_preference(Preference::Gpu, true, host()).ok());
  EXPECT_EQ(stored(), "{\n  \"preference\": \"gpu\",\n  \"benchmark\": null\n}");
}

TEST_F(HardwareRecordTest, SetPreferenceFailures) {
  env_.clear();
  SESSION_CPU_ONLY = true;
  auto r = set_preference(Preference::Cpu, false, host());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no application data directory");
  EXPECT_FALSE(SESSION_CPU_ONLY.load());  // cleared even when the write fails

  env_["HOME"] = home_.string();
  // An ordinary file at .local makes it impossible to create the folders below it. The error text
  // is only checked for being present.
  tvrl_base::write_file_atomic(home_ / ".local", "a file where the folder should be").value();
  r = set_preference(Preference::Cpu, false, host());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

TEST_F(HardwareRecordTest, ViewJson) {
  // Without a file the view shows the default record, with "auto" as preference.
  EXPECT_EQ(tvrl_base::json::compact(to_json(BackendView::current(host()))),
            "{\"supported\":false,\"preference\":\"auto\",\"devices\":[],\"benchmark\":null,"
            "\"session_cpu_only\":false}");
  store("{\"preference\":\"cpu\",\"benchmark\":{\"device\":\"d\",\"cpu_secs\":2.5,\"gpu_secs\":1}}");
  EXPECT_EQ(tvrl_base::json::compact(to_json(BackendView::current(host()))),
            "{\"supported\":false,\"preference\":\"cpu\",\"devices\":[],"
            "\"benchmark\":{\"device\":\"d\",\"cpu_secs\":2.5,\"gpu_secs\":1.0},"
            "\"session_cpu_only\":false}");
  EXPECT_EQ(record_path(host()), file());
}

TEST(LlmBackend, PreferenceTextsAndDeviceArguments) {
  for (Preference p : {Preference::Auto, Preference::Gpu, Preference::Cpu}) {
    EXPECT_EQ(parse_preference(to_string(p)), p);
  }
  // Parsing is case-sensitive and takes the texts that to_string writes.
  EXPECT_FALSE(parse_preference("GPU").has_value());
  const auto a = args();
  // The server tests expect the same pair at the end of the command line.
  EXPECT_EQ(a[0], "-ngl");
  EXPECT_EQ(a[1], "99");
}

}  // namespace
}  // namespace tavrel::llm_backend
