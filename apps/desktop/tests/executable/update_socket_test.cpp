// update_check and update_install through the socket of a copy of the
// executable, against a loopback update server and keys made by minisign.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"

#include "support/app_process.hpp"
#include "support/deck_builder.hpp"
#include "support/http_server.hpp"
#include "support/minisign_tool.hpp"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
namespace t = tvrl_pptx::testing;
using namespace std::chrono_literals;
using tavrel::updater::minisign_tool::read;
using tavrel::updater::minisign_tool::run_minisign;
using tvrl_models::testing::HttpReply;
using tvrl_models::testing::HttpRequest;
using tvrl_models::testing::HttpServer;

using Env = std::vector<std::pair<std::string, std::string>>;

// Checks compare this through dump(), so the order of the keys counts as well as their values:
// supported, current, version, notes, the same order the answer for version 1.2.0 is held to
// further down.
const Json kNoUpdate =
    Json{{"supported", true}, {"current", "1.1.0"}, {"version", nullptr}, {"notes", nullptr}};

// A release channel: keys, a loopback update server and a copy of the executable.
class Channel {
 public:
  // The steps build on each other: the temporary directory first, then the folders, then the keys
  // written into one of them, and the server last. The server's handler holds this, so a Channel
  // has to stay at one address for as long as it serves.
  Channel() {
    auto d = tvrl_base::TempDir::create("tvrl-update-socket");
    EXPECT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    fs::create_directories(keys());
    fs::create_directories(bin());
    fs::create_directories(root() / "home");
    key = make_key("main");
    other_key = make_key("other");
    server_.emplace([this](const HttpRequest& r) { return reply(r); });
  }

  fs::path root() const { return dir_->path(); }
  fs::path keys() const { return root() / "keys"; }
  fs::path bin() const { return root() / "bin"; }
  fs::path exe() const { return bin() / "tavrel"; }

  // An install replaces the file the application was started from, so the test runs a copy in
  // bin() and the built executable stays as it is.
  void copy_executable() const {
    fs::copy_file(TVRL_TAVREL_EXE, exe(), fs::copy_options::overwrite_existing);
    ::chmod(exe().c_str(), 0755);
  }

  // The doubled braces go to the application as they stand. Whatever it puts in their place,
  // reply() answers with the manifest, because it singles out only /package. HOME and
  // XDG_DATA_HOME keep the application's own files inside the temporary directory.
  Env env() const {
    return {{"TVRL_UPDATE_ENDPOINT", server_->url("/updates/{{target}}-{{arch}}/latest.json")},
            {"TVRL_UPDATE_PUBKEY", key},
            {"HOME", (root() / "home").string()},
            {"XDG_DATA_HOME", (root() / "home" / "data").string()}};
  }

  // Makes a key pair without a password (-W), so that sign() can run without a prompt. The result
  // is the base64 of the whole public key file, its comment line included, which is the form
  // TVRL_UPDATE_PUBKEY is given in.
  std::string make_key(const std::string& name) const {
    run_minisign(
        {"-G", "-W", "-p", (keys() / (name + ".pub")).string(), "-s", (keys() / (name + ".key")).string()});
    return tvrl_base::base64_encode(read(keys() / (name + ".pub")));
  }

  // The base64 text of the signature file of `bytes` by key `name`.
  std::string sign(const std::string& name, const std::string& bytes) const {
    // Every call writes the same two files, to-sign and to-sign.minisig, so signatures have to be
    // made one after the other. The signature file is read back before the next call replaces it.
    const fs::path file = keys() / "to-sign";
    EXPECT_TRUE(tvrl_base::write_file_atomic(file, bytes).ok());
    run_minisign({"-S", "-s", (keys() / (name + ".key")).string(), "-m", file.string(), "-x",
                  (keys() / "to-sign.minisig").string(), "-t", "tavrel update 1.2.0"});
    return tvrl_base::base64_encode(read(keys() / "to-sign.minisig"));
  }

  // A manifest offering `version` with the package at /package.
  void offer(const std::string& version, const std::string& signature) {
    // The manifest carries no notes key, which is why update_check is expected to answer with null
    // notes for a newer version.
    Json m = {{"version", version}, {"url", server_->url("/package")}, {"signature", signature}};
    set_manifest(HttpReply::text(200, m.dump()));
  }
  void set_manifest(HttpReply r) {
    // The handler answers while the test thread waits in invoke(), so the manifest and the package
    // are shared between threads and are touched only under this mutex.
    std::lock_guard lock(mutex_);
    manifest_ = std::move(r);
  }
  void set_package(std::string bytes) {
    std::lock_guard lock(mutex_);
    package_ = std::move(bytes);
  }
  std::string package_url() const { return server_->url("/package"); }

  // Directory order is unspecified, so the result is fit for comparison only while one entry is
  // expected. That is how it is used: anything an install leaves beside the executable shows up as
  // a second name.
  std::vector<std::string> bin_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bin())) names.push_back(e.path().filename().string());
    return names;
  }

  std::string key;
  std::string other_key;

 private:
  HttpReply reply(const HttpRequest& r) {
    std::lock_guard lock(mutex_);
    if (r.path == "/package") return HttpReply::text(200, package_);
    return manifest_;
  }

  std::optional<tvrl_base::TempDir> dir_;
  std::optional<HttpServer> server_;
  std::mutex mutex_;
  HttpReply manifest_ = HttpReply::text(204);
  std::string package_;
};

// A file that cannot be read gives an empty string, which differs from the digest of a copy that
// was read, so a vanished executable fails the comparison too.
std::string file_sha256(const fs::path& p) {
  auto bytes = tvrl_base::read_file(p);
  return bytes.ok() ? tvrl_base::sha256_hex(*bytes) : std::string();
}

// Every update failure is expected to share one code and one message key. Only the detail tells
// the causes apart, so the caller passes a part of it that is specific to its case.
void expect_update_failure(ShellClient& client, const std::string& command, const std::string& detail_part) {
  auto [ok, value] = client.invoke(command, Json::object(), 60s);
  EXPECT_FALSE(ok) << command;
  EXPECT_EQ(value["code"], "E703") << value.dump();
  EXPECT_EQ(value["message_key"], "error.update.failed") << value.dump();
  EXPECT_NE(value["detail"].get<std::string>().find(detail_part), std::string::npos) << value.dump();
}

// The phases share one running application and depend on their order: nothing to install, a newer
// version seen, refused packages, and last the install that replaces the process. Up to that last
// step the executable must stay byte for byte the same.
TEST(UpdateSocket, CheckInstallRefuseAndRestart) {
  Channel channel;
  channel.copy_executable();
  const std::string copy_sha = file_sha256(channel.exe());
  // The argument with a space in it shows whether the restart hands the arguments on one by one;
  // joined and split again, it would come out as two lines in the marker.
  AppProcess app(channel.exe().string(), channel.env(), {"--keep", "two words"});
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  const pid_t pid = app.pid();
  ShellClient client = app.client();

  // Nothing newer: the running version, and status 204.
  for (bool same_version : {true, false}) {
    SCOPED_TRACE(same_version ? "running version" : "204");
    if (same_version) {
      // This signature was not made by sign(). The install is still expected to answer null and
      // not E703, so a version that is not newer must be turned away before its signature matters.
      channel.offer("1.1.0", "c2ln");
    } else {
      channel.set_manifest(HttpReply::text(204));
    }
    auto [ok, value] = client.invoke("update_check");
    EXPECT_TRUE(ok);
    EXPECT_EQ(value.dump(), kNoUpdate.dump());
    std::tie(ok, value) = client.invoke("update_install");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(value.is_null()) << value.dump();
    EXPECT_EQ(app.pid(), pid);
    EXPECT_TRUE(client.invoke("app_info").first);
  }

  // A newer version without notes.
  const std::string package = "#!/bin/sh\n{ echo \"$$\"; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                              (channel.root() / "marker").string() + "'\n";
  // The package is a shell script. Started in the application's place, it writes its process id
  // and then each argument on a line of its own to the marker file, which makes three lines for
  // the two arguments used here.
  channel.set_package(package);
  channel.offer("1.2.0", channel.sign("main", package));
  {
    auto [ok, value] = client.invoke("update_check");
    EXPECT_TRUE(ok);
    EXPECT_EQ(value.dump(), R"({"supported":true,"current":"1.1.0","version":"1.2.0","notes":null})");
  }

  // Refused packages leave the copy as it was, and the application answering.
  std::string changed = package;
  // The closing newline becomes a space: the length stays the same and one byte differs, while the
  // signature offered is still the one for the unchanged package.
  changed.back() = ' ';
  channel.set_package(changed);
  expect_update_failure(client, "update_install", "signature does not verify");
  channel.set_package(package);
  // This signature is valid for these bytes but comes from the second key, so the refusal must
  // rest on the key id and not on the content.
  channel.offer("1.2.0", channel.sign("other", package));
  expect_update_failure(client, "update_install", "key id");
  EXPECT_EQ(file_sha256(channel.exe()), copy_sha);
  EXPECT_EQ(channel.bin_entries(), std::vector<std::string>{"tavrel"});
  EXPECT_TRUE(client.invoke("app_info").first);

  // An open project, whose lock the restart must release.
  const fs::path deck = channel.root() / "deck.pptx";
  const fs::path out = channel.root() / "out";
  fs::create_directories(out);
  t::DeckBuilder d;
  d.slide({t::shape(2, t::xfrm(457200, 274638, 8229600, 1143000), "<p:ph type=\"title\"/>", "One"), "", "",
           "", "", ""});
  d.write(deck);
  auto [created, view] =
      client.invoke("project_create", {{"pptx_path", deck.string()}, {"output_dir", out.string()}}, 60s);
  ASSERT_TRUE(created) << view.dump();
  // The lock file exists while the project is open. It is looked for again after the restart, when
  // it must be gone.
  const fs::path lock = fs::path(view["project_path"].get<std::string>()) / "lock";
  EXPECT_TRUE(fs::exists(lock));

  // The good package: installed, and the same process runs it with the original arguments.
  channel.offer("1.2.0", channel.sign("main", package));
  // Sent as raw text because invoke() would wait for an answer, and a successful install ends the
  // connection without one. The id 777 is there to recognise an answer if one came after all.
  client.send_text(R"({"id":777,"cmd":"update_install","args":{}})");
  std::vector<Json> answers;
  while (auto message = client.read_message(60s)) answers.push_back(*message);
  for (const Json& m : answers) EXPECT_NE(m.value("id", Json()), 777) << m.dump();

  std::string marker;
  // Waits up to 1500 times 20 ms, or 30 s. The marker counts only once it ends in a newline and
  // holds three of them, so a half-written file with just the id and --keep is read again.
  for (int i = 0; i < 1500 && marker.empty(); ++i) {
    auto r = tvrl_base::read_file(channel.root() / "marker");
    if (r.ok() && r->find('\n') != std::string::npos && r->back() == '\n' &&
        std::count(r->begin(), r->end(), '\n') == 3) {
      marker = *r;
    }
    if (marker.empty()) std::this_thread::sleep_for(20ms);
  }
  // The same process id as before the install shows that the package took over the running process
  // and was not started as a child.
  EXPECT_EQ(marker, std::to_string(pid) + "\n--keep\ntwo words\n");
  EXPECT_EQ(read(channel.exe()), package);
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(channel.bin_entries(), std::vector<std::string>{"tavrel"});
  EXPECT_TRUE(app.terminate().has_value());
  // The loopback server speaks plain http. The application is expected to note that on stderr and
  // to install all the same, since the signature verified.
  EXPECT_NE(app.stderr_text().find("TVRL update: package address is not https: " + channel.package_url()),
            std::string::npos)
      << app.stderr_text();
}

TEST(UpdateSocket, UnreachableAndUnconfigured) {
  Channel channel;  // for a valid key
  // A port that was just free: nothing listens there.
  std::uint16_t closed = 0;
  {
    // The server picks a port and gives it up at the end of this block, which leaves a number that
    // was valid a moment ago and now refuses connections.
    HttpServer probe([](const HttpRequest&) { return HttpReply::text(204); });
    closed = probe.port();
  }
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(closed) + "/latest.json";
  struct Case {
    const char* what;
    Env env;
    std::string detail_part;
  };
  // The first detail starts at "onnect" so that it matches with a capital or a small first letter.
  const Case cases[] = {
      {"closed port", {{"TVRL_UPDATE_ENDPOINT", endpoint}, {"TVRL_UPDATE_PUBKEY", channel.key}}, "onnect"},
      {"no endpoint",
       {{"TVRL_UPDATE_ENDPOINT", ""}, {"TVRL_UPDATE_PUBKEY", channel.key}},
       "updates are not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The environment is fixed when a process starts, so each case needs an application of its
    // own. No case gets as far as replacing a file, so the built executable can be run directly.
    AppProcess app(TVRL_TAVREL_EXE, c.env);
    ASSERT_TRUE(app.ok()) << app.stderr_text();
    ShellClient client = app.client();
    expect_update_failure(client, "update_check", c.detail_part);
    expect_update_failure(client, "update_install", c.detail_part);
  }
}

}  // namespace
}  // namespace tavrel::testing
