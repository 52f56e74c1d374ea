/*
 * Tests the table of commands, the readers of their arguments, and the dispatcher that runs each
 * body inline, as a task or on a blocking thread. A test binds bodies to names, sends requests
 * made by Answers and compares the JSON frames that come back. Frames may arrive from other
 * threads, so Answers guards its list with a mutex and must outlive the requests it made. Some
 * tests walk the application's whole table; others give the dispatcher a small table of their own.
 */
#include "commands/commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <map>
#include <set>
#include <thread>

namespace tavrel::commands {
namespace {

using namespace std::chrono_literals;

// Requests whose answers land in a list.
struct Answers {
  // Guards `frames`, which the answering threads write while the test reads.
  std::mutex mutex;
  std::condition_variable cv;
  // In order of arrival, which for bodies on different threads need not be the order of the
  // requests.
  std::vector<std::string> frames;

  shell::Request request(const std::string& command, Json args = Json::object(), int id = 1) {
    shell::Request r;
    r.command = command;
    r.args = std::move(args);
    // The callback holds `this`, so the Answers object must stay alive and in place until the last
    // answer has come.
    r.answer = shell::Answer(id, command, [this](std::string frame) {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
      cv.notify_all();
    });
    return r;
  }
  // Waits for the n-th frame, counted from 1. After 10 s without it the result is an empty string,
  // so a lost answer shows up as a failed comparison and not as a hang.
  std::string wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 10s, [&] { return frames.size() >= n; });
    return frames.size() >= n ? frames[n - 1] : "";
  }
};

TEST(CommandTable, MatchesTheApplicationsCommands) {
  std::size_t inline_count = 0, task = 0, blocking = 0;
  std::set<std::string_view> names;
  for (const CommandRow& row : kCommandTable) {
    names.insert(row.name);
    EXPECT_GE(row.name.size(), 6u) << row.name;
    EXPECT_LE(row.name.size(), 21u) << row.name;
    switch (row.thread_class) {
      case ThreadClass::Inline: ++inline_count; break;
      case ThreadClass::Task: ++task; break;
      case ThreadClass::Blocking: ++blocking; break;
    }
  }
  // The three classes add up to 12 + 31 + 4 = 47 rows, and the set holds 47 names, so no name
  // occurs twice.
  EXPECT_EQ(names.size(), 47u);
  EXPECT_EQ(inline_count, 12u);
  EXPECT_EQ(task, 31u);
  EXPECT_EQ(blocking, 4u);
  // With the count of 4 above, these are exactly the blocking commands.
  for (const char* name : {"models_download", "project_generate", "ir_preview", "ir_set_language"}) {
    auto it = std::find_if(kCommandTable.begin(), kCommandTable.end(),
                           [&](const CommandRow& r) { return r.name == name; });
    // Must be fatal, as the next line reads through the iterator.
    ASSERT_NE(it, kCommandTable.end());
    EXPECT_EQ(it->thread_class, ThreadClass::Blocking) << name;
  }
}

TEST(Dispatcher, RunsEachBodyOnItsClassesThread) {
  runtime::Runtime rt;
  Dispatcher d(rt);
  std::mutex mutex;
  std::map<std::string, std::thread::id> ran;
  for (const CommandRow& row : kCommandTable) {
    // The body keeps its own copy of the name and notes the thread it runs on. The lock is needed
    // because bodies can run at the same time.
    d.bind(row.name, [&, name = std::string(row.name)](const ArgReader&) -> Outcome {
      std::lock_guard lock(mutex);
      ran[name] = std::this_thread::get_id();
      return Json(name);
    });
  }
  Answers answers;
  int id = 1;
  for (const CommandRow& row : kCommandTable) {
    auto r = answers.request(std::string(row.name), Json::object(), id++);
    EXPECT_TRUE(d.dispatch(r));
  }
  // Each body fills its entry before it returns its outcome, so once all 47 answers are here the
  // map is complete.
  answers.wait_for(47);
  const auto me = std::this_thread::get_id();
  for (const CommandRow& row : kCommandTable) {
    SCOPED_TRACE(row.name);
    std::lock_guard lock(mutex);
    ASSERT_TRUE(ran.count(std::string(row.name)));
    // This tells inline bodies from the rest; it does not tell a task thread from a blocking one.
    EXPECT_EQ(ran[std::string(row.name)] == me, row.thread_class == ThreadClass::Inline);
  }
  auto unknown = answers.request("app_Info");
  // For a name outside the table dispatch returns false and runs nothing, so the answer is given
  // up by hand below.
  EXPECT_FALSE(d.dispatch(unknown));
  unknown.answer.abandon();
}

// The cases cover both ends of the 32-bit range: 0 and 4294967295 pass, -1 and 4294967296 do not.
// A null counts as a missing key. A bad list element is reported by itself ("x"), while a value
// that is no list is reported as a whole.
TEST(ArgReaders, RejectWithFixedTexts) {
  struct Case {
    const char* args;
    std::string answer;  // the frame's err or ok
  };
  const Case cases[] = {
      {"{\"n\":0,\"s\":\"a\"}", "ok 0"},
      {"{\"n\":4294967295,\"s\":\"a\"}", "ok 4294967295"},
      {"{\"n\":-1,\"s\":\"a\"}", "invalid args `n` for command `t`: invalid value: integer `-1`, expected an unsigned 32-bit integer"},
      {"{\"n\":4294967296,\"s\":\"a\"}", "invalid args `n` for command `t`: invalid value: integer `4294967296`, expected an unsigned 32-bit integer"},
      {"{\"n\":1.5,\"s\":\"a\"}", "invalid args `n` for command `t`: invalid type: floating point `1.5`, expected an unsigned 32-bit integer"},
      {"{\"n\":\"1\",\"s\":\"a\"}", "invalid args `n` for command `t`: invalid type: string \"1\", expected an unsigned 32-bit integer"},
      {"{\"s\":\"a\"}", "command t missing required key n"},
      {"{}", "command t missing required key n"},  // the first in body order
      {"{\"n\":null,\"s\":null}", "command t missing required key n"},
      {"{\"n\":1}", "command t missing required key s"},
      {"{\"n\":1,\"s\":\"a\",\"l\":[1,\"x\"]}", "invalid args `l` for command `t`: invalid type: string \"x\", expected an unsigned 32-bit integer"},
      {"{\"n\":1,\"s\":\"a\",\"l\":3}", "invalid args `l` for command `t`: invalid type: integer `3`, expected a list of unsigned 32-bit integers"},
      {"{\"n\":1,\"s\":\"a\",\"l\":[1,2]}", "ok 1"},
  };
  runtime::Runtime rt;
  // The readers one by one, and read() of the same keys: the same answers.
  Dispatcher one_by_one(rt, {{"t", ThreadClass::Inline}});
  // Reads in the order n, s, l and returns at the first failure, which is why empty arguments name
  // n and say nothing of s.
  one_by_one.bind("t", [](const ArgReader& a) -> Outcome {
    auto n = a.required<std::uint32_t>("n");
    if (!n) return tvrl_base::err(n.error());
    auto s = a.required<std::string>("s");
    if (!s) return tvrl_base::err(s.error());
    auto l = a.optional<std::vector<std::uint32_t>>("l");
    if (!l) return tvrl_base::err(l.error());
    return Json(*n);
  });
  Dispatcher all_at_once(rt, {{"t", ThreadClass::Inline}});
  all_at_once.bind("t", [](const ArgReader& a) -> Outcome {
    // Types and keys pair up by position: n is the number, s the text, l the optional list.
    auto args = a.read<std::uint32_t, std::string, std::optional<std::vector<std::uint32_t>>>("n", "s", "l");
    if (!args) return tvrl_base::err(args.error());
    return Json(std::get<0>(*args));
  });
  for (Dispatcher* d : {&one_by_one, &all_at_once}) {
    SCOPED_TRACE(d == &one_by_one ? "one by one" : "read()");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args);
      // New for each case, so the first frame is the one that belongs to it.
      Answers answers;
      auto r = answers.request("t", tvrl_base::json::parse(c.args)->value);
      ASSERT_TRUE(d->dispatch(r));
      auto frame = tvrl_base::json::parse(answers.wait_for(1))->value;
      // A refused argument answers with a plain string under "err", not with an error record, so
      // it can be read as text.
      const std::string got = frame.contains("ok") ? "ok " + frame["ok"].dump() : frame["err"].get<std::string>();
      EXPECT_EQ(got, c.answer);
    }
    // 1e3 is not an integer.
    Answers answers;
    // 1e3 equals 1000, but JSON written with an exponent is read as floating point and refused as
    // such. Just the start of the message is checked, not how the number is printed.
    auto r = answers.request("t", tvrl_base::json::parse("{\"n\":1e3,\"s\":\"a\"}")->value);
    d->dispatch(r);
    EXPECT_NE(answers.wait_for(1).find("invalid type: floating point"), std::string::npos);
  }
}

TEST(ArgReaders, ReadHandsOutEachValue) {
  const Json args = tvrl_base::json::parse(R"({"s":"a","n":7,"l":[2,1],"b":null})")->value;
  const ArgReader a("t", args);
  // Optional values are read along with a required one; the null under "b" becomes an empty
  // optional and no error.
  auto got = a.read<std::string, std::optional<std::uint32_t>, std::optional<std::vector<std::uint32_t>>,
                    std::optional<bool>>("s", "n", "l", "b");
  ASSERT_TRUE(got);
  const auto& [s, n, l, b] = *got;
  EXPECT_EQ(s, "a");
  EXPECT_EQ(n, std::optional<std::uint32_t>(7));
  EXPECT_EQ(l, std::optional<std::vector<std::uint32_t>>({2, 1}));
  EXPECT_EQ(b, std::nullopt);
}

// A body that throws must still answer, whatever its thread class. The exception's text becomes
// the detail of an E000 record, except for project_generate, which answers E204 with its own
// message key.
TEST(Dispatcher, ThrowingBodiesAnswerTheErrorRecord) {
  runtime::Runtime rt;
  Dispatcher d(rt, {{"in", ThreadClass::Inline}, {"task", ThreadClass::Task},
                    {"block", ThreadClass::Blocking}, {"project_generate", ThreadClass::Blocking},
                    {"ok", ThreadClass::Task}});
  for (const char* name : {"in", "task", "block", "project_generate"}) {
    d.bind(name, [](const ArgReader&) -> Outcome { throw std::runtime_error("boom"); });
  }
  d.bind("ok", [](const ArgReader&) -> Outcome { return Json(true); });
  struct Case {
    const char* command;
    const char* answer;
  };
  const Case cases[] = {
      {"in", "{\"id\":1,\"err\":{\"code\":\"E000\",\"message_key\":\"error.unknown\",\"detail\":\"boom\"}}"},
      {"task", "{\"id\":1,\"err\":{\"code\":\"E000\",\"message_key\":\"error.unknown\",\"detail\":\"boom\"}}"},
      {"block", "{\"id\":1,\"err\":{\"code\":\"E000\",\"message_key\":\"error.unknown\",\"detail\":\"boom\"}}"},
      {"project_generate",
       "{\"id\":1,\"err\":{\"code\":\"E204\",\"message_key\":\"error.project.draft_failed\",\"detail\":\"boom\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Answers answers;
    auto r = answers.request(c.command);
    ASSERT_TRUE(d.dispatch(r));
    r.answer = {};
    EXPECT_EQ(answers.wait_for(1), c.answer);
    auto next = answers.request("ok", Json::object(), 2);
    d.dispatch(next);
    next.answer = {};
    // The second frame has to be that of "ok": a second answer to the failed command would show up
    // here, and so would a dispatcher that stopped working after the exception.
    EXPECT_EQ(answers.wait_for(2), "{\"id\":2,\"ok\":true}");
  }
}

TEST(Dispatcher, BlockedBodiesDelayNothingElse) {
  runtime::Runtime rt;
  Dispatcher d(rt, {{"wait_task", ThreadClass::Task}, {"wait_block", ThreadClass::Blocking},
                    {"quick", ThreadClass::Task}, {"now", ThreadClass::Inline}});
  // Holds every waiting body until the test has measured the quick ones.
  std::latch release(1);
  d.bind("wait_task", [&](const ArgReader&) -> Outcome { release.wait(); return Json(nullptr); });
  d.bind("wait_block", [&](const ArgReader&) -> Outcome { release.wait(); return Json(nullptr); });
  d.bind("quick", [](const ArgReader&) -> Outcome { return Json(1); });
  d.bind("now", [](const ArgReader&) -> Outcome { return Json(2); });
  Answers blocked;
  // Starts 40 tasks and 40 blocking bodies, 80 in all. The ids 0 to 39 and 100 to 139 keep the two
  // kinds apart.
  for (int i = 0; i < 40; ++i) {
    auto a = blocked.request("wait_task", Json::object(), i);
    d.dispatch(a);
    auto b = blocked.request("wait_block", Json::object(), 100 + i);
    d.dispatch(b);
  }
  // Separate from `blocked`, so the late frames of the waiting bodies cannot be taken for these.
  Answers answers;
  auto inline_request = answers.request("now");
  const auto t0 = std::chrono::steady_clock::now();
  d.dispatch(inline_request);
  inline_request.answer = {};
  EXPECT_EQ(answers.wait_for(1), "{\"id\":1,\"ok\":2}");
  auto task_request = answers.request("quick", Json::object(), 2);
  d.dispatch(task_request);
  task_request.answer = {};
  EXPECT_EQ(answers.wait_for(2), "{\"id\":2,\"ok\":1}");
  // Both quick commands must finish while all 80 others wait; one queued behind them would run
  // into the 10 s limit of wait_for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // "quick" leaves the count just after its answer is sent.
  for (int i = 0; i < 3000 && d.running() > 80; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(d.running(), 80u);
  // Without this the waiting bodies would not return and their answers would not come.
  release.count_down();
  blocked.wait_for(80);
  // The answers can arrive a little before the count drops, so it is polled for up to 3000 times
  // 10 ms, or 30 s.
  for (int i = 0; i < 3000 && d.running() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(d.running(), 0u);
}

TEST(AppInfo, SameAnswerOnEveryCall) {
  EXPECT_EQ(app_info(), app_info());
  // Compared as a prefix, since the architecture depends on the machine. Version, system and key
  // order are fixed.
  EXPECT_EQ(tvrl_base::json::compact(app_info()).rfind("{\"version\":\"1.1.0\",\"os\":\"linux\",\"arch\":\"", 0), 0u);
}

}  // namespace
}  // namespace tavrel::commands
