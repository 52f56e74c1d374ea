/*
 * Finds a newer release through a JSON manifest and swaps it in for the executable. check turns
 * the manifest into an Update or none; install takes such an Update, checks everything it can
 * before the download, streams the package into a hidden file beside the executable, verifies it
 * there and renames it into place. PendingFile owns that file and its descriptor and removes it on
 * every early return, while FileSink only borrows the descriptor. The rename comes after
 * verification and flushing, so a failure before it leaves the old executable as it was.
 */
#include "tvrl_update/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tvrl_base/debug.hpp"
#include "tvrl_base/fd.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/http.hpp"
#include "tvrl_base/http_stream.hpp"
#include "tvrl_base/random.hpp"
#include "tvrl_base/system.hpp"
#include "tvrl_update/minisign.hpp"
#include "tvrl_update/semver.hpp"

namespace tavrel::updater {
namespace {

using tvrl_base::err;
using tvrl_base::json::Json;
namespace fs = std::filesystem;

constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{4} << 20;

UpdateError fail(std::string message) { return UpdateError{std::move(message)}; }

// The one trusted comment a release of `version` is signed with.
std::string release_comment(std::string_view version) { return "tavrel update " + std::string(version); }

// A package address with a line break could end a request line early.
bool has_line_break(std::string_view url) { return url.find_first_of("\r\n") != std::string_view::npos; }

std::string sys_error(const std::string& what, const fs::path& path, int code) {
  return what + " " + path.string() + ": " + std::strerror(code);
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty, or the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// check and install both begin here, so missing settings or a malformed key are reported before
// any request is sent.
tvrl_base::Result<PublicKey, UpdateError> configured_key(const UpdaterConfig& config) {
  if (config.endpoint.empty() || config.public_key.empty()) {
    return err(fail("updates are not configured"));
  }
  auto key = PublicKey::parse(config.public_key);
  if (!key) return err(fail(key.error().message));
  return *key;
}

// The text at `key` of a manifest object: none when absent or null, else it must be a string.
tvrl_base::Result<std::optional<std::string>, UpdateError> optional_text(const Json& object,
                                                                         const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return err(fail(std::string("update manifest: \"") + key + "\" is not a string"));
  }
  return std::optional<std::string>(it->get<std::string>());
}

tvrl_base::Result<std::string, UpdateError> required_text(const Json& object, const char* key,
                                                          const std::string& where) {
  // Separates three outcomes: an error for a value of the wrong type, an empty optional for an
  // absent or null one, and the text. `where` completes the message, for example " for
  // linux-x86_64".
  auto v = optional_text(object, key);
  if (!v) return err(std::move(v).error());
  if (!v->has_value()) {
    return err(fail("update manifest has no \"" + std::string(key) + "\"" + where));
  }
  return **v;
}

// Writes every body piece to a descriptor; a status other than 200 or a
// failing write stops the transfer and is kept as the failure.
class FileSink : public tvrl_base::http::StreamHandler {
 public:
  FileSink(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

  tvrl_base::http::Flow on_head(const tvrl_base::http::Head& head) override {
    // Stopping at the head keeps the body of an error page out of the package file.
    if (head.status != 200) {
      failure_ = "package download answered status " + std::to_string(head.status);
      return tvrl_base::http::Flow::Stop;
    }
    return tvrl_base::http::Flow::Continue;
  }

  tvrl_base::http::Flow on_body(std::string_view piece) override {
    if (auto written = tvrl_base::write_all(fd_, piece); !written) {
      failure_ = sys_error("cannot write", path_, written.error().code);
      return tvrl_base::http::Flow::Stop;
    }
    return tvrl_base::http::Flow::Continue;
  }

  const std::string& failure() const { return failure_; }

 private:
  // Borrowed from the PendingFile, which must stay open for as long as the sink is in use.
  int fd_;
  fs::path path_;
  std::string failure_;
};

// The new file beside the executable: removed on destruction unless committed.
class PendingFile {
 public:
  PendingFile() = default;
  // A copy would close the same descriptor and unlink the same path a second time.
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    close();
    if (!path_.empty() && !committed_) ::unlink(path_.c_str());
  }

  // The file lies in the executable's own folder because rename cannot cross file systems. For
  // "app" the name is ".app.update-" and 12 hex digits from 6 random bytes. O_EXCL refuses a name
  // that exists, and only that case is tried again, up to 8 times. Mode 0700 keeps the file to its
  // owner until install sets the final mode.
  tvrl_base::Result<void, UpdateError> create(const fs::path& dir, const std::string& stem) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto rnd = tvrl_base::random_bytes(6);
      if (!rnd) return err(fail(rnd.error().message));
      fs::path p = dir / ("." + stem + ".update-" + tvrl_base::hex_lower(*rnd));
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
      if (fd >= 0) {
        fd_ = fd;
        path_ = p;
        return {};
      }
      if (errno != EEXIST) return err(fail(sys_error("cannot create", p, errno)));
    }
    return err(fail("cannot create a unique update file in " + dir.string()));
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second call harmless: install closes before the rename, and the destructor closes
    // again.
    fd_ = -1;
  }

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // To be called only after the rename has succeeded; from then on the destructor leaves the path
  // alone.
  void commit() { committed_ = true; }

 private:
  int fd_ = -1;
  fs::path path_;
  bool committed_ = false;
};

}  // namespace

std::string machine_arch() { return tvrl_base::machine_name().value_or("unknown"); }

UpdaterConfig UpdaterConfig::from_settings(std::string endpoint, std::string public_key,
                                           fs::path executable) {
  UpdaterConfig c;
  c.endpoint = std::move(endpoint);
  c.public_key = std::move(public_key);
  // A variable that is set but empty also overrides the build setting, which leaves the updater
  // unconfigured.
  if (const char* e = std::getenv("TVRL_UPDATE_ENDPOINT")) c.endpoint = e;
  if (const char* k = std::getenv("TVRL_UPDATE_PUBKEY")) c.public_key = k;
  c.arch = machine_arch();
  c.executable = std::move(executable);
  return c;
}

tvrl_base::Result<std::optional<Update>, UpdateError> check(const UpdaterConfig& config) {
  // The key is not used further in check; parsing it here reports an unusable one before an update
  // is offered that install could not verify.
  if (auto key = configured_key(config); !key) return err(std::move(key).error());
  auto current = Version::parse(config.current_version);
  if (!current) return err(fail(current.error().message));

  std::string url = config.endpoint;
  replace_all(url, "{{target}}", config.target);
  replace_all(url, "{{arch}}", config.arch);
  tvrl_base::http::Request request;
  request.url = url;
  request.timeout = std::chrono::seconds(60);
  request.max_body = kMaxManifestBytes;
  auto response = tvrl_base::http::send(request);
  if (!response) return err(fail("update check failed: " + response.error().message));
  if (response->status == 204) return std::optional<Update>();
  if (response->status != 200) {
    return err(fail("update server answered status " + std::to_string(response->status)));
  }

  auto doc = tvrl_base::json::parse(response->body);
  if (!doc) return err(fail("update manifest is not JSON: " + doc.error().message));
  const Json& manifest = doc->value;
  if (!manifest.is_object()) return err(fail("update manifest is not a JSON object"));

  auto version_text = optional_text(manifest, "version");
  if (!version_text) return err(std::move(version_text).error());
  // "name" stands in when "version" is absent or null. A "version" of another type is an error and
  // does not fall back.
  if (!version_text->has_value()) {
    version_text = optional_text(manifest, "name");
    if (!version_text) return err(std::move(version_text).error());
  }
  if (!version_text->has_value()) return err(fail("update manifest has no \"version\""));
  auto version = Version::parse(**version_text);
  if (!version) return err(fail("invalid version in update manifest: " + **version_text));
  // Equal or older versions end here, before the platform entries are read, so a manifest that
  // lacks this platform is an error only when it offers something newer. Build metadata does not
  // count: 1.2.0+b is not newer than 1.2.0+a.
  if (compare(*version, *current) <= 0) return std::optional<Update>();

  Update update;
  update.version = **version_text;
  auto notes = optional_text(manifest, "notes");
  if (!notes) return err(std::move(notes).error());
  update.notes = *notes;
  auto pub_date = optional_text(manifest, "pub_date");
  if (!pub_date) return err(std::move(pub_date).error());
  update.pub_date = *pub_date;

  // Without "platforms" the address and signature are read from the top level. With it, only the
  // entry for target and arch counts, such as "linux-x86_64", and there is no way back to the top
  // level.
  const Json* entry = &manifest;
  std::string where;
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object()) return err(fail("update manifest: \"platforms\" is not an object"));
    std::string platform_key = config.target + "-" + config.arch;
    auto it = platforms->find(platform_key);
    if (it == platforms->end()) return err(fail("no update for " + platform_key));
    if (!it->is_object()) {
      return err(fail("update manifest: platform \"" + platform_key + "\" is not an object"));
    }
    // Points into `doc`, which has to outlive the reads below.
    entry = &*it;
    where = " for " + platform_key;
  }
  auto url_text = required_text(*entry, "url", where);
  if (!url_text) return err(std::move(url_text).error());
  auto signature = required_text(*entry, "signature", where);
  if (!signature) return err(std::move(signature).error());
  if (has_line_break(*url_text)) {
    return err(fail("update manifest: \"url\"" + where +
                    " holds a line break: " + tvrl_base::debug_quoted(*url_text)));
  }
  update.url = *url_text;
  update.signature = *signature;
  return std::optional<Update>(std::move(update));
}

tvrl_base::Result<void, UpdateError> install(const UpdaterConfig& config, const Update& update) {
  auto key = configured_key(config);
  if (!key) return err(std::move(key).error());
  auto signature = Signature::parse(update.signature);
  if (!signature) return err(fail(signature.error().message));
  // The signature is tied to the offer: only a package signed for the offered
  // version, and only a version above the running one, is installed. The
  // trusted comment is covered by the global signature verified below.
  auto current = Version::parse(config.current_version);
  if (!current) return err(fail(current.error().message));
  auto offered = Version::parse(update.version);
  if (!offered) return err(fail("invalid version in update manifest: " + update.version));
  // Repeats the comparison made in check, because install accepts any Update its caller hands over
  // and must not go back to an older version by itself.
  if (compare(*offered, *current) <= 0) {
    return err(fail("update " + update.version + " is not newer than the running version " +
                    config.current_version));
  }
  const std::string wanted = release_comment(update.version);
  // The comment is still unproven at this point. A mismatch saves the download, but a match counts
  // only once verify_file has checked the global signature. The raw version text is compared, so
  // an offer of "1.2.0+a" needs exactly "tavrel update 1.2.0+a".
  if (signature->trusted_comment != wanted) {
    return err(fail("package signature is not for version " + update.version + " (trusted comment " +
                    tvrl_base::debug_quoted(signature->trusted_comment) +
                    "): the trusted comment must be exactly " + tvrl_base::debug_quoted(wanted) +
                    ", as minisign -S -t " + tvrl_base::debug_quoted(wanted) + " -m <package> writes it"));
  }
  if (has_line_break(update.url)) {
    return err(fail("package address holds a line break: " + tvrl_base::debug_quoted(update.url)));
  }

  std::error_code ec;
  // Resolves symbolic links, so that the rename replaces the real file and not a link to it, and
  // the new file is created in the real file's folder.
  fs::path exe = fs::canonical(config.executable, ec);
  if (ec) return err(fail("cannot resolve " + config.executable.string() + ": " + ec.message()));
  struct stat old {};
  if (::stat(exe.c_str(), &old) != 0) return err(fail(sys_error("cannot stat", exe, errno)));
  if (!S_ISREG(old.st_mode)) return err(fail(exe.string() + " is not a regular file"));

  // Only the warning depends on this; what gets installed is decided by the signature.
  if (update.url.rfind("https://", 0) != 0) {
    std::fprintf(stderr, "TVRL update: package address is not https: %s\n", update.url.c_str());
  }

  PendingFile pending;
  if (auto created = pending.create(exe.parent_path(), exe.filename().string()); !created) {
    return created;
  }
  FileSink sink(pending.fd(), pending.path());
  tvrl_base::http::StreamRequest request;
  request.url = update.url;
  request.max_body = config.max_package_bytes;
  auto got = tvrl_base::http::get_stream(request, sink);
  // Asked before the transfer result, because after a stop the sink knows the actual cause, such
  // as the status or the failed write.
  if (!sink.failure().empty()) return err(fail(sink.failure()));
  if (!got) return err(fail("package download failed: " + got.error().message));
  if (::fsync(pending.fd()) != 0) return err(fail(sys_error("cannot flush", pending.path(), errno)));

  // Reads the file back from disk, so the check covers the bytes that were stored and not just
  // those received.
  if (auto ok = verify_file(*key, *signature, pending.path()); !ok) {
    return err(fail(ok.error().message));
  }
  // The old mode is applied only after verification, and through the descriptor. The mask drops
  // the file type and keeps the permission and special bits: 0100755 becomes 0755.
  if (::fchmod(pending.fd(), old.st_mode & 07777) != 0) {
    return err(fail(sys_error("cannot set the mode of", pending.path(), errno)));
  }
  // The first flush covered the content; this one covers the mode set since.
  if (::fsync(pending.fd()) != 0) return err(fail(sys_error("cannot flush", pending.path(), errno)));
  pending.close();
  // rename swaps the name in one step, so the path holds either the old file or the new one. A
  // program still running from the old file keeps it until it exits.
  if (::rename(pending.path().c_str(), exe.c_str()) != 0) {
    return err(fail(sys_error("cannot replace", exe, errno)));
  }
  pending.commit();
  // The changed name is an entry of the folder, so the folder needs its own flush for the rename
  // to survive a crash.
  int dir = ::open(exe.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // The new file is in place; a folder that cannot be flushed is no reason to report failure.
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

UpdateInfo UpdateInfo::from(const std::optional<Update>& update) {
  UpdateInfo info;
  // Without an update, version and notes stay empty while `supported` remains true, so "nothing
  // newer" is told apart by the missing version.
  if (update) {
    info.version = update->version;
    info.notes = update->notes;
  }
  return info;
}

tvrl_base::json::Json to_json(const UpdateInfo& info) {
  Json j = Json::object();
  j["supported"] = info.supported;
  j["current"] = info.current;
  // Writes an explicit null, so that the key is present whether or not there is an update.
  j["version"] = info.version ? Json(*info.version) : Json(nullptr);
  j["notes"] = info.notes ? Json(*info.notes) : Json(nullptr);
  return j;
}

}  // namespace tavrel::updater
