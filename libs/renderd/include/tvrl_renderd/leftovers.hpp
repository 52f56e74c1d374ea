// What a render makes besides its frame files: folders of dropped frames
// inside the work folder, and the temporary MP4 beside the output. Each is
// recorded before it is made, so what an interrupted process left is found
// and removed later; nothing unrecorded is removed. The work folder's record
// names only drop folders inside it (by name, so it holds when the folder
// moves): a work folder may come from anyone, so nothing it holds authorises
// anything outside it. The temporary MP4 is recorded in the outside record,
// a file of the user's own that the caller names (never one inside a project
// folder), with the file's device and inode once it is made.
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

// Adds the drop folder path (directly inside work) to work's record
// (replaced atomically); Io at the record, Invalid for any other path.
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

// Deletes the drop folders the record names inside work (by their names,
// wherever work was when they were recorded), except those this process
// still uses, in the background. Every other line leaves the record unread:
// an older record's absolute paths authorise nothing. Entries found gone
// leave the record. Failures are left for a later call.
void remove_leftovers(const std::filesystem::path& work);

// ---- the outside record ----

// Adds path (made absolute) to the outside record before the file is made;
// Io at the record. Records of several processes of the user are kept apart
// by a lock file in the record's folder.
Result<void, RenderError> record_outside(const std::filesystem::path& record,
                                         const std::filesystem::path& path);
// Whether the outside record can be kept: makes its folder and its lock
// file, and makes and removes a temporary file there, as the record's writes
// do. Io at the failing path; a link on the way that leads nowhere is named
// itself (Io with source "a link to <target>, which does not exist").
Result<void, RenderError> try_outside_record(const std::filesystem::path& record);
// Notes the device and inode of the file now at path, once it is made; Io
// at the record or the path.
Result<void, RenderError> identify_outside(const std::filesystem::path& record,
                                           const std::filesystem::path& path);
// Takes path off the outside record; failures are ignored.
void forget_outside(const std::filesystem::path& record, const std::filesystem::path& path);
// The recorded paths, in record order; none when there is no record.
std::vector<std::filesystem::path> recorded_outside(const std::filesystem::path& record);
// Deletes each recorded temporary output (".X.tmp-" + six characters) that
// this process does not use and no render holds locked (PendingOutput),
// only while the file at its path is still the one made: a regular file,
// empty or an MP4, with the recorded device and inode; an entry without them
// (a process killed right after making the file) only while the file is
// empty. Anything else there stays; entries found gone leave the record.
void remove_outside_leftovers(const std::filesystem::path& record);

// Moves every frame file of work into a new recorded drop folder and deletes
// that in the background; without a folder the frames are deleted in place.
// Failures are left alone: the files are a cache.
void drop_frames(const std::filesystem::path& work);

// Waits until this process's background deletions have ended, at most limit;
// false when some still run (their folders stay recorded).
bool wait_for_removals(std::chrono::milliseconds limit);

}  // namespace tvrl_renderd::pipeline
