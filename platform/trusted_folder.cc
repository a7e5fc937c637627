/*
 * Walks a path from "/" one name at a time by O_PATH descriptors, the way the kernel resolves it,
 * judging each folder that holds an entry and then the path's own entry, so the caller gets an
 * open descriptor of exactly what was judged. Walker keeps a stack of open folders, whose top is
 * where the next name is looked up, and a to-do stack of names. A link's target names go on top of
 * the names still left, and an absolute target drops the stack back to "/". Untrusted turns one
 * stat into a reason, and Reached carries the result and owns its descriptor.
 */
#include "platform/trusted_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/owner_only.h"
#include "platform/paths.h"

namespace platform {
namespace {

// The most links one walk follows, as the kernel's limit.
constexpr int kMaxLinks = 40;

bool OwnedBy(const struct stat& st, Owners owners) {
  switch (owners) {
    case Owners::kUs: return st.st_uid == geteuid();
    case Owners::kUsOrRoot: return st.st_uid == geteuid() || st.st_uid == 0;
    case Owners::kRoot: return st.st_uid == 0;
  }
  return false;
}

// "<subject> is <phrase>" or the phrase alone.
std::string Is(const std::string& subject, const std::string& phrase) {
  return subject.empty() ? phrase : subject + " is " + phrase;
}

std::string WrongOwner(const struct stat& st, Owners owners, const std::string& subject) {
  // Only kRoot names root as the wanted owner; kUs and kUsOrRoot both name the effective uid, e.g.
  // "owned by uid 7, not by uid 1000".
  const std::string by = owners == Owners::kRoot ? "root" : "uid " + std::to_string(geteuid());
  return Is(subject, "owned by uid " + std::to_string(st.st_uid) + ", not by " + by);
}

std::string Child(const std::string& folder, const std::string& name) {
  // Keeps "/" from doubling: "/" and "etc" give "/etc", "/usr" and "lib" give "/usr/lib".
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// One folder reached on the way: its descriptor, its real path and its stat.
struct Folder {
  // Owned by the Walker while on stack_ and closed by its destructor; Final and Missing pop the
  // one they hand out.
  int fd;
  std::string path;
  struct stat st;
};

// A name still to walk; `link` is the index of the link whose target it
// comes from, -1 for a name of the path itself.
struct Step {
  std::string name;
  int link;
};

void PushNames(const std::string& path, int link, std::vector<Step>* todo) {
  const std::vector<std::string> names = paths::Components(path);
  for (auto it = names.rbegin(); it != names.rend(); ++it) todo->push_back({*it, link});
}

class Walker {
 public:
  explicit Walker(const WalkRules& rules) : rules_(rules) {}
  ~Walker() {
    for (const Folder& f : stack_) close(f.fd);
  }

  Reached Run(const std::string& path) {
    if (path.empty() || path[0] != '/') return Refuse("not an absolute path");
    if (!PushRoot()) return Refuse(std::string("/: ") + strerror(errno));
    std::vector<Step> todo;
    PushNames(path, -1, &todo);
    std::vector<std::pair<std::string, std::string>> links;  // the link, its target
    while (!todo.empty()) {
      const Step step = todo.back();
      todo.pop_back();
      // True only for the very last name of the whole resolution, so a link's target can supply
      // the last entry.
      const bool last = todo.empty();
      if (step.name == "." || step.name == "..") {
        if (!rules_.links) return Refuse("not a plain path: " + path);
        // ".." at "/" stays at "/"; elsewhere it pops the top folder, and its parent, still open
        // below it, holds the next name.
        if (step.name == ".." && stack_.size() > 1) {
          close(stack_.back().fd);
          stack_.pop_back();
        }
        if (last) return Final();
        continue;
      }
      const Folder& holder = stack_.back();
      const std::string entry = Child(holder.path, step.name);
      // O_NOFOLLOW opens a link as the link itself, so it is stat'ed and read through this
      // descriptor rather than resolved by name.
      const int fd = openat(holder.fd, step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        const int e = errno;
        // A missing name from a link's target is refused even when may_be_missing lets the path
        // itself not exist.
        if (e == ENOENT && step.link >= 0)
          return Refuse(links[step.link].first + " is a link to " + links[step.link].second +
                        ", which does not exist");
        if (e == ENOENT && rules_.may_be_missing) return Missing(step, todo, path);
        return Refuse(entry + ": " + strerror(e));
      }
      struct stat st;
      if (fstat(fd, &st) != 0) {
        const int e = errno;
        close(fd);
        return Refuse(entry + ": " + strerror(e));
      }
      // A sticky holder writable by group or others (like /tmp) skips the write check, and what it
      // holds must then be the holders' instead.
      const bool open_sticky = rules_.sticky && (holder.st.st_mode & S_ISVTX) && (holder.st.st_mode & 022);
      if (std::string why = JudgeHolder(holder, open_sticky); !why.empty()) {
        close(fd);
        return Refuse(why);
      }
      if (S_ISLNK(st.st_mode)) {
        std::string target;
        // followed_ counts over the whole walk and grows only when a link would be read, so the
        // 41st such link gives ELOOP.
        std::string why = last && step.link < 0 ? LastIsALink(st, path)
                          : !rules_.links      ? entry + " is a link"
                          : ++followed_ > kMaxLinks ? entry + ": " + strerror(ELOOP)
                                                    : ReadLink(fd, entry, &target);
        close(fd);
        if (!why.empty()) return Refuse(why);
        // A link in a sticky folder open to others must be the holders' too.
        if (open_sticky && !OwnedBy(st, rules_.holders))
          return Refuse(WrongOwner(st, rules_.holders, entry) + " in a folder open to others");
        links.emplace_back(entry, target);
        PushNames(target, static_cast<int>(links.size() - 1), &todo);
        // ReadLink never yields an empty target; an absolute one restarts from "/", which stays
        // open at the bottom of the stack. A relative one resolves from the link's own folder,
        // since the link itself is never pushed.
        if (target[0] == '/') {
          while (stack_.size() > 1) {
            close(stack_.back().fd);
            stack_.pop_back();
          }
        }
        continue;
      }
      // The path's own entry is judged by its own rule (whoever else may
      // hold entries in its folder); the others by the holders'.
      if (!last && open_sticky && !OwnedBy(st, rules_.holders)) {
        close(fd);
        return Refuse(WrongOwner(st, rules_.holders, entry) + " in a folder open to others");
      }
      stack_.push_back({fd, entry, st});
    }
    return Final();
  }

 private:
  Reached Refuse(const std::string& why) {
    Reached out;
    out.why = why;
    return out;
  }

  bool PushRoot() {
    const int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      return false;
    }
    stack_.push_back({fd, "/", st});
    return true;
  }

  std::string JudgeHolder(const Folder& holder, bool open_sticky) const {
    // Closed bits 0 drop the write check for an open sticky holder but keep the owner and folder
    // checks.
    Trust trust{rules_.holders, static_cast<mode_t>(open_sticky ? 0 : 022), S_IFDIR};
    return Untrusted(holder.st, trust, holder.path);
  }

  // The path's own entry is a link: never used.
  std::string LastIsALink(const struct stat& st, const std::string& path) const {
    const std::string subject = rules_.name_last ? path : "";
    // Untrusted's reason comes first, so with rules_.last.kind set it reads "a link, not a
    // folder"; the plain "a link" phrase is used only when it passes.
    const std::string why = Untrusted(st, rules_.last, subject);
    return why.empty() ? Is(subject, "a link") : why;
  }

  static std::string ReadLink(int fd, const std::string& entry, std::string* target) {
    char buf[PATH_MAX];
    const ssize_t n = readlinkat(fd, "", buf, sizeof buf);
    // A result that fills the whole PATH_MAX buffer may be cut short, so it is refused like a
    // failed or empty read.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return entry + ": link not readable";
    target->assign(buf, static_cast<size_t>(n));
    return std::string();
  }

  // The path's own entry, on top of the stack.
  Reached Final() {
    Reached out;
    const Folder& self = stack_.back();
    out.why = Untrusted(self.st, rules_.last, rules_.name_last ? self.path : "");
    if (!out.why.empty()) return out;
    // The descriptor moves to the result and is popped so the Walker's destructor does not close
    // it; on refusal it stays and is closed there.
    out.fd = self.fd;
    stack_.pop_back();
    return out;
  }

  // `step` names nothing yet: it and the names after it are to be made in
  // the folder on top of the stack, which nobody else may write.
  Reached Missing(const Step& step, const std::vector<Step>& todo, const std::string& path) {
    Reached out;
    const Folder& holder = stack_.back();
    const std::string prefix = rules_.name_last ? path + " does not exist, and " : "does not exist, and ";
    // The nearest existing folder must be the holders' and closed to others' writes even when
    // sticky, since the missing names are made in it.
    if (std::string why = Untrusted(holder.st, {rules_.holders, 022, S_IFDIR}, holder.path); !why.empty())
      return Refuse(prefix + why);
    out.missing.push_back(step.name);
    for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
      if (it->name == ".") continue;
      // ".." below a folder not yet made cannot be resolved, so the first missing entry is
      // reported as not existing.
      if (it->name == "..") return Refuse(Child(holder.path, step.name) + ": " + strerror(ENOENT));
      out.missing.push_back(it->name);
    }
    out.fd = holder.fd;
    stack_.pop_back();
    return out;
  }

  const WalkRules& rules_;
  std::vector<Folder> stack_;
  int followed_ = 0;
};

}  // namespace

std::string Untrusted(const struct stat& st, const Trust& trust, const std::string& subject) {
  if (trust.kind != 0 && (st.st_mode & S_IFMT) != trust.kind) {
    const std::string want = trust.kind == S_IFDIR ? "a folder" : "a regular file";
    return Is(subject, S_ISLNK(st.st_mode) ? "a link, not " + want : "not " + want);
  }
  if (!OwnedBy(st, trust.owners)) return WrongOwner(st, trust.owners, subject);
  if (st.st_mode & trust.closed) {
    // Closed bits with read or execute in them (as 077 has) are worded as entering; 022 alone is
    // worded as writing.
    const std::string whom = (trust.closed & 055) ? "in" : "write";
    return subject.empty() ? "mode " + OctalMode(st.st_mode) + " lets group or others " + whom
                           : subject + " has mode " + OctalMode(st.st_mode) + ", which lets group or others " + whom;
  }
  return std::string();
}

Reached::Reached(Reached&& other) noexcept
    : why(std::move(other.why)), fd(std::exchange(other.fd, -1)), missing(std::move(other.missing)) {}

Reached& Reached::operator=(Reached&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held before taking the other's; the self-check keeps a self-move from
    // closing its own.
    if (fd >= 0) close(fd);
    why = std::move(other.why);
    fd = std::exchange(other.fd, -1);
    missing = std::move(other.missing);
  }
  return *this;
}

Reached::~Reached() {
  if (fd >= 0) close(fd);
}

int Reached::Release() { return std::exchange(fd, -1); }

// The temporary Walker's destructor closes every folder left on its stack; only the descriptor
// moved into the result survives.
Reached Walk(const std::string& path, const WalkRules& rules) { return Walker(rules).Run(path); }

namespace {
// A folder of this user's (or root's, with rootToo) that nobody else can
// change, maybe still to be made.
WalkRules OurFolderRules(bool rootToo, bool named) {
  WalkRules rules;
  rules.holders = Owners::kUsOrRoot;
  rules.may_be_missing = true;
  rules.last = {rootToo ? Owners::kUsOrRoot : Owners::kUs, 022, S_IFDIR};
  rules.name_last = named;
  return rules;
}
}  // namespace

Reached OurFolder(const std::string& given, bool rootToo) {
  return Walk(Trimmed(given), OurFolderRules(rootToo, false));
}

std::string NotOurFolder(const std::string& given, bool rootToo, bool named) {
  return Walk(Trimmed(given), OurFolderRules(rootToo, named)).why;
}

}  // namespace platform
