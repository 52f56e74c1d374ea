/*
 * Runs check and install against a local HTTP server, with signatures from the real minisign
 * program and a small shell script standing as the installed executable. A test sets what the
 * server answers, then either lets check turn a manifest into an Update or builds one with offer,
 * and passes it to install. After a refusal the tests look at the error text, the executable's
 * bytes and the names left in its folder. The last two tests need no server: they cover the JSON
 * given for an update and the settings read from the environment.
 */
#include "tvrl_update/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdlib>
#include <optional>
#include <string>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/process.hpp"

#include "support/http_server.hpp"
#include "support/minisign_tool.hpp"

namespace tavrel::updater {
namespace {

namespace fs = std::filesystem;
using tvrl_base::json::Json;
using tvrl_models::testing::HttpReply;
using tvrl_models::testing::HttpRequest;
using tvrl_models::testing::HttpServer;

using tavrel::updater::minisign_tool::read;
using tavrel::updater::minisign_tool::run_minisign;

std::string sign_with_comment(const fs::path& dir, const std::string& name, const std::string& bytes,
                              const std::string& comment) {
  // Every signing reuses this file and its .minisig, so the signature is read back before the
  // function returns. The key files of `name` must already be in `dir`, made by make_key.
  fs::path file = dir / "to-sign";
  EXPECT_TRUE(tvrl_base::write_file_atomic(file, bytes).ok());
  run_minisign({"-S", "-s", (dir / (name + ".key")).string(), "-m", file.string(), "-x",
                (dir / "to-sign.minisig").string(), "-t", comment});
  return tvrl_base::base64_encode(read(dir / "to-sign.minisig"));
}

// The signature minisign writes without -t: a trusted comment of its own making.
std::string sign_default(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::path file = dir / "to-sign";
  EXPECT_TRUE(tvrl_base::write_file_atomic(file, bytes).ok());
  run_minisign({"-S", "-s", (dir / (name + ".key")).string(), "-m", file.string(), "-x",
                (dir / "to-sign.minisig").string()});
  return tvrl_base::base64_encode(read(dir / "to-sign.minisig"));
}

// A minisign key pair made by the tool in `dir`; answers the public key's base64 text.
std::string make_key(const fs::path& dir, const std::string& name) {
  // -W makes the secret key without a password, so the signing runs that use it do not stop to ask
  // for one.
  run_minisign({"-G", "-W", "-p", (dir / (name + ".pub")).string(), "-s", (dir / (name + ".key")).string()});
  return tvrl_base::base64_encode(read(dir / (name + ".pub")));
}

// The base64 text of the signature file of `bytes` by key `name`, with the
// trusted comment a release of `version` is signed with.
std::string sign(const fs::path& dir, const std::string& name, const std::string& bytes,
                 const std::string& version = "1.2.0") {
  // install demands exactly this wording. A test that needs some other comment calls
  // sign_with_comment itself.
  return sign_with_comment(dir, name, bytes, "tavrel update " + version);
}

// Holds one installation and its update server per test. Keys and signed files stay under keys, so
// bin holds just the executable and anything install leaves behind there shows up in bin_entries.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = tvrl_base::TempDir::create("tvrl-updater-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    fs::create_directories(dir_->path() / "keys");
    fs::create_directories(dir_->path() / "bin");
    key_ = make_key(keys(), "main");
    exe_ = dir_->path() / "bin" / "tavrel";
    ASSERT_TRUE(tvrl_base::write_file_atomic(exe_, "#!/bin/sh\necho old\n").ok());
    // 0750 is set explicitly so that the install test can tell a kept mode from one given to a
    // newly written file.
    ASSERT_EQ(::chmod(exe_.c_str(), 0750), 0);
    // The handler calls back into this fixture for each request, so a test can change the answers
    // while the server runs, without starting it again.
    server_.emplace([this](const HttpRequest& r) { return reply(r); });
  }

  fs::path keys() const { return dir_->path() / "keys"; }

  // Target, running version and package limit keep their defaults. The tests count on the target
  // being linux and the running version 1.1.0, so their version tables must change along with that
  // version.
  UpdaterConfig config() const {
    UpdaterConfig c;
    c.endpoint = server_->url("/updates/{{target}}-{{arch}}/latest.json");
    c.public_key = key_;
    c.arch = machine_arch();
    c.executable = exe_;
    return c;
  }

  // Any path but /package gets the manifest, so a wrongly built endpoint address would still be
  // answered. That is why a test looks at the path in the server's log. The lock keeps an answer
  // from being read while a test replaces it.
  HttpReply reply(const HttpRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    if (r.path == "/package") return HttpReply::text(package_status_, package_);
    return manifest_;
  }

  void set_manifest(HttpReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    manifest_ = std::move(reply);
  }
  // Leaving out the status sets it back to 200, so an error status from an earlier call does not
  // linger.
  void set_package(std::string bytes, int status = 200) {
    std::lock_guard<std::mutex> lock(mu_);
    package_ = std::move(bytes);
    package_status_ = status;
  }

  // Builds an Update without asking check, which lets a test hand install offers that check would
  // hold back, such as a version that is not newer.
  Update offer(const std::string& signature, const std::string& version = "1.2.0") const {
    Update u;
    u.version = version;
    u.url = server_->url("/package");
    u.signature = signature;
    return u;
  }

  // Every name in the executable's folder.
  std::vector<std::string> bin_entries() const {
    // The directory order is unspecified. Comparing with a fixed list works because the tests
    // expect a single name.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_->path() / "bin")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  std::optional<tvrl_base::TempDir> dir_;
  std::string key_;
  fs::path exe_;
  std::optional<HttpServer> server_;
  std::mutex mu_;
  HttpReply manifest_ = HttpReply::text(204);
  std::string package_;
  int package_status_ = 200;
};

TEST_F(Updater, CheckReadsEachManifestForm) {
  const std::string platform = "linux-" + machine_arch();
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> version;  // none: no update
    std::optional<std::string> notes;
    std::string url;
  };
  // Covers both manifest layouts, then the answers that mean no update. The running version is
  // 1.1.0, so 1.10.0 is newer by number, 1.1.0+build.5 counts as equal and 1.1.0-rc.1 as older.
  // The addresses can be as short as "u" because check does not fetch them.
  const Case cases[] = {
      {"platforms form", 200,
       R"({"version":"1.2.0","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z","platforms":{")" + platform +
           R"(":{"url":"https://h/p","signature":"c2ln"},"other-arch":{"url":"x","signature":"y"}}})",
       "1.2.0", "Fixes", "https://h/p"},
      {"top-level form", 200, R"({"version":"1.10.0","url":"https://h/t","signature":"c2ln"})", "1.10.0",
       std::nullopt, "https://h/t"},
      {"name for version", 200, R"({"name":"2.0.0","notes":null,"url":"u","signature":"s"})", "2.0.0",
       std::nullopt, "u"},
      {"status 204", 204, "", std::nullopt, std::nullopt, ""},
      {"running version", 200, R"({"version":"1.1.0","url":"u","signature":"s"})", std::nullopt, std::nullopt,
       ""},
      {"running version with build metadata", 200, R"({"version":"1.1.0+build.5","url":"u","signature":"s"})",
       std::nullopt, std::nullopt, ""},
      {"older version", 200, R"({"version":"1.0.9","url":"u","signature":"s"})", std::nullopt, std::nullopt,
       ""},
      {"pre-release of the running version", 200, R"({"version":"1.1.0-rc.1","url":"u","signature":"s"})",
       std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_manifest(HttpReply::text(c.status, c.body));
    auto r = check(config());
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Having no update is a success with an empty optional, not an error, so r->version may be
    // read only after this comparison and the one below.
    ASSERT_EQ(r->has_value(), c.version.has_value());
    if (!c.version) continue;
    EXPECT_EQ((*r)->version, *c.version);
    EXPECT_EQ((*r)->notes, c.notes);
    EXPECT_EQ((*r)->url, c.url);
  }
  // The log's last entry shows that {{target}} and {{arch}} were filled in before the request was
  // sent.
  EXPECT_EQ(server_->log().back().path, "/updates/" + platform + "/latest.json");
}

TEST_F(Updater, CheckFailuresNameTheProblem) {
  const std::string platform = "linux-" + machine_arch();
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;
  };
  // In the raw strings \n and \r are JSON escapes, so the parsed address holds a real line break.
  // The expected text has it escaped again, which keeps the message on one line.
  const Case cases[] = {
      {"platform missing", 200,
       R"({"version":"1.2.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
       "no update for " + platform},
      {"status 500", 500, "boom", "update server answered status 500"},
      {"not JSON", 200, "<html>", "update manifest is not JSON: "},
      {"invalid version", 200, R"({"version":"v1.2","url":"u","signature":"s"})",
       "invalid version in update manifest: v1.2"},
      {"no version", 200, R"({"url":"u","signature":"s"})", "update manifest has no \"version\""},
      {"no signature", 200, R"({"version":"1.2.0","url":"u"})", "update manifest has no \"signature\""},
      {"not an object", 200, "[1]", "update manifest is not a JSON object"},
      {"line feed in the address", 200,
       R"({"version":"1.2.0","url":"https://h/p\nX-Evil: 1","signature":"s"})",
       "update manifest: \"url\" holds a line break: \"https://h/p\\nX-Evil: 1\""},
      {"carriage return in a platform's address", 200,
       R"({"version":"1.2.0","platforms":{")" + platform + R"(":{"url":"https://h/p\r","signature":"s"}}})",
       "update manifest: \"url\" for " + platform + " holds a line break: \"https://h/p\\r\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_manifest(HttpReply::text(c.status, c.body));
    auto r = check(config());
    ASSERT_FALSE(r.ok());
    // rfind with position 0 matches only at the start. Expected texts can therefore stop early, as
    // "update manifest is not JSON: " does before the parser's own words.
    EXPECT_EQ(r.error().message.rfind(c.expected, 0), 0u) << r.error().message;
  }
}

TEST_F(Updater, CheckFailsWhenNotConfiguredOrUnreachable) {
  for (int which = 0; which < 2; ++which) {
    // Each pass starts from a full configuration and empties one field: the endpoint first, then
    // the public key. Either one missing is enough to refuse.
    UpdaterConfig c = config();
    (which == 0 ? c.endpoint : c.public_key).clear();
    auto r = check(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "updates are not configured");
    // "x" is no valid signature, yet the configuration message is expected, so install must look
    // at its settings before the signature.
    auto i = install(c, offer("x"));
    ASSERT_FALSE(i.ok());
    EXPECT_EQ(i.error().message, "updates are not configured");
  }

  std::string closed;
  {
    // The server lives only in this block. Its address outlives it, and a request made there
    // afterwards finds nobody listening.
    HttpServer gone([](const HttpRequest&) { return HttpReply::text(204); });
    closed = gone.url("/latest.json");
  }
  UpdaterConfig c = config();
  c.endpoint = closed;
  auto r = check(c);
  ASSERT_FALSE(r.ok());
  // Leaving off the first letter accepts both "Connect" and "connect" in the error text.
  EXPECT_NE(r.error().message.find("onnect"), std::string::npos) << r.error().message;
}

TEST_F(Updater, InstallReplacesTheExecutableKeepingItsMode) {
  const std::string package = "#!/bin/sh\necho new\n" + std::string(300000, '#');
  set_package(package);
  // The test server speaks plain http, which makes install print a warning. It is captured here so
  // that its exact text can be compared at the end.
  testing::internal::CaptureStderr();
  auto r = install(config(), offer(sign(keys(), "main", package)));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(read(exe_), package);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions along with the setuid, setgid and
  // sticky bits, so none of those may appear either.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // The executable must be the only name left, with no temporary or backup file beside it.
  EXPECT_EQ(bin_entries(), std::vector<std::string>{"tavrel"});
  EXPECT_EQ(err, "TVRL update: package address is not https: " + server_->url("/package") + "\n");
}

TEST_F(Updater, FailedInstallLeavesTheExecutableUntouched) {
  const std::string package = "#!/bin/sh\necho new\n";
  std::string changed = package;
  changed[3] = 'X';
  // Only the key files are needed, for the "another key" case to sign with. The configuration
  // keeps trusting "main", so the returned public text is dropped.
  make_key(keys(), "other");
  const std::string old = read(exe_);

  struct Case {
    const char* name;
    std::string served;
    int status;
    std::string signature;
    std::string expected;  // start of the failure's text
  };
  const Case cases[] = {
      {"one byte changed", changed, 200, sign(keys(), "main", package), "signature does not verify"},
      {"another key", package, 200, sign(keys(), "other", package), "signature key id "},
      {"package status 404", package, 404, sign(keys(), "main", package),
       "package download answered status 404"},
      {"malformed signature", package, 200, "bm90IGEgc2lnbmF0dXJl", "malformed minisign signature: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_package(c.served, c.status);
    testing::internal::CaptureStderr();
    auto r = install(config(), offer(c.signature));
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind(c.expected, 0), 0u) << r.error().message;
    // Reading the file again in every round shows which case touched it. Since no case may change
    // it, all of them can share one installation.
    EXPECT_EQ(read(exe_), old);
    EXPECT_EQ(bin_entries(), std::vector<std::string>{"tavrel"});
  }
}

TEST_F(Updater, InstallTakesOnlyThePackageSignedForTheOffer) {
  const std::string package = "#!/bin/sh\necho new\n";
  const std::string old = read(exe_);
  set_package(package);
  // The signed comment replaced by one naming the offered version: the global signature fails.
  auto decoded = tvrl_base::base64_decode(sign(keys(), "main", package, "1.0.0"));
  ASSERT_TRUE(decoded.ok());
  std::string forged = *decoded;
  const std::size_t at = forged.find("tavrel update 1.0.0");
  ASSERT_NE(at, std::string::npos);
  // Both texts are 19 characters long, so only the version digits change and the signature over
  // the package stays valid.
  forged.replace(at, 19, "tavrel update 9.9.9");

  struct Case {
    const char* name;
    std::string offered;
    std::string signature;
    std::string expected;  // start of the failure's text
    // Whether install should get as far as fetching the package before it refuses.
    bool downloads;
  };
  // The comment's wording and the version are judged before any download. 1.2.0-rc.1 begins with
  // 1.2.0, so a search for the offered version inside the comment would wrongly accept it. The
  // forged comment has the right wording, so it gets past that check and fails only at the global
  // signature, after one request.
  const Case cases[] = {
      {"signed 1.0.0 offered as 9.9.9", "9.9.9", sign(keys(), "main", package, "1.0.0"),
       "package signature is not for version 9.9.9 (trusted comment \"tavrel update 1.0.0\")", false},
      {"comment naming no version", "1.2.0", sign_with_comment(keys(), "main", package, "tavrel update"),
       "package signature is not for version 1.2.0", false},
      {"version only inside a word", "1.2.0", sign(keys(), "main", package, "1.2.0-rc.1"),
       "package signature is not for version 1.2.0", false},
      {"a newer version named among other words", "9.9.9",
       sign_with_comment(keys(), "main", package, "tavrel 1.0.0 fixes what 0.9.0 broke; next is 9.9.9"),
       "package signature is not for version 9.9.9 (trusted comment \"tavrel 1.0.0 fixes what 0.9.0 broke; "
       "next is "
       "9.9.9\"): the trusted comment must be exactly \"tavrel update 9.9.9\"",
       false},
      {"the form with a word more", "1.2.0",
       sign_with_comment(keys(), "main", package, "tavrel update 1.2.0 final"),
       "package signature is not for version 1.2.0", false},
      {"minisign's own comment", "1.2.0", sign_default(keys(), "main", package),
       "package signature is not for version 1.2.0 (trusted comment \"timestamp:", false},
      {"forged comment", "9.9.9", tvrl_base::base64_encode(forged), "global signature does not verify", true},
      {"the running version", "1.1.0", sign(keys(), "main", package, "1.1.0"),
       "update 1.1.0 is not newer than the running version 1.1.0", false},
      {"a downgrade", "1.0.0", sign(keys(), "main", package, "1.0.0"),
       "update 1.0.0 is not newer than the running version 1.1.0", false},
  };
  // Every comment refusal says what the comment must hold, and how to write it.
  for (const Case& c : cases) {
    // Picks the cases refused for their comment's wording. The forged comment and the versions
    // that are not newer fail with other messages, which carry no such advice.
    if (c.expected.rfind("package signature is not for version ", 0) != 0) continue;
    SCOPED_TRACE(c.name);
    auto r = install(config(), offer(c.signature, c.offered));
    ASSERT_FALSE(r.ok());
    const std::string rule = "): the trusted comment must be exactly \"tavrel update " + c.offered +
                             "\", as minisign -S -t \"tavrel update " + c.offered +
                             "\" -m <package> writes it";
    EXPECT_TRUE(r.error().message.ends_with(rule)) << r.error().message;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's count covers the whole test, including the loop above, so each case measures
    // only the difference it makes.
    const std::size_t before = server_->requests();
    testing::internal::CaptureStderr();
    auto r = install(config(), offer(c.signature, c.offered));
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind(c.expected, 0), 0u) << r.error().message;
    EXPECT_EQ(server_->requests() - before, c.downloads ? 1u : 0u);
    EXPECT_EQ(read(exe_), old);
    EXPECT_EQ(bin_entries(), std::vector<std::string>{"tavrel"});
  }

  // The same refusal when the offer comes from the manifest, as update_install asks.
  Json manifest = {
      {"version", "9.9.9"}, {"url", server_->url("/package")}, {"signature", cases[0].signature}};
  set_manifest(HttpReply::text(200, manifest.dump()));
  auto offered = check(config());
  // check compares versions and leaves the signature alone: 9.9.9 is newer than 1.1.0, so the
  // offer comes through. Refusing the 1.0.0 signature is left to install.
  ASSERT_TRUE(offered.ok() && offered->has_value());
  EXPECT_FALSE(install(config(), **offered).ok());
  EXPECT_EQ(read(exe_), old);

  // An offer made by hand with a line break in its address is not fetched either.
  Update broken = offer(sign(keys(), "main", package));
  // Version and signature are both good here, which leaves the address as the only reason to
  // refuse.
  broken.url += "\r\nX-Evil: 1";
  const std::size_t before = server_->requests();
  auto refused = install(config(), broken);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.rfind("package address holds a line break: ", 0), 0u)
      << refused.error().message;
  EXPECT_EQ(server_->requests(), before);
  EXPECT_EQ(read(exe_), old);
}

TEST_F(Updater, BodiesAreCapped) {
  // A manifest past 4 MiB, and a package longer than the configured limit.
  set_manifest(HttpReply::text(
      200, R"({"version":"1.2.0","url":"u","signature":"s","notes":")" + std::string(4 << 20, 'n') + "\"}"));
  // The notes alone are 4 << 20 = 4194304 bytes, exactly the limit, and the JSON around them takes
  // the body past it.
  auto checked = check(config());
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message, "update check failed: response body longer than 4194304 bytes");

  const std::string old = read(exe_);
  const std::string package = "#!/bin/sh\necho new\n" + std::string(200000, '#');
  set_package(package);
  UpdaterConfig c = config();
  // The package is 200019 bytes, about twice this limit, and its signature is good, so only the
  // size can stop it.
  c.max_package_bytes = 100000;
  testing::internal::CaptureStderr();
  auto r = install(c, offer(sign(keys(), "main", package)));
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "package download failed: response body longer than 100000 bytes");
  EXPECT_EQ(read(exe_), old);
  EXPECT_EQ(bin_entries(), std::vector<std::string>{"tavrel"});
}

TEST(UpdaterAnswers, UpdateInfoJsonAndErrorRecord) {
  Update u;
  u.version = "1.2.0";
  struct Case {
    std::optional<Update> update;
    std::optional<std::string> notes;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"({"supported":true,"current":"1.1.0","version":null,"notes":null})"},
      {u, std::nullopt, R"({"supported":true,"current":"1.1.0","version":"1.2.0","notes":null})"},
      {u, "Fixes \"x\"", R"({"supported":true,"current":"1.1.0","version":"1.2.0","notes":"Fixes \"x\""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::optional<Update> update = c.update;
    // Notes belong to an Update, so the first case, which has none, skips this and must give null
    // for both version and notes.
    if (update) update->notes = c.notes;
    EXPECT_EQ(tvrl_base::json::compact(to_json(UpdateInfo::from(update))), c.expected);
  }
}

TEST(UpdaterConfigTest, EnvironmentOverridesBuildSettings) {
  ::unsetenv("TVRL_UPDATE_ENDPOINT");
  ::unsetenv("TVRL_UPDATE_PUBKEY");
  // Both variables are removed first, so values from the environment the tests run in cannot
  // replace the built-in settings.
  UpdaterConfig built = UpdaterConfig::from_settings("https://built", "KEY", "/x/tavrel");
  EXPECT_EQ(built.endpoint, "https://built");
  EXPECT_EQ(built.public_key, "KEY");
  EXPECT_EQ(built.target, "linux");
  EXPECT_EQ(built.arch, machine_arch());
  EXPECT_EQ(built.current_version, "1.1.0");

  ::setenv("TVRL_UPDATE_ENDPOINT", "http://127.0.0.1:1/latest.json", 1);
  ::setenv("TVRL_UPDATE_PUBKEY", "", 1);
  UpdaterConfig env = UpdaterConfig::from_settings("https://built", "KEY", "/x/tavrel");
  ::unsetenv("TVRL_UPDATE_ENDPOINT");
  ::unsetenv("TVRL_UPDATE_PUBKEY");
  EXPECT_EQ(env.endpoint, "http://127.0.0.1:1/latest.json");
  // A variable that is set but empty still overrides the built-in key. With an empty key, check
  // and install answer that updates are not configured, so this turns updates off.
  EXPECT_EQ(env.public_key, "");
}

}  // namespace
}  // namespace tavrel::updater
