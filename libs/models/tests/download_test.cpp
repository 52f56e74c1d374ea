/*
 * Checks how a store downloads one file into a pack folder, against an HTTP server that runs
 * inside the test. The fixture holds the expected bytes, a server that serves them, a temporary
 * folder, a cancel flag and the recorded progress. A typical test prepares a partial file or a
 * server handler, calls run with a spec, then compares the placed file, the leftover part and the
 * server's request log. The spec takes its size and digest from the expected bytes when it is
 * built, so a test that replaces those bytes must do so first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "support/http_server.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_models/store.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tvrl_models::FileSpec;
using tvrl_models::Pack;
using tvrl_models::Phase;
using tvrl_models::Progress;
using tvrl_models::testing::HttpReply;
using tvrl_models::testing::HttpRequest;
using tvrl_models::testing::HttpServer;
using tvrl_models::testing::serve_range;
using tvrl_models::store::Store;
using tvrl_models::store::Tracker;

constexpr std::size_t kMiB = 1048576;

// The seed is fixed, so each run gets the same bytes. Because the bytes vary, a block written at
// the wrong offset changes the digest, which a file of one repeated byte would hide.
std::string make_content(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (char& c : s) {
    // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The top byte is used
    // because the low bits of such a generator repeat after short periods.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Members are built in declaration order and destroyed in reverse, and the order matters: server_
// goes before content_, which its handler reads, and tracker_ goes before reports_, which its
// callback fills.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    fs::create_directories(dir_);
    // Keeps retries short. Tests that measure waiting set their own base before they call run.
    store_.backoff_base = 1ms;
  }

  FileSpec spec(std::vector<std::string> urls) const {
    return FileSpec{"f.bin", content_.size(), tvrl_base::sha256_hex(content_), std::move(urls), std::nullopt};
  }
  tvrl_base::Result<void, tvrl_models::Error> run(const FileSpec& f) {
    return store_.download_file(dir_, pack_, f, cancel_, tracker_);
  }
  fs::path part() const { return dir_ / "f.bin.part"; }
  void write_part(const std::string& bytes) { std::ofstream(part(), std::ios::binary) << bytes; }
  std::string placed() const {
    auto bytes = tvrl_base::read_file(dir_ / "f.bin");
    return bytes ? *bytes : "<none>";
  }
  // A finished download needs all three: the exact bytes under the final name, no part file left
  // behind, and an entry for the file in the folder's marker.
  void expect_placed() {
    EXPECT_EQ(placed(), content_);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(Store::marker(dir_).files.count("f.bin"), 1u);
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const HttpRequest& r : server_.log()) out.push_back(r.path);
    return out;
  }

  std::string content_ = make_content(5 * kMiB);
  // The handler reads content_ through this at each request, so a test that replaces content_ also
  // changes what is served.
  HttpServer server_{[this](const HttpRequest& r) { return serve_range(r, content_); }};
  tvrl_base::TempDir tmp_ = std::move(tvrl_base::TempDir::create("models-dl-").value());
  fs::path dir_ = tmp_.path() / "models" / "p";
  Pack pack_{"p", "p", "v1", "tts", "", "", {}};
  Store store_{tmp_.path() / "models", tvrl_models::Manifest{1, {}}};
  std::atomic<bool> cancel_{false};
  std::vector<Progress> reports_;
  Tracker tracker_{"p", 5 * kMiB, [this](const Progress& p) { reports_.push_back(p); }};
};

TEST_F(DownloadTest, FreshFile) {
  ASSERT_TRUE(run(spec({server_.url("/a")})));
  expect_placed();
  ASSERT_EQ(server_.requests(), 1u);
  const HttpRequest r = server_.log()[0];
  EXPECT_EQ(r.method, "GET");
  // Without a part there is nothing to resume, so the whole file is requested. No Accept-Encoding
  // is sent either, as size and digest are those of the plain bytes.
  EXPECT_EQ(r.header("Range"), std::nullopt);
  EXPECT_EQ(r.header("User-Agent"), "Tavrel/1.1.0");
  EXPECT_EQ(r.header("Accept-Encoding"), std::nullopt);
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_[0].phase, Phase::Downloading);
}

TEST_F(DownloadTest, ResumesAPartWithARange) {
  write_part(content_.substr(0, 3 * kMiB));
  ASSERT_TRUE(run(spec({server_.url("/a")})));
  expect_placed();
  ASSERT_EQ(server_.requests(), 1u);
  // 3 * 1048576 = 3145728 is the first byte the part lacks. The range has no end, so it asks for
  // the rest of the file.
  EXPECT_EQ(server_.log()[0].header("Range"), "bytes=3145728-");
  ASSERT_FALSE(reports_.empty());
  // The bytes already on disk are hashed before the transfer goes on, so the first report is a
  // check, made after 1048576 / 4 = 262144 bytes.
  EXPECT_EQ(reports_[0].phase, Phase::Checking);
  EXPECT_EQ(reports_[0].file_done, kMiB / 4);
}

TEST_F(DownloadTest, ServerIgnoringTheRangeRestartsTheFile) {
  write_part(content_.substr(0, 3 * kMiB));
  // A 200 reply carries the file from byte 0. Appending it to the 3 MiB part would give 8 MiB, so
  // the part has to start over, and this happens within the same request.
  server_.set_handler([this](const HttpRequest&) { return HttpReply::text(200, content_); });
  ASSERT_TRUE(run(spec({server_.url("/a")})));
  expect_placed();
  EXPECT_EQ(server_.requests(), 1u);
}

TEST_F(DownloadTest, PartLongerThanTheFileIsDeleted) {
  write_part(content_ + "extra");
  ASSERT_TRUE(run(spec({server_.url("/a")})));
  expect_placed();
  ASSERT_EQ(server_.requests(), 1u);
  EXPECT_EQ(server_.log()[0].header("Range"), std::nullopt);
}

TEST_F(DownloadTest, CompletePartWithWrongDigestIsFetchedFromTheNextSource) {
  std::string wrong = content_;
  // One flipped bit leaves the size right, so only the digest can tell that this part is bad.
  wrong[100] = static_cast<char>(wrong[100] ^ 1);
  write_part(wrong);
  ASSERT_TRUE(run(spec({server_.url("/a"), server_.url("/b")})));
  expect_placed();
  // The bad part counts as the first source's failure: "/a" is skipped, and "/b" is asked for the
  // whole file, without a range.
  EXPECT_EQ(paths(), std::vector<std::string>{"/b"});
  EXPECT_EQ(server_.log()[0].header("Range"), std::nullopt);
}

TEST_F(DownloadTest, PartThatIsNotARegularFileIsRefused) {
  // Everything outside the pack folder stays as it was, and no request is made.
  const fs::path outside = tmp_.path() / "outside.txt";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* text;  // the end of the error text
  };
  const std::vector<Case> cases = {
      {"link to a file outside",
       [&] {
         std::ofstream(outside) << "keep";
         fs::create_symlink(outside, part());
       },
       ": Too many levels of symbolic links"},
      {"dangling link to a name outside", [&] { fs::create_symlink(outside, part()); },
       ": Too many levels of symbolic links"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(part().c_str(), 0600), 0); }, ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and not its target, so the outside file has to be removed
    // separately before the next case.
    fs::remove_all(dir_);
    fs::remove(outside);
    fs::create_directories(dir_);
    c.make();
    // exists follows links, and only the first case creates the target. In the dangling case this
    // is false, and the later comparison then proves that the download did not create a file
    // through the link.
    const bool had_outside = fs::exists(outside);
    // Runs on another thread because opening a FIFO for reading can block for good. The wait below
    // turns such a hang into a test failure.
    auto running = std::async(std::launch::async, [&] { return run(spec({server_.url("/a")})); });
    if (running.wait_for(30s) != std::future_status::ready) {
      // A reader stuck opening the FIFO: give it a writer so the test can end.
      const int fd = ::open(part().c_str(), O_WRONLY | O_NONBLOCK);
      // With O_NONBLOCK, opening a FIFO for writing fails at once if nobody is reading, so this
      // rescue cannot hang itself. Opening and closing is enough to release a blocked reader.
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the download did not return";
    }
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<tvrl_models::Io>());
    const std::string text = result.error().display();
    EXPECT_EQ(text, "open " + part().string() + c.text);
    EXPECT_EQ(server_.requests(), 0u);
    EXPECT_EQ(fs::exists(outside), had_outside);
    if (had_outside) {
      EXPECT_EQ(tvrl_base::read_file(outside).value(), "keep");
    }
    EXPECT_FALSE(fs::exists(dir_ / "f.bin"));
  }
}

TEST_F(DownloadTest, PermanentStatusesGoToTheMirrorWithoutWaiting) {
  // So long a base makes a single wait exceed the time limit checked below.
  store_.backoff_base = 10s;
  for (int status : {401, 403, 404, 410, 416}) {
    SCOPED_TRACE(status);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    server_.set_handler([this, status](const HttpRequest& r) {
      return r.path == "/a" ? HttpReply::text(status, "no") : serve_range(r, content_);
    });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(spec({server_.url("/a"), server_.url("/b")})));
    EXPECT_LT(std::chrono::steady_clock::now() - start, store_.backoff_base);  // no backoff wait
    expect_placed();
  }
}

TEST_F(DownloadTest, BackOffDoublesThenTheMirror) {
  store_.backoff_base = 20ms;
  server_.set_handler([this](const HttpRequest& r) {
    return r.path == "/a" ? HttpReply::text(503) : serve_range(r, content_);
  });
  ASSERT_TRUE(run(spec({server_.url("/a"), server_.url("/b")})));
  expect_placed();
  const auto log = server_.log();
  // One first attempt and four retries on "/a", each after a wait, then the mirror. The waits
  // double from the base: 20, 40, 80 and 160 ms.
  ASSERT_EQ(paths(), (std::vector<std::string>{"/a", "/a", "/a", "/a", "/a", "/b"}));
  const std::chrono::milliseconds waits[] = {20ms, 40ms, 80ms, 160ms};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto gap = log[i + 1].at - log[i].at;
    EXPECT_GE(gap, waits[i]);
    // Room for a loaded machine, yet below the default 1 s base: a base that is
    // not used still fails.
    EXPECT_LT(gap, waits[i] + 900ms);
  }
}

TEST_F(DownloadTest, DropsAfterRealProgressKeepTheCountAtOne) {
  // With a limit of one retry, a count that grew past 1 would give the source up.
  store_.retry_limit = 1;
  server_.set_handler([this](const HttpRequest& r) {
    HttpReply reply = serve_range(r, content_);
    // The 5 MiB file arrives as 2 + 2 + 1 MiB, which gives the three requests expected below. The
    // last reply is shorter than the cut and so completes.
    reply.close_after = 2 * kMiB;
    return reply;
  });
  ASSERT_TRUE(run(spec({server_.url("/a")})));
  expect_placed();
  EXPECT_EQ(server_.requests(), 3u);
}

TEST_F(DownloadTest, BodyLongerThanTheFileIsCutAndVerified) {
  server_.set_handler([this](const HttpRequest&) {
    // The server sends 6 MiB without announcing a length, so the surplus shows only while reading.
    // The first 5 MiB must still match the digest.
    HttpReply reply = HttpReply::text(200, content_ + std::string(kMiB, 'x'));
    reply.content_length = false;
    return reply;
  });
  ASSERT_TRUE(run(spec({server_.url("/a")})));
  expect_placed();
}

TEST_F(DownloadTest, CancelDuringAWaitKeepsThePart) {
  store_.backoff_base = 10s;
  write_part(content_.substr(0, kMiB));
  server_.set_handler([](const HttpRequest&) { return HttpReply::text(503); });
  std::atomic<std::chrono::steady_clock::rep> cancelled{0};
  std::thread canceller([&] {
    // Leaves time for the 503 to arrive, so that the cancel falls into the 10 s wait and not into
    // the request.
    std::this_thread::sleep_for(300ms);
    // The time is taken before the flag is set, so the interval measured below covers the whole
    // reaction to the cancel.
    cancelled = std::chrono::steady_clock::now().time_since_epoch().count();
    cancel_ = true;
  });
  auto result = run(spec({server_.url("/a")}));
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "cancelled");
  // The wait ends at the cancel, not after the 10 s backoff.
  const std::chrono::steady_clock::time_point at{std::chrono::steady_clock::duration(cancelled.load())};
  EXPECT_LT(ended - at, 2s);
  EXPECT_EQ(fs::file_size(part()), kMiB);
  EXPECT_FALSE(fs::exists(dir_ / "f.bin"));
}

TEST_F(DownloadTest, CancelBeforeHashingThePart) {
  write_part(content_.substr(0, kMiB));
  // The flag is already set when run starts, so the download must stop without a request and leave
  // the part for a later resume.
  cancel_ = true;
  auto result = run(spec({server_.url("/a")}));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<tvrl_models::Cancelled>());
  EXPECT_EQ(server_.requests(), 0u);
  EXPECT_EQ(fs::file_size(part()), kMiB);
}

TEST_F(DownloadTest, FailureTexts) {
  const std::string total = std::to_string(5 * kMiB);
  struct Case {
    const char* name;
    std::function<HttpReply(const HttpRequest&)> handler;
    std::size_t sources;
    std::string text;  // with {a} / {b} for the source addresses
    std::size_t requests;
  };
  // The request counts show how a failure is treated: 5 per source means it was retried up to the
  // limit, 1 means the source was given up at once. A 500 from two sources therefore costs 10
  // requests, a 404 only 2.
  const std::vector<Case> cases = {
      {"500 on both sources", [](const HttpRequest&) { return HttpReply::text(500); }, 2,
       "download failed ({b}): HTTP 500", 10},
      {"206 with a wrong total",
       [](const HttpRequest&) {
         HttpReply r = HttpReply::text(206, "x");
         r.headers.emplace_back("Content-Range", "bytes 0-99/100");
         return r;
       },
       1, "download failed ({a}): size Some(100) instead of " + total, 1},
      {"206 with a wrong start",
       [total](const HttpRequest&) {
         HttpReply r = HttpReply::text(206, "x");
         r.headers.emplace_back("Content-Range", "bytes 5-9/" + total);
         return r;
       },
       1, "download failed ({a}): unexpected range \"bytes 5-9/" + total + "\"", 5},
      {"206 without a Content-Range", [](const HttpRequest&) { return HttpReply::text(206, "x"); }, 1,
       "download failed ({a}): unexpected range \"\"", 5},
      {"206 with a non-ASCII Content-Range",
       [](const HttpRequest&) {
         HttpReply r = HttpReply::text(206, "x");
         r.headers.emplace_back("Content-Range", "bytes 0-1/\xc3\xa9");
         return r;
       },
       1, "download failed ({a}): unexpected range \"\"", 5},
      {"200 of another size", [](const HttpRequest&) { return HttpReply::text(200, "short"); }, 1,
       "download failed ({a}): unexpected size", 1},
      {"body cut short every time",
       [this](const HttpRequest& r) {
         HttpReply reply = serve_range(r, content_);
         // Ten bytes per attempt do not reset the retry count, unlike the 2 MiB per attempt in
         // DropsAfterRealProgressKeepTheCountAtOne, so the source is given up after five requests.
         reply.close_after = 10;
         return reply;
       },
       1, "download failed ({a}): connection closed early", 5},
      {"404 on both", [](const HttpRequest&) { return HttpReply::text(404); }, 2,
       "download failed ({b}): HTTP 404 Not Found", 2},
      {"wrong bytes everywhere",
       [](const HttpRequest&) { return HttpReply::text(200, std::string(5 * kMiB, 'z')); }, 2,
       "f.bin does not match its checksum", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Each case gets its own server, so the request count starts at zero.
    HttpServer server(c.handler);
    std::vector<std::string> urls = {server.url("/a")};
    if (c.sources == 2) urls.push_back(server.url("/b"));
    auto result = run(spec(urls));
    ASSERT_FALSE(result);
    std::string want = c.text;
    // Addresses are known only once the server runs, so they are filled in here. With one source,
    // back() is the same address as urls[0]; 3 is the length of a key such as "{a}".
    for (auto [key, url] : {std::pair{"{a}", urls[0]}, std::pair{"{b}", urls.back()}}) {
      if (auto at = want.find(key); at != std::string::npos) want.replace(at, 3, url);
    }
    EXPECT_EQ(result.error().display(), want);
    EXPECT_EQ(server.requests(), c.requests);
    EXPECT_FALSE(fs::exists(dir_ / "f.bin"));
  }
}

TEST_F(DownloadTest, ConnectionRefusedIsRetried) {
  std::string dead;
  {
    // The server lives only in this block. It leaves behind an address that nothing listens on any
    // more.
    HttpServer gone([](const HttpRequest&) { return HttpReply::text(200); });
    dead = gone.url("/x");
  }
  auto result = run(spec({dead}));
  ASSERT_FALSE(result);
  // Only the start of the text is compared, since the rest describes the connection error. rfind
  // with position 0 tests for a prefix.
  EXPECT_EQ(result.error().display().rfind("download failed (" + dead + "): ", 0), 0u);
}

TEST_F(DownloadTest, AcceptsAnUnknownTotalAtOffsetZero) {
  content_ = make_content(100);
  server_.set_handler([this](const HttpRequest&) {
    HttpReply r = HttpReply::text(206, content_);
    // "*" stands for an unknown total, so only the range can be checked: 0-99 covers the 100
    // bytes. The plus sign before the zero must be accepted too.
    r.headers.emplace_back("Content-Range", "bytes +0-99/*");
    return r;
  });
  ASSERT_TRUE(run(spec({server_.url("/a")})));
  expect_placed();
}

TEST_F(DownloadTest, StalledBodyPastTheReadTimeoutIsRetried) {
  store_.agent.read_timeout = 1s;
  std::atomic<int> calls{0};
  server_.set_handler([this, &calls](const HttpRequest& r) {
    HttpReply reply = serve_range(r, content_);
    // Only the first reply stalls. It sends 1 MiB and pauses for 5 s, longer than the 1 s read
    // timeout, and the second request resumes at byte 1048576.
    if (calls++ == 0) {
      reply.stall_after = kMiB;
      reply.stall = 5s;
    }
    return reply;
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(spec({server_.url("/a")})));
  // Less than the 5 s stall, so the download can't have simply waited for the server to go on.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  expect_placed();
  ASSERT_EQ(server_.requests(), 2u);
  EXPECT_EQ(server_.log()[1].header("Range"), "bytes=1048576-");
}

TEST_F(DownloadTest, FollowsARedirect) {
  server_.set_handler([this](const HttpRequest& r) {
    if (r.path == "/a") {
      HttpReply reply = HttpReply::text(302);
      reply.headers.emplace_back("Location", "/b");
      return reply;
    }
    return serve_range(r, content_);
  });
  ASSERT_TRUE(run(spec({server_.url("/a")})));
  expect_placed();
  EXPECT_EQ(paths(), (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(DownloadTest, RedirectsAreBoundedAndStayOnHttp) {
  store_.retry_limit = 0;  // one attempt per source
  struct Case {
    const char* name;
    std::string location;
    std::string text;  // part of the failure's text
    std::size_t requests;
  };
  // The loop takes 11 requests: the first one and the 10 redirects followed. A redirect to another
  // scheme is refused after the single request that returned it.
  const std::vector<Case> cases = {
      {"a loop", "/a", "Maximum (10) redirects followed", 11},
      {"to a local file", "file:///etc/passwd", "file", 1},
      {"to another protocol", "ftp://127.0.0.1/x", "ftp", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Past 50 requests the loop would have had no bound: answer 404 to end it.
    HttpServer server([&c, count = std::make_shared<std::atomic<int>>(0)](const HttpRequest&) {
      // The counter sits behind a shared pointer because an atomic can't be copied, and the lambda
      // must stay copyable to be stored as a handler.
      if (++*count > 50) return HttpReply::text(404);
      HttpReply reply = HttpReply::text(302);
      reply.headers.emplace_back("Location", c.location);
      return reply;
    });
    auto result = run(spec({server.url("/a")}));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().display().find(c.text), std::string::npos) << result.error().display();
    EXPECT_EQ(server.requests(), c.requests);
    EXPECT_FALSE(fs::exists(dir_ / "f.bin"));
  }
}

TEST_F(DownloadTest, NoSource) {
  auto result = run(spec({}));
  ASSERT_FALSE(result);
  // The parentheses normally hold the address that failed last. With no source to try they stay
  // empty.
  EXPECT_EQ(result.error().display(), "download failed (): no source");
}

}  // namespace
