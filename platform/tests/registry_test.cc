// The registry store with real files and real processes: case-insensitive
// names, typed reads, terminators, permissions, change notification across
// processes, and concurrent writers that lose nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/tests/temp_dir.h"
#include "tests/support/gtest_support.h"

using namespace velk::platform;

namespace {

const char* kKey = "SYSTEM\\CurrentControlSet\\Control\\Panelhost";
std::string g_self;

// Runs the velkreg binary at VELKREG_PATH with the given arguments and returns its exit code. It
// returns -1 when SpawnProcess gives 0. It waits up to 60 s, and a wait that does not end in
// kExited is recorded as a test failure.
int RunVelkreg(const std::vector<std::string>& args) {
  SpawnOptions o;
  o.argv = {VELKREG_PATH};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  pid_t pid = SpawnProcess(o);
  if (pid == 0) return -1;
  int code = -1;
  EXPECT_EQ(WaitChild(pid, 60000, &code), ChildWait::kExited);
  return code;
}

// Child mode: writes `count` DWORD values named prefix0..prefixN-1.
int WriterMain(const std::string& prefix, int count) {
  // Stops at the first failed write and exits 1, so the parent's check that each child exited with
  // 0 catches any refused write. With prefix "a" and count 3, it writes a0=0, a1=1 and a2=2.
  for (int i = 0; i < count; ++i) {
    if (RegistryWriteDword(RegHive::kCurrentUser, kKey, prefix + std::to_string(i),
                           static_cast<uint32_t>(i)) != RegStatus::kOk)
      return 1;
  }
  return 0;
}

// Masks with 07777 to keep only the permission, setuid, setgid and sticky bits and drop the
// file-type bits, so the result compares directly with 0700 or 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Points VELK_ROOT at this test's fresh folder, overwriting any earlier value, so the store lives
// under root_/registry, as the mode checks below rely on.
class Registry : public velk_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_;
    setenv("VELK_ROOT", root_.c_str(), 1);
  }
  std::string root_;
};

// Each case writes under one spelling and reads under another. The second case also has leading,
// trailing and doubled backslashes ("\Software\\A\" read as "software\a"). The third keeps '/',
// '%' and '=' inside a key name. The fourth uses the empty name, the default value.
TEST_F(Registry, NamesCompareWithoutCase) {
  struct Case {
    const char* write_key;
    const char* write_name;
    const char* read_key;
    const char* read_name;
  } cases[] = {
      {"SYSTEM\\CurrentControlSet\\Control\\Panelhost", "oobe_status",
       "System\\CurrentControlSet\\Control\\PANELHOST", "OOBE_STATUS"},
      {"\\Software\\\\A\\", "Mixed.Name", "software\\a", "mixed.name"},
      {"Software\\Odd/Name%=x", ".hidden", "SOFTWARE\\odd/name%=X", ".HIDDEN"},
      {"Software\\B", "", "software\\b", ""},  // the default value
  };
  // Each case writes the DWORD 7 and must read 7 back through the differently spelled key and
  // name.
  for (const auto& c : cases) {
    ASSERT_EQ(RegistryWriteDword(RegHive::kCurrentUser, c.write_key, c.write_name, 7),
              RegStatus::kOk)
        << c.write_key;
    uint32_t v = 0;
    EXPECT_EQ(RegistryReadDword(RegHive::kCurrentUser, c.read_key, c.read_name, &v),
              RegStatus::kOk)
        << c.read_key;
    EXPECT_EQ(v, 7u);
  }
  // The name keeps the spelling of its last writer.
  RegValue value;
  // Written as "Mixed.Name" and looked up as "MIXED.NAME", the value still reports the written
  // spelling.
  ASSERT_EQ(RegistryReadValue(RegHive::kCurrentUser, "software\\a", "MIXED.NAME", &value),
            RegStatus::kOk);
  EXPECT_EQ(value.name, "Mixed.Name");
  std::vector<std::string> subkeys;
  ASSERT_EQ(RegistryListSubKeys(RegHive::kCurrentUser, "software", &subkeys), RegStatus::kOk);
  // Subkey names come back lower-cased and sorted, unlike value names. "Odd/Name%=x" is listed as
  // the single subkey "odd/name%=x", so '/' does not split keys.
  EXPECT_EQ(subkeys, (std::vector<std::string>{"a", "b", "odd/name%=x"}));
}

TEST_F(Registry, TypedReadsAndTerminators) {
  // Five bytes "abc" plus two terminators, stored as a string. A string read must stop at the
  // first zero and give the same "abc" as the plain write.
  const uint8_t with_zero[] = {'a', 'b', 'c', 0, 0};
  const uint8_t qword[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(RegistryWriteValue(RegHive::kCurrentUser, kKey, "z", kRegSz, with_zero, 5),
            RegStatus::kOk);
  ASSERT_EQ(RegistryWriteString(RegHive::kCurrentUser, kKey, "plain", "abc"), RegStatus::kOk);
  ASSERT_EQ(RegistryWriteValue(RegHive::kCurrentUser, kKey, "q", kRegQword, qword, 8),
            RegStatus::kOk);
  // Tagged DWORD but only 2 bytes long, so a DWORD read must check the size as well as the type
  // tag.
  ASSERT_EQ(RegistryWriteValue(RegHive::kCurrentUser, kKey, "short", kRegDword, qword, 2),
            RegStatus::kOk);

  std::string s;
  EXPECT_EQ(RegistryReadString(RegHive::kCurrentUser, kKey, "z", &s), RegStatus::kOk);
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(RegistryReadString(RegHive::kCurrentUser, kKey, "plain", &s), RegStatus::kOk);
  EXPECT_EQ(s, "abc");

  uint32_t v = 99;
  // A QWORD, a short DWORD and a string are all refused as kWrongType, and v keeps its 99, so a
  // failed read leaves the output untouched.
  EXPECT_EQ(RegistryReadDword(RegHive::kCurrentUser, kKey, "q", &v), RegStatus::kWrongType);
  EXPECT_EQ(RegistryReadDword(RegHive::kCurrentUser, kKey, "short", &v), RegStatus::kWrongType);
  EXPECT_EQ(RegistryReadDword(RegHive::kCurrentUser, kKey, "plain", &v), RegStatus::kWrongType);
  EXPECT_EQ(v, 99u);
  EXPECT_EQ(RegistryReadDword(RegHive::kCurrentUser, kKey, "missing", &v),
            RegStatus::kValueNotFound);
  // A missing key (kKeyNotFound) is told apart from a missing value in an existing key
  // (kValueNotFound).
  EXPECT_EQ(RegistryReadDword(RegHive::kCurrentUser, "No\\Such\\Key", "x", &v),
            RegStatus::kKeyNotFound);
  EXPECT_EQ(RegistryWriteDword(RegHive::kCurrentUser, kKey, "d", 5), RegStatus::kOk);
  // Deleting "D" removes the value written as "d".
  EXPECT_EQ(RegistryDeleteValue(RegHive::kCurrentUser, kKey, "D"), RegStatus::kOk);
  EXPECT_EQ(RegistryReadDword(RegHive::kCurrentUser, kKey, "d", &v), RegStatus::kValueNotFound);
}

TEST_F(Registry, OwnerOnlyFilesAndNoOtherUsersHive) {
  ASSERT_EQ(RegistryWriteDword(RegHive::kCurrentUser, kKey, "oobe_status", 1), RegStatus::kOk);
  // The current user's hive folder is named s-1-22-1- followed by the effective user id.
  std::string hive = root_ + "/registry/users/s-1-22-1-" + std::to_string(geteuid());
  // Every folder of the store is the user's alone, its root and users/ too.
  for (const std::string& folder : {root_ + "/registry", root_ + "/registry/users", hive})
    EXPECT_EQ(ModeOf(folder), 0700u) << folder;
  EXPECT_EQ(ModeOf(RegistryKeyFolder(RegHive::kCurrentUser, kKey)), 0700u);
  // Each value is a file named '=' plus the value name, readable and writable by the owner only.
  EXPECT_EQ(ModeOf(RegistryKeyFolder(RegHive::kCurrentUser, kKey) + "/=oobe_status"), 0600u);

  // HKEY_USERS\<own id> is HKEY_CURRENT_USER; another user's hive is refused.
  uint32_t v = 0;
  // The current user's own id under HKEY_USERS reaches the same data as kCurrentUser.
  std::string own = CurrentUserSid() + "\\" + kKey;
  EXPECT_EQ(RegistryReadDword(RegHive::kUsers, own, "oobe_status", &v), RegStatus::kOk);
  EXPECT_EQ(v, 1u);
  // geteuid()+1 stands in for another user. The write is refused, and the key-exists check shows
  // no hive folder was made for that user.
  std::string other = UserSid(geteuid() + 1) + "\\" + kKey;
  EXPECT_EQ(RegistryWriteDword(RegHive::kUsers, other, "x", 1), RegStatus::kAccessDenied);
  EXPECT_FALSE(RegistryKeyExists(RegHive::kUsers, UserSid(geteuid() + 1)));
}

// A link anywhere in the store is not followed: nothing is made, written,
// read, listed or deleted through it, and the folder it names keeps its
// mode and its files.
TEST_F(Registry, LinksInTheStoreAreNotFollowed) {
  // For each of the three places, a new root gets a symlink at that place pointing to
  // root<i>.target. The target holds a folder named like a value file and a folder "kept".
  const std::string hive = "registry/users/s-1-22-1-" + std::to_string(geteuid());
  const char* places[] = {"registry", "registry/users", "hive"};
  for (size_t i = 0; i < std::size(places); ++i) {
    const char* place = places[i];
    SCOPED_TRACE(place);
    const std::string at = std::string(place) == "hive" ? hive : place;
    const std::string root = dir_ + "/root" + std::to_string(i);
    const std::string target = root + ".target";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    // mkdir's mode is filtered by the umask, so chmod sets exactly 0755. Any mode change the store
    // makes through the link then shows at the check below.
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((target + "/=oobe_status").c_str(), 0755), 0);  // looks like a value, is not
    ASSERT_EQ(mkdir((target + "/kept").c_str(), 0755), 0);
    // Makes the parent folders of the place, then removes the last one so symlink can take its
    // name.
    std::filesystem::create_directories(root + "/" + at);
    std::filesystem::remove(root + "/" + at);
    ASSERT_EQ(symlink(target.c_str(), (root + "/" + at).c_str()), 0);
    // The registry calls below use this root; the fixture's root is restored after the loop.
    setenv("VELK_ROOT", root.c_str(), 1);

    EXPECT_NE(RegistryWriteDword(RegHive::kCurrentUser, kKey, "oobe_status", 1), RegStatus::kOk);
    EXPECT_NE(RegistryCreateKey(RegHive::kCurrentUser, kKey), RegStatus::kOk);
    EXPECT_FALSE(RegistryKeyExists(RegHive::kCurrentUser, ""));
    uint32_t v = 0;
    EXPECT_NE(RegistryReadDword(RegHive::kCurrentUser, "", "oobe_status", &v), RegStatus::kOk);
    EXPECT_NE(RegistryDeleteValue(RegHive::kCurrentUser, "", "oobe_status"), RegStatus::kOk);
    std::vector<std::string> subkeys;
    // The status is ignored; whether the call fails or succeeds, it must list nothing through the
    // link.
    RegistryListSubKeys(RegHive::kUsers, "", &subkeys);
    EXPECT_TRUE(subkeys.empty());
    RegistryKeyWatch watch;
    EXPECT_NE(watch.Open(RegHive::kCurrentUser, ""), RegStatus::kOk);

    // The target keeps its 0755 mode and exactly its two original entries, so nothing was
    // chmodded, created or deleted through the link.
    EXPECT_EQ(ModeOf(target), 0755u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(target)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"=oobe_status", "kept"}));
  }
  setenv("VELK_ROOT", root_.c_str(), 1);
}

// A watcher in this process, writers in other processes (velkreg), key
// spelled differently on each side.
TEST_F(Registry, WatchSeesOtherProcessesChanges) {
  // Creates the key first, since opening a watch on a missing key fails with kKeyNotFound (as
  // checked at the end).
  ASSERT_EQ(RunVelkreg({"set", "HKCU\\SYSTEM\\CurrentControlSet\\Control\\Panelhost",
                        "oobe_status", "REG_DWORD", "1"}),
            0);
  RegistryKeyWatch watch;
  ASSERT_EQ(watch.Open(RegHive::kCurrentUser, "system\\currentcontrolset\\control\\PANELHOST"),
            RegStatus::kOk);
  // The write made before Open is not reported.
  EXPECT_EQ(watch.Wait(0), RegistryKeyWatch::kTimeout);

  ASSERT_EQ(RunVelkreg({"set", "HKEY_CURRENT_USER\\System\\CurrentControlSet\\Control\\panelhost",
                        "OOBE_STATUS", "REG_DWORD", "0"}),
            0);
  // A write from another process, through differently cased key and value names, wakes the watch
  // within 30 s.
  ASSERT_EQ(watch.Wait(30000), RegistryKeyWatch::kChanged);
  uint32_t v = 1;
  ASSERT_EQ(RegistryReadDword(RegHive::kCurrentUser, kKey, "oobe_status", &v), RegStatus::kOk);
  EXPECT_EQ(v, 0u);

  // Two changes land between one wake-up and the next wait: the next wait
  // still reports, and nothing is left over afterwards.
  ASSERT_EQ(RunVelkreg({"set", "HKCU\\SYSTEM\\CurrentControlSet\\Control\\Panelhost",
                        "oobe_status", "REG_DWORD", "1"}),
            0);
  ASSERT_EQ(RunVelkreg({"set", "HKCU\\SYSTEM\\CurrentControlSet\\Control\\Panelhost",
                        "oobe_status", "REG_DWORD", "0"}),
            0);
  // Two changes before one wait give a single kChanged, and the immediate Wait(0) that follows
  // finds nothing left.
  EXPECT_EQ(watch.Wait(30000), RegistryKeyWatch::kChanged);
  EXPECT_EQ(watch.Wait(0), RegistryKeyWatch::kTimeout);

  // A watch can be cancelled through a descriptor.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // One readable byte on the pipe makes Wait(-1, fd) return kCancelled instead of blocking
  // forever, since no change is pending after the kTimeout above.
  ASSERT_EQ(write(pipefd[1], "x", 1), 1);
  EXPECT_EQ(watch.Wait(-1, pipefd[0]), RegistryKeyWatch::kCancelled);
  close(pipefd[0]);
  close(pipefd[1]);

  RegistryKeyWatch missing;
  EXPECT_EQ(missing.Open(RegHive::kCurrentUser, "No\\Such"), RegStatus::kKeyNotFound);
}

TEST_F(Registry, TwoProcessesWritingDifferentValuesLoseNone) {
  constexpr int kCount = 1000;
  // The key exists before either writer starts. Each writer adds 1000 distinct values, so 2000
  // listed values means no write was lost.
  ASSERT_EQ(RegistryCreateKey(RegHive::kCurrentUser, kKey), RegStatus::kOk);
  std::vector<pid_t> pids;
  for (const char* prefix : {"a", "b"}) {
    SpawnOptions o;
    o.argv = {g_self, "--writer", prefix, std::to_string(kCount)};
    pid_t pid = SpawnProcess(o);
    ASSERT_NE(pid, 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int code = -1;
    ASSERT_EQ(WaitChild(pid, 120000, &code), ChildWait::kExited);
    EXPECT_EQ(code, 0);
  }
  std::vector<RegValue> values;
  ASSERT_EQ(RegistryListValues(RegHive::kCurrentUser, kKey, &values), RegStatus::kOk);
  EXPECT_EQ(values.size(), 2u * kCount);
  for (const char* prefix : {"a", "b"}) {
    // Samples every 97th index (0, 97, …, 970): 11 reads per prefix.
    for (int i = 0; i < kCount; i += 97) {
      uint32_t v = 0;
      ASSERT_EQ(RegistryReadDword(RegHive::kCurrentUser, kKey, prefix + std::to_string(i), &v),
                RegStatus::kOk);
      EXPECT_EQ(v, static_cast<uint32_t>(i));
    }
  }
  // No temporary file is left behind.
  std::string folder = RegistryKeyFolder(RegHive::kCurrentUser, kKey);
  // ls -A includes dot entries, and grep keeps names starting with '.'. test -z passes, and system
  // returns 0, only when no such entry remains.
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + folder + "' | grep '^\\.')\"").c_str()), 0);
}

TEST_F(Registry, VelkregRoundTrip) {
  const std::string key = "HKCU\\Software\\Velk";
  EXPECT_EQ(RunVelkreg({"set", key, "s", "REG_SZ", "hello world"}), 0);
  EXPECT_EQ(RunVelkreg({"set", key, "b", "REG_BINARY", "00ff10"}), 0);
  EXPECT_EQ(RunVelkreg({"set", key, "d", "REG_DWORD", "0x10"}), 0);
  // A negative DWORD is rejected with exit code 2 and leaves d at 16. Asking for a missing value
  // exits with 1.
  EXPECT_EQ(RunVelkreg({"set", key, "d", "REG_DWORD", "-1"}), 2);
  EXPECT_EQ(RunVelkreg({"get", key, "nope"}), 1);
  RegValue v;
  ASSERT_EQ(RegistryReadValue(RegHive::kCurrentUser, "software\\velk", "B", &v), RegStatus::kOk);
  EXPECT_EQ(v.type, kRegBinary);
  // The hex text "00ff10" is stored as three raw bytes.
  EXPECT_EQ(v.data, (std::vector<uint8_t>{0x00, 0xff, 0x10}));
  uint32_t d = 0;
  ASSERT_EQ(RegistryReadDword(RegHive::kCurrentUser, "software\\velk", "d", &d), RegStatus::kOk);
  // "0x10" is parsed as hex, giving 16.
  EXPECT_EQ(d, 16u);
  std::string s;
  ASSERT_EQ(RegistryReadString(RegHive::kCurrentUser, "software\\velk", "s", &s), RegStatus::kOk);
  EXPECT_EQ(s, "hello world");
}

}  // namespace

int main(int argc, char** argv) {
  g_self = argv[0];
  // Child mode is checked before gtest starts, so a process spawned with --writer runs only
  // WriterMain and exits with its code.
  if (argc == 4 && std::strcmp(argv[1], "--writer") == 0)
    return WriterMain(argv[2], std::atoi(argv[3]));
  char buf[4096];
  // Replaces argv[0] with the absolute path of this executable for spawning writers. readlink does
  // not add a terminator, so at most size-1 bytes are read and exactly n are assigned; on failure
  // argv[0] is kept.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) g_self.assign(buf, static_cast<size_t>(n));
  ::testing::InitGoogleTest(&argc, argv);
  return velk_test::RunAllTests();
}
