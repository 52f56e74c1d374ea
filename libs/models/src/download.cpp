// Store::download_file: resumable, verified fetch of one pack file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include "tvrl_base/debug.hpp"
#include "tvrl_base/fd.hpp"
#include "tvrl_base/decimal.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/http_stream.hpp"
#include "tvrl_models/store.hpp"

#include "file_hash.hpp"

namespace tvrl_models::store {
namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::Result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBuffer = 262144;

// Sets the flag that lets a caller tell a missing network from a server that answered with a
// failure.
Error unreachable(std::string_view url, std::string_view message) {
  return Error(Download{std::string(url), std::string(message), true});
}

// An attempt that adds at least this many bytes (1 MiB) restarts the failure count, so a slow but
// moving download is not given up.
constexpr std::uint64_t kRealProgress = 1048576;
// Longest sleep between two looks at the cancel flag during a back-off wait.
constexpr std::chrono::milliseconds kWaitSlice{50};

// A header value made only of visible ASCII, blanks and tabs; anything else counts as absent.
const std::string* clean_header(const tvrl_base::http::Head& head, std::string_view name) {
  const std::string* v = head.find(name);
  if (v == nullptr) return nullptr;
  for (char c : *v) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return nullptr;
  }
  return v;
}

// A decimal number, optionally preceded by "+".
std::optional<std::uint64_t> decimal(std::string_view s) {
  return tvrl_base::decimal<std::uint64_t>(s, tvrl_base::Sign::Plus);
}

// Either part may be missing on its own; on_head treats a missing start as a mismatch but accepts
// a missing total.
struct ContentRange {
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> total;
};

// "bytes " start "-" anything "/" total.
ContentRange parse_content_range(const std::string* text) {
  ContentRange r;
  if (text == nullptr) return r;
  std::string_view s(*text);
  if (s.substr(0, 6) != "bytes ") return r;
  const std::string_view rest = s.substr(6);
  const auto dash = rest.find('-');
  if (dash != std::string_view::npos) r.start = decimal(rest.substr(0, dash));
  const auto slash = s.rfind('/');
  if (slash != std::string_view::npos) r.total = decimal(s.substr(slash + 1));
  return r;
}

std::string status_text(long status) {
  switch (status) {
    case 401: return "HTTP 401 Unauthorized";
    case 403: return "HTTP 403 Forbidden";
    case 404: return "HTTP 404 Not Found";
    case 410: return "HTTP 410 Gone";
    case 416: return "HTTP 416 Range Not Satisfiable";
    default: return "HTTP " + std::to_string(status);
  }
}

// None means that no handler callback ended the attempt. Retry stays with the same source after a
// wait, while NextSource gives it up at once.
enum class Outcome { None, Complete, Retry, NextSource, Cancelled, Io };

// The .part being written: descriptor, offset and running hash.
struct PartFile {
  int fd = -1;
  fs::path path;
  std::uint64_t offset = 0;
  // Covers the bytes from 0 up to offset, so the digest of a resumed file needs no second read at
  // the end.
  std::optional<tvrl_base::Sha256> hash;

  ~PartFile() {
    if (fd >= 0) ::close(fd);
  }
  // Empties the file and restarts offset and hash together; changing one without the others would
  // make the final digest wrong.
  Result<void, Error> reset() {
    if (::ftruncate(fd, 0) != 0) return err(Error::io("truncate", path.string(), errno));
    if (::lseek(fd, 0, SEEK_SET) != 0) return err(Error::io("seek", path.string(), errno));
    offset = 0;
    hash.emplace();
    return {};
  }
};

// Decides one attempt from the response and streams its body into the .part.
class Attempt : public tvrl_base::http::StreamHandler {
 public:
  Attempt(PartFile& part, const FileSpec& file, const std::string& url, const std::atomic<bool>& cancel,
          Tracker& tracker)
      : part_(part), file_(file), url_(url), cancel_(cancel), tracker_(tracker) {}

  Outcome outcome = Outcome::None;
  std::optional<Error> error;
  // Set once a 200 or 206 head is accepted; download_file uses it to tell a body cut short from a
  // request that failed before its body.
  bool streaming = false;

  tvrl_base::http::Flow on_head(const tvrl_base::http::Head& head) override {
    using tvrl_base::http::Flow;
    const long status = head.status;
    // Asking again would not help with these answers, so the source is dropped without using up
    // retries.
    if (status == 401 || status == 403 || status == 404 || status == 410 || status == 416) {
      return end(Outcome::NextSource, net(url_, status_text(status)));
    }
    if (status == 206) {
      const std::string* raw = clean_header(head, "Content-Range");
      const ContentRange range = parse_content_range(raw);
      // A different total means that the source holds another file. Its bytes must not be appended
      // to the .part.
      if (range.total && *range.total != file_.bytes) {
        return end(Outcome::NextSource, net(url_, "size Some(" + std::to_string(*range.total) +
                                                      ") instead of " + std::to_string(file_.bytes)));
      }
      // The body is written at the current offset, so a range starting elsewhere would corrupt the
      // file. With 500 bytes held, only a start of 500 is accepted.
      if (!range.start || *range.start != part_.offset) {
        return end(Outcome::Retry,
                   net(url_, "unexpected range " + tvrl_base::debug_quoted(raw ? *raw : std::string())));
      }
      streaming = true;
      return Flow::Continue;
    }
    if (status == 200) {
      const std::string* length = clean_header(head, "Content-Length");
      const std::optional<std::uint64_t> n = length ? decimal(*length) : std::nullopt;
      // The length is compared only when it is present and readable; without it, on_body's limit
      // and the digest still guard the content.
      if (n && *n != file_.bytes) return end(Outcome::NextSource, net(url_, "unexpected size"));
      if (part_.offset != 0) {
        // The server ignored the range: start the file again.
        if (auto reset = part_.reset(); !reset) return end(Outcome::NextSource, std::move(reset).error());
      }
      streaming = true;
      return Flow::Continue;
    }
    // Other statuses, such as 500 or 503, may pass, so they count as failed attempts and are
    // retried.
    return end(Outcome::Retry, net(url_, "HTTP " + std::to_string(status)));
  }

  tvrl_base::http::Flow on_body(std::string_view piece) override {
    using tvrl_base::http::Flow;
    // The piece in hand is dropped before it is written, so the .part keeps only bytes already
    // counted in offset and a later call can resume there.
    if (cancel_.load(std::memory_order_relaxed)) {
      outcome = Outcome::Cancelled;
      return Flow::Stop;
    }
    // The subtraction cannot wrap: offset starts no larger than the file size, and each piece is
    // cut to the room left.
    const std::uint64_t room = file_.bytes - part_.offset;
    if (room == 0) {
      outcome = Outcome::Complete;
      return Flow::Stop;
    }
    if (piece.size() > room) piece = piece.substr(0, static_cast<std::size_t>(room));
    if (auto written = tvrl_base::write_all(part_.fd, piece); !written) {
      return end(Outcome::NextSource, Error::io("write", part_.path.string(), written.error().code));
    }
    part_.hash->update(piece);
    part_.offset += piece.size();
    tracker_.emit(file_.name, file_.bytes, Phase::Downloading, part_.offset, false);
    if (part_.offset == file_.bytes) {
      // Whatever follows is beyond the file: the attempt is complete.
      outcome = Outcome::Complete;
      return Flow::Stop;
    }
    return Flow::Continue;
  }

 private:
  tvrl_base::http::Flow end(Outcome o, Error e) {
    outcome = o;
    error = std::move(e);
    return tvrl_base::http::Flow::Stop;
  }

  PartFile& part_;
  const FileSpec& file_;
  const std::string& url_;
  const std::atomic<bool>& cancel_;
  Tracker& tracker_;
};

}  // namespace

Result<void, Error> Store::download_file(const fs::path& dir, const Pack& pack, const FileSpec& file,
                                         const std::atomic<bool>& cancel, Tracker& tracker,
                                         SetAsideLog* set_aside) const {
  PartFile part;
  part.path = dir / (file.name + std::string(kPartSuffix));
  part.hash.emplace();

  // The .part is only ever opened without following a link, and used only when
  // it is a regular file, so nothing outside the pack folder is written or read.
  struct stat st {};
  bool existed = ::lstat(part.path.c_str(), &st) == 0;
  // A .part longer than the manifest size cannot be a prefix of the file, so it is removed and the
  // download starts from nothing.
  if (existed && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > file.bytes) {
    if (::unlink(part.path.c_str()) != 0) return err(Error::io("remove", part.path.string(), errno));
    existed = false;
  }
  auto opened = open_regular(part.path, O_RDWR | O_CREAT | O_NOFOLLOW);
  if (!opened) return err(std::move(opened).error());
  part.fd = *opened;
  if (existed) {
    // Feeds the bytes already on disk into the running hash; the count it returns becomes the
    // offset to resume from.
    auto hashed = hash_fd(*part.hash, part.fd, part.path, file, cancel, tracker);
    if (!hashed) return err(std::move(hashed).error());
    part.offset = *hashed;
    // Grown past the file since it was measured: start again.
    if (part.offset > file.bytes) {
      part.offset = 0;
      part.hash.emplace();
    }
  }
  // Cuts off whatever lies beyond the hashed bytes, so that file length, offset and hash agree
  // before anything is appended.
  if (::ftruncate(part.fd, static_cast<off_t>(part.offset)) != 0) {
    return err(Error::io("resize", part.path.string(), errno));
  }
  if (::lseek(part.fd, static_cast<off_t>(part.offset), SEEK_SET) < 0) {
    return err(Error::io("seek", part.path.string(), errno));
  }

  if (file.urls.empty()) return err(net("", "no source"));

  std::optional<Error> last;
  // The .part carries over from one source to the next: if the first stops at 3 MiB, the second is
  // asked for the rest. The digest over the whole file then decides whether the pieces fit
  // together.
  for (const std::string& url : file.urls) {
    std::uint32_t count = 0;
    // A .part that is already full skips the network and goes straight to the digest check.
    while (part.offset < file.bytes) {
      const std::uint64_t start = part.offset;
      Attempt attempt(part, file, url, cancel, tracker);
      tvrl_base::http::StreamRequest request;
      request.url = url;
      // With 500 bytes held this asks for "bytes=500-". An empty .part sends no Range header, and
      // a plain 200 is then the normal answer.
      if (part.offset != 0) request.headers.push_back("Range: bytes=" + std::to_string(part.offset) + "-");
      request.user_agent = agent.user_agent;
      request.connect_timeout = agent.connect_timeout;
      request.head_timeout = agent.head_timeout;
      request.read_timeout = agent.read_timeout;
      request.buffer_size = kBuffer;
      request.max_body = file.bytes;
      // Lets a cancellation be seen even while no body bytes arrive, when on_body is not called.
      request.stop_requested = [&cancel] { return cancel.load(std::memory_order_relaxed); };

      auto sent = tvrl_base::http::get_stream(request, attempt);
      Outcome outcome = attempt.outcome;
      std::optional<Error> error = std::move(attempt.error);
      // The handler did not decide, so the result of the transfer does: a transport error, a stop
      // on request, or a body that ended by itself.
      if (outcome == Outcome::None) {
        if (!sent) {
          outcome = Outcome::Retry;
          // A connection lost in mid-body proves that the host was reached, so this case never
          // sets the unreachable flag.
          const bool early = sent.error().closed_early && attempt.streaming;
          error = net(url, early ? "connection closed early" : sent.error().message);
          if (sent.error().unreachable && !early) error = unreachable(url, sent.error().message);
        } else if (cancel.load(std::memory_order_relaxed) && sent->stopped) {
          outcome = Outcome::Cancelled;
        } else if (part.offset == file.bytes) {
          outcome = Outcome::Complete;
        } else {
          outcome = Outcome::Retry;
          error = net(url, "connection closed early");
        }
      }

      if (outcome == Outcome::Cancelled) return err(Error(Cancelled{}));
      if (outcome == Outcome::Complete) break;
      if (outcome == Outcome::NextSource) {
        last = std::move(error);
        break;
      }
      // Retry, after a wait unless the source is given up.
      count = part.offset >= start + kRealProgress ? 1 : count + 1;
      if (count > retry_limit) {
        last = std::move(error);
        break;
      }
      // count is at least 1 here, so the shift starts at 0 and the first wait is exactly
      // backoff_base.
      const auto wait = backoff_base * (std::int64_t{1} << (count - 1));
      const auto deadline = Clock::now() + wait;
      for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        if (cancel.load(std::memory_order_relaxed)) return err(Error(Cancelled{}));
        // The last slice is shortened to the time left, so the wait does not overshoot by a full
        // slice.
        std::this_thread::sleep_for(std::min<Clock::duration>(kWaitSlice, deadline - now));
      }
    }

    // The source was given up with the file incomplete; the bytes gathered stay for the next one.
    if (part.offset != file.bytes) continue;
    if (part.hash->finish_hex() == file.sha256) {
      // The data must reach the disk before the rename, or a crash could leave the final name on a
      // file with missing content.
      if (::fsync(part.fd) != 0) return err(Error::io("sync", part.path.string(), errno));
      const int fd = part.fd;
      // Cleared before closing so that the destructor does not close the same descriptor again
      // when close reports an error.
      part.fd = -1;
      if (::close(fd) != 0) return err(Error::io("close", part.path.string(), errno));
      const fs::path target = dir / file.name;
      if (::rename(part.path.c_str(), target.c_str()) != 0) {
        return err(Error::io("rename", target.string(), errno));
      }
      // The file is in place by now; mark unpacks it if it is an archive and records it, and its
      // failure becomes the result of the download.
      return mark(dir, pack, file, set_aside);
    }
    last = Error(Checksum{file.name});
    // Full size but wrong digest: no part of it can be trusted, so the next source starts from
    // byte 0 with a fresh hash.
    if (auto reset = part.reset(); !reset) return reset;
  }
  // A source that did not return has set last, so the caller gets the failure of the last source
  // tried.
  return err(last ? std::move(*last) : net("", "no source"));
}

}  // namespace tvrl_models::store
