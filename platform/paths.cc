#include "platform/paths.h"

#include "platform/owner_only.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
// created.
bool UsableSystemRoot(const std::string& p) {
  if (IsDir(p)) return access(p.c_str(), W_OK | X_OK) == 0;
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

// Without HOME and XDG_STATE_HOME: "velk-<uid>" in the system temporary
// folder, made 0700 and used only as the private runtime folders are (a
// real folder of this user's that nobody else may enter). Anything else
// there is refused with one line on standard error, and the root is then a
// path where nothing can be made, so that no state is kept rather than kept
// where another user can read or plant it.
std::string TemporaryRoot() {
  const char* t = getenv("TMPDIR");
  const std::string tmp = t && t[0] == '/' ? StripTrailingSlashes(t) : std::string("/tmp");
  const std::string dir = (tmp == "/" ? "" : tmp) + "/velk-" + std::to_string(geteuid());
  mkdir(dir.c_str(), 0700);
  const std::string problem = NotOurPrivateFolder(dir);
  if (problem.empty()) return dir;
  std::fprintf(stderr,
               "state folder %s refused: %s (HOME and XDG_STATE_HOME are not set); nothing is kept\n",
               dir.c_str(), problem.c_str());
  return kRefusedRoot;
}

}  // namespace

std::string Root() {
  if (const char* v = getenv("VELK_ROOT"); v && *v) return StripTrailingSlashes(v);
  static const std::string fallback = [] {
    const std::string sys = "/var/lib/velk";
    if (UsableSystemRoot(sys)) return sys;
    std::string state;
    if (const char* x = getenv("XDG_STATE_HOME"); x && *x) {
      state = x;
    } else if (const char* h = getenv("HOME"); h && *h) {
      state = std::string(h) + "/.local/state";
    } else {
      return TemporaryRoot();
    }
    return StripTrailingSlashes(state) + "/velk";
  }();
  return fallback;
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
