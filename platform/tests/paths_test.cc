// Mapping of Windows locations, the executable's and a module's paths.
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <gnu/libc-version.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>

#include "VELKLog/tests/test_util.h"
#include "tests/support/gtest_support.h"
#include "tests/support/other_user.h"

namespace {

TEST(Paths, MapsWindowsLocationsUnderTheRoot) {
  testutil::TempDir dir;
  setenv("VELK_ROOT", (dir.path() + "/").c_str(), 1);
  const std::string R = dir.path();
  EXPECT_EQ(platform::paths::Root(), R);
  EXPECT_EQ(platform::paths::ProgramData(), R + "/ProgramData");
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"C:\\", R + "/"},
      {"C:\\ProgramData\\velk_temp\\log\\", R + "/ProgramData/velk_temp/log/"},
      {"c:/ProgramData/Panelhost", R + "/ProgramData/Panelhost"},
      {"D:\\x\\.\\y.txt", R + "/x/y.txt"},
      {"\\\\?\\C:\\long\\path", R + "/long/path"},
      {"relative\\dir\\file.ini", "relative/dir/file.ini"},
      {"/already/linux", "/already/linux"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::paths::FromWindows(c.in), c.out) << c.in;

  // One folder, one spelling: an existing folder is reused whatever the case.
  testutil::MakeDirs(R + "/ProgramData/PANELHOST");
  EXPECT_EQ(platform::paths::FromWindows("C:\\ProgramData\\Panelhost\\bridge"),
            R + "/ProgramData/PANELHOST/bridge");
  EXPECT_EQ(platform::paths::FromWindows("C:\\programdata\\panelhost"), R + "/ProgramData/PANELHOST");
  unsetenv("VELK_ROOT");
}

TEST(Paths, JoinAndDirName) {
  EXPECT_EQ(platform::paths::Join("/a/b", "c"), "/a/b/c");
  EXPECT_EQ(platform::paths::Join("/a/b/", "/c"), "/a/b/c");
  EXPECT_EQ(platform::paths::Join("", "c"), "c");
  EXPECT_EQ(platform::paths::DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(platform::paths::DirName("/c"), "/");
  EXPECT_EQ(platform::paths::DirName("c"), "");
}

TEST(Paths, ExecutableAndModule) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  buf[n] = 0;
  EXPECT_EQ(platform::paths::ExecutablePath(), buf);
  EXPECT_EQ(platform::paths::ExecutableDir(), platform::paths::DirName(buf));
  EXPECT_EQ(platform::paths::ThisModulePath(), buf);
  const std::string libc = platform::paths::ModulePathOf(reinterpret_cast<const void*>(&gnu_get_libc_version));
  EXPECT_NE(libc.find("libc.so"), std::string::npos) << libc;
}

// The state root of a child process started without VELK_ROOT, HOME and
// XDG_STATE_HOME, with `tmp` as its temporary folder: as nobody when we are
// root (root's own root is /var/lib/velk), else as ourselves. Gives the
// root and what the child wrote to standard error.
struct ChildRoot {
  std::string root, err;
  uid_t uid = 0;
};
ChildRoot RootWithoutHome(const std::string& tmp) {
  ChildRoot out;
  out.uid = geteuid() == 0 ? 65534 : geteuid();
  int root_pipe[2], err_pipe[2];
  if (pipe(root_pipe) != 0 || pipe(err_pipe) != 0) return out;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    if (geteuid() == 0 && !velk_test::BecomeUser(65534)) _exit(2);
    for (const char* name : {"VELK_ROOT", "HOME", "XDG_STATE_HOME"}) unsetenv(name);
    setenv("TMPDIR", tmp.c_str(), 1);
    const std::string root = platform::paths::Root();
    _exit(write(root_pipe[1], root.data(), root.size()) == static_cast<ssize_t>(root.size()) ? 0 : 3);
  }
  close(root_pipe[1]);
  close(err_pipe[1]);
  for (auto [fd, text] : {std::pair{root_pipe[0], &out.root}, std::pair{err_pipe[0], &out.err}}) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text->append(buf, static_cast<size_t>(n));
    close(fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return out;
}

// Without HOME and XDG_STATE_HOME the root is velk-<uid> in the temporary
// folder, made 0700, and used only when it is a real folder of the user's
// own that nobody else may enter; otherwise one line says why and nothing
// can be made under the root.
TEST(Paths, StateRootInTheTemporaryFolderIsTheUsersAloneOrRefused) {
  testutil::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const uid_t child = geteuid() == 0 ? 65534 : geteuid();
  const auto owned_by_child = [child](const std::string& path) {
    if (lchown(path.c_str(), child, child) != 0) ADD_FAILURE() << path << ": " << strerror(errno);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> before;
    const char* refused;  // why, or nullptr when the folder is used
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"missing: made", [](const std::string&) {}, nullptr},
      {"the user's own 0700 folder", [&](const std::string& f) {
         mkdir(f.c_str(), 0700);
         owned_by_child(f);
       }, nullptr},
      {"another user's folder", [](const std::string& f) { mkdir(f.c_str(), 0700); },
       "owned by uid 0, not by uid 65534", true},
      {"the user's own folder open to all", [&](const std::string& f) {
         mkdir(f.c_str(), 0700);
         chmod(f.c_str(), 0777);
         owned_by_child(f);
       }, "mode 0777 lets group or others in"},
      {"a link to the user's own folder", [&](const std::string& f) {
         mkdir((f + ".real").c_str(), 0700);
         owned_by_child(f + ".real");
         symlink((f + ".real").c_str(), f.c_str());
         owned_by_child(f);
       }, "a link, not a folder"},
  };
  bool skipped_any = false;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) {
      skipped_any = true;
      continue;
    }
    // A temporary folder of its own per case, open to all as /tmp is.
    const std::string tmp = dir / ("tmp" + std::to_string(i));
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
    const std::string folder = tmp + "/velk-" + std::to_string(child);
    c.before(folder);
    const mode_t old = umask(0);
    const ChildRoot got = RootWithoutHome(tmp);
    umask(old);
    if (got.root == "/var/lib/velk") GTEST_SKIP() << "/var/lib/velk is writable for uid " << child;
    struct stat st;
    if (!c.refused) {
      EXPECT_EQ(got.root, folder);
      EXPECT_EQ(got.err, "");
      ASSERT_EQ(lstat(folder.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, child);
    } else {
      EXPECT_EQ(got.root, "/dev/null/velk");
      EXPECT_EQ(got.err, "state folder " + folder + " refused: " + c.refused +
                             " (HOME and XDG_STATE_HOME are not set); nothing is kept\n");
    }
  }
  if (skipped_any) VELK_SKIP_OR_FAIL("needs root to make a folder of another user");
}

}  // namespace
