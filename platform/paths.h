// Where the Windows locations of the system live on Linux.
//
// The system drive root "C:\" is the state root: $VELK_ROOT when set,
// otherwise /var/lib/velk when it is writable (or can be created), otherwise
// $XDG_STATE_HOME/velk (default ~/.local/state/velk); without either of
// those variables, velk-<uid> in the system temporary folder ($TMPDIR, else
// /tmp), made 0700 and used only when it is a real folder of this user's
// that nobody else may enter; otherwise that is refused with one line on
// standard error and the root is a path under which nothing can be made
// (/dev/null/velk). A state root is used only when nobody but root and this
// user can change it (platform::NotOurFolder with root's folders allowed):
// it and every folder above it are this user's or root's and not writable
// by group or others, a sticky folder such as /tmp aside, and its path
// passes through no link whose target is not there. The root's folder is
// held open from its check (per root path), and everything below it is
// made and reached from there (OpenFolder). One taken from
// /var/lib/velk, XDG_STATE_HOME or HOME that fails is passed over for the
// next (and for the temporary one); one named by VELK_ROOT that fails is
// not replaced: the root is then /dev/null/velk, and the programs stop at
// their start (CheckStateRoot). "C:\ProgramData\..." lies under it. Folder
// names are matched case-insensitively against what already exists, so
// "PANELHOST" and "Panelhost" are one folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform::paths {

// The folder that stands for "C:\" (no trailing separator).
std::string Root();

// Run at a program's start: empty when the state root can be used. When
// VELK_ROOT names a folder that fails the check, the line that says so
// ("VELK_ROOT <path> not used: <why>"), and the program stops with it.
// Without VELK_ROOT, each folder that was passed over gets one line on
// standard error ("XDG_STATE_HOME <path> not used: <why>", "state folder
// <path> not used: <why>") and the answer is empty.
std::string CheckStateRoot();

// The line of CheckStateRoot for a refused VELK_ROOT, or empty; says nothing
// about the other folders (for a library started by a program that checked).
std::string RootRefused();

// True when `path` is the state root or lies below it (as spelled).
bool UnderRoot(const std::string& path);

// Opens the folder `dir` as an O_PATH descriptor for the *at calls, -1 with
// errno when it cannot. Below the state root no link is followed: the walk
// starts at the root's folder as it was checked, held open since (a root
// not there yet is made, 0700, from the checked folder above it), and each
// folder is opened from the one above it with O_NOFOLLOW, so a link planted
// anywhere on the way is refused (ENOTDIR or ELOOP), and ".." is refused
// (EINVAL). A folder outside the state root is opened as named. With
// `make`, missing folders are made on the way (`mode`, the last one
// `last_mode`).
int OpenFolder(const std::string& dir, bool make, mode_t mode = 0755, mode_t last_mode = 0700);

// From the folder `fd` (an O_PATH descriptor, taken over: closed in any
// case), opens the folder `names` lead to, one name at a time with
// O_NOFOLLOW, so that no link is followed; ".." is refused (EINVAL). With
// `make`, each missing folder is made on the way (`mode`, the last one
// `last_mode`). -1 with errno when a step fails.
int OpenBelow(int fd, const std::vector<std::string>& names, bool make, mode_t mode, mode_t last_mode);

// One entry of a folder listing: its name and its own lstat data.
struct Listed {
  std::string name;
  struct stat st;
};

// The entries of the folder `folder_fd` (an O_PATH descriptor, as
// OpenFolder gives) of the kind `kind` (S_IFREG, S_IFDIR) whose names match
// `pattern` (fnmatch with `fnmatch_flags`), in the order the folder gives
// them. A link is never listed, whatever it names: it is neither a file nor
// a folder. Empty when the folder cannot be read.
std::vector<Listed> ListFolder(int folder_fd, const std::string& pattern, int fnmatch_flags, mode_t kind);

// "<root>/ProgramData" (the all-users application-data folder).
std::string ProgramData();

// Maps a path written the Windows way to the Linux path:
//  - "C:\a\b", "c:/a/b", "\\?\C:\a" -> "<root>/a/b" (any drive letter);
//  - other paths get "\" turned into "/" and stay relative or absolute as
//    written (an already-Linux path passes through unchanged).
// A trailing separator is kept. Existing folders under the root are reused
// with their own spelling when a component differs only in case.
std::string FromWindows(std::string_view path);

// Joins a folder and a name with exactly one "/" between them.
std::string Join(std::string_view folder, std::string_view name);

// Full path of the running executable (/proc/self/exe, " (deleted)" removed).
std::string ExecutablePath();
// Folder of the running executable (no trailing separator).
std::string ExecutableDir();

// Full path of the shared object (library or program) that contains the
// given address, found with dladdr; empty when it cannot be found.
std::string ModulePathOf(const void* address);

// Full path of the shared object that contains the caller's code.
// (Inline so that it resolves in the caller's module.)
inline std::string ThisModulePath() {
  static const char marker = 0;
  return ModulePathOf(&marker);
}

// Folder part of a path (text before the last "/"); "" when there is none.
std::string DirName(std::string_view path);

// The names between the slashes of `path`, in order; empty ones (from "//"
// or a slash at either end) left out.
std::vector<std::string> Components(std::string_view path);

// Makes each missing folder of `path`, like mkdir -p: 0755, the last one
// `last_mode`. Folders already there are left as they are.
void MakeFolders(const std::string& path, mode_t last_mode);

}  // namespace platform::paths
