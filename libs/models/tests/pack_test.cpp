/*
 * Runs Store::download from end to end against a local HTTP server and a temporary models folder.
 * The map files_ is the content the server offers, and the manifest's sizes and digests are
 * computed from it. A test stages a situation by placing files on disk, by changing or erasing map
 * entries, or by editing the manifest and building a new Store. It then checks the result, the
 * requests the server saw, the progress reports and the files left in the pack folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "support/fixture.hpp"
#include "support/http_server.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_models/store.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tvrl_models::FileSpec;
using tvrl_models::Pack;
using tvrl_models::Phase;
using tvrl_models::Progress;
using tvrl_models::store::PackState;
using tvrl_models::store::Store;
using tvrl_models::testing::HttpReply;
using tvrl_models::testing::HttpRequest;
using tvrl_models::testing::HttpServer;
using tvrl_models::testing::TarEntry;

std::string bytes_of(char c, std::size_t n) { return std::string(n, c); }

class PackTest : public ::testing::Test {
 protected:
  PackTest() {
    // Pack "vv" in folder "voicevox": a.vvm, b.vvm and dic.tar.gz (unpacks to "dic").
    tvrl_models::testing::write_tar_gz(tmp_.path() / "dic.tar.gz",
                                       {{TarEntry::Kind::Dir, "dic", ""}, {TarEntry::Kind::File, "dic/sys.dic", "d"}});
    // The size 300000 is also written out in the message expected by
    // AFileFoundThatDoesNotMatchIsMovedAsideNeverDeleted and in later test data, so these must
    // change together.
    files_["a.vvm"] = bytes_of('a', 300000);
    files_["b.vvm"] = bytes_of('b', 70000);
    files_["dic.tar.gz"] = tvrl_base::read_file(tmp_.path() / "dic.tar.gz").value();
    Pack pack{"vv", "voicevox", "v3", "tts-ja", "", "", {}};
    // This order fixes the indexes used by the tests: files[0] is a.vvm and files[2] is the
    // archive. It is also the order in which the progress reports are expected.
    for (const char* name : {"a.vvm", "b.vvm", "dic.tar.gz"}) {
      const std::string& data = files_[name];
      FileSpec f{name, data.size(), tvrl_base::sha256_hex(data), {server_.url(std::string("/") + name)}, std::nullopt};
      if (std::string_view(name) == "dic.tar.gz") f.unpack = "dic";
      pack.files.push_back(f);
      total_ += data.size();
    }
    // Tests that edit this manifest build a new Store afterwards, so that the store works with the
    // edited values.
    manifest_.packs = {pack};
    store_ = std::make_unique<Store>(root(), manifest_);
    // Keeps the waits between attempts short. The setting belongs to this one Store object, so a
    // test that builds another has to set it again if it needs it.
    store_->backoff_base = 1ms;
  }

  fs::path root() const { return tmp_.path() / "models"; }
  fs::path dir() const { return root() / "voicevox"; }
  // Writes what files_ holds at this moment, so call it before erasing an entry. For an unknown
  // name, operator[] would add an empty entry, which the server would then offer as well.
  void place(const std::string& name) {
    fs::create_directories(dir());
    std::ofstream(dir() / name, std::ios::binary) << files_[name];
  }
  // Reports pile up over several calls; a test that counts them after a second download has to
  // clear reports_ first. No set-aside log is passed here, so tests that need one call the store
  // directly.
  tvrl_base::Result<void, tvrl_models::Error> download() {
    return store_->download("vv", cancel_, [this](const Progress& p) { reports_.push_back(p); });
  }
  // Collects the reports in which a file has reached its full size, in the order they came. The
  // pointers lead into reports_ and are invalid once another download adds to it.
  std::vector<const Progress*> forced_ends() const {
    std::vector<const Progress*> out;
    for (const Progress& p : reports_) {
      if (p.phase == Phase::Downloading && p.file_done == p.file_total) out.push_back(&p);
    }
    return out;
  }
  std::size_t count(Phase phase) const {
    std::size_t n = 0;
    for (const Progress& p : reports_) n += p.phase == phase ? 1 : 0;
    return n;
  }

  // Declared before server_, so it is destroyed after it: the server's handler reads this map
  // through the captured fixture.
  std::map<std::string, std::string> files_;
  // The leading slash is cut off, so "/a.vvm" looks up "a.vvm". The lookup happens at each
  // request, which is why erasing an entry turns the file into a 404 from then on.
  HttpServer server_{[this](const HttpRequest& r) {
    const auto it = files_.find(r.path.substr(1));
    return it == files_.end() ? HttpReply::text(404) : tvrl_models::testing::serve_range(r, it->second);
  }};
  tvrl_base::TempDir tmp_ = std::move(tvrl_base::TempDir::create("models-pack-").value());
  tvrl_models::Manifest manifest_{1, {}};
  std::unique_ptr<Store> store_;
  std::uint64_t total_ = 0;
  std::atomic<bool> cancel_{false};
  std::vector<Progress> reports_;
};

TEST_F(PackTest, FreshPackIsFetchedUnpackedAndReady) {
  // An older unpack's folder, with its stamp, is replaced.
  fs::create_directories(dir() / "dic" / "old");
  std::ofstream(dir() / "dic" / ".tvrl-unpacked") << std::string(64, '0');
  tvrl_models::store::SetAsideLog aside;
  ASSERT_TRUE(store_->download("vv", cancel_, [this](const Progress& p) { reports_.push_back(p); }, &aside));
  EXPECT_TRUE(aside.empty());
  EXPECT_FALSE(fs::exists(dir() / "dic.rejected"));
  // One request for each of the three files, so nothing was tried twice.
  EXPECT_EQ(server_.requests(), 3u);
  EXPECT_EQ(store_->status("vv")->state, PackState::Ready);
  EXPECT_FALSE(fs::exists(dir() / "dic" / "old"));
  EXPECT_EQ(tvrl_base::read_file(dir() / "dic" / ".tvrl-unpacked").value(), manifest_.packs[0].files[2].sha256);
  EXPECT_FALSE(fs::exists(dir() / ".unpack-dic"));
  // The lock file is meant to stay behind; its presence alone does not mean that a download is
  // running.
  EXPECT_TRUE(fs::exists(dir() / ".tvrl-pack.lock"));
  const auto ends = forced_ends();
  ASSERT_EQ(ends.size(), 3u);
  // "done" counts over the whole pack, so the last finished file brings it to the sum of all
  // sizes.
  EXPECT_EQ(ends.back()->done, total_);
}

TEST_F(PackTest, ReadyPackMakesNoRequest) {
  ASSERT_TRUE(download());
  const std::size_t before = server_.requests();
  reports_.clear();
  ASSERT_TRUE(download());
  EXPECT_EQ(server_.requests(), before);
  // Exactly one report per file: a ready pack is not hashed again, which would have added Checking
  // reports.
  ASSERT_EQ(reports_.size(), 3u);
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& f = manifest_.packs[0].files[i];
    // The expected running sum is 300000, then 370000, then the total with the archive.
    done += f.bytes;
    EXPECT_EQ(reports_[i].phase, Phase::Downloading);
    EXPECT_EQ(reports_[i].file, f.name);
    EXPECT_EQ(reports_[i].file_done, f.bytes);
    EXPECT_EQ(reports_[i].done, done);
  }
  EXPECT_EQ(reports_.back().done, total_);
}

TEST_F(PackTest, CopiedPackIsVerifiedNotFetched) {
  // The files are there but no marker is, so the store cannot know them and has to check their
  // digests.
  for (const auto& [name, data] : files_) place(name);
  ASSERT_TRUE(download());
  EXPECT_EQ(server_.requests(), 0u);
  EXPECT_GT(count(Phase::Checking), 0u);
  // The check also writes the marker, so the next run finds the pack ready.
  EXPECT_EQ(Store::marker(dir()).files.size(), 3u);
  EXPECT_EQ(store_->status("vv")->state, PackState::Ready);
}

TEST_F(PackTest, RightSizeWrongContentIsRefetched) {
  place("a.vvm");
  // Same length as the real file, so the size alone cannot reveal the difference.
  std::ofstream(dir() / "a.vvm", std::ios::binary) << bytes_of('x', files_["a.vvm"].size());
  ASSERT_TRUE(download());
  const auto log = server_.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].path, "/a.vvm");
  // No Range header means that the fetch starts at byte 0. The bytes found on disk must not be
  // taken for the beginning of the right file.
  EXPECT_EQ(log[0].header("Range"), std::nullopt);
  EXPECT_EQ(tvrl_base::read_file(dir() / "a.vvm").value(), files_["a.vvm"]);
  EXPECT_EQ(tvrl_base::read_file(dir() / "a.vvm.rejected").value(), bytes_of('x', files_["a.vvm"].size()));
}

TEST_F(PackTest, AFileFoundThatDoesNotMatchIsMovedAsideNeverDeleted) {
  // A copy, because the loop erases the map entry and needs the content to restore it.
  const std::string good = files_["a.vvm"];
  const FileSpec& spec = manifest_.packs[0].files[0];
  struct Case {
    const char* name;
    std::string placed;
    bool earlier_rejected;  // a file of that name is there already
    bool served;
  };
  const Case cases[] = {
      {"right size, other bytes", bytes_of('x', good.size()), false, true},
      {"shorter", good.substr(0, 1000), false, true},
      {"an earlier .rejected is kept", bytes_of('y', good.size()), true, true},
      {"no source answers", bytes_of('z', good.size()), false, false},
      {"shorter, no source answers", good.substr(0, 1000), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the marker too, so in each round the placed file is one that the store has never
    // verified.
    fs::remove_all(root());
    fs::create_directories(dir());
    std::ofstream(dir() / "a.vvm", std::ios::binary) << c.placed;
    if (c.earlier_rejected) std::ofstream(dir() / "a.vvm.rejected", std::ios::binary) << "mine";
    // From here the server answers 404 for a.vvm, so the fetch after the move must fail.
    if (!c.served) files_.erase("a.vvm");
    tvrl_models::store::SetAsideLog set;
    auto result = store_->download("vv", cancel_, [this](const Progress& p) { reports_.push_back(p); }, &set);
    files_["a.vvm"] = good;
    const std::string aside = c.earlier_rejected ? "a.vvm.rejected-2" : "a.vvm.rejected";
    EXPECT_EQ(tvrl_base::read_file(dir() / aside).value(), c.placed);
    if (c.earlier_rejected) {
      EXPECT_EQ(tvrl_base::read_file(dir() / "a.vvm.rejected").value(), "mine");
    }
    // Told whether or not the fetch after it succeeds.
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].name, "a.vvm");
    EXPECT_EQ(set[0].aside, aside);
    EXPECT_FALSE(set[0].folder);
    if (c.served) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(tvrl_base::read_file(dir() / "a.vvm").value(), good);
      // What follows concerns the rounds without a source, where the error has to tell both what
      // was found and why the fetch failed.
      continue;
    }
    ASSERT_FALSE(result);
    const auto* rejected = result.error().get<tvrl_models::Rejected>();
    ASSERT_NE(rejected, nullptr) << result.error().display();
    EXPECT_EQ(rejected->bytes, c.placed.size());
    EXPECT_EQ(rejected->expected, good.size());
    EXPECT_EQ(rejected->aside, aside);
    // A file of the wrong size is described by its size alone, here the 1000 bytes cut from the
    // good content. The digest is added only when the size matches.
    const std::string found = c.placed.size() == good.size()
                                  ? std::to_string(good.size()) + " bytes, sha256 " + tvrl_base::sha256_hex(c.placed)
                                  : "1000 bytes";
    EXPECT_EQ(result.error().display(),
              "a.vvm as found does not match its checksum (" + found + "; expected 300000 bytes, sha256 " +
                  spec.sha256 + ", from " + spec.urls[0] + "); moved aside as " + aside + "; then download failed (" +
                  spec.urls[0] + "): HTTP 404 Not Found");
    // The mismatching file must not be put back under the real name after the failed fetch.
    EXPECT_FALSE(fs::exists(dir() / "a.vvm"));
  }
}

TEST_F(PackTest, AVerifiedFileKeepsNothingOfAnEarlierAttemptBesideIt) {
  const std::string good = files_["a.vvm"];
  // Offline at first: the attempt leaves its empty .part.
  files_.erase("a.vvm");
  ASSERT_FALSE(download());
  ASSERT_TRUE(fs::is_regular_file(dir() / "a.vvm.part"));
  EXPECT_EQ(fs::file_size(dir() / "a.vvm.part"), 0u);
  // The file placed by hand is verified, and its .part goes.
  files_["a.vvm"] = good;
  place("a.vvm");
  // Erased again after placing: a request for a.vvm would now fail, so success proves that the
  // file on disk was accepted without fetching it.
  files_.erase("a.vvm");
  ASSERT_TRUE(download());
  // symlink_status does not follow links, so even a dangling link of that name would count as
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "a.vvm.part")));
  EXPECT_EQ(store_->status("vv")->state, PackState::Ready);
  // On a later run over the ready pack a .part beside a file goes too; a link of that name is
  // left alone, and so is what it leads to.
  std::ofstream(dir() / "a.vvm.part", std::ios::binary) << "older";
  const fs::path outside = tmp_.path() / "outside.bin";
  std::ofstream(outside, std::ios::binary) << "not the store's";
  // The link leads out of the pack folder, so the test can tell whether the store removes the link
  // or writes through it.
  fs::create_symlink(outside, dir() / "b.vvm.part");
  ASSERT_TRUE(download());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "a.vvm.part")));
  EXPECT_TRUE(fs::is_symlink(dir() / "b.vvm.part"));
  EXPECT_EQ(tvrl_base::read_file(outside).value(), "not the store's");
  EXPECT_EQ(tvrl_base::read_file(dir() / "a.vvm").value(), good);
}

TEST_F(PackTest, AnEarlierVerifiedVersionIsReplacedOnlyWhenUnchanged) {
  struct Case {
    const char* name;
    bool touched;  // rewritten by someone after it was verified
  };
  for (const Case& c : {Case{"unchanged: replaced", false}, Case{"rewritten since: moved aside", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    files_["a.vvm"] = bytes_of('a', 300000);
    // The round before left the digest of the newer content in the manifest, so it is reset to
    // match the 'a' bytes. The size never changes.
    manifest_.packs[0].files[0].sha256 = tvrl_base::sha256_hex(files_["a.vvm"]);
    store_ = std::make_unique<Store>(root(), manifest_);
    store_->backoff_base = 1ms;
    ASSERT_TRUE(download());
    if (c.touched) {
      std::ofstream(dir() / "a.vvm", std::ios::binary) << bytes_of('p', 300000);
      // Set an hour ahead so that the time surely differs from the recorded one, even if the
      // rewrite falls within the clock's resolution.
      fs::last_write_time(dir() / "a.vvm", fs::file_time_type::clock::now() + 1h);
    }
    // The next version of the pack: the same name and size, other bytes.
    files_["a.vvm"] = bytes_of('n', 300000);
    manifest_.packs[0].files[0].sha256 = tvrl_base::sha256_hex(files_["a.vvm"]);
    store_ = std::make_unique<Store>(root(), manifest_);
    store_->backoff_base = 1ms;
    ASSERT_TRUE(download());
    EXPECT_EQ(tvrl_base::read_file(dir() / "a.vvm").value(), files_["a.vvm"]);
    // An untouched file is known to be the store's own and may be replaced. One that was changed
    // since may be a person's work, so it is kept under the other name.
    EXPECT_EQ(fs::exists(dir() / "a.vvm.rejected"), c.touched);
  }
}

// A person unpacked the dictionary by hand and keeps a note in its folder: the download
// puts its own folder there and answers where the person's went, the note in it.
TEST_F(PackTest, APersonsFolderAtTheUnpackPlaceIsKeptAndNamed) {
  // Both ways to the archive must end alike: fetched from the server, or found on disk and
  // verified.
  for (const bool archive_placed : {false, true}) {
    SCOPED_TRACE(archive_placed ? "the archive placed beside it" : "the archive fetched");
    fs::remove_all(root());
    fs::create_directories(dir() / "dic");
    std::ofstream(dir() / "dic" / "sys.dic") << "unpacked by hand";
    std::ofstream(dir() / "dic" / "notes.txt") << "my notes";
    if (archive_placed) place("dic.tar.gz");
    tvrl_models::store::SetAsideLog aside;
    auto result = store_->download("vv", cancel_, [](const Progress&) {}, &aside);
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].name, "dic");
    EXPECT_TRUE(aside[0].folder);
    EXPECT_EQ(tvrl_base::read_file(dir() / aside[0].aside / "notes.txt").value(), "my notes");
    EXPECT_EQ(tvrl_base::read_file(dir() / aside[0].aside / "sys.dic").value(), "unpacked by hand");
    EXPECT_EQ(tvrl_base::read_file(dir() / "dic" / "sys.dic").value(), "d");
    EXPECT_EQ(store_->status("vv")->state, PackState::Ready);
    // The next unpack (its stamp from another archive now) replaces its own folder and
    // leaves the person's alone.
    aside.clear();
    // Still a well-formed digest, but not that of the current archive, so the folder counts as an
    // outdated unpack of the store's own and is renewed.
    std::ofstream(dir() / "dic" / ".tvrl-unpacked") << std::string(64, 'f');
    ASSERT_TRUE(store_->download("vv", cancel_, [](const Progress&) {}, &aside));
    EXPECT_TRUE(aside.empty());
    EXPECT_EQ(tvrl_base::read_file(dir() / "dic.rejected" / "notes.txt").value(), "my notes");
    EXPECT_FALSE(fs::exists(dir() / "dic.rejected-2"));
  }
}

TEST_F(PackTest, FreeSpaceBoundaryCountsOnlyWhatIsMissing) {
  fs::create_directories(dir());
  // A true prefix of a.vvm, so the resumed file passes its digest check. The failing round makes
  // no request and leaves it for the second round.
  std::ofstream(dir() / "a.vvm.part", std::ios::binary) << files_["a.vvm"].substr(0, 100000);
  const std::uint64_t need = total_ - 100000;
  // The two values lie on either side of the limit: one byte below need plus margin is refused,
  // exactly that amount is enough.
  for (std::uint64_t available : {need + tvrl_models::store::kSpaceMargin - 1, need + tvrl_models::store::kSpaceMargin}) {
    SCOPED_TRACE(available);
    std::vector<fs::path> asked;
    store_->space = [&](const fs::path& d) -> tvrl_base::Result<std::uint64_t, tvrl_models::Error> {
      asked.push_back(d);
      return available;
    };
    auto result = download();
    // The space is asked for once per download, and for the pack folder itself.
    ASSERT_EQ(asked, std::vector<fs::path>{dir()});
    if (available < need + tvrl_models::store::kSpaceMargin) {
      ASSERT_FALSE(result);
      // The message names the missing bytes without the margin, so "available" can be larger than
      // "need" in it.
      EXPECT_EQ(result.error().display(), "not enough disk space: need " + std::to_string(need) + " bytes, " +
                                              std::to_string(available) + " available");
      EXPECT_EQ(server_.requests(), 0u);
    } else {
      ASSERT_TRUE(result) << result.error().display();
      // Offsets count from 0, so the first 100000 bytes on disk are 0 to 99999 and the request
      // goes on at 100000.
      EXPECT_EQ(server_.log()[0].header("Range"), "bytes=100000-");
    }
  }
}

TEST_F(PackTest, ArchiveWithoutItsFolder) {
  tvrl_models::testing::write_tar_gz(tmp_.path() / "bad.tar.gz", {{TarEntry::Kind::File, "other/x", "x"}});
  files_["dic.tar.gz"] = tvrl_base::read_file(tmp_.path() / "bad.tar.gz").value();
  auto& spec = manifest_.packs[0].files[2];
  // Size and digest are made to fit the bad archive. It therefore passes the download check, and
  // the error must come from unpacking.
  spec.bytes = files_["dic.tar.gz"].size();
  spec.sha256 = tvrl_base::sha256_hex(files_["dic.tar.gz"]);
  store_ = std::make_unique<Store>(root(), manifest_);
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<tvrl_models::Archive>());
  EXPECT_EQ(result.error().display(), "dic.tar.gz is not the expected archive: it does not contain dic/");
  // The archive itself stays on disk, as its bytes are what the manifest asked for; only the
  // marker entry is withheld.
  EXPECT_EQ(tvrl_base::read_file(dir() / "dic.tar.gz").value(), files_["dic.tar.gz"]);
  EXPECT_FALSE(fs::exists(dir() / ".unpack-dic"));
  EXPECT_EQ(store_->status("vv")->state, PackState::Partial);
  EXPECT_EQ(Store::marker(dir()).files.count("dic.tar.gz"), 0u);
}

TEST_F(PackTest, CancelBeforeTheCall) {
  ASSERT_TRUE(download());  // all ready
  place("b.vvm");           // b is rewritten: Present (new modification time)
  // Moves the time an hour back, so it cannot equal the recorded one although the content is the
  // same.
  fs::last_write_time(dir() / "b.vvm", fs::file_time_type::clock::now() - 1h);
  cancel_ = true;
  reports_.clear();
  bool space_asked = false;
  store_->space = [&](const fs::path&) -> tvrl_base::Result<std::uint64_t, tvrl_models::Error> {
    space_asked = true;
    return UINT64_MAX;
  };
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<tvrl_models::Cancelled>());
  // The space check comes before the cancel flag is acted on, so it is still asked.
  EXPECT_TRUE(space_asked);
  ASSERT_EQ(reports_.size(), 1u);  // a.vvm (ready) still reported
  EXPECT_EQ(reports_[0].file, "a.vvm");
  EXPECT_EQ(tvrl_base::read_file(dir() / "b.vvm").value(), files_["b.vvm"]);  // left untouched
}

TEST_F(PackTest, UnknownPackAndBusyLock) {
  auto unknown = store_->download("nope", cancel_, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "unknown model pack nope");
  // An unknown name fails before any folder is created.
  EXPECT_FALSE(fs::exists(root()));

  // Must stay in scope until the download has returned, as it is what keeps the lock held.
  auto held = Store::lock(dir());  // a second open in this process conflicts too
  ASSERT_TRUE(held);
  auto busy = download();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "another download of this pack is running");
  EXPECT_EQ(server_.requests(), 0u);
}

TEST_F(PackTest, BusyAcrossProcesses) {
  fs::create_directories(dir());
  const fs::path lock = dir() / ".tvrl-pack.lock";
  tvrl_base::Command cmd;
  // The flock tool takes the lock on this file and holds it while "sleep 30" runs, so the lock
  // belongs to another process.
  cmd.program = "/usr/bin/flock";
  cmd.args = {lock.string(), "sleep", "30"};
  // sleep inherits the open lock file, so ending flock alone would leave the lock held. The group
  // lets both be ended together.
  cmd.own_process_group = true;
  auto holder = tvrl_base::Child::spawn(cmd);
  ASSERT_TRUE(holder);
  bool locked = false;
  // Waits for the child to get the lock, for at most 3000 times 10 ms, about 30 seconds. A probe
  // may win the lock first; flock then waits for its turn.
  for (int i = 0; i < 3000 && !locked; ++i) {
    auto probe = Store::lock(dir());
    locked = !probe && probe.error().is<tvrl_models::Busy>();
    if (!locked) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(locked);
  const auto start = std::chrono::steady_clock::now();
  auto busy = download();
  // A held lock must be reported at once. Waiting for it would take as long as the holder sleeps.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is<tvrl_models::Busy>());
  holder->kill_group();
}

}  // namespace
