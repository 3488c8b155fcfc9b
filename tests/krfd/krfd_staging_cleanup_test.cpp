// A restore that fails keeps nothing of what it wrote: its staging directories go with all they
// hold, whatever modes the archive gives the directories in them. A run that is not root's needs
// write and search permission on a directory to empty it, which the archived mode may not give.
// Nor does it matter whether the file system's listings tell what type each entry has.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "../modules_common/running_program.h"
#include "store_test_kit.h"

namespace {

using namespace krfd_store_test;
using krfd_test::describe;
using krfd_test::snapshot;

constexpr uid_t nobody = 65534;

struct LockedDirectory {
  std::string label;
  mode_t mode;         // of t/locked and of t/locked/inner in the backup
  bool target_has_t;   // the target holds a "t" of its own user: the staging directory goes into it
  // The target is a file system of its own whose listings give no entry's type (DT_UNKNOWN), as
  // ext2 without "filetype" and some network file systems do: a loop-mounted ext4 made so.
  bool untyped_listings = false;
};

void PrintTo(const LockedDirectory& c, std::ostream* os) { *os << c.label; }

// A backup of "t" whose directories t/locked and t/locked/inner, each holding a file, have a mode
// that keeps their owner from writing into them (or from searching them), cut in the middle of
// t/zz, which comes after them: a restore has written the locked directories when it fails.
class KrfdFailedRestoreByAUser : public BothSourcesTest, public ::testing::WithParamInterface<LockedDirectory> {
 protected:
  void SetUp() override {
    BothSourcesTest::SetUp();
    const fs::path source = dir / "src/t";
    fs::create_directories(source / "locked/inner");
    kr_test::write_file(source / "locked/file", "in a locked directory");
    kr_test::write_file(source / "locked/inner/file", "deeper");
    krfd_test::write_random(source / "zz", 4 << 20, 31);
    for (const auto& locked : {source / "locked/inner", source / "locked"}) {
      fs::permissions(locked, fs::perms(GetParam().mode));
    }
    krfd_test::write_list(dir / "list", {{source, "t"}});
    back_up_both();
    fs::resize_file(archive, fs::file_size(archive) / 2);
  }

  // A target of nobody with a file (and a "t") of nobody in it.
  std::string target_of_nobody() {
    const std::string target = dir / "target";
    fs::create_directories(target);
    if (GetParam().untyped_listings) mount_untyped_file_system(target);
    kr_test::write_file(target + "/earlier", "kept");
    std::vector<std::string> owned{target, target + "/earlier"};
    if (GetParam().target_has_t) {
      fs::create_directories(target + "/t");
      owned.push_back(target + "/t");
    }
    for (const auto& path : owned) EXPECT_EQ(::lchown(path.c_str(), nobody, nobody), 0) << path;
    return target;
  }

  void mount_untyped_file_system(const std::string& target) {
    const std::string image = dir / "untyped.img";
    const auto made = krfd_test::run_line("truncate -s 64M " + q(image) + " && mkfs.ext4 -q -O ^filetype " + q(image));
    ASSERT_EQ(made.exit_code, 0) << describe(made);
    const auto mounted = krfd_test::run_line("mount -o loop " + q(image) + " " + q(target));
    ASSERT_EQ(mounted.exit_code, 0) << describe(mounted);
    mount_.emplace(target);
    ASSERT_TRUE(lists_without_types(target)) << "the listings of " << target << " give types";
  }

  // True when every entry the directory lists (it has lost+found at least) comes without its type.
  static bool lists_without_types(const std::string& directory) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return false;
    int untyped = 0;
    bool typed = false;
    while (const dirent* entry = ::readdir(listing)) {
      if (entry->d_type == DT_UNKNOWN) ++untyped;
      else typed = true;
    }
    ::closedir(listing);
    return untyped > 0 && !typed;
  }

  std::optional<TestMount> mount_;
};

// The run fails on the cut archive and leaves the target exactly as it was.
TEST_P(KrfdFailedRestoreByAUser, LeavesTheTargetAsItWas) {
  const std::string target = target_of_nobody();
  const std::string before = snapshot(target);
  const auto restored = restore_as_nobody(Source::file, target);
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.out, "krfd: error: ")) << restored.out;
  EXPECT_FALSE(kr_test::contains(restored.out, "cannot remove the staging directory")) << restored.out;
  EXPECT_EQ(snapshot(target), before);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KrfdFailedRestoreByAUser,
    ::testing::Values(LockedDirectory{"read_only_new_tree", 0555, false},
                      LockedDirectory{"unsearchable_new_tree", 0000, false},
                      LockedDirectory{"read_only_into_existing_directory", 0555, true},
                      LockedDirectory{"owner_read_only_into_existing_directory", 0500, true},
                      LockedDirectory{"read_only_new_tree_on_untyped_listings", 0555, false, true}),
    [](const auto& info) { return info.param.label; });

// ---- A run killed outright -----------------------------------------------------------------------

struct KilledRun {
  std::string label;
  uid_t user;         // who restores
  std::string umask;  // of both runs
};

void PrintTo(const KilledRun& c, std::ostream* os) { *os << c.label; }

class KrfdRunKilledUnderAUmask : public ::testing::TestWithParam<KilledRun> {};

// A restore killed outright (SIGKILL) as it flushes leaves its staging directory behind; the next
// restore into the same directory, by the same user under the same umask, takes it for a dead
// run's and removes it, also where that umask takes the owner's own bits: the staging directory
// and its mark have the modes a run gives them whatever the umask.
TEST_P(KrfdRunKilledUnderAUmask, LeavesAStagingDirectoryTheNextRunRemoves) {
  const auto& c = GetParam();
  kr_test::TempDir dir;
  kr_test::write_file(dir / "f", "archived");
  krfd_test::write_list(dir / "list", {{dir / "f", "f"}});
  const std::string archive = dir / "a.krfd";
  const auto packed = krfd_test::run_krfd({"-c", dir / "list", "-z", "None", "-n", archive});
  ASSERT_EQ(packed.exit_code, 0) << describe(packed);
  const std::string target = dir / "target";
  fs::create_directories(target);
  ASSERT_EQ(::chown(target.c_str(), c.user, c.user), 0);
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(archive, fs::perms(0644));
  const std::string line = "umask " + c.umask + "; exec " + krfd_test::as_user(c.user) + krfd_test::krfd_path +
                           " -r " + q(archive) + " -d " + q(target) + " 2>&1";

  kr_signal_test::RunningProgram killed({"/bin/sh", "-c", line}, {{"LD_PRELOAD", KRFD_IO_FAULT_SHIM},
                                                                  {"KR_IO_STOP_CALLS", "syncfs"},
                                                                  {"KR_IO_STOP_PATH", target + "*"}});
  siginfo_t stopped{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(killed.pid()), &stopped, WSTOPPED), 0) << std::strerror(errno);
  ASSERT_EQ(stopped.si_code, CLD_STOPPED) << "the run never flushed: " << killed.out();
  killed.send(SIGKILL);
  const auto ended = killed.wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(ended->term_signal, SIGKILL);
  ASSERT_EQ(kr_test::split_lines(krfd_test::run_line("ls -A " + q(target)).out).size(), 1u) << snapshot(target);

  const auto again = krfd_test::run_line(line, 120);
  EXPECT_EQ(again.exit_code, 0) << describe(again);
  EXPECT_EQ(krfd_test::run_line("ls -A " + q(target)).out, "f\n") << snapshot(target);
}

INSTANTIATE_TEST_SUITE_P(Umasks, KrfdRunKilledUnderAUmask,
                         ::testing::Values(KilledRun{"root_under_0277", 0, "0277"},
                                           KilledRun{"a_user_under_0477", 1000, "0477"}),
                         [](const auto& info) { return info.param.label; });

}  // namespace
