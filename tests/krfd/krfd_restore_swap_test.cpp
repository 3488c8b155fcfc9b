// A restore by root into directories that another user owns never reaches outside the target,
// whatever that user renames while it runs: a staging directory swapped for a link to a directory
// of root's after the writes, during the commit or during a roll-back, a directory of the user's
// swapped during the clean-up or before its metadata is set. The other user's move is made by a
// preloaded library at the exact moment chosen (a race by a real second process would hit it only
// now and then); the file system sees the same rename and link either way.
#include <fcntl.h>
#include <glob.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "../modules_common/running_program.h"
#include "krfd_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using krfd_test::describe;
using krfd_test::q;

constexpr uid_t user = 1000;
constexpr time_t old_time = 978307200;  // 2001-01-01 00:00:00 UTC

// A moment and the directory the other user swaps for a link to root's directory "outside" then;
// optionally a call that fails, so that the run takes back what it did.
struct SwapCase {
  std::string label;
  std::string swapped;      // below the target; a pattern for a staging directory
  std::string swap_calls;   // the calls that count for the moment
  std::string swap_path;    // the file they are about, below the target
  int swap_at;              // the Nth such call
  std::string fail_calls;   // "" for none
  std::string fail_path;    // below the target
  int exit_code;
  std::string said;
  std::string from = "";       // below the target: a directory of the user's put at the swapped name
                               // instead of a link
  std::string selection = "";  // -f
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.label; }

// The archive holds t/home/{a,b,file}, t/home/sub/f1, t/home/sub/deep/f2, the user's link
// t/home/sub/ln, t/home/sub/hard (a second name of t/home/b), the directory t/home/x/victim
// (0777, the user's), t/home/newdir/f and, last, z. The target holds t/home, its subdirectories
// but newdir and its files as the user's, and the user's directory t/home/mine with a file "keep";
// "outside" is root's (0700) with root's files a, b, file, ln and the directories victim, deep and
// newdir.
class RestoreIntoAUsersTree : public kr_test::SandboxTest {
 protected:
  void SetUp() override {
    kr_test::SandboxTest::SetUp();
    make_source();
    krfd_test::write_list(dir / "list", {{dir / "src/t", "t"}, {dir / "src/z", "z"}});
    const auto packed = krfd_test::run_krfd({"-c", dir / "list", "-z", "None", "-n", archive});
    ASSERT_EQ(packed.exit_code, 0) << describe(packed);
    make_target();
    make_outside();
  }

  static void own(const std::string& path, uid_t owner, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }

  void make_source() {
    fs::create_directories(dir / "src/t/home/sub/deep");
    fs::create_directories(dir / "src/t/home/x/victim");
    fs::create_directories(dir / "src/t/home/newdir");
    kr_test::write_file(dir / "src/t/home/newdir/f", "archived f");
    for (const std::string name : {"a", "b", "file"}) {
      kr_test::write_file(dir / ("src/t/home/" + name), "archived " + name);
      own(dir / ("src/t/home/" + name), user, 0644);
    }
    const std::string value = "archived";
    ASSERT_EQ(::setxattr((dir / "src/t/home/a").c_str(), "user.origin", value.data(), value.size(), 0), 0);
    kr_test::write_file(dir / "src/t/home/sub/f1", "archived f1");
    kr_test::write_file(dir / "src/t/home/sub/deep/f2", "archived f2");
    fs::create_symlink("f1", dir / "src/t/home/sub/ln");
    ASSERT_EQ(::lchown((dir / "src/t/home/sub/ln").c_str(), user, user), 0);
    fs::create_hard_link(dir / "src/t/home/b", dir / "src/t/home/sub/hard");
    krfd_test::write_random(dir / "src/z", 1 << 20, 5);
    for (const std::string name : {"t/home", "t/home/sub", "t/home/sub/deep", "t/home/x", "t/home/newdir"}) {
      own(dir / ("src/" + name), user, 0755);
    }
    own(dir / "src/t/home/x/victim", user, 0777);
  }

  void make_target() {
    fs::create_directories(target + "/t/home/sub/deep");
    fs::create_directories(target + "/t/home/x");
    for (const std::string name : {"t/home", "t/home/sub", "t/home/sub/deep", "t/home/x"}) own(target + "/" + name, user, 0755);
    for (const std::string name : {"a", "b", "file"}) {
      kr_test::write_file(target + "/t/home/" + name, "the user's " + name);
      own(target + "/t/home/" + name, user, 0644);
    }
    fs::create_directories(target + "/t/home/mine");
    kr_test::write_file(target + "/t/home/mine/keep", "the user's keep");
    for (const std::string name : {"t/home/mine", "t/home/mine/keep"}) own(target + "/" + name, user, 0700);
  }

  void make_outside() {
    fs::create_directories(outside + "/victim");
    fs::create_directories(outside + "/deep");
    fs::create_directories(outside + "/newdir");
    for (const std::string name : {"a", "b", "file", "ln"}) {
      kr_test::write_file(outside + "/" + name, "root's " + name);
      own(outside + "/" + name, 0, 0600);
    }
    for (const std::string name : {"victim", "deep", "newdir"}) {
      own(outside + "/" + name, 0, name == "newdir" ? 0755 : 0700);
      krfd_test::set_times(outside + "/" + name, old_time);
    }
    own(outside, 0, 0700);
    krfd_test::set_times(outside, old_time);
  }

  // Everything about "outside" a restore could change: names, content, modes, times, owners.
  std::string state_of_outside() const {
    std::string state = krfd_test::snapshot(outside);
    for (const auto& item : fs::recursive_directory_iterator(outside)) {
      const auto status = krfd_test::lstat_of(item.path());
      state += item.path().string() + " owner " + std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) + "\n";
    }
    const auto status = krfd_test::lstat_of(outside);
    return state + "outside owner " + std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) + "\n";
  }

  std::map<std::string, std::string> moment(const SwapCase& c) const {
    std::map<std::string, std::string> env{{"LD_PRELOAD", KRFD_IO_FAULT_SHIM},
                                           {"KR_IO_SWAP_DIR", target + "/" + c.swapped},
                                           {"KR_IO_SWAP_TO", outside},
                                           {"KR_IO_SWAP_CALLS", c.swap_calls},
                                           {"KR_IO_SWAP_PATH", "*/target/" + c.swap_path},
                                           {"KR_IO_SWAP_AT", std::to_string(c.swap_at)}};
    if (!c.from.empty()) env["KR_IO_SWAP_FROM"] = target + "/" + c.from;
    if (!c.fail_calls.empty()) {
      env.insert({{"KR_IO_FAULT_CALLS", c.fail_calls}, {"KR_IO_FAULT_PATH", "*/target/" + c.fail_path},
                  {"KR_IO_FAULT_AT", "1"}, {"KR_IO_FAULT_ERRNO", std::to_string(EPERM)}});
    }
    return env;
  }

  // True when the other user's move took place: the swapped name is a link now.
  bool swapped(const SwapCase& c) const {
    glob_t found;
    if (::glob((target + "/" + c.swapped + ".swapped").c_str(), 0, nullptr, &found) != 0) return false;
    const bool moved = found.gl_pathc == 1;
    ::globfree(&found);
    return moved;
  }

  kr_test::TempDir dir;
  std::string archive = dir / "a.krfd";
  std::string target = dir / "target";
  std::string outside = dir / "outside";
};

class KrfdRestoreSwap : public RestoreIntoAUsersTree, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(KrfdRestoreSwap, NeverReachesOutsideTheTarget) {
  const auto& c = GetParam();
  const std::string before = state_of_outside();
  std::vector<std::string> args{"-r", archive, "-d", target};
  if (!c.selection.empty()) args.insert(args.end(), {"-f", c.selection});
  const auto restored = krfd_test::run_krfd(args, 120, moment(c));
  ASSERT_TRUE(swapped(c)) << "the moment never came: " << describe(restored);
  EXPECT_EQ(state_of_outside(), before) << describe(restored);
  EXPECT_EQ(restored.exit_code, c.exit_code) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.out + restored.err, c.said)) << describe(restored);
  // What the user had stays, unless the run put the archive's file in its place.
  const std::string a = kr_test::read_file(target + "/t/home/a");
  const bool a_restored = c.exit_code != 1 && (c.selection.empty() || c.selection == "t/home/a");
  EXPECT_EQ(a, a_restored ? "archived a" : "the user's a");
  // A directory the user put in the run's way is the user's still, with all it holds.
  if (!c.from.empty()) {
    EXPECT_EQ(kr_test::read_file(target + "/" + c.swapped + "/keep"), "the user's keep") << describe(restored);
  }
}

const std::string staging = "t/home/.krfd-restore.*";
const std::string sub_staging = "t/home/sub/.krfd-restore.*";

INSTANTIATE_TEST_SUITE_P(
    Moments, KrfdRestoreSwap,
    ::testing::Values(
        SwapCase{"after_the_writes", staging, "syncfs", "*", 1, "", "", 1, "is no longer where this run made it"},
        // The disk writer could not set a's extended attribute: the run sets it (and checks a's owner
        // and mode) once more, by a's name in its staging directory.
        SwapCase{"while_an_attribute_is_set_again", staging, "fsetxattr", "t/home/.krfd-restore.*/a", 1, "fsetxattr",
                 "t/home/.krfd-restore.*/a", 1, "was moved or replaced"},
        // Everything is written once z's file is closed; the disk writer's own close comes next.
        SwapCase{"before_the_disk_writer_closes", staging, "close", ".krfd-restore.*/z", 1, "", "", 1,
                 "is no longer where this run made it"},
        SwapCase{"during_the_commit", staging, "renameat2", "t/home/.krfd-restore.*/a", 1, "", "", 100,
                 "was moved or replaced while the run went on"},
        SwapCase{"during_a_roll_back", staging, "renameat2", "t/home/.krfd-restore.*/file", 2, "renameat2", "z", 1,
                 "cannot put 'z' in place"},
        // The third removal in the staging directory of t/home/sub/deep, which holds its marker and
        // the f2 taken back, is that of the staging directory itself; the times of its parent,
        // reached through t/home/sub, are given back next.
        SwapCase{"during_the_clean_up", "t/home/sub", "unlink,unlinkat,rmdir,remove",
                 "t/home/sub/deep/.krfd-restore.*", 3, "renameat2", "z", 1, "cannot put 'z' in place"},
        SwapCase{"before_the_directory_check", "t/home/x", "unlink,unlinkat,rmdir,remove",
                 "t/home/x/.krfd-restore.*", 1, "", "", 100, "t/home/x: it is no longer a directory"},
        // Once the times of t/home/x are being set, the run must not come back to it by its name.
        SwapCase{"during_the_directory_check", "t/home/x", "futimens,utimensat", "t/home/x", 1, "", "", 0, ""},
        // Inside the disk writer's work for one member: each name it resolves must lie in the
        // staging directory the run holds, not be looked up again from the target.
        SwapCase{"before_a_file_is_created", staging, "open,open64,openat,openat64", "t/home/.krfd-restore.*/b", 1,
                 "", "", 1, "is no longer where this run made it"},
        SwapCase{"before_a_directory_is_made", staging, "mkdir,mkdirat", "t/home/.krfd-restore.*/newdir", 1, "", "",
                 1, "is no longer where this run made it"},
        SwapCase{"before_a_directory_gets_its_owner", staging, "chown,lchown,fchownat",
                 "t/home/.krfd-restore.*/newdir", 1, "", "", 1, "is no longer where this run made it"},
        SwapCase{"before_a_link_is_made", sub_staging, "symlink,symlinkat", "t/home/sub/.krfd-restore.*/ln", 1, "",
                 "", 1, "is no longer where this run made it"},
        SwapCase{"before_a_link_gets_its_owner", sub_staging, "chown,lchown,fchownat", "t/home/sub/.krfd-restore.*/ln",
                 1, "", "", 1, "is no longer where this run made it"},
        SwapCase{"before_a_link_gets_its_times", sub_staging, "utimensat,lutimes", "t/home/sub/.krfd-restore.*/ln", 1,
                 "", "", 1, "is no longer where this run made it"},
        // The first name of t/home/sub/hard lies in the staging directory of t/home.
        SwapCase{"before_a_hard_link_is_made", sub_staging, "link,linkat", "t/home/sub/.krfd-restore.*/hard", 1, "",
                 "", 1, "is no longer where this run made it"},
        // -f leaves out t/home/b: its data is held for t/home/sub/hard, in a second reading.
        SwapCase{"before_held_data_is_written", sub_staging, "open,open64,openat,openat64",
                 "t/home/sub/.krfd-restore.*.held.*", 1, "", "", 1, "is no longer where this run made it", "",
                 "t/home/sub"},
        SwapCase{"before_a_link_to_held_data_is_made", sub_staging, "link,linkat", "t/home/sub/.krfd-restore.*/hard",
                 1, "", "", 1, "is no longer where this run made it", "", "t/home/sub"},
        // The user's own directory, swapped as the run makes its staging directory there, and
        // once the disk writer has looked at the member's path, before it creates the file: a
        // writer that makes missing parents by name would make the staging directory anew outside.
        SwapCase{"before_a_staging_directory_is_made_in_the_users_directory", "t/home/sub", "mkdir,mkdirat",
                 "t/home/sub/.krfd-restore.*", 1, "", "", 1, "'t/home/sub' is in the way"},
        SwapCase{"before_a_file_is_created_in_the_users_directory", "t/home/sub", "open,open64,openat,openat64",
                 "t/home/sub/.krfd-restore.*/f1", 1, "", "", 1, "'t/home/sub' is in the way"},
        // The user puts a directory of its own at a name the run gave (or is giving) a member: the
        // commit and its roll-back move only what the run identified, and nothing of the user's is
        // removed. A name that was taken when the run looked is exchanged by the first rename.
        SwapCase{"a_directory_put_at_an_exchanged_name", "t/home/file", "renameat2", "t/home/.krfd-restore.*/file", 1,
                 "", "", 1, "cannot put 't/home/file' in place", "t/home/mine"},
        SwapCase{"a_directory_put_at_an_exchanged_name_before_its_roll_back", "t/home/file", "renameat2",
                 "t/home/.krfd-restore.*/file", 2, "renameat2", "z", 1, "cannot take back 't/home/file'", "t/home/mine"},
        SwapCase{"a_directory_put_at_a_new_name_before_its_roll_back", "t/home/newdir", "renameat2",
                 "t/home/.krfd-restore.*/newdir", 2, "renameat2", "z", 1, "cannot take back 't/home/newdir'",
                 "t/home/mine"}),
    [](const auto& info) { return info.param.label; });


// A directory on a selected member's way that its owner moves out of the target, once the run has
// made its staging directory there, putting a new empty directory at its name: the member must
// not be given its final name in the moved directory. The run is held (it stops itself) at a
// chosen moment, the first of the chosen calls: as the disk writer creates the member in that
// staging directory, as the restored files are flushed to the disk (before any final name is
// given) or as the commit gives the member its final name (every directory on the way must still
// be at its name before the run reports success); it goes on once the move is made.
struct MovedParent {
  std::string label;
  std::string selection;   // -f, a file below t/home/sub
  std::string held_calls;  // the calls the run is held at
  std::string held_path;   // the file they are about, below the test's directory (where "target" is)
  // The run is held at each later chosen call too, and the moved directory must have nothing new
  // then: no name is given before the directories on the way are checked.
  bool watched = false;
};

void PrintTo(const MovedParent& c, std::ostream* os) { *os << c.label; }

class KrfdParentMovedAway : public RestoreIntoAUsersTree, public ::testing::WithParamInterface<MovedParent> {};

// The names in the directory but for those of the run's staging directories.
std::set<std::string> names_beside_staging(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(directory)) {
    const std::string name = item.path().filename().string();
    if (!name.starts_with(".krfd-restore.")) names.insert(name);
  }
  return names;
}

TEST_P(KrfdParentMovedAway, NeverRestoresIntoTheMovedDirectory) {
  const auto& c = GetParam();
  const std::string users_own = dir / "users_own";  // the user's, outside the target
  fs::create_directories(users_own);
  own(users_own, user, 0755);
  const std::string moved = users_own + "/sub";
  const std::string sub_before = krfd_test::snapshot(target + "/t/home/sub");
  const auto names_before = names_beside_staging(target + "/t/home/sub");
  const std::string line = "exec " + q(krfd_test::krfd_path) + " -r " + q(archive) + " -d " + q(target) + " -f " +
                           q(c.selection) + " 2>&1";
  kr_signal_test::RunningProgram krfd({"/bin/sh", "-c", line}, {{"LD_PRELOAD", KRFD_IO_FAULT_SHIM},
                                                                {"KR_IO_STOP_CALLS", c.held_calls},
                                                                {"KR_IO_STOP_PATH", dir / c.held_path}});
  const bool held = kr_signal_test::go_on_from_each_stop(krfd, [&](bool first) {
    if (first) {
      fs::rename(target + "/t/home/sub", moved);
      fs::create_directory(target + "/t/home/sub");
      own(target + "/t/home/sub", user, 0755);
    } else if (c.watched) {
      EXPECT_EQ(names_beside_staging(moved), names_before) << "a name was given in the moved directory";
    }
  });
  ASSERT_TRUE(held) << "the run was never held: " << krfd.out();
  const auto restored = krfd.finish(120s);

  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.out, "'t/home/sub' is no longer the directory that was restored into"))
      << describe(restored);
  // Nothing of the run stays in the moved directory, and nothing came into the new one.
  EXPECT_EQ(krfd_test::snapshot(moved), sub_before) << describe(restored);
  EXPECT_TRUE(fs::is_empty(target + "/t/home/sub")) << describe(restored);
}

const std::string opens = "open,open64,openat,openat64";

INSTANTIATE_TEST_SUITE_P(
    Ways, KrfdParentMovedAway,
    ::testing::Values(
        MovedParent{"its_parent", "t/home/sub/f1", opens, "target/t/home/sub/.krfd-restore.*/f1"},
        MovedParent{"a_directory_above_its_parent", "t/home/sub/deep/f2", opens,
                    "target/t/home/sub/deep/.krfd-restore.*/f2"},
        // Any rename, in the target or in the moved directory.
        MovedParent{"its_parent_during_the_flush", "t/home/sub/f1", "syncfs,renameat2", "*", true},
        MovedParent{"its_parent_during_the_commit", "t/home/sub/f1", "renameat2",
                    "target/t/home/sub/.krfd-restore.*/f1"}),
    [](const auto& info) { return info.param.label; });

class KrfdNameFreedBeforeTheCommit : public RestoreIntoAUsersTree {};

// The user's t/home/file, there when the run looked at its name, is removed by its owner while
// the restored files are flushed to the disk: the commit gives the member the name as it gives
// any free one, and the restore succeeds.
TEST_F(KrfdNameFreedBeforeTheCommit, IsGivenToTheMember) {
  const std::string taken = target + "/t/home/file";
  kr_signal_test::RunningProgram krfd(
      {krfd_test::krfd_path, "-r", archive, "-d", target},
      {{"LD_PRELOAD", KRFD_IO_FAULT_SHIM}, {"KR_IO_STOP_CALLS", "syncfs"}, {"KR_IO_STOP_PATH", target + "*"}});
  const bool held = kr_signal_test::go_on_from_each_stop(krfd, [&](bool first) {
    if (first) fs::remove(taken);
  });
  ASSERT_TRUE(held) << "the run was never held: " << krfd.out();
  const auto restored = krfd.finish(120s);
  EXPECT_EQ(restored.exit_code, 0) << describe(restored);
  EXPECT_EQ(kr_test::read_file(taken), "archived file") << describe(restored);
  EXPECT_EQ(kr_test::read_file(target + "/t/home/a"), "archived a");
}

// A directory named like a dead run's staging directory, with the mark such a run writes, that
// another user made in a directory of its own: the restore must not take it for its own.
struct ForgedStaging {
  std::string label;
  uid_t owner;
  mode_t mode;
  bool removed;  // as a dead run's own staging directory
};

void PrintTo(const ForgedStaging& c, std::ostream* os) { *os << c.label; }

class KrfdForgedStaging : public RestoreIntoAUsersTree, public ::testing::WithParamInterface<ForgedStaging> {};

pid_t a_pid_that_is_gone() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// The mark a staging run writes into its directory: the directory's device, inode and birth.
std::string mark_of(const std::string& directory) {
  struct statx status {};
  EXPECT_EQ(::statx(AT_FDCWD, directory.c_str(), 0, STATX_INO | STATX_BTIME, &status), 0) << directory;
  std::string text = "krfd restore staging directory\ndevice " + std::to_string(status.stx_dev_major) + ":" +
                     std::to_string(status.stx_dev_minor) + " inode " + std::to_string(status.stx_ino) + " born ";
  text += (status.stx_mask & STATX_BTIME) != 0
              ? std::to_string(status.stx_btime.tv_sec) + "." + std::to_string(status.stx_btime.tv_nsec)
              : std::string("unknown");
  return text + "\n";
}

// Each of its subdirectories, 0300, is swapped for a link to root's file "a" outside as the run
// would make it searchable: a run that empties the directory by name would change root's file.
TEST_P(KrfdForgedStaging, IsRemovedOnlyWhenItIsTheRunsOwn) {
  const auto& c = GetParam();
  const std::string name = ".krfd-restore." + std::to_string(a_pid_that_is_gone()) + ".0123456789abcdef";
  const std::string forged = target + "/t/home/" + name;
  fs::create_directories(forged + "/sub");
  kr_test::write_file(forged + "/sub/kept", "the user's");
  kr_test::write_file(forged + "/" + name, mark_of(forged));
  own(forged + "/sub", c.owner, 0300);
  own(forged + "/" + name, c.owner, 0600);
  own(forged, c.owner, c.mode);
  const std::string before = state_of_outside();
  const std::string forged_before = krfd_test::snapshot(forged);

  const auto restored = krfd_test::run_krfd({"-r", archive, "-d", target}, 120,
                                            {{"LD_PRELOAD", KRFD_IO_FAULT_SHIM},
                                             {"KR_IO_SWAP_DIR", forged + "/sub"},
                                             {"KR_IO_SWAP_TO", outside + "/a"},
                                             {"KR_IO_SWAP_CALLS", "chmod,fchmodat"}});
  EXPECT_EQ(restored.exit_code, 0) << describe(restored);
  EXPECT_EQ(state_of_outside(), before) << describe(restored);
  if (c.removed) {
    EXPECT_FALSE(krfd_test::exists(forged)) << describe(restored);
  } else {
    EXPECT_EQ(krfd_test::snapshot(forged), forged_before) << describe(restored);
  }
}

INSTANTIATE_TEST_SUITE_P(Owners, KrfdForgedStaging,
                         ::testing::Values(ForgedStaging{"of_another_user", user, 0700, false},
                                           ForgedStaging{"open_to_others", 0, 0755, false},
                                           ForgedStaging{"of_the_runs_user", 0, 0700, true}),
                         [](const auto& info) { return info.param.label; });

// ---- The directories on the way to a deep member ----------------------------------------------

struct UmaskCase {
  std::string label;
  mode_t umask;
};

void PrintTo(const UmaskCase& c, std::ostream* os) { *os << c.label; }

class KrfdParentsOfADeepMember : public ::testing::TestWithParam<UmaskCase> {};

// -f of a deep member alone: the target lacks the directories t/home/evil and t/home/evil/sdir on
// its way, and the run makes them, each with 0777 less the caller's umask as a tool that extracts
// makes them. Whatever that umask, nothing is left to look up by name once the run is back in the
// target: a FIFO stands at each path a directory on the member's way has below a directory of the
// run's staging area (evil/sdir, below the staging directory; sdir, below evil), taken from the
// target, the user's evil/sdir among them, and an open of one would wait for a writer for ever (the
// disk writer, left to make a missing parent with a mode that the umask keeps from being final,
// sets that mode by such a name when it closes). The time limit only turns such a hang into a
// failure.
TEST_P(KrfdParentsOfADeepMember, AreMadeWithNothingLeftToLookUpByNameAfterwards) {
  const mode_t umask = GetParam().umask;
  kr_test::TempDir dir;
  fs::create_directories(dir / "src/t/home/evil/sdir");
  kr_test::write_file(dir / "src/t/home/evil/sdir/f", "archived f");
  krfd_test::write_list(dir / "list", {{dir / "src/t", "t"}});
  const std::string archive = dir / "a.krfd";
  const auto packed = krfd_test::run_krfd({"-c", dir / "list", "-z", "None", "-n", archive});
  ASSERT_EQ(packed.exit_code, 0) << describe(packed);
  const std::string target = dir / "target";
  fs::create_directories(target + "/t/home");
  fs::create_directories(target + "/evil");
  const std::vector<std::string> fifos{target + "/evil/sdir", target + "/sdir"};
  for (const auto& fifo : fifos) ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {target + "/t/home", target + "/evil", fifos[0]}) {
    ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
  }

  char shown[8];
  std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(umask));
  const auto restored = krfd_test::run_line(std::string("umask ") + shown + "; exec " + q(krfd_test::krfd_path) +
                                                " -r " + q(archive) + " -d " + q(target) + " -f t/home/evil/sdir/f",
                                            120);
  ASSERT_FALSE(restored.timed_out) << "the restore hangs in an open of the user's FIFO\n" << describe(restored);
  EXPECT_EQ(restored.exit_code, 0) << describe(restored);
  EXPECT_EQ(kr_test::read_file(target + "/t/home/evil/sdir/f"), "archived f");
  for (const std::string name : {"t/home/evil", "t/home/evil/sdir"}) {
    EXPECT_EQ(krfd_test::lstat_of(target + "/" + name).st_mode & 07777, 0777 & ~umask) << name;
  }
  for (const auto& fifo : fifos) {
    const auto status = krfd_test::lstat_of(fifo);
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << fifo;
    EXPECT_EQ(status.st_mode & 07777, 0644u) << fifo;
  }
  EXPECT_EQ(krfd_test::lstat_of(fifos[0]).st_uid, user);
}

INSTANTIATE_TEST_SUITE_P(Umasks, KrfdParentsOfADeepMember,
                         ::testing::Values(UmaskCase{"umask_000", 0}, UmaskCase{"umask_022", 022},
                                           UmaskCase{"umask_0277", 0277}),
                         [](const auto& info) { return info.param.label; });

}  // namespace
