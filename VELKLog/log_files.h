// File operations of the log layer: moving and pruning log files without
// touching files that a process still writes, and without overwriting.
//
// A log file is "live" while the process writing it holds a shared flock on
// it (the layer takes one for as long as it keeps a file open). Moves and
// deletions first take an exclusive flock and leave live files alone.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace VELK::sLog::files {

// Log files and crash reports are their user's alone: a log folder is 0700
// and a log file 0600, whatever the umask.
//
// Below the state root no link is followed where a file is made, moved,
// deleted, listed or re-moded: every folder is reached from the root
// through real folders only (platform::paths::OpenFolder), so a link
// planted on the way fails the step. Outside the state root (a folder of
// the caller's choice) the folder is used as named.
//
// Creates the log folder `dir` (0700) and every missing parent (0755). An
// existing log folder of this user's that lets group or others in is
// narrowed to its owner's bits; a folder of another user is used as it is
// and never re-moded, and so is the program's own folder (logs lie beside
// the program when no folder is set). A link at `dir` outside the state
// root is used as it is and never re-moded. True when `dir` is a folder
// after.
bool CreatePrivateFolder(const std::string& dir);

// Opens the file `path` with `flags` (plus O_NOFOLLOW and O_CLOEXEC) in its
// folder, reached as the functions here reach it. For log files.
int OpenLogFile(const std::string& path, int flags, mode_t mode);

// Takes the group's and others' bits off the file or folder open as `fd`
// when it is this user's (a link is never opened as one); no change
// otherwise. For log files and log folders that we open.
void NarrowToOwner(int fd);

// Renames `from` to `to` unless `to` exists (never overwrites) or `from` is
// live; across file systems it copies and then deletes `from`. A moved file
// of this user's is narrowed to its owner (NarrowToOwner). Returns 0 on
// success, else an errno value (EEXIST, EBUSY, ...).
int MoveIfClosed(const std::string& from, const std::string& to);

// Deletes `path` unless it is live. Returns 0 or an errno value.
int RemoveIfClosed(const std::string& path);

// True for the name of a crash report ("<program><version>-...dmp.log"):
// it ends in ".log" like a log file and lies in the same folder, but is no
// log file.
bool IsCrashReport(const std::string& name);

// Deletes the files of `folder` matching `pattern` whose paths sort first
// (the oldest, as log file names carry their creation time) until `keep`
// remain; live files and crash reports (which the crash report bounds on
// its own) are neither counted nor deleted. Returns each path that could
// not be deleted with its errno value.
std::vector<std::pair<std::string, int>> PruneOldest(const std::string& folder,
                                                     const std::string& pattern, size_t keep);

// True while some process holds the file open for logging.
bool IsLive(const std::string& path);

// True when both paths name the same existing folder.
bool SameFolder(const std::string& a, const std::string& b);

// Names (not paths) of the plain files in `folder` whose name matches the
// shell pattern; names starting with "." are skipped. Unsorted.
std::vector<std::string> ListMatching(const std::string& folder,
                                      const std::string& pattern);

// The name before its last "." when it has a "." after its first character;
// the whole name otherwise.
std::string Stem(const std::string& name);

}  // namespace VELK::sLog::files
