// What a render makes outside its frame files: the temporary MP4 beside the
// output and folders of dropped frames inside the work folder. Each is named
// in the work folder's record before it is made (a drop folder by its name
// alone, so the record holds when the folder moves; a temporary MP4 by its
// absolute path), so what an interrupted process left is found and removed
// later; nothing unrecorded is removed, and a record's entry removes only
// what the renderer itself makes there.
#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_renderd/error.hpp"

namespace tvrl_renderd::pipeline {

using tvrl_base::Result;
using tvrl_renderd::error::RenderError;

inline constexpr const char* kLeftoversFile = "renderer.leftovers";

// ".renderer.drop-" and six letters or digits: a folder of dropped frames.
bool drop_folder_name(std::string_view name);
// "frame_" + digits + ".jpg" or ".key", or the temporary file of one.
bool frame_file_name(std::string_view name);
// "." + stem + ".tmp-" + six letters or digits (ours are made so).
bool temp_file_name(std::string_view name);
// Six random letters and digits; Io when the system's random source fails.
Result<std::string, RenderError> random_suffix();

// Adds path, made absolute, to work's record (replaced atomically); Io at
// the record.
// Thread-safe, as are the other functions here.
Result<void, RenderError> record_leftover(const std::filesystem::path& work, const std::filesystem::path& path);
// Takes path off the record; failures are ignored.
void forget_leftover(const std::filesystem::path& work, const std::filesystem::path& path);
// The recorded paths, absolute (a drop folder's inside work); none when the
// record is missing or unreadable.
std::vector<std::filesystem::path> recorded_leftovers(const std::filesystem::path& work);
// The names of the drop folders the record names inside work; an older
// record's absolute entry counts by its name.
std::set<std::string> recorded_drop_folders(const std::filesystem::path& work);

// Deletes what the record names, except what this process still uses: a drop
// folder inside work (by its name, wherever work was when it was recorded) in
// the background, and a temporary output file (".X.tmp-" + six characters) at
// once, but only while it is a regular file, empty or an MP4, that no
// render holds locked (PendingOutput). Every other entry is ignored and
// stays; entries found gone leave the record. Failures are left for a later
// call.
void remove_leftovers(const std::filesystem::path& work);

// Moves every frame file of work into a new recorded drop folder and deletes
// that in the background; without a folder the frames are deleted in place.
// Failures are left alone: the files are a cache.
void drop_frames(const std::filesystem::path& work);

// Waits until this process's background deletions have ended, at most limit;
// false when some still run (their folders stay recorded).
bool wait_for_removals(std::chrono::milliseconds limit);

}  // namespace tvrl_renderd::pipeline
