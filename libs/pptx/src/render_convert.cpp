/*
 * Converts a deck to PDF by running soffice in a scratch folder, with at most two attempts. The
 * input deck and a font configuration are written first, because each attempt reads them from
 * there. An attempt has its own profile, output folder and log, and is polled until the process
 * exits, the caller asks to stop or the time runs out. Each of these ends by killing the process
 * group and removing its leftover pipes. A non-empty PDF decides success, not the exit status, and
 * the scratch folder goes on every return.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tvrl_base/fd.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_pptx/render.hpp"

#include "fontconfig.hpp"
#include "prepare.hpp"

namespace tvrl_pptx::render {

namespace {

using namespace std::chrono_literals;

// This is also roughly how late an exit, a stop request or the deadline can be noticed.
constexpr auto kPollInterval = 50ms;
constexpr std::size_t kLogTailChars = 401;
// Hidden slides are pages too; comments are not exported as annotations
// (they would be drawn as markers on the page images).
constexpr const char* kPdfFilter =
    R"(pdf:impress_pdf_Export:{"ExportHiddenSlides":{"type":"boolean","value":"true"},)"
    R"("ExportNotes":{"type":"boolean","value":"false"}})";

// Call this directly after the failing call, since a later one, even close, may change errno.
std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

// The Unix-socket inodes the processes of the group hold, from /proc.
std::set<std::string> group_sockets(pid_t group) {
  std::set<std::string> inodes;
  std::error_code ec;
  // Processes come and go during the walk, so an unreadable entry is skipped and a failed step
  // ends the walk with the inodes found so far.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().native();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = tvrl_base::read_file(it->path() / "stat");
    if (!stat) continue;
    // The process name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are read after the last one. From "42 (a) b) S 1 40" this gives state S, parent 1 and group
    // 40.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat->substr(close + 1));
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp) || pgrp != group) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd->path(), link_ec).native();
      if (!link_ec && target.rfind("socket:[", 0) == 0 && target.back() == ']') {
        // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
        // characters, and 14 - 9 leaves the 5 digits.
        inodes.insert(target.substr(8, target.size() - 9));
      }
    }
  }
  return inodes;
}

// The office pipes the group listens on: this user's "OSL_PIPE_<uid>_" sockets
// among the group's, as /proc/net/unix names them.
std::vector<fs::path> office_pipes(pid_t group) {
  const std::set<std::string> inodes = group_sockets(group);
  if (inodes.empty()) return {};
  auto table = tvrl_base::read_file("/proc/net/unix");
  if (!table) return {};
  const std::string prefix = "OSL_PIPE_" + std::to_string(::geteuid()) + "_";
  std::vector<fs::path> out;
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    // Num RefCount Protocol Flags Type St Inode Path
    std::istringstream f(line);
    std::string num, refs, protocol, flags, type, st, inode, path;
    // An unnamed socket has no eighth field, so its line fails to parse and is skipped.
    if (!(f >> num >> refs >> protocol >> flags >> type >> st >> inode >> path)) continue;
    const fs::path p(path);
    // Abstract sockets are listed with a leading @, so they are not absolute paths and have no
    // file to remove.
    if (inodes.count(inode) != 0 && p.is_absolute() && p.filename().native().rfind(prefix, 0) == 0) {
      out.push_back(p);
    }
  }
  return out;
}

// Unlinks each path that is still a socket of this user.
void remove_sockets(const std::vector<fs::path>& paths) {
  for (const fs::path& p : paths) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link put at the path is left alone. A failed
    // unlink is ignored, as this is only tidying up.
    if (::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(p.c_str());
  }
}

// Removes the scratch folder on every way out.
struct ScratchGuard {
  fs::path path;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~ScratchGuard() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The process id and the time in nanoseconds keep runs that share an output folder apart. A clock
// set before the epoch counts as 0.
std::string scratch_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const unsigned long long n = nanos > 0 ? static_cast<unsigned long long>(nanos) : 0ull;
  return ".soffice-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

std::string seconds_text(std::chrono::nanoseconds d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(d.count()) / 1e9);
  return buf;
}

Result<void> write_text(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return tvrl_base::err(PptxError::io(path, last_errno()));
  // The error code is taken from write_all's result, so closing the file first cannot disturb it.
  if (auto written = tvrl_base::write_all(fd, text); !written) {
    ::close(fd);
    return tvrl_base::err(
        PptxError::io(path, std::error_code(written.error().code, std::generic_category())));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return tvrl_base::err(PptxError::io(path, last_errno()));
  return {};
}

// The log's last characters for the error message: trimmed, at most 401
// characters, line feeds shown as " | ". Unreadable or non-UTF-8 logs give "".
std::string log_tail(const fs::path& log) {
  // The whole log is read before it is shortened: cutting by bytes could split a character and
  // make the UTF-8 check fail.
  std::string bytes;
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!tvrl_base::is_valid_utf8(bytes)) return {};
  std::u32string text = tvrl_base::decode_utf8(tvrl_base::trim_utf8(bytes));
  // Counts code points and keeps the end, so a text of 410 loses its first 9.
  if (text.size() > kLogTailChars) text.erase(0, text.size() - kLogTailChars);
  std::string out;
  for (char32_t c : text) {
    if (c == U'\n') {
      out += " | ";
    } else {
      tvrl_base::append_utf8(out, c);
    }
  }
  return out;
}

// A missing file sets ec and so counts as empty.
bool non_empty_file(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return !ec && size > 0;
}

// Holds how an attempt ended when the process ran: a PDF, a timeout, or an exit without a PDF, the
// last two with a message. These let convert_to_pdf try again, whereas an error in the surrounding
// Result ends the conversion.
struct TryOutcome {
  bool produced = false;
  bool timed_out = false;
  std::string message;
};

// Expects in/deck.pptx and fonts.conf to be in scratch already. The number goes into the names of
// the profile, output folder and log, so a second attempt does not start from what the first left
// behind.
Result<TryOutcome> run_try(int n, const fs::path& soffice, const fs::path& scratch,
                           std::chrono::nanoseconds timeout, const std::function<bool()>& stopped) {
  const std::string num = std::to_string(n);
  const fs::path profile = scratch / ("profile-" + num);
  const fs::path out = scratch / ("out-" + num);
  const fs::path log = scratch / ("soffice-" + num + ".log");
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return tvrl_base::err(PptxError::io(out, ec));
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (log_fd < 0) return tvrl_base::err(PptxError::io(log, last_errno()));
  // The duplicate shares one file offset with log_fd, so output and error text follow each other.
  // Opening the log twice would give two offsets and let them overwrite one another.
  const int err_fd = ::fcntl(log_fd, F_DUPFD_CLOEXEC, 0);
  if (err_fd < 0) {
    const auto code = last_errno();
    ::close(log_fd);
    return tvrl_base::err(PptxError::io(log, code));
  }

  tvrl_base::Command cmd;
  cmd.program = soffice;
  // With its own profile, soffice does not hand the job over to an office instance that is already
  // running.
  cmd.args = {"-env:UserInstallation=" + file_url(profile),
              "--headless",
              "--invisible",
              "--nologo",
              "--norestore",
              "--nolockcheck",
              "--nodefault",
              "--convert-to",
              kPdfFilter,
              "--outdir",
              out.string(),
              (scratch / "in" / "deck.pptx").string()};
  cmd.env.emplace_back("FONTCONFIG_FILE", (scratch / "fonts.conf").string());
  // soffice starts helper processes; a group of their own lets finish() find their sockets and
  // kill them together.
  cmd.own_process_group = true;
  cmd.in = tvrl_base::Stdio::null();
  cmd.out = tvrl_base::Stdio::file(log_fd);
  cmd.err = tvrl_base::Stdio::file(err_fd);
  auto started = tvrl_base::Child::spawn(cmd);
  ::close(log_fd);
  ::close(err_fd);
  if (!started) {
    return tvrl_base::err(
        PptxError::io(soffice, std::error_code(started.error().code, std::generic_category())));
  }
  ChildGuard guard(std::move(started).value());

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The exit is tested before the stop request and the deadline, so a conversion that has just
    // finished still counts.
    auto polled = guard.child().try_wait();
    if (!polled) {
      guard.finish();
      return tvrl_base::err(
          PptxError::io(soffice, std::error_code(polled.error().code, std::generic_category())));
    }
    if (polled->has_value()) {
      const tvrl_base::ExitStatus status = **polled;
      // Helpers may outlive the process that exited, so the group is ended before the PDF and the
      // log are looked at.
      guard.finish();
      TryOutcome outcome;
      if (non_empty_file(out / "deck.pdf")) {
        outcome.produced = true;
        return outcome;
      }
      outcome.message = "attempt " + num + ": soffice exited with " + status.describe() +
                        " and produced no PDF; log: " + log_tail(log);
      return outcome;
    }
    if (stopped && stopped()) {
      guard.finish();
      return tvrl_base::err(PptxError::stopped());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      guard.finish();
      TryOutcome outcome;
      outcome.timed_out = true;
      outcome.message = "attempt " + num + " timed out after " + seconds_text(timeout) + " s";
      return outcome;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

// The pipes must be looked up first, because /proc shows a process's sockets only while it lives.
// Their files are removed last, once the group has been killed and the child waited for. The
// std::move only satisfies the qualifier on wait(); child_ is not moved away.
void ChildGuard::finish() {
  const std::vector<fs::path> pipes = office_pipes(child_.pid());
  child_.kill_group();
  child_.kill();
  (void)std::move(*this).wait();
  remove_sockets(pipes);
}

tvrl_base::Result<tvrl_base::ExitStatus, tvrl_base::ProcessError> ChildGuard::wait() && {
  return child_.wait();
}

std::string file_url(const fs::path& path) {
  std::string text = tvrl_base::sanitize_utf8(path.native());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::string url = "file://";
  if (text.empty() || text.front() != '/') url += '/';
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : text) {
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~' || b == '/' || b == ':';
    if (keep) {
      url += static_cast<char>(b);
    } else {
      url += '%';
      url += kHex[b >> 4];
      url += kHex[b & 0xF];
    }
  }
  return url;
}

// Returns slides.pdf in out_dir, replacing an earlier one. The time limit holds for each attempt,
// so waiting on the converter can take about twice that long. The list of warnings may be null.
Result<fs::path> convert_to_pdf(const fs::path& soffice, const fs::path& deck, const fs::path& out_dir,
                                const std::optional<fs::path>& fonts_dir,
                                std::chrono::nanoseconds timeout_per_try,
                                std::vector<RenderWarning>* warnings, const std::function<bool()>& stopped) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return tvrl_base::err(PptxError::io(out_dir, ec));
  // canonical needs an existing folder, hence the creation above. The absolute path it gives is
  // what file_url needs for the profile.
  const fs::path out = fs::canonical(out_dir, ec);
  if (ec) return tvrl_base::err(PptxError::io(out_dir, ec));

  // Made before the folder exists, so that even a failure while filling it cleans up. Lying inside
  // out keeps the final rename on one file system as a rule.
  const ScratchGuard scratch{out / scratch_name()};
  fs::create_directories(scratch.path / "in", ec);
  if (ec) return tvrl_base::err(PptxError::io(scratch.path / "in", ec));
  // A deck the reader cannot open is handed to the converter as it is.
  auto prepared = prepare_deck(deck, scratch.path / "in" / "deck.pptx", scratch.path / "deck-fonts");
  if (prepared && warnings) warnings->insert(warnings->end(), prepared->warnings.begin(), prepared->warnings.end());
  // Also reached when no slide needed changing. Overwriting matters because a failed preparation
  // may have left part of a copy behind.
  if (!prepared || !prepared->copied) {
    fs::copy_file(deck, scratch.path / "in" / "deck.pptx", fs::copy_options::overwrite_existing, ec);
    if (ec) return tvrl_base::err(PptxError::io(deck, ec));
  }
  const std::optional<fs::path> deck_fonts = prepared ? prepared->fonts : std::nullopt;
  // The system's configuration is included, so the folder adds to its fonts.
  std::optional<fs::path> fonts;
  if (fonts_dir) {
    // A given folder that does not exist is an error here, not a silent fall back to other fonts.
    fonts = fs::canonical(*fonts_dir, ec);
    if (ec) return tvrl_base::err(PptxError::io(*fonts_dir, ec));
  }
  const std::string conf = fonts_conf_text(system_fonts_config(), fonts, scratch.path / "fc-cache", deck_fonts);
  if (auto written = write_text(scratch.path / "fonts.conf", conf); !written) {
    return tvrl_base::err(std::move(written).error());
  }

  int timed_out = 0;
  std::string message;
  for (int n = 1; n <= 2; ++n) {
    if (stopped && stopped()) return tvrl_base::err(PptxError::stopped());
    auto outcome = run_try(n, soffice, scratch.path, timeout_per_try, stopped);
    // A stop request or a process that cannot be started ends here; only a timeout or a missing
    // PDF leads to the second attempt.
    if (!outcome) return tvrl_base::err(std::move(outcome).error());
    if (outcome->produced) {
      const fs::path made = scratch.path / ("out-" + std::to_string(n)) / "deck.pdf";
      const fs::path target = out / "slides.pdf";
      fs::rename(made, target, ec);
      if (ec) {
        // The copy is the fallback when the rename fails; the source then goes with the scratch
        // folder.
        fs::copy_file(made, target, fs::copy_options::overwrite_existing, ec);
        if (ec) return tvrl_base::err(PptxError::io(target, ec));
      }
      return target;
    }
    if (outcome->timed_out) ++timed_out;
    // Only the last attempt's message is kept.
    message = std::move(outcome->message);
  }
  const double seconds = static_cast<double>(timeout_per_try.count()) / 1e9;
  // Both attempts must time out for the timeout error. A timeout followed by an exit without a PDF
  // gives the conversion error with the message of attempt 2.
  if (timed_out == 2) return tvrl_base::err(PptxError::timeout(seconds, 2));
  return tvrl_base::err(PptxError::conversion(message));
}

}  // namespace tvrl_pptx::render
