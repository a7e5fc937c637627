// Mapping of Windows locations, the executable's and a module's paths.
#include "platform/paths.h"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <gnu/libc-version.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <map>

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
ChildRoot StateRootOfChild(const std::map<std::string, std::string>& env);
ChildRoot RootWithoutHome(const std::string& tmp) {
  return StateRootOfChild({{"HOME", ""}, {"XDG_STATE_HOME", ""}, {"TMPDIR", tmp}});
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

void Folder(const std::string& path, mode_t mode, uid_t uid = 0) {
  EXPECT_TRUE(velk_test::MakeFolderOf(path, mode, uid)) << path << ": " << strerror(errno);
}

// A state root named by VELK_ROOT is used only when nobody but root and
// this user can change it: it and every folder above it (along the links
// on the way too) are ours or root's and writable by nobody else, a sticky
// folder aside. Otherwise nothing can be made under the root and the line
// of the start says why.
TEST(Paths, StateRootThatOthersCanChangeIsRefused) {
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to make folders of another user (nobody)");
  testutil::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string d = dir.path();
  struct Case {
    const char* name;
    std::function<std::string(const std::string& c)> make;  // makes the case in `c`, gives the root
    std::function<std::string(const std::string& c)> why;   // nullptr: used
  };
  const std::vector<Case> cases = {
      {"root's folders", [](const std::string& c) { Folder(c + "/root", 0755); return c + "/root"; }, nullptr},
      {"not made yet, in root's folder", [](const std::string& c) { return c + "/root"; }, nullptr},
      {"in a sticky folder", [](const std::string& c) {
         Folder(c + "/tmp", 01777);
         Folder(c + "/tmp/root", 0700);
         return c + "/tmp/root";
       }, nullptr},
      {"through root's link in root's folders", [](const std::string& c) {
         Folder(c + "/real", 0755);
         symlink("real", (c + "/link").c_str());
         return c + "/link/root";
       }, nullptr},
      {"in nobody's folder", [](const std::string& c) {
         Folder(c + "/theirs", 0755, 65534);
         Folder(c + "/theirs/root", 0700);
         return c + "/theirs/root";
       }, [](const std::string& c) { return c + "/theirs is owned by uid 65534, not by uid 0"; }},
      {"in root's folder open to all", [](const std::string& c) {
         Folder(c + "/open", 0777);
         Folder(c + "/open/root", 0700);
         return c + "/open/root";
       }, [](const std::string& c) { return c + "/open has mode 0777, which lets group or others write"; }},
      {"in root's folder open to its group", [](const std::string& c) {
         Folder(c + "/group", 0775);
         Folder(c + "/group/root", 0700);
         return c + "/group/root";
       }, [](const std::string& c) { return c + "/group has mode 0775, which lets group or others write"; }},
      {"nobody's, in a sticky folder", [](const std::string& c) {
         Folder(c + "/tmp", 01777);
         Folder(c + "/tmp/root", 0700, 65534);
         return c + "/tmp/root";
       }, [](const std::string&) { return std::string("owned by uid 65534, not by uid 0"); }},
      {"not made yet, in a sticky folder", [](const std::string& c) {
         Folder(c + "/tmp", 01777);
         return c + "/tmp/root";
       }, [](const std::string& c) { return "does not exist, and " + c + "/tmp has mode 1777, which lets group or others write"; }},
      {"through a link to a folder not made yet, in a sticky folder", [](const std::string& c) {
         Folder(c + "/tmp", 01777);
         symlink((c + "/tmp/later").c_str(), (c + "/dang").c_str());
         return c + "/dang/root";
       }, [](const std::string& c) { return c + "/dang is a link to " + c + "/tmp/later, which does not exist"; }},
      {"through a link to a link not made yet", [](const std::string& c) {
         Folder(c + "/real", 0755);
         symlink("missing", (c + "/real/inner").c_str());
         symlink("real/inner", (c + "/outer").c_str());
         return c + "/outer/root";
       }, [](const std::string& c) { return c + "/real/inner is a link to missing, which does not exist"; }},
      {"open to others itself", [](const std::string& c) { Folder(c + "/root", 0757); return c + "/root"; },
       [](const std::string&) { return std::string("mode 0757 lets group or others write"); }},
      {"a link itself", [](const std::string& c) {
         Folder(c + "/real", 0700);
         symlink("real", (c + "/root").c_str());
         return c + "/root";
       }, [](const std::string&) { return std::string("a link, not a folder"); }},
      {"through root's link into nobody's folder", [](const std::string& c) {
         Folder(c + "/theirs", 0755, 65534);
         Folder(c + "/theirs/real", 0755);
         symlink((c + "/theirs/real").c_str(), (c + "/link").c_str());
         return c + "/link/root";
       }, [](const std::string& c) { return c + "/theirs is owned by uid 65534, not by uid 0"; }},
      {"through a link with \"..\" into nobody's folder", [](const std::string& c) {
         Folder(c + "/theirs", 0755, 65534);
         Folder(c + "/theirs/real", 0755);
         Folder(c + "/mine", 0755);
         symlink("../theirs/real", (c + "/mine/link").c_str());
         return c + "/mine/link/root";
       }, [](const std::string& c) { return c + "/theirs is owned by uid 65534, not by uid 0"; }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string folder = d + "/case" + std::to_string(i);
    Folder(folder, 0755);
    const std::string root = c.make(folder);
    setenv("VELK_ROOT", root.c_str(), 1);
    if (!c.why) {
      EXPECT_EQ(platform::paths::RootRefused(), "");
      EXPECT_EQ(platform::paths::CheckStateRoot(), "");
      EXPECT_EQ(platform::paths::Root(), root);
    } else {
      const std::string line = "VELK_ROOT " + root + " not used: " + c.why(folder);
      EXPECT_EQ(platform::paths::RootRefused(), line);
      EXPECT_EQ(platform::paths::CheckStateRoot(), line);
      EXPECT_EQ(platform::paths::Root(), "/dev/null/velk");
      EXPECT_LT(platform::paths::OpenFolder(platform::paths::ProgramData(), true), 0);
    }
  }
  unsetenv("VELK_ROOT");
}

// Below the state root a folder is reached through real folders only: a
// link on the way fails the step and what it names is left alone; outside
// the root a folder is opened as named.
TEST(Paths, FoldersBelowTheRootAreReachedWithoutLinks) {
  testutil::TempDir dir;
  const std::string root = dir / "root", elsewhere = dir / "elsewhere";
  testutil::MakeDirs(root + "/ProgramData");
  testutil::MakeDirs(elsewhere + "/log");
  ASSERT_EQ(chmod(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (root + "/ProgramData/velk_temp").c_str()), 0);
  setenv("VELK_ROOT", root.c_str(), 1);
  for (const std::string& path : {root + "/ProgramData/velk_temp", root + "/ProgramData/velk_temp/log",
                                  root + "/ProgramData/velk_temp/log/new", root + "/ProgramData/../ProgramData"}) {
    SCOPED_TRACE(path);
    errno = 0;
    EXPECT_EQ(platform::paths::OpenFolder(path, true), -1);
    EXPECT_NE(errno, 0);
  }
  EXPECT_FALSE(testutil::Exists(elsewhere + "/log/new"));
  struct stat st;
  ASSERT_EQ(stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Real folders below the root are made (0755, the last 0700) and opened.
  const int fd = platform::paths::OpenFolder(root + "/ProgramData/Panelhost/logs/", true);
  ASSERT_GE(fd, 0) << strerror(errno);
  struct stat opened;
  ASSERT_EQ(fstat(fd, &opened), 0);
  ASSERT_EQ(stat((root + "/ProgramData/Panelhost/logs").c_str(), &st), 0);
  EXPECT_EQ(opened.st_ino, st.st_ino);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  close(fd);
  // Outside the root a link is taken as named.
  testutil::MakeDirs(dir / "other");
  setenv("VELK_ROOT", (dir / "other").c_str(), 1);
  const int named = platform::paths::OpenFolder(root + "/ProgramData/velk_temp/log", false);
  EXPECT_GE(named, 0);
  if (named >= 0) close(named);
  unsetenv("VELK_ROOT");
}

// A state root whose path passes through a link to a folder that is not
// there yet is refused, and stays refused when another user makes that
// folder later: nothing of ours is made or written in it.
TEST(Paths, RootThroughALinkToAFolderNotMadeYetIsRefused) {
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to act as another user (nobody)");
  testutil::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string d = dir.path(), tmp = d + "/tmp", later = tmp + "/later";
  Folder(tmp, 01777);
  ASSERT_EQ(symlink(later.c_str(), (d + "/dang").c_str()), 0);
  const std::string root = d + "/dang/velk";
  setenv("VELK_ROOT", root.c_str(), 1);
  const std::string line = "VELK_ROOT " + root + " not used: " + d + "/dang is a link to " + later +
                           ", which does not exist";
  EXPECT_EQ(platform::paths::CheckStateRoot(), line);
  // nobody makes the link's target, open to all.
  velk_test::OtherUser theirs(tmp, [](int fd) { return mkdirat(fd, "later", 0777) == 0 && fchmodat(fd, "later", 0777, 0) == 0; });
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ(platform::paths::CheckStateRoot(), line);
  EXPECT_EQ(platform::paths::Root(), "/dev/null/velk");
  EXPECT_LT(platform::paths::OpenFolder(root + "/ProgramData/PANELHOST", true), 0);
  EXPECT_LT(platform::paths::OpenFolder(platform::paths::FromWindows("C:\\ProgramData\\PANELHOST"), true), 0);
  EXPECT_EQ(velk_test::SortedNames(later), std::vector<std::string>{});
  EXPECT_EQ(velk_test::ModeOf(later), 0777u);
  unsetenv("VELK_ROOT");
}

// Below a checked root the folders are made from the root's folder as it
// was checked, held open, not from its name: a name that later leads
// elsewhere is not followed. A root the walk makes is 0700.
TEST(Paths, FoldersAreMadeFromTheRootAsChecked) {
  testutil::TempDir dir;
  const std::string d = dir.path();
  testutil::MakeDirs(d + "/elsewhere");
  ASSERT_EQ(chmod((d + "/elsewhere").c_str(), 0755), 0);
  struct Case {
    const char* name;
    bool made_before;  // the root is there when it is checked
  } cases[] = {{"root there when checked", true}, {"root made from the folder above it", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = d + "/" + (c.made_before ? "there" : "later");
    const std::string root = base + "/velk";
    if (c.made_before) testutil::MakeDirs(root);
    else testutil::MakeDirs(base);
    setenv("VELK_ROOT", root.c_str(), 1);
    ASSERT_EQ(platform::paths::CheckStateRoot(), "");
    if (!c.made_before) {
      const int fd = platform::paths::OpenFolder(root + "/ProgramData", true);
      ASSERT_GE(fd, 0) << strerror(errno);
      close(fd);
      EXPECT_EQ(velk_test::ModeOf(root), 0700u);
      EXPECT_EQ(velk_test::ModeOf(root + "/ProgramData"), 0700u);
    }
    // The folder above the root is swapped for a link to another folder.
    ASSERT_EQ(rename(base.c_str(), (base + ".old").c_str()), 0);
    ASSERT_EQ(symlink((d + "/elsewhere").c_str(), base.c_str()), 0);
    const int fd = platform::paths::OpenFolder(root + "/ProgramData/Panelhost", true);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    EXPECT_TRUE(testutil::Exists(base + ".old/velk/ProgramData/Panelhost"));
    EXPECT_EQ(velk_test::SortedNames(d + "/elsewhere"), std::vector<std::string>{});
    EXPECT_EQ(velk_test::ModeOf(d + "/elsewhere"), 0755u);
  }
  // A root not there yet is made 0700 also when a folder below it is asked for.
  const std::string fresh = d + "/fresh/velk";
  setenv("VELK_ROOT", fresh.c_str(), 1);
  const int fd = platform::paths::OpenFolder(fresh + "/ProgramData/velk_temp/log", true);
  ASSERT_GE(fd, 0) << strerror(errno);
  close(fd);
  EXPECT_EQ(velk_test::ModeOf(fresh), 0700u);
  EXPECT_EQ(velk_test::ModeOf(fresh + "/ProgramData"), 0755u);
  EXPECT_EQ(velk_test::ModeOf(fresh + "/ProgramData/velk_temp/log"), 0700u);
  // A root that another process makes after the check is found from the
  // folder held.
  const std::string late = d + "/late/velk";
  testutil::MakeDirs(d + "/late");
  setenv("VELK_ROOT", late.c_str(), 1);
  ASSERT_EQ(platform::paths::CheckStateRoot(), "");
  EXPECT_LT(platform::paths::OpenFolder(late + "/registry", false), 0);
  testutil::MakeDirs(late + "/registry");
  const int found = platform::paths::OpenFolder(late + "/registry", false);
  EXPECT_GE(found, 0) << strerror(errno);
  if (found >= 0) close(found);
  unsetenv("VELK_ROOT");
}

// What a child process run as nobody (as ourselves without root) takes as
// its state root without VELK_ROOT, with `env` set (an empty value unsets),
// and what it says at its start.
ChildRoot StateRootOfChild(const std::map<std::string, std::string>& env) {
  ChildRoot out;
  out.uid = geteuid() == 0 ? 65534 : geteuid();
  int root_pipe[2], err_pipe[2];
  if (pipe(root_pipe) != 0 || pipe(err_pipe) != 0) return out;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    if (geteuid() == 0 && !velk_test::BecomeUser(65534)) _exit(2);
    unsetenv("VELK_ROOT");
    for (const auto& [name, value] : env) {
      if (value.empty()) unsetenv(name.c_str());
      else setenv(name.c_str(), value.c_str(), 1);
    }
    if (!platform::paths::CheckStateRoot().empty()) _exit(4);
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

// An XDG_STATE_HOME that others can change is passed over for the default
// under HOME with one line, as the other XDG folders are.
TEST(Paths, StateHomeThatOthersCanChangeIsPassedOverWithOneLine) {
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to make folders of another user (nobody)");
  testutil::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string d = dir.path();
  Folder(d + "/home", 0700, 65534);
  Folder(d + "/home/state", 0700, 65534);
  Folder(d + "/open", 0777);
  Folder(d + "/open/state", 0700, 65534);
  Folder(d + "/home/open-velk", 0700, 65534);
  Folder(d + "/home/open-velk/velk", 0777, 65534);
  Folder(d + "/home/linked-velk", 0700, 65534);
  Folder(d + "/home/linked-velk/real", 0700, 65534);
  EXPECT_EQ(symlink("real", (d + "/home/linked-velk/velk").c_str()), 0);
  EXPECT_EQ(lchown((d + "/home/linked-velk/velk").c_str(), 65534, 65534), 0);
  const struct {
    const char* name;
    std::string state_home, root, err;
  } cases[] = {
      {"ours", d + "/home/state", d + "/home/state/velk", ""},
      {"in a folder open to all", d + "/open/state", d + "/home/.local/state/velk",
       "XDG_STATE_HOME " + d + "/open/state not used: " + d +
           "/open has mode 0777, which lets group or others write\n"},
      {"root's", d, d + "/home/.local/state/velk",
       "XDG_STATE_HOME " + d + " not used: owned by uid 0, not by uid 65534\n"},
      {"ours, its velk folder open to all", d + "/home/open-velk", d + "/home/.local/state/velk",
       "XDG_STATE_HOME " + d + "/home/open-velk not used: " + d +
           "/home/open-velk/velk has mode 0777, which lets group or others write\n"},
      {"ours, its velk folder a link", d + "/home/linked-velk", d + "/home/.local/state/velk",
       "XDG_STATE_HOME " + d + "/home/linked-velk not used: " + d + "/home/linked-velk/velk is a link, not a folder\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRoot got = StateRootOfChild({{"HOME", d + "/home"}, {"XDG_STATE_HOME", c.state_home}});
    if (got.root == "/var/lib/velk") GTEST_SKIP() << "/var/lib/velk is writable for uid 65534";
    EXPECT_EQ(got.root, c.root);
    EXPECT_EQ(got.err, c.err);
  }
}

}  // namespace
