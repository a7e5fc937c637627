#include "platform/paths.h"

#include "platform/owner_only.h"
#include "platform/trusted_folder.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace platform::paths {
namespace {

// The state root when its folder was refused: nothing can be made under it.
constexpr char kRefusedRoot[] = "/dev/null/velk";

bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// /var/lib/velk is used when it exists and is writable, or when it can be
// created (with `make`, it is; without, its folder is writable).
bool UsableSystemRoot(const std::string& p, bool make) {
  if (IsDir(p)) return access(p.c_str(), W_OK | X_OK) == 0;
  if (!make) return access(DirName(p).c_str(), W_OK | X_OK) == 0;
  return mkdir(p.c_str(), 0755) == 0;
}

std::string StripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Spelling of `name` inside `folder`: an existing entry that differs only in
// case wins, so one folder keeps one spelling.
std::string ExistingSpelling(const std::string& folder, const std::string& name) {
  if (name.empty() || name == "." || name == "..") return name;
  std::string direct = folder + "/" + name;
  struct stat st;
  if (lstat(direct.c_str(), &st) == 0) return name;
  DIR* d = opendir(folder.c_str());
  if (!d) return name;
  std::string found = name;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

// Without a usable HOME or XDG_STATE_HOME: "velk-<uid>" in the system
// temporary folder, made 0700 and used only as the private runtime folders
// are (a real folder of this user's that nobody else may enter, in a path
// nobody else can change). Anything else there is refused with one line on
// standard error, and the root is then a path where nothing can be made,
// so that no state is kept rather than kept where another user can read or
// plant it. Without `make` nothing is made or said.
std::string TemporaryRoot(const char* because, bool make) {
  const char* t = getenv("TMPDIR");
  const std::string tmp = t && t[0] == '/' ? StripTrailingSlashes(t) : std::string("/tmp");
  const std::string dir = (tmp == "/" ? "" : tmp) + "/velk-" + std::to_string(geteuid());
  if (make) mkdir(dir.c_str(), 0700);
  struct stat st;
  if (!make && lstat(dir.c_str(), &st) != 0) return dir;
  std::string problem = NotOurPrivateFolder(dir);
  if (problem.empty()) problem = NotOurFolder(dir);
  if (problem.empty()) return dir;
  if (!make) return kRefusedRoot;
  std::fprintf(stderr, "state folder %s refused: %s (%s); nothing is kept\n", dir.c_str(), problem.c_str(),
               because);
  return kRefusedRoot;
}

// The state root without VELK_ROOT, chosen once; `lines` gets one line for
// each folder that was passed over. Without `make` the choice is only
// looked at: nothing is made or said.
struct Fallback {
  std::string root;
  std::vector<std::string> lines;
};

Fallback ChooseFallback(bool make) {
  Fallback f;
  const std::string sys = "/var/lib/velk";
  if (UsableSystemRoot(sys, make)) {
    const std::string why = NotOurFolder(sys, true);
    if (why.empty()) {
      f.root = sys;
      return f;
    }
    f.lines.push_back("state folder " + sys + " not used: " + why);
  }
  if (const char* x = getenv("XDG_STATE_HOME"); x && *x) {
    const std::string root = StripTrailingSlashes(x) + "/velk";
    // The line names the variable's folder; a reason about the folder made
    // in it names that folder.
    std::string why = NotOurFolder(x);
    if (why.empty()) why = NotOurFolder(root, true, true);
    if (why.empty()) {
      f.root = root;
      return f;
    }
    f.lines.push_back(std::string("XDG_STATE_HOME ") + x + " not used: " + why);
  }
  if (const char* h = getenv("HOME"); h && *h) {
    const std::string root = StripTrailingSlashes(std::string(h) + "/.local/state") + "/velk";
    const std::string why = NotOurFolder(root, true);
    if (why.empty()) {
      f.root = root;
      return f;
    }
    f.lines.push_back("state folder " + root + " not used: " + why);
    f.root = TemporaryRoot("the folders of HOME and XDG_STATE_HOME are not used", make);
    return f;
  }
  f.root = TemporaryRoot(f.lines.empty() ? "HOME and XDG_STATE_HOME are not set"
                                         : "HOME is not set, and XDG_STATE_HOME is not used",
                         make);
  return f;
}

std::atomic<bool> g_fallback_chosen{false};

const Fallback& TheFallback() {
  static const Fallback fallback = [] {
    Fallback f = ChooseFallback(true);
    g_fallback_chosen = true;
    return f;
  }();
  return fallback;
}

// The state root as Root() gives it, but without choosing (and so making)
// the fallback when that has not been done yet: then the folder that would
// be chosen.
std::string RootAsItStands() {
  if (const char* v = getenv("VELK_ROOT"); (v && *v) || g_fallback_chosen) return Root();
  return ChooseFallback(false).root;
}

// True when `path` is `root` or lies below it (as spelled).
bool Below(const std::string& path, const std::string& root) {
  if (path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}

// Each state root as checked, by its path (the environment can name
// another one later), held open: its folder, or while it is not there yet
// the nearest folder above it with the names still to make. What is made
// and used under the root is reached from that folder, never by the name
// again. Checked again only when the folder held was removed.
std::mutex g_roots_mutex;
std::map<std::string, Reached>& CheckedRoots() {
  static auto* roots = new std::map<std::string, Reached>;
  return *roots;
}

// Under g_roots_mutex.
Reached& CheckedRoot(const std::string& root) {
  auto& roots = CheckedRoots();
  if (auto it = roots.find(root); it != roots.end()) {
    struct stat st;
    if (it->second.fd < 0 || (fstat(it->second.fd, &st) == 0 && st.st_nlink > 0)) return it->second;
    roots.erase(it);
  }
  return roots.emplace(root, OurFolder(root, true)).first->second;
}

// Why the root `root` is not used (empty when it is).
std::string RootRefusal(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_roots_mutex);
  return CheckedRoot(root).why;
}

// A descriptor of the checked root's own folder; when it was not there at
// the check, reached from the folder held (made there when `make` is set:
// 0700, the folders above it that are missing 0755) and held from then on.
// -1 with errno when it cannot be had.
int RootFolder(const std::string& root, bool make) {
  std::lock_guard<std::mutex> lock(g_roots_mutex);
  Reached& held = CheckedRoot(root);
  if (!held.why.empty()) {
    errno = EACCES;
    return -1;
  }
  if (held.missing.empty()) return fcntl(held.fd, F_DUPFD_CLOEXEC, 0);
  // Made since (by this process or another), or to be made now: reached
  // from the folder held, without following a link.
  const int above = fcntl(held.fd, F_DUPFD_CLOEXEC, 0);
  if (above < 0) return -1;
  const int fd = OpenBelow(above, held.missing, make, 0755, 0700);
  if (fd < 0) return -1;
  const int keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (keep >= 0) {
    close(held.fd);
    held.fd = keep;
    held.missing.clear();
  }
  return fd;
}

}  // namespace

std::string Root() {
  if (const char* v = getenv("VELK_ROOT"); v && *v) {
    const std::string root = StripTrailingSlashes(v);
    return RootRefusal(root).empty() ? root : kRefusedRoot;
  }
  return TheFallback().root;
}

std::string RootRefused() {
  const char* v = getenv("VELK_ROOT");
  if (!v || !*v) return std::string();
  const std::string why = RootRefusal(StripTrailingSlashes(v));
  return why.empty() ? std::string() : std::string("VELK_ROOT ") + v + " not used: " + why;
}

std::string CheckStateRoot() {
  if (const char* v = getenv("VELK_ROOT"); v && *v) return RootRefused();
  for (const std::string& line : TheFallback().lines) std::fprintf(stderr, "%s\n", line.c_str());
  return std::string();
}

bool UnderRoot(const std::string& path) { return Below(path, RootAsItStands()); }

int OpenFolder(const std::string& dir, bool make, mode_t mode, mode_t last_mode) {
  std::string folder = dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) {
    errno = ENOENT;
    return -1;
  }
  // A folder below a refused VELK_ROOT, as spelled, is below a root too:
  // it cannot be had.
  const char* named = getenv("VELK_ROOT");
  const bool below_named = named && *named && Below(folder, StripTrailingSlashes(named));
  const std::string root = below_named ? StripTrailingSlashes(named) : make ? Root() : RootAsItStands();
  if (!below_named && !UnderRoot(folder)) {
    // Outside the state root the folder is taken as named.
    if (make) MakeFolders(folder, last_mode);
    return open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  // Below the checked root, held open, each folder is opened from the one
  // above, never through a link.
  const int fd = RootFolder(root, make);
  if (fd < 0) return -1;
  return OpenBelow(fd, Components(std::string_view(folder).substr(root.size())), make, mode, last_mode);
}

int OpenBelow(int fd, const std::vector<std::string>& names, bool make, mode_t mode, mode_t last_mode) {
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name == ".") continue;
    if (name == "..") {
      close(fd);
      errno = EINVAL;
      return -1;
    }
    if (make) mkdirat(fd, name.c_str(), i + 1 == names.size() ? last_mode : mode);
    const int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    close(fd);
    if (next < 0) {
      errno = e;
      return -1;
    }
    fd = next;
  }
  return fd;
}

std::vector<Listed> ListFolder(int folder_fd, const std::string& pattern, int fnmatch_flags, mode_t kind) {
  std::vector<Listed> out;
  const int fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return out;
  }
  while (dirent* e = readdir(d)) {
    if (fnmatch(pattern.c_str(), e->d_name, fnmatch_flags) != 0) continue;
    Listed entry{e->d_name, {}};
    if (fstatat(dirfd(d), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if ((entry.st.st_mode & S_IFMT) == kind) out.push_back(std::move(entry));
  }
  closedir(d);
  return out;
}

std::string ProgramData() { return FromWindows("C:\\ProgramData"); }

std::string FromWindows(std::string_view in) {
  std::string p(in);
  for (char& c : p)
    if (c == '\\') c = '/';
  // "//?/C:/..." long-path prefix.
  if (p.rfind("//?/", 0) == 0) p.erase(0, 4);
  bool drive = p.size() >= 2 && p[1] == ':' &&
               ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  if (!drive) return p;
  const bool trailing = p.size() > 2 && p.back() == '/';
  std::string rest = p.substr(2);
  std::string out = Root();
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t next = rest.find('/', pos);
    if (next == std::string::npos) next = rest.size();
    std::string comp = rest.substr(pos, next - pos);
    if (!comp.empty() && comp != ".") out += "/" + ExistingSpelling(out, comp);
    pos = next + 1;
  }
  if (trailing) out += "/";
  return out;
}

std::string Join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty()) return std::string(name);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) {
      std::string s(buf.data(), static_cast<size_t>(n));
      const std::string deleted = " (deleted)";
      if (s.size() > deleted.size() &&
          s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
        s.resize(s.size() - deleted.size());
      return s;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> names;
  for (size_t at = 0; at < path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) names.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return names;
}

void MakeFolders(const std::string& path, mode_t last_mode) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    if (path[pos - 1] == '/') continue;
    mkdir(path.substr(0, pos).c_str(), pos == path.size() ? last_mode : 0755);
  }
}

std::string ExecutableDir() { return DirName(ExecutablePath()); }

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP))
    return {};
  // The main program's link map has no name of its own.
  if (map && map->l_prev == nullptr) return ExecutablePath();
  std::string p = info.dli_fname ? info.dli_fname : "";
  if (p.empty()) return ExecutablePath();
  if (p[0] != '/') {
    if (char* real = realpath(p.c_str(), nullptr)) {
      p = real;
      free(real);
    }
  }
  return p;
}

}  // namespace platform::paths
