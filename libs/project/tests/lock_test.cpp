/*
 * Tests how the lock file of a project folder is taken, refused, replaced and released. Most cases
 * write a lock by hand, call acquire with a LockHost whose host name, boot id, pid, clock and
 * liveness check come from Fixture, then compare the outcome and the bytes left on disk. Others
 * run acquire against the real machine, with real child processes and a changed PATH. The
 * remaining ones cover how the file is published, a process dying just before that, and how a
 * handle stays tied to its folder through moves and renames.
 */
#include "tvrl_project/lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/process.hpp"

namespace tvrl_project::lock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using model::Timestamp;

// The detail of a Locked error, or the whole message of any other.
std::string locked_detail(const error::ProjectError& e) {
  const auto* l = e.get<error::Locked>();
  return l != nullptr ? l->detail : e.display();
}

// The fixed clock reading of every fake host, so lock ages are exact and the expected started_at
// text is known.
const Timestamp kNow = sys_days{year{2025} / March / 1} + hours{12};

// State behind a fake machine, plus a temporary folder that serves as the project. No pid counts
// as alive until it is put in live, not even the fixture's own 4242.
struct Fixture {
  tvrl_base::TempDir dir = std::move(tvrl_base::TempDir::create().value());
  std::string host = "box";
  std::string boot = "b-1";
  std::uint32_t pid = 4242;
  std::set<std::int32_t> live;

  // The callbacks capture this and read the fields when called, so later changes to live take
  // effect at once. The fixture must outlive, and stay at the same address as, each LockHost made
  // here.
  LockHost fake() const {
    LockHost h;
    h.hostname = [this]() -> tvrl_base::Result<std::string, error::ProjectError> { return host; };
    h.boot_id = [this]() -> tvrl_base::Result<std::string, error::ProjectError> { return boot; };
    h.pid = [this] { return pid; };
    h.now = [] { return kNow; };
    h.alive = [this](std::int32_t p) { return live.count(p) > 0; };
    return h;
  }
  fs::path lock_path() const { return dir.path() / "lock"; }
  // Binary mode keeps the bytes exact, which the comparisons of the file before and after acquire
  // depend on.
  void write_lock(const std::string& text) const { std::ofstream(lock_path(), std::ios::binary) << text; }
  void write_lock(const model::LockInfo& info) const { write_lock(tvrl_base::json::pretty(model::to_json(info))); }
  std::string read_lock() const { return tvrl_base::read_file(lock_path()).value(); }
};

TEST(Lock, NoLockFileWritesAFreshOne) {
  Fixture f;
  auto l = acquire(f.dir.path(), f.fake());
  ASSERT_TRUE(l.ok()) << l.error().display();
  EXPECT_TRUE(l->armed());
  // The whole text is pinned, including key order, two-space indentation and the lack of a final
  // newline.
  EXPECT_EQ(f.read_lock(),
            "{\n  \"pid\": 4242,\n  \"boot_id\": \"b-1\",\n  \"host\": \"box\",\n"
            "  \"started_at\": \"2025-03-01T12:00:00Z\",\n  \"app_version\": \"1.1.0\"\n}");
}

// Each row describes a lock already on disk and what acquire must do with it. On the same host and
// boot a live holder wins even over a future start, so liveness is decided before the start time;
// a dead one is replaced unless its start lies ahead. For another host or boot the pid says
// nothing, so age decides: 86399.999 s is still held, 86400 s is stale.
TEST(Lock, DecisionTable) {
  enum class Want { Replaced, LockedRunning, LockedForeign, Future };
  const struct {
    const char* name;
    std::uint32_t pid;
    std::optional<std::string> host;  // none: the current one
    std::optional<std::string> boot;  // none: no boot_id key
    bool boot_same;
    // Subtracted from kNow to get started_at, so a negative age means a start in the future.
    nanoseconds age;
    bool alive;
    Want want;
  } cases[] = {
      {"live holder", 77, {}, "b-1", true, hours{1}, true, Want::LockedRunning},
      {"live holder, future start", 77, {}, "b-1", true, -minutes{1}, true, Want::LockedRunning},
      {"live holder, no boot id", 77, {}, std::nullopt, true, hours{1}, true, Want::LockedRunning},
      {"dead holder", 77, {}, "b-1", true, hours{1}, false, Want::Replaced},
      {"dead holder, future start", 77, {}, "b-1", true, -minutes{1}, false, Want::Future},
      {"pid 0", 0, {}, "b-1", true, seconds{1}, true, Want::Replaced},
      {"pid above i32", 3000000000u, {}, "b-1", true, seconds{1}, true, Want::Replaced},
      {"dead holder, no boot id", 77, {}, std::nullopt, true, hours{1}, false, Want::Replaced},
      {"other host, an hour", 77, "elsewhere", "b-1", true, hours{1}, true, Want::LockedForeign},
      {"other host, just below a day", 77, "elsewhere", "b-1", true, seconds{86399} + milliseconds{999}, true,
       Want::LockedForeign},
      {"other host, a day", 77, "elsewhere", "b-1", true, seconds{86400}, true, Want::Replaced},
      {"other host, future", 77, "elsewhere", "b-1", true, -minutes{1}, true, Want::Future},
      {"other boot, an hour", 77, {}, "b-0", false, hours{1}, true, Want::LockedForeign},
      {"other boot, a day", 77, {}, "b-0", false, hours{25}, true, Want::Replaced},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The cast wraps for the row above the i32 range: 3000000000 becomes -1294967296, and that
    // value is marked alive. The row still expects a replacement, so such a pid must be rejected
    // as out of range before or instead of a wrapped lookup. The pid 0 row works alike, with 0
    // marked alive.
    if (c.alive) f.live.insert(static_cast<std::int32_t>(c.pid));
    model::LockInfo old{c.pid, c.boot, c.host.value_or(f.host), kNow - c.age, std::string("1.1.0")};
    f.write_lock(old);
    const std::string before = f.read_lock();
    auto l = acquire(f.dir.path(), f.fake());
    switch (c.want) {
      case Want::Replaced:
        ASSERT_TRUE(l.ok()) << c.name << ": " << l.error().display();
        // A replacement must really rewrite the file and name the new holder, not merely return a
        // handle.
        EXPECT_NE(f.read_lock(), before) << c.name;
        EXPECT_NE(f.read_lock().find("\"pid\": 4242"), std::string::npos) << c.name;
        break;
      case Want::LockedRunning:
        ASSERT_FALSE(l.ok()) << c.name;
        EXPECT_EQ(l.error().display(), "another instance holds the project lock: " + f.lock_path().string() +
                                           " (pid " + std::to_string(c.pid) + " is running)")
            << c.name;
        // A refused acquire must leave the holder's file byte for byte as it was; the other
        // refusals below check the same.
        EXPECT_EQ(f.read_lock(), before) << c.name;
        break;
      case Want::LockedForeign:
        ASSERT_FALSE(l.ok()) << c.name;
        // A lock from another boot of the same host gives the same detail as one from another
        // host.
        ASSERT_TRUE(l.error().is<error::Locked>()) << c.name << ": " << l.error().display();
        EXPECT_EQ(locked_detail(l.error()), "held on another host") << c.name;
        EXPECT_EQ(f.read_lock(), before) << c.name;
        break;
      case Want::Future:
        ASSERT_FALSE(l.ok()) << c.name;
        EXPECT_EQ(l.error().display(), "invalid project at " + f.lock_path().string() + ": lock starts in the future")
            << c.name;
        EXPECT_EQ(f.read_lock(), before) << c.name;
        break;
    }
  }
}

TEST(Lock, UnreadableLockStaysInPlace) {
  // Empty text, cut-off JSON, an object without host, and an array instead of an object. Each is
  // an error and not a stale lock, so acquire neither replaces nor deletes the file.
  for (const char* text : {"", "{\"pid\": 1, \"ho", "{\"pid\": 1, \"started_at\": \"2025-03-01T09:30:05Z\"}", "[]"}) {
    Fixture f;
    f.write_lock(text);
    auto l = acquire(f.dir.path(), f.fake());
    ASSERT_FALSE(l.ok()) << text;
    const auto* inv = l.error().get<error::Invalid>();
    ASSERT_NE(inv, nullptr) << text;
    EXPECT_EQ(inv->reason.rfind("bad lock JSON: ", 0), 0u) << inv->reason;
    EXPECT_EQ(f.read_lock(), text);
  }
  Fixture f;
  f.write_lock("{\"pid\": 1, \"started_at\": \"2025-03-01T09:30:05Z\"}");
  auto l = acquire(f.dir.path(), f.fake());
  EXPECT_NE(l.error().display().find("missing field `host`"), std::string::npos);
}

TEST(Lock, UnknownKeysAreIgnored) {
  Fixture f;
  // The boot_id and app_version keys are left out as well, so both are optional. Pid 77 is not
  // alive, which makes the lock stale and lets acquire succeed.
  f.write_lock("{\"pid\": 77, \"host\": \"box\", \"started_at\": \"2025-03-01T09:30:05Z\", \"extra\": {\"a\": 1}}");
  auto l = acquire(f.dir.path(), f.fake());
  EXPECT_TRUE(l.ok());
}

TEST(Lock, HostFailuresLeaveTheFileAlone) {
  Fixture f;
  f.write_lock(model::LockInfo{77, std::string("b-1"), "box", kNow - hours{1}, {}});
  const std::string before = f.read_lock();
  LockHost h = f.fake();
  // Without a boot id acquire cannot judge whether the holder is still valid, so it has to pass
  // the probe's error on.
  h.boot_id = []() -> tvrl_base::Result<std::string, error::ProjectError> {
    return tvrl_base::err(error::ProjectError::hardware("sysctl exited exit status: 1"));
  };
  auto l = acquire(f.dir.path(), h);
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.error().is<error::Hardware>());
  EXPECT_EQ(f.read_lock(), before);
  fs::remove(f.lock_path());
  // With no lock on disk the same failure must still stop acquire, and no new file may appear.
  EXPECT_FALSE(acquire(f.dir.path(), h).ok());
  EXPECT_FALSE(fs::exists(f.lock_path()));
}

TEST(Lock, ReleaseAndDrop) {
  Fixture f;
  {
    auto l = acquire(f.dir.path(), f.fake());
    ASSERT_TRUE(l.ok());
    // Capturing starts before the release and ends after the block, so it covers the handle's
    // destructor too. A released handle is disarmed and must not try, and complain about, a second
    // removal.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(l->release_in_place().ok());
    EXPECT_FALSE(l->armed());
    EXPECT_FALSE(fs::exists(f.lock_path()));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  {
    auto l = acquire(f.dir.path(), f.fake());
    ASSERT_TRUE(l.ok());
    FileLock moved = std::move(*l);
    // Removing the file behind the handle's back makes the release on destruction fail. A
    // destructor cannot return an error, so the failure is reported on stderr.
    fs::remove(f.lock_path());
    testing::internal::CaptureStderr();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("failed to release project lock " + f.lock_path().string() + ": ", 0),
            0u);
  {
    // The ordinary case: a handle that simply goes out of scope takes its lock file with it.
    auto l = acquire(f.dir.path(), f.fake());
    ASSERT_TRUE(l.ok());
  }
  EXPECT_FALSE(fs::exists(f.lock_path()));
}

TEST(BootIdentity, SecondsAndComparison) {
  const char* mac = "{ sec = 1700000000, usec = 123 } Tue Nov 14 22:13:20 2023";
  // The number after "sec =" is taken, with spaces or tabs allowed before it. A value that is not
  // a number, a text without the field, and a number too big for 64 bits all give no result.
  EXPECT_EQ(boot_seconds(mac), 1700000000u);
  EXPECT_EQ(boot_seconds("sec =\t 5"), 5u);
  EXPECT_FALSE(boot_seconds("sec = x").has_value());
  EXPECT_FALSE(boot_seconds("f86ab065-1b46-4477-8cb0-799bb157f30c").has_value());
  EXPECT_FALSE(boot_seconds("sec = 99999999999999999999").has_value());
  // When both texts hold seconds, only those are compared, so a different usec or date text is
  // still the same boot. Otherwise the texts must match exactly. A missing id on either side
  // counts as the same boot, which leaves the decision to the pid.
  const struct {
    std::optional<std::string_view> a, b;
    bool same;
  } cases[] = {
      {mac, "{ sec = 1700000000, usec = 999 } Wed Nov 15 00:00:00 2023", true},
      {mac, "{ sec = 1700000001, usec = 123 } Tue Nov 14 22:13:20 2023", false},
      {"f86ab065", "f86ab065", true},
      {"f86ab065", "f86ab066", false},
      {mac, "f86ab065", false},
      {std::nullopt, "x", true},
      {"x", std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_boot(c.a, c.b), c.same) << c.a.value_or("-") << " / " << c.b.value_or("-");
}

// A user's PATH on Debian holds no sbin folder; the boot id is found all the same.
TEST(LockOnThisMachine, BootIdWithoutSbinOnPath) {
  const char* old = std::getenv("PATH");
  // Copied before PATH is changed, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  const std::string expected = command_text("sysctl", {"-n", "kernel.random.boot_id"}).value();
  ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
  auto boot = LockHost::system().boot_id();
  ::setenv("PATH", saved.c_str(), 1);
  // The checks come after PATH is restored, since a failed ASSERT leaves the test at once and
  // would pass the shortened PATH on to later tests.
  ASSERT_TRUE(boot.ok()) << boot.error().display();
  EXPECT_EQ(*boot, expected);
}

// The real programs: `hostname` and `sysctl`, this process's pid and real processes.
TEST(LockOnThisMachine, SecondAcquireAndOtherProcesses) {
  Fixture f;
  // Without a LockHost argument, acquire asks the real system.
  auto first = acquire(f.dir.path());
  ASSERT_TRUE(first.ok()) << first.error().display();
  auto info = model::parse_lock_info(f.read_lock());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(info->host, command_text("hostname", {}).value());
  EXPECT_EQ(info->boot_id, command_text("sysctl", {"-n", "kernel.random.boot_id"}).value());

  auto second = acquire(f.dir.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(locked_detail(second.error()), "pid " + std::to_string(::getpid()) + " is running");
  // The first handle has to let go before the file is rewritten by hand, or this process would
  // still count as the folder's holder.
  ASSERT_TRUE(first->release_in_place().ok());

  // A live process of its own holds it.
  tvrl_base::Command sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"30"};
  auto child = tvrl_base::Child::spawn(sleeper);
  ASSERT_TRUE(child.ok());
  model::LockInfo other = *info;
  other.pid = static_cast<std::uint32_t>(child->pid());
  // A start slightly in the past matters once the child is dead, because a dead holder with a
  // future start is refused instead of replaced.
  other.started_at = model::now_utc() - seconds{5};
  f.write_lock(other);
  auto blocked = acquire(f.dir.path());
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(locked_detail(blocked.error()), "pid " + std::to_string(child->pid()) + " is running");

  // Once it has ended the lock is stale and is taken over.
  child->kill();
  // The wait reaps the child. Until then it would linger as a zombie, whose pid still exists.
  ASSERT_TRUE(child->wait().ok());
  auto taken = acquire(f.dir.path());
  ASSERT_TRUE(taken.ok()) << taken.error().display();
  EXPECT_EQ(model::parse_lock_info(f.read_lock())->pid, static_cast<std::uint32_t>(::getpid()));
}

TEST(LockOnThisMachine, MissingHostnameProgram) {
  Fixture f;
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  // Only sysctl is on the search path.
  const fs::path bin = f.dir.path() / "bin";
  fs::create_directory(bin);
  // The full path is looked up while the normal PATH is in force. The link made from it keeps the
  // boot id probe working, so that hostname is the only program that cannot be found.
  const auto sysctl = command_text("sh", {"-c", "command -v sysctl"});
  ASSERT_TRUE(sysctl.ok());
  fs::create_symlink(*sysctl, bin / "sysctl");
  ::setenv("PATH", bin.c_str(), 1);
  auto l = acquire(f.dir.path());
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().display().rfind("hardware probe failed: ", 0), 0u) << l.error().display();
  EXPECT_NE(l.error().display().find("hostname: "), std::string::npos) << l.error().display();
  // This runs on the restored PATH, which sh needs to be found. A non-zero exit is an error that
  // carries the status.
  auto bad_exit = command_text("sh", {"-c", "exit 3"});
  ASSERT_FALSE(bad_exit.ok());
  EXPECT_EQ(bad_exit.error().display(), "hardware probe failed: sh exited exit status: 3");
  // printf turns the backslash and n into a newline, so the output is "  x y " plus a line end.
  // Blanks at both ends are trimmed and the inner one is kept.
  EXPECT_EQ(*command_text("printf", {"  x y \\n"}), "x y");
}

TEST(Lock, StuckHelperIsKilledWithItsGroupAtTheTimeOut) {
  Fixture f;
  const fs::path pid_file = f.dir.path() / "pid";
  const auto start = steady_clock::now();
  // The shell starts a sleep in the background, writes that process's pid to the file passed as
  // $0, and then waits. Both would run for 60 s if the 300 ms limit did not end them.
  auto r = command_text("sh", {"-c", "sleep 60 & echo $! > \"$0\"; wait", pid_file.string()}, milliseconds{300});
  // A wide margin for slow machines that is still far below 60 s, so waiting for the sleep to
  // finish would fail here.
  EXPECT_LT(steady_clock::now() - start, seconds{10});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "hardware probe failed: sh timed out after 300 ms");
  // The helper's own child went with it.
  const auto grandchild = static_cast<pid_t>(std::stol(tvrl_base::read_file(pid_file).value()));
  bool gone = false;
  // Polls up to 1500 times with 20 ms pauses, about 30 s, which is shorter than the sleep. The
  // process therefore cannot pass as killed by ending on its own.
  for (int i = 0; i < 1500 && !gone; ++i) {
    // Killed: no such process, or a zombie waiting for a reaper.
    auto stat = tvrl_base::read_file("/proc/" + std::to_string(grandchild) + "/stat");
    // In /proc/PID/stat the state letter follows the name in parentheses, so ") Z " marks a
    // zombie. One that nobody has reaped still answers signal 0, hence the second test.
    gone = ::kill(grandchild, 0) != 0 || (stat && stat->find(") Z ") != std::string::npos);
    if (!gone) ::usleep(20000);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(kHelperTimeout, seconds{5});
}

}  // namespace
}  // namespace tvrl_project::lock

namespace tvrl_project::lock {
namespace {

TEST(Lock, FarFutureStartIsRefusedOnAnyHost) {
  // Pid 77 is not alive, so on "box" the start time is what refuses the lock. On "elsewhere" the
  // same check must come before the age rule.
  for (const char* host : {"elsewhere", "box"}) {
    // A signed 64-bit count of nanoseconds since 1970 ends in 2262, so both dates lie beyond it.
    // Age arithmetic that wrapped around could make them look old and hand the lock over.
    for (const char* when : {"2999-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z"}) {
      SCOPED_TRACE(std::string(host) + " " + when);
      Fixture f;
      const std::string text = std::string("{\n  \"pid\": 77,\n  \"boot_id\": \"b-1\",\n  \"host\": \"") + host +
                               "\",\n  \"started_at\": \"" + when + "\",\n  \"app_version\": \"1.1.0\"\n}";
      f.write_lock(text);
      auto l = acquire(f.dir.path(), f.fake());
      ASSERT_FALSE(l.ok());
      EXPECT_EQ(l.error().display(), "invalid project at " + f.lock_path().string() + ": lock starts in the future");
      EXPECT_EQ(f.read_lock(), text);
    }
  }
}

TEST(Lock, AppearsCompleteOrNotAtAll) {
  Fixture f;
  // Stopped between writing the temporary file and linking it: no lock yet.
  LockHost h = f.fake();
  bool checked = false;
  // The hook sees the moment when the temporary file is fully written but the lock name does not
  // exist yet. Other processes can thus never read a half-written lock.
  h.before_link_for_testing = [&](const fs::path& temp) {
    checked = true;
    EXPECT_FALSE(fs::exists(f.lock_path()));
    EXPECT_TRUE(model::parse_lock_info(tvrl_base::read_file(temp).value()).ok());
  };
  {
    auto l = acquire(f.dir.path(), h);
    ASSERT_TRUE(l.ok()) << l.error().display();
    // Proves that the hook ran; without this the expectations inside it could be skipped
    // unnoticed.
    EXPECT_TRUE(checked);
    EXPECT_TRUE(model::parse_lock_info(f.read_lock()).ok());
  }
  EXPECT_FALSE(fs::exists(f.lock_path()));

  // Killed at that moment: the next acquire is not blocked by an empty lock.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LockHost dying = f.fake();
    // _exit runs no destructors, so the child cleans up nothing, like a killed process, and does
    // not delete the temporary folder that the parent still uses.
    dying.before_link_for_testing = [](const fs::path&) { ::_exit(0); };
    (void)acquire(f.dir.path(), dying);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 0 means that the child ended inside the hook; 1 would mean that acquire returned
  // without reaching it.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(f.lock_path()));
  // The temporary file left by the dead child must not get in the way either.
  auto again = acquire(f.dir.path(), f.fake());
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(again->path(), f.lock_path());
}

// A lock naming this very process is held only while a handle of this process
// holds that folder: a lock left by a dropped handle, or copied along with its
// folder, is stale.
TEST(Lock, OwnLockCountsAsHeldOnlyWithItsHandle) {
  Fixture f;
  // The own pid is reported alive, so liveness alone would call every lock below held. The
  // difference has to come from whether this process has a handle on the folder.
  f.live.insert(4242);
  const model::LockInfo own{4242, std::string("b-1"), "box", kNow - minutes{5}, std::string("1.1.0")};
  f.write_lock(own);
  auto first = acquire(f.dir.path(), f.fake());
  ASSERT_TRUE(first.ok()) << first.error().display();

  // The file names the same pid as before, but first now holds the folder, so the same call is
  // refused.
  auto second = acquire(f.dir.path(), f.fake());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(locked_detail(second.error()), "pid 4242 is running");

  // A copy of the held folder, its lock file included.
  const fs::path copy = f.dir.path() / "copy";
  fs::create_directory(copy);
  fs::copy_file(f.lock_path(), copy / "lock");
  {
    // The copied file names this live process, yet no handle holds the copy's folder, so it is
    // taken over. The first handle stays in force meanwhile.
    auto copied = acquire(copy, f.fake());
    ASSERT_TRUE(copied.ok()) << copied.error().display();
  }
  EXPECT_FALSE(fs::exists(copy / "lock"));

  // Moving the handle keeps the folder held; releasing it lets the lock go.
  FileLock moved = std::move(*first);
  // Refused although first has been moved from: the hold goes along with the handle.
  EXPECT_FALSE(acquire(f.dir.path(), f.fake()).ok());
  ASSERT_TRUE(moved.release_in_place().ok());
  f.write_lock(own);
  // The handle returned here is a temporary that dies at the end of the statement and removes its
  // lock, which frees the folder for the next step.
  EXPECT_TRUE(acquire(f.dir.path(), f.fake()).ok());

  // Another live process of this machine keeps its lock whatever this one holds.
  f.live.insert(77);
  f.write_lock(model::LockInfo{77, std::string("b-1"), "box", kNow - minutes{5}, std::string("1.1.0")});
  auto other = acquire(f.dir.path(), f.fake());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(locked_detail(other.error()), "pid 77 is running");
}

// The lock file is removed from the folder the lock was taken in, wherever it
// has moved since, and never from what now stands at the old path.
TEST(Lock, ReleaseFollowsTheFolder) {
  // Both ways of letting go, an explicit release and the destructor, must follow the renamed
  // folder.
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "release in place" : "drop");
    Fixture f;
    const fs::path a = f.dir.path() / "a";
    const fs::path b = f.dir.path() / "b";
    fs::create_directory(a);
    testing::internal::CaptureStderr();
    {
      auto l = acquire(a, f.fake());
      ASSERT_TRUE(l.ok()) << l.error().display();
      EXPECT_TRUE(l->is_folder(a));
      fs::rename(a, b);
      // A new folder with a foreign lock now stands at the old path. Removing by the remembered
      // path would delete that file and leave the real one in b.
      fs::create_directory(a);
      std::ofstream(a / "lock", std::ios::binary) << "another project's lock";
      EXPECT_FALSE(l->is_folder(a));
      EXPECT_TRUE(l->is_folder(b));
      EXPECT_TRUE(fs::exists(b / "lock"));
      if (in_place) {
        ASSERT_TRUE(l->release_in_place().ok());
        EXPECT_FALSE(l->armed());
      }
    }
    // Silence shows that the removal succeeded, in the drop case as well, where a failure would
    // only be visible on stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(b / "lock"));
    EXPECT_EQ(tvrl_base::read_file(a / "lock").value(), "another project's lock");
  }
  EXPECT_FALSE(FileLock("/nowhere/lock", false).is_folder("/"));
}

}  // namespace
}  // namespace tvrl_project::lock
