/*
 * Checks that the application's command rows agree with the expected table, and that the
 * dispatcher built from such rows refuses bad tables, runs bodies on the right threads and shapes
 * answers and errors as fixed JSON. The dispatch tests share one path: rows go through made() or a
 * create call into a Dispatcher, Answers builds a request whose reply comes back to it, and
 * wait_for reads the reply as text. Bodies may answer from other threads, so the tests wait for
 * frames before they read what the bodies left behind. The reader and answer tests also call those
 * parts directly, without a dispatcher.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "commands/about_commands.hpp"
#include "commands/commands.hpp"
#include "shell/shell_server.hpp"
#include "support/command_table.hpp"

namespace tavrel::commands {
namespace {

using namespace std::chrono_literals;

using tavrel::testing::ExpectedCommand;
using tavrel::testing::kExpectedCommands;
using TC = ThreadClass;

// The dispatcher of rows that are known to be accepted.
Dispatcher made(runtime::Runtime& rt, CommandRows rows) {
  // Refused rows fail the test with the refusal's text. EXPECT is used because ASSERT returns
  // without a value, which a function returning a Dispatcher cannot do.
  auto d = Dispatcher::create(rt, std::move(rows));
  EXPECT_TRUE(d.ok()) << d.error();
  return std::move(d).value();
}

// The application's rows over a fresh state; bodies that are not run need nothing more.
CommandRows app_rows() {
  return application_commands({AppState::with_demo(), nullptr, path_picker::headless_dialog(), {}, {}});
}

// Returns a pointer into the expected table, or nullptr for a name that is not listed, so callers
// check for null before they dereference it.
const ExpectedCommand* expected(std::string_view name) {
  auto it = std::find_if(kExpectedCommands.begin(), kExpectedCommands.end(),
                         [&](const ExpectedCommand& c) { return c.name == name; });
  return it == kExpectedCommands.end() ? nullptr : &*it;
}

// Requests whose answers land in a list.
struct Answers {
  // Guards frames, which the answer callback may fill from another thread while the test waits.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> frames;

  // The callback keeps a pointer to this object, so the Answers must outlive every request that
  // can still be answered.
  shell::Request request(const std::string& command, Json args = Json::object(), int id = 1) {
    shell::Request r;
    r.command = command;
    r.args = std::move(args);
    r.answer = shell::Answer(id, command, [this](std::string frame) {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
      // Notifying with the mutex held keeps a waiter from returning, and the test from destroying
      // cv, before notify_all is done.
      cv.notify_all();
    });
    return r;
  }
  // Returns the n-th frame in order of arrival, not by request id; n counts from 1. After 10
  // seconds without enough frames it returns an empty string, so a lost answer shows up as a
  // failed comparison instead of a hang.
  std::string wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 10s, [&] { return frames.size() >= n; });
    return frames.size() >= n ? frames[n - 1] : "";
  }
};

TEST(CommandTable, MatchesTheApplicationsCommands) {
  std::size_t inline_count = 0, task = 0, blocking = 0;
  std::set<std::string_view> names;
  for (const ExpectedCommand& row : kExpectedCommands) {
    names.insert(row.name);
    EXPECT_GE(row.name.size(), 6u) << row.name;
    EXPECT_LE(row.name.size(), 21u) << row.name;
    switch (row.thread_class) {
      case ThreadClass::Inline: ++inline_count; break;
      case ThreadClass::Task: ++task; break;
      case ThreadClass::Blocking: ++blocking; break;
    }
  }
  // Together these counts rule out duplicates: 14 + 31 + 5 rows make 50, and the set, which drops
  // repeated names, also holds 50.
  EXPECT_EQ(names.size(), 50u);
  EXPECT_EQ(inline_count, 14u);
  EXPECT_EQ(task, 31u);
  EXPECT_EQ(blocking, 5u);
  // Five names, each found to be Blocking, and a Blocking count of 5 mean that no other command is
  // in that class.
  for (const char* name : {"models_download", "models_first_run", "project_generate", "ir_preview", "ir_set_language"}) {
    ASSERT_NE(expected(name), nullptr);
    EXPECT_EQ(expected(name)->thread_class, ThreadClass::Blocking) << name;
  }

  // The groups' rows: each command once, on its class; a throwing body answers
  // E000 "error.unknown" except project_generate's.
  const CommandRows rows = app_rows();
  std::set<std::string> seen;
  for (const CommandRow& row : rows) {
    SCOPED_TRACE(row.name);
    // insert reports false in second when the name is already there, which is how a repeated row
    // is caught.
    EXPECT_TRUE(seen.insert(row.name).second);
    EXPECT_TRUE(static_cast<bool>(row.body));
    const ExpectedCommand* want = expected(row.name);
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(row.thread_class, want->thread_class);
    const bool generate = row.name == "project_generate";
    EXPECT_EQ(row.thrown.code, generate ? "E204" : "E000");
    EXPECT_EQ(row.thrown.message_key, generate ? "error.project.draft_failed" : "error.unknown");
  }
  // Every row was found in the expected table and no name came twice, so equal sizes mean that
  // neither side has a command the other lacks.
  EXPECT_EQ(seen.size(), kExpectedCommands.size());
}

TEST(Dispatcher, RefusesBadRowsAtStart) {
  runtime::Runtime rt;
  const Body body = [](const ArgReader&) -> Outcome { return Json(true); };
  struct Case {
    const char* what;
    CommandRows rows;
    const char* refusal;
  };
  // The repeated app_info has another thread class than the first, so a name counts as a duplicate
  // whatever its class. Each refusal is compared as a whole text, including the name of the
  // command at fault.
  const Case cases[] = {
      {"twice",
       {{"app_info", TC::Inline, body}, {"ir_get", TC::Inline, body}, {"app_info", TC::Task, body}},
       "command table: command app_info given twice"},
      {"no name",
       {{"app_info", TC::Inline, body}, {"", TC::Inline, body}},
       "command table: a command without a name"},
      {"no body",
       {{"app_info", TC::Inline, body}, {"ir_get", TC::Inline, {}}},
       "command table: no body for command ir_get"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = Dispatcher::create(rt, c.rows);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), c.refusal);
  }
  // A group's rows given twice are refused by name; the application's are accepted.
  CommandRows twice = app_rows();
  twice.push_back(app_rows().front());
  auto refused = Dispatcher::create(rt, std::move(twice));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "command table: command " + app_rows().front().name + " given twice");
  auto app =
      application_dispatcher(rt, {AppState::with_demo(), nullptr, path_picker::headless_dialog(), {}, {}});
  ASSERT_TRUE(app.ok()) << app.error();
  Answers answers;
  auto r = answers.request("app_info");
  ASSERT_TRUE(app->dispatch(r));
  EXPECT_NE(answers.wait_for(1).find("\"ok\":{\"version\":"), std::string::npos);
  // Differs from app_info only in the case of one letter: names must match exactly. dispatch
  // reports false, and the test then abandons the answer itself.
  auto unknown = answers.request("app_Info");
  EXPECT_FALSE(app->dispatch(unknown));
  unknown.answer.abandon();
}

TEST(Dispatcher, RunsEachBodyOnItsClassesThread) {
  runtime::Runtime rt;
  // Guards ran, which bodies on several threads write to.
  std::mutex mutex;
  std::map<std::string, std::thread::id> ran;
  CommandRows rows = app_rows();
  for (CommandRow& row : rows) {
    // Swaps the real body for one that only records its thread, while the row keeps its name and
    // class. The name is captured by value because rows is moved into the dispatcher after the
    // loop, so a reference to row would not stay valid.
    row.body = [&, name = row.name](const ArgReader&) -> Outcome {
      std::lock_guard lock(mutex);
      ran[name] = std::this_thread::get_id();
      return Json(name);
    };
  }
  Dispatcher d = made(rt, std::move(rows));
  Answers answers;
  int id = 1;
  for (const ExpectedCommand& row : kExpectedCommands) {
    auto r = answers.request(std::string(row.name), Json::object(), id++);
    EXPECT_TRUE(d.dispatch(r));
  }
  // Each body records its thread before it returns its outcome, so once all the answers are in,
  // every entry of ran has been written.
  answers.wait_for(kExpectedCommands.size());
  const auto me = std::this_thread::get_id();
  for (const ExpectedCommand& row : kExpectedCommands) {
    SCOPED_TRACE(row.name);
    std::lock_guard lock(mutex);
    ASSERT_TRUE(ran.count(std::string(row.name)));
    // Compares two yes/no values, so it fails both when an Inline body leaves the calling thread
    // and when another one stays on it. Task and Blocking are not told apart here.
    EXPECT_EQ(ran[std::string(row.name)] == me, row.thread_class == ThreadClass::Inline);
  }
  auto unknown = answers.request("app_Info");
  EXPECT_FALSE(d.dispatch(unknown));
  unknown.answer.abandon();
}

TEST(ArgReaders, RejectWithFixedTexts) {
  struct Case {
    const char* args;
    std::string answer;  // the frame's err or ok
  };
  // The numbers sit on the edges of the unsigned 32-bit range: 0 and 4294967295 pass, -1 and
  // 4294967296 are refused. A null for a required key reads as missing, while the optional list
  // may be absent. A bad list element is reported under the list's key, with the element's own
  // type.
  const Case cases[] = {
      {"{\"n\":0,\"s\":\"a\"}", "ok 0"},
      {"{\"n\":4294967295,\"s\":\"a\"}", "ok 4294967295"},
      {"{\"n\":-1,\"s\":\"a\"}",
       "invalid args `n` for command `t`: invalid value: integer `-1`, expected an unsigned 32-bit integer"},
      {"{\"n\":4294967296,\"s\":\"a\"}",
       "invalid args `n` for command `t`: invalid value: integer `4294967296`, expected an unsigned 32-bit "
       "integer"},
      {"{\"n\":1.5,\"s\":\"a\"}",
       "invalid args `n` for command `t`: invalid type: floating point `1.5`, expected an unsigned 32-bit "
       "integer"},
      {"{\"n\":\"1\",\"s\":\"a\"}",
       "invalid args `n` for command `t`: invalid type: string \"1\", expected an unsigned 32-bit integer"},
      {"{\"s\":\"a\"}", "command t missing required key n"},
      {"{}", "command t missing required key n"},  // the first in body order
      {"{\"n\":null,\"s\":null}", "command t missing required key n"},
      {"{\"n\":1}", "command t missing required key s"},
      {"{\"n\":1,\"s\":\"a\",\"l\":[1,\"x\"]}",
       "invalid args `l` for command `t`: invalid type: string \"x\", expected an unsigned 32-bit integer"},
      {"{\"n\":1,\"s\":\"a\",\"l\":3}",
       "invalid args `l` for command `t`: invalid type: integer `3`, expected a list of unsigned 32-bit "
       "integers"},
      {"{\"n\":1,\"s\":\"a\",\"l\":[1,2]}", "ok 1"},
  };
  runtime::Runtime rt;
  // The readers one by one, and read() of the same keys: the same answers.
  Dispatcher one_by_one = made(rt, {{"t", ThreadClass::Inline, [](const ArgReader& a) -> Outcome {
                                       // Even a read of one key yields a tuple, hence std::get<0>
                                       // below. Returning at the first error makes the order of
                                       // the reads decide which key is named: {} reports n, not s.
                                       auto n = a.read<std::uint32_t>("n");
                                       if (!n) return tvrl_base::err(n.error());
                                       auto s = a.read<std::string>("s");
                                       if (!s) return tvrl_base::err(s.error());
                                       auto l = a.read<std::optional<std::vector<std::uint32_t>>>("l");
                                       if (!l) return tvrl_base::err(l.error());
                                       return Json(std::get<0>(*n));
                                     }}});
  Dispatcher all_at_once =
      made(rt, {{"t", ThreadClass::Inline, [](const ArgReader& a) -> Outcome {
                   // Must name the keys in the same order as the reads above, since the cases
                   // expect the first failing key to be reported.
                   auto args = a.read<std::uint32_t, std::string, std::optional<std::vector<std::uint32_t>>>(
                       "n", "s", "l");
                   if (!args) return tvrl_base::err(args.error());
                   return Json(std::get<0>(*args));
                 }}});
  for (Dispatcher* d : {&one_by_one, &all_at_once}) {
    SCOPED_TRACE(d == &one_by_one ? "one by one" : "read()");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args);
      // A fresh list for each case, so that frame 1 is this case's answer.
      Answers answers;
      auto r = answers.request("t", tvrl_base::json::parse(c.args)->value);
      ASSERT_TRUE(d->dispatch(r));
      auto frame = tvrl_base::json::parse(answers.wait_for(1))->value;
      // Brings both kinds of frame to the form used in the cases: {"ok":0} becomes "ok 0", and a
      // refusal is the plain string held in err.
      const std::string got =
          frame.contains("ok") ? "ok " + frame["ok"].dump() : frame["err"].get<std::string>();
      EXPECT_EQ(got, c.answer);
    }
    // 1e3 is not an integer.
    Answers answers;
    // The value is the whole number 1000, but the exponent makes it a floating point number to the
    // parser. Only the start of the message is checked, not how the number is printed.
    auto r = answers.request("t", tvrl_base::json::parse("{\"n\":1e3,\"s\":\"a\"}")->value);
    d->dispatch(r);
    EXPECT_NE(answers.wait_for(1).find("invalid type: floating point"), std::string::npos);
  }
}

TEST(ArgReaders, ReadHandsOutEachValue) {
  const Json args = tvrl_base::json::parse(R"({"s":"a","n":7,"l":[2,1],"b":null})")->value;
  const ArgReader a("t", args);
  auto got = a.read<std::string, std::optional<std::uint32_t>, std::optional<std::vector<std::uint32_t>>,
                    std::optional<bool>>("s", "n", "l", "b");
  ASSERT_TRUE(got);
  // The values come out in the order of the keys passed to read(), each with the type at the same
  // position.
  const auto& [s, n, l, b] = *got;
  EXPECT_EQ(s, "a");
  EXPECT_EQ(n, std::optional<std::uint32_t>(7));
  EXPECT_EQ(l, std::optional<std::vector<std::uint32_t>>({2, 1}));
  // A null is an empty value for an optional key, whereas a required key treats it as missing.
  EXPECT_EQ(b, std::nullopt);
}

TEST(Dispatcher, ThrowingBodiesAnswerTheErrorRecord) {
  runtime::Runtime rt;
  const Body boom = [](const ArgReader&) -> Outcome { throw std::runtime_error("boom"); };
  // Rows without a record of their own fall back to E000; project_generate brings its E204. The
  // exception's text ends up in detail either way.
  Dispatcher d =
      made(rt, {{"in", ThreadClass::Inline, boom},
                {"task", ThreadClass::Task, boom},
                {"block", ThreadClass::Blocking, boom},
                {"project_generate", ThreadClass::Blocking, boom, {"E204", "error.project.draft_failed"}},
                {"ok", ThreadClass::Task, [](const ArgReader&) -> Outcome { return Json(true); }}});
  struct Case {
    const char* command;
    const char* answer;
  };
  const Case cases[] = {
      {"in", "{\"id\":1,\"err\":{\"code\":\"E000\",\"message_key\":\"error.unknown\",\"detail\":\"boom\"}}"},
      {"task",
       "{\"id\":1,\"err\":{\"code\":\"E000\",\"message_key\":\"error.unknown\",\"detail\":\"boom\"}}"},
      {"block",
       "{\"id\":1,\"err\":{\"code\":\"E000\",\"message_key\":\"error.unknown\",\"detail\":\"boom\"}}"},
      {"project_generate",
       "{\"id\":1,\"err\":{\"code\":\"E204\",\"message_key\":\"error.project.draft_failed\",\"detail\":"
       "\"boom\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Answers answers;
    auto r = answers.request(c.command);
    ASSERT_TRUE(d.dispatch(r));
    r.answer = {};
    EXPECT_EQ(answers.wait_for(1), c.answer);
    // A second command on the same dispatcher shows that the exception did not stop it from
    // serving further requests.
    auto next = answers.request("ok", Json::object(), 2);
    d.dispatch(next);
    next.answer = {};
    EXPECT_EQ(answers.wait_for(2), "{\"id\":2,\"ok\":true}");
  }
}

TEST(Dispatcher, BlockedBodiesDelayNothingElse) {
  runtime::Runtime rt;
  // Holds every waiting body until the single count_down below.
  std::latch release(1);
  const Body wait = [&](const ArgReader&) -> Outcome {
    release.wait();
    return Json(nullptr);
  };
  Dispatcher d =
      made(rt, {{"wait_task", ThreadClass::Task, wait},
                {"wait_block", ThreadClass::Blocking, wait},
                {"quick", ThreadClass::Task, [](const ArgReader&) -> Outcome { return Json(1); }},
                {"now", ThreadClass::Inline, [](const ArgReader&) -> Outcome { return Json(2); }}});
  Answers blocked;
  // Starts 80 bodies that block their threads, 40 of each class, with ids 0 to 39 and 100 to 139.
  for (int i = 0; i < 40; ++i) {
    auto a = blocked.request("wait_task", Json::object(), i);
    d.dispatch(a);
    auto b = blocked.request("wait_block", Json::object(), 100 + i);
    d.dispatch(b);
  }
  Answers answers;
  auto inline_request = answers.request("now");
  // The clock starts once the 80 blocked bodies have been dispatched. wait_for alone would
  // tolerate 10 seconds, so the 2 second limit below is what shows that neither answer was held
  // up.
  const auto t0 = std::chrono::steady_clock::now();
  d.dispatch(inline_request);
  inline_request.answer = {};
  EXPECT_EQ(answers.wait_for(1), "{\"id\":1,\"ok\":2}");
  auto task_request = answers.request("quick", Json::object(), 2);
  d.dispatch(task_request);
  task_request.answer = {};
  EXPECT_EQ(answers.wait_for(2), "{\"id\":2,\"ok\":1}");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // "quick" leaves the count just after its answer is sent.
  for (int i = 0; i < 3000 && d.running() > 80; ++i) std::this_thread::sleep_for(10ms);
  // Only the 40 + 40 blocked bodies are left. The loop before this polls for at most 3000 times 10
  // ms, about 30 seconds.
  EXPECT_EQ(d.running(), 80u);
  // One count opens the latch for all 80 bodies. The checks above are EXPECT, so a failed one
  // still reaches this line; returning earlier would leave the bodies waiting.
  release.count_down();
  // Also keeps blocked alive until its 80 callbacks have delivered their frames.
  blocked.wait_for(80);
  // An answer can arrive before its body leaves the count, so the count is polled down to 0 rather
  // than read once.
  for (int i = 0; i < 3000 && d.running() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(d.running(), 0u);
}

// A type answered through its to_json.
struct Named {
  std::string name;
};
// Has to stay in the namespace of Named, where argument-dependent lookup finds it.
Json to_json(const Named& n) { return Json{{"name", n.name}}; }

TEST(Answer, ValuesResultsAndErrorRecords) {
  const AppError missing = AppError::make("E402", "error.project.not_found", "project_id=x");
  using Void = tvrl_base::Result<void, AppError>;
  struct Case {
    const char* what;
    Outcome outcome;
    const char* json;  // the value's compact JSON, or the error record's
  };
  // A Result is unwrapped to its value or its error. A void success becomes null, or the second
  // argument if one is given: answer(Void(), true) gives true. On an error that argument is
  // ignored and the record is answered.
  const Case cases[] = {
      {"value", answer(Named{"a"}), R"({"name":"a"})"},
      {"list", answer(std::vector<Named>{{"a"}, {"b"}}), R"([{"name":"a"},{"name":"b"}])"},
      {"numbers", answer(std::vector<std::uint32_t>{3, 1}), "[3,1]"},
      {"yes/no", answer(false), "false"},
      {"null", answer(nullptr), "null"},
      {"json", answer(Json{{"k", 1}}), R"({"k":1})"},
      {"result", answer(tvrl_base::Result<std::uint64_t, AppError>(7)), "7"},
      {"done", answer(Void()), "null"},
      {"done with", answer(Void(), true), "true"},
      {"error", answer(tvrl_base::Result<Named, AppError>(tvrl_base::err(missing))),
       R"({"code":"E402","message_key":"error.project.not_found","detail":"project_id=x"})"},
      {"error of done", answer(Void(tvrl_base::err(missing)), true),
       R"({"code":"E402","message_key":"error.project.not_found","detail":"project_id=x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.outcome.ok()) {
      EXPECT_EQ(tvrl_base::json::compact(*c.outcome), c.json);
      continue;
    }
    // The error side of an Outcome is a variant; get_if gives null if it holds something other
    // than an AppError.
    const AppError* record = std::get_if<AppError>(&c.outcome.error());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(tvrl_base::json::compact(error::to_json(*record)), c.json);
  }
}

TEST(AppInfo, SameAnswerOnEveryCall) {
  EXPECT_EQ(app_info(), app_info());
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix. The value of arch is left open, while version and os are fixed.
  EXPECT_EQ(
      tvrl_base::json::compact(app_info()).rfind("{\"version\":\"1.1.0\",\"os\":\"linux\",\"arch\":\"", 0),
      0u);
}

}  // namespace
}  // namespace tavrel::commands
