// Helpers of the tests that run the real helper programs: the PDFium library,
// programs the machine lacks, what ffprobe sees of a video, the processes left
// behind or still running below a process, and files read whole.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace tavrel::testing {

// TVRL_PDFIUM when set, else the library scripts/install-deps fetches.
std::filesystem::path pdfium_library();

// True when every program is a file; otherwise adds a failure naming the first
// one missing ("... is missing: run scripts/install-deps") and answers false.
bool installed(std::initializer_list<const char*> programs);

// The streams of a video as /usr/bin/ffprobe counts them; empty, with a
// failure added, when ffprobe fails.
struct VideoStreams {
  std::vector<std::string> codecs;  // in stream order
  std::uint64_t frames = 0;         // of the video stream
};
VideoStreams probe_video(const std::filesystem::path& video);

// Every live process whose parent is this one; exited children are reaped first.
std::vector<pid_t> live_children();

struct Proc {
  pid_t pid;
  std::string name;  // the command name from /proc/<pid>/stat
};

// Every live process below root, root itself excluded; reaps nothing.
std::vector<Proc> descendants(pid_t root);

// The file's bytes; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace tavrel::testing
