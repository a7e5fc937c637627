// Whether a path may be used, and by whose hands it may have been made or
// changed: the one place behind the state root, the XDG folders, the
// private runtime folders, the files kept there and the scripts run
// elevated. It judges what a file is (Untrusted), walks a path as the
// kernel resolves it, by descriptors, judging every folder on the way
// (Walk), and hands back the folder it reached, open, so that what was
// judged is what is used.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace platform {

// Whose hands may have made or changed a file or folder.
enum class Owners {
  kUs,        // the effective user alone
  kUsOrRoot,  // the effective user or root
  kRoot,      // root alone
};

// What a file or folder must be for a use.
struct Trust {
  Owners owners = Owners::kUs;
  // Permission bits that must be clear: 022 (nobody else writes), 077
  // (nobody else enters).
  mode_t closed = 022;
  // S_IFDIR or S_IFREG; 0 for any kind (a link is never a folder or file).
  mode_t kind = 0;
};

// Empty when `st` (from lstat or fstat) passes `trust`; else why not: a
// phrase without `subject` ("owned by uid 7, not by uid 0", "mode 0757 lets
// group or others write", "a link, not a folder", "not a folder"), a
// sentence about it with one ("<subject> is owned by uid 7, not by uid 0",
// "<subject> has mode 0757, which lets group or others write").
std::string Untrusted(const struct stat& st, const Trust& trust, const std::string& subject = {});

// A path reached by Walk. Owns its descriptor.
struct Reached {
  std::string why;  // empty: the path may be used
  // O_PATH descriptor of the path's own entry; when it does not exist yet
  // (see WalkRules::may_be_missing), of the nearest folder above it, with
  // the names still to be made below that folder in `missing`. -1 when
  // refused.
  int fd = -1;
  std::vector<std::string> missing;

  Reached() = default;
  Reached(Reached&& other) noexcept;
  Reached& operator=(Reached&& other) noexcept;
  Reached(const Reached&) = delete;
  Reached& operator=(const Reached&) = delete;
  ~Reached();
  // The descriptor, now the caller's; -1 when there is none.
  int Release();
};

struct WalkRules {
  // Who may own each folder that holds an entry on the way (from "/"); such
  // a folder must be writable by nobody else, unless `sticky` lets a sticky
  // folder open to others (like /tmp) hold an entry that is theirs.
  Owners holders = Owners::kUsOrRoot;
  bool sticky = true;
  // Links on the way are followed as the kernel follows them (each folder
  // of their targets judged too; one whose target does not exist is
  // refused); without, any link, "." or ".." is refused.
  bool links = true;
  // The path may not exist yet: it is then to be made in the nearest
  // folder that exists, which must be the holders' and writable by nobody
  // else (sticky or not), and is reached without any link that cannot be
  // resolved.
  bool may_be_missing = false;
  // The path's own entry (never a link).
  Trust last;
  // Phrase the reasons about the path's own entry as sentences about it.
  bool name_last = false;
};

// Walks the absolute `path` from "/" one entry at a time (openat with
// O_PATH | O_NOFOLLOW), judging each folder that holds an entry as `rules`
// says and the last entry by `rules.last`. What is judged is the open
// descriptor, never a name looked up again.
Reached Walk(const std::string& path, const WalkRules& rules);

// Empty when `path` can be used as a folder of this user's; else why not.
// The folder is a real folder (not a link), owned by the effective user
// (with `rootToo`, by root as well: a system folder or a state root) and not
// writable by group or others; one that does not exist yet lies in such a
// folder, reached through no link that cannot be resolved. Nobody else can
// change the path on the way: every folder that holds an entry along it,
// also along the links it passes through, is root's or ours and writable by
// nobody else, or sticky (like /tmp) with that entry root's or ours. With
// `named`, reasons about `path` itself are sentences that name it.
std::string NotOurFolder(const std::string& path, bool rootToo = false, bool named = false);

// The same check, with the folder (or the nearest one above it) held open.
Reached OurFolder(const std::string& path, bool rootToo);

}  // namespace platform
