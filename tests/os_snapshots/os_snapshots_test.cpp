// OS snapshots of a module, end to end: kr_module_test takes them in a backup as a module would
// (module parameters use_snapshot, snapshot_type and the hook scripts; tests/test_module), with
// real loop devices, real read-only mounts ("ro,norecovery", ",nouuid" for XFS), real hook
// scripts and our krfd. LVM and dattobd cannot run here; their tools are the stand-ins of
// tests/os_snapshot_tools, which copy the origin device into a new loop device, so what is mounted
// is a real file system.
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_probe.h"
#include "harness.h"
#include "module_program.h"
#include "running_program.h"
#include "snapshot_tools.h"

namespace {

namespace fs = std::filesystem;
using kr_snapshot_test::DeviceNode;
using kr_snapshot_test::LoopDevice;
using kr_snapshot_test::Mount;
using kr_snapshot_test::StandIns;

// Every run uses this task id; the snapshot's mount directory is named after it, and the LVM
// snapshot's device name ends with it.
const std::string task = "task-1";
const std::string lv_name = "kr_vg-kr_lv";
// The device-mapper node the LVM origins are mounted from.
const std::string lv_origin = "/dev/mapper/" + lv_name;
// The name the tests expect for the snapshot of lv_origin:
// "/dev/mapper/kr_vg-kr_lv--kr--snap--task-1".
const std::string lv_snapshot = lv_origin + "--kr--snap--" + task;
// Hook scripts are written here, and each one appends its path and argument to the file "ran" in
// this folder.
const std::string scripts_dir = "/opt/korvane/scripts";

// Returns the first line starting with prefix, or "" when there is none, so a comparison with a
// whole expected line fails and shows the empty text.
std::string line_of(const std::string& out, const std::string& prefix) {
  for (const auto& line : kr_test::split_lines(out)) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// An origin the resource lies on: a mounted loop device holding data/file.txt, mounted as
// device-mapper names a logical volume ("lvm" in lsblk) or by its loop device.
class Origin {
 public:
  // `claimed_fstype`: what lsblk says the file system is, when it is not what it is.
  Origin(const StandIns& stand_ins, const std::string& directory, const std::string& fstype, bool as_lvm,
         const std::string& lv = lv_name, const std::string& claimed_fstype = "")
      : device_(fstype, fstype == "xfs" ? 320 : 32) {
    // Starts as the loop device; an LVM origin is named by a /dev/mapper node of the same device
    // instead.
    std::string path = device_.path();
    if (as_lvm) {
      node_.emplace("/dev/mapper/" + lv, device_.path());
      path = node_->path();
      stand_ins.lsblk_member(path, "type", "\"lvm\"");
      stand_ins.lsblk_member(path, "name", "\"" + lv + "\"");
    }
    // A false fstype makes the module choose mount options for the wrong file system; with XFS
    // claimed as ext4, the snapshot is mounted without nouuid.
    if (!claimed_fstype.empty()) stand_ins.lsblk_member(path, "fstype", "\"" + claimed_fstype + "\"");
    // Mounted by the node's path, so /proc/mounts names /dev/mapper/... for an LVM origin.
    mount_.emplace(path, directory);
    fs::create_directories(directory + "/data");
    kr_test::write_file(directory + "/data/file.txt", "origin content\n");
    mount_->settle();
  }
  const std::string& directory() const { return mount_->directory(); }
  std::string resource() const { return directory() + "/data"; }

 private:
  // Destroyed in reverse order: the mount goes first, then the node, then the loop device.
  LoopDevice device_;
  std::optional<DeviceNode> node_;
  std::optional<Mount> mount_;
};

class OsSnapshotTest : public kr_test::SandboxTest {
 protected:
  void SetUp() override {
    // The sandbox is set up before anything is written below /opt/korvane.
    SandboxTest::SetUp();
    // work_ holds a blank; the module is given it as its work directory and mounts the snapshot
    // below it, at snapshot_directory_.
    fs::create_directories(work_);
    // A run with a task id reads the task's secret first.
    kr_test::write_file("/opt/korvane/var/tasks/task_secret_" + task, "task secret\n");
  }

  void write_script(const std::string& name, int status) {
    const std::string path = scripts_dir + "/" + name;
    // The script writes "$0 $1", its path and its first argument (before, after or error, as the
    // expectations show), then ends with status.
    kr_test::write_file(path, "#!/bin/sh\necho \"$0 $1\" >> " + scripts_dir + "/ran\nexit " +
                                  std::to_string(status) + "\n");
    // Only the owner may read, write and run it.
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string scripts_ran() const {
    return fs::exists(scripts_dir + "/ran") ? kr_test::read_file(scripts_dir + "/ran") : "";
  }

  std::vector<std::string> arguments(const std::string& resource, const std::string& parameters,
                                     const std::optional<std::string>& task_id = task) const {
    // Resource, work directory and the -e parameters; -T is added only when a task id is given, so
    // nullopt tests a run without one.
    std::vector<std::string> words{"-b", resource, "-d", work_, "-n", "nm", "--autonomous"};
    if (task_id) words.insert(words.end(), {"-T", *task_id});
    words.insert(words.end(), {"-e", parameters});
    return words;
  }

  kr_module_program::Outcome backup(const std::string& resource, const std::string& parameters,
                                    const std::optional<std::string>& task_id = task) {
    return kr_module_program::run(arguments(resource, parameters, task_id));
  }

  // Nothing of a snapshot is left: no volume, no dattobd snapshot, no mount, no mount directory.
  void expect_nothing_left(const std::string& mount_directory) const {
    EXPECT_TRUE(stand_ins_.lvm_volumes().empty());
    EXPECT_TRUE(stand_ins_.datto_snapshots().empty());
    EXPECT_FALSE(kr_snapshot_test::is_mount_point(mount_directory));
    EXPECT_FALSE(fs::exists(mount_directory));
  }

  // Declared before work_ because members initialize in declaration order, and work_ and
  // snapshot_directory_ are built from dir_.
  StandIns stand_ins_;
  kr_test::TempDir dir_;
  std::string work_ = dir_ / "work dir";
  // The directory where the module mounts the resource's snapshot: the task id below the work
  // directory.
  std::string snapshot_directory_ = work_ + "/" + task;
};

// --- Taking the snapshot of the resource ---------------------------------------------------------

struct SuccessCase {
  std::string name;
  std::string fstype;
  std::string type;  // snapshot_type
  std::string device;
  // A percentage of the origin's size; empty keeps the module's default.
  std::string size_percent = "";  // snapshot_size, when not the default
};

void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.name; }

class SnapshotOfTheResource : public OsSnapshotTest, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(SnapshotOfTheResource, IsMountedReadOnlyWhileTheBackupRunsAndRemovedAfterwards) {
  const auto& c = GetParam();
  if (c.type == "dattobd") stand_ins_.load_dattobd();
  // Only the LVM cases mount the origin through a /dev/mapper node.
  const Origin origin(stand_ins_, dir_ / "origin mount", c.fstype, c.type == "lvm");
  write_script("before.sh", 0);
  write_script("after.sh", 0);

  // "1" becomes ",snapshot_size:1"; an empty value adds nothing.
  const std::string size = c.size_percent.empty() ? "" : ",snapshot_size:" + c.size_percent;
  const auto outcome = backup(origin.resource(), "use_snapshot:true,snapshot_type:" + c.type + size +
                                                     ",script_before_snapshot:/opt/korvane/scripts/before.sh,"
                                                     "script_after_snapshot:/opt/korvane/scripts/after.sh,"
                                                     "test_os_snapshot:resource");
  EXPECT_EQ(outcome.process.exit_code, 0) << outcome.process.out << outcome.process.err;
  // The whole line is compared, so the device and the mount directory must be exactly those of the
  // snapshot.
  EXPECT_EQ(line_of(outcome.out, "TEST OS SNAPSHOT: "), "TEST OS SNAPSHOT: created=1 defect=0 held=1 records=0 device=" +
                                                           c.device + " mount=" + snapshot_directory_);
  EXPECT_TRUE(has(outcome.out, "TEST OS SNAPSHOT FILE: data/file.txt\n"));
  EXPECT_TRUE(has(outcome.out, "TEST OS SNAPSHOT REMOVED: 1\n"));
  // Only the before and after scripts ran, in that order, each with its argument.
  EXPECT_EQ(scripts_ran(), "/opt/korvane/scripts/before.sh before\n/opt/korvane/scripts/after.sh after\n");
  const std::string records = outcome.process.out + outcome.process.err;
  EXPECT_TRUE(has(records, "Mount: " + snapshot_directory_ + ", block device: " + c.device));
  EXPECT_TRUE(has(records, "Unmount successful: " + snapshot_directory_));
  expect_nothing_left(snapshot_directory_);
}

// The LVM snapshot is named after the origin and the task; the dattobd one is the first minor,
// /dev/datto0.
INSTANTIATE_TEST_SUITE_P(Cases, SnapshotOfTheResource,
                         ::testing::Values(SuccessCase{"lvm_ext4", "ext4", "lvm", lv_snapshot},
                                           SuccessCase{"lvm_xfs_needs_nouuid", "xfs", "lvm", lv_snapshot},
                                           SuccessCase{"dattobd_ext4", "ext4", "dattobd", "/dev/datto0"},
                                           SuccessCase{"dattobd_xfs", "xfs", "dattobd", "/dev/datto0"},
                                           // 1 % of 32 MiB: dbdctl is asked for 0 MiB.
                                           SuccessCase{"dattobd_under_one_mib", "ext4", "dattobd", "/dev/datto0", "1"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(OsSnapshotTest, TheSnapshotSizeIsTheShareOfTheDeviceInWholeSectors) {
  const Origin origin(stand_ins_, dir_ / "origin", "ext4", true);
  const auto outcome = backup(origin.resource(), "use_snapshot:true,snapshot_type:lvm,snapshot_size:10,"
                                                 "test_os_snapshot:resource");
  ASSERT_EQ(outcome.process.exit_code, 0) << outcome.process.out;
  // 10 % of 32 MiB is 3355443.2 bytes: 3355443, then 6553.6 sectors, taken as 6554.
  ASSERT_EQ(stand_ins_.calls_of("lvcreate").size(), 1u);
  // 6554 sectors of 512 bytes are 3355648 bytes, the size lvcreate gets. The ASSERT above means
  // element [0] is read only when exactly one call was recorded; element 0 of a call is the tool's
  // name and element 1 its first argument.
  EXPECT_EQ(stand_ins_.calls_of("lvcreate")[0][1], "--size=3355648B");
}

// --- Each failure step of the creation, and the state it leaves ----------------------------------

struct FailureCase {
  std::string name;
  std::string parameters;  // beyond use_snapshot and test_os_snapshot
  bool as_lvm;
  std::string fstype;
  std::string claimed_fstype;   // what lsblk says instead, "" for the truth
  std::string failing;          // the stand-in that fails, if any
  std::optional<std::string> task_id;
  // The exit status the run must end with.
  unsigned exit_code;
  std::string line;             // the beginning of the TEST OS SNAPSHOT line
  std::string record;           // a record the run wrote
  std::string scripts;          // the scripts that ran
  bool back_end_ran;            // lvcreate was started
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedCreation : public OsSnapshotTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedCreation, LeavesNoSnapshotAndMarksTheBackupDefective) {
  const auto& c = GetParam();
  // Each case builds its own origin; claimed_fstype is "" except where lsblk must misreport the
  // file system.
  const Origin origin(stand_ins_, dir_ / "origin", c.fstype, c.as_lvm, lv_name, c.claimed_fstype);
  if (!c.failing.empty()) stand_ins_.fail(c.failing, "stand-in refuses " + c.failing);
  write_script("good.sh", 0);
  // bad.sh ends with status 3, so any hook slot given it fails.
  write_script("bad.sh", 3);
  write_script("error.sh", 0);

  const auto outcome = backup(origin.resource(),
                              "use_snapshot:true,snapshot_type:lvm,test_os_snapshot:resource" + c.parameters,
                              c.task_id);
  EXPECT_EQ(outcome.process.exit_code, c.exit_code) << outcome.process.out << outcome.process.err;
  // A starts-with test: the cases that fail after lvcreate also name the snapshot device, with the
  // mount left empty.
  EXPECT_EQ(line_of(outcome.out, "TEST OS SNAPSHOT: ").rfind(c.line, 0), 0u) << outcome.out;
  const std::string records = outcome.process.out + outcome.process.err;
  EXPECT_TRUE(has(records, c.record)) << records;
  EXPECT_EQ(scripts_ran(), c.scripts);
  // Compares whether lvcreate was called at all with back_end_ran.
  EXPECT_EQ(!stand_ins_.calls_of("lvcreate").empty(), c.back_end_ran);
  expect_nothing_left(snapshot_directory_);
  // The client's work directory itself is never mounted over nor removed.
  EXPECT_TRUE(fs::is_directory(work_));
  EXPECT_FALSE(kr_snapshot_test::is_mount_point(work_));
}

// The line of a run in which no snapshot was made: no device and no mount.
const std::string not_created = "TEST OS SNAPSHOT: created=0 defect=1 held=0 records=0 device= mount=";
const std::string before_bad = ",script_before_snapshot:/opt/korvane/scripts/bad.sh";
const std::string after_bad = ",script_after_snapshot:/opt/korvane/scripts/bad.sh";
const std::string error_script = ",script_error_snapshot:/opt/korvane/scripts/error.sh";
// The start of each line in the "ran" file.
const std::string ran = "/opt/korvane/scripts/";

// A loop device with snapshot_type lvm is skipped, and ignore_errors_snapshot:false turns exit
// status 100 into 6 with the same record. A failing before script stops the run before lvcreate
// without running the error script. A failing lvcreate, a failing mount or a failing after script
// runs the error script. An XFS origin claimed to be ext4 gets its snapshot made but not mounted.
// A run without a task id is refused before any tool runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedCreation,
    ::testing::Values(
        FailureCase{"lvm_on_a_device_that_is_no_logical_volume", "", false, "ext4", "", "", task, 100, not_created,
                    "Unable to use LVM snapshot for non-LVM volume: loop, skip", "", false},
        FailureCase{"failures_fail_the_backup_when_not_ignored", ",ignore_errors_snapshot:false", false, "ext4", "", "",
                    task, 6, not_created, "Unable to use LVM snapshot for non-LVM volume: loop, skip", "", false},
        FailureCase{"before_script_fails", before_bad + error_script, true, "ext4", "", "", task, 100, not_created,
                    "Script returns code is not NULL", ran + "bad.sh before\n", false},
        FailureCase{"back_end_fails_and_the_error_script_runs", error_script, true, "ext4", "", "lvcreate", task, 100,
                    not_created, "stand-in refuses lvcreate", ran + "error.sh error\n", true},
        FailureCase{"xfs_copy_mounted_without_nouuid_fails", "", true, "xfs", "ext4", "", task, 100,
                    "TEST OS SNAPSHOT: created=0 defect=1 held=0 records=0 device=" + lv_snapshot + " mount=",
                    "mount_OS_snapshot(const string&, std::string&, const string&) const: command: mount -o "
                    "ro,norecovery '" + lv_snapshot + "'",
                    "", true},
        // A failed mount undoes the before script through the error script.
        FailureCase{"failed_mount_runs_the_error_script", error_script, true, "xfs", "ext4", "", task, 100,
                    "TEST OS SNAPSHOT: created=0 defect=1 held=0 records=0 device=" + lv_snapshot + " mount=",
                    "The OS snapshot is removed again, since its creation did not finish", ran + "error.sh error\n",
                    true},
        FailureCase{"after_script_fails", after_bad + error_script, true, "ext4", "", "", task, 100,
                    "TEST OS SNAPSHOT: created=0 defect=1 held=0 records=0 device=" + lv_snapshot + " mount=",
                    "The OS snapshot is removed again, since its creation did not finish",
                    ran + "bad.sh after\n" + ran + "error.sh error\n", true},
        FailureCase{"no_task_id", "", true, "ext4", "", "", std::nullopt, 100, not_created,
                    "an OS snapshot needs a task id that is one file name, not \"\"", "", false}),
    [](const auto& info) { return info.param.name; });

// The command line refuses such task ids before any operation; a module that sets one itself is
// refused here as well.
class SnapshotProbe : public kr_cmdline_test::ProbeModule {
 public:
  // Sets the module's protected state directly rather than through the command line, so task ids
  // the command line refuses reach the snapshot functions; the using lines make those members
  // callable from the tests.
  SnapshotProbe(const std::string& resource, const std::string& work, const std::string& task_id,
                const std::string& type) {
    options_.resource = resource;
    options_.tmp_operation_directory = work;
    options_.task_id = task_id;
    use_snapshot_ = true;
    snapshot_type_ = type;
  }
  using KrModuleUniversal::create_OS_snapshot;
  using KrModuleUniversal::create_OS_snapshot_multiple;
  using KrModuleUniversal::defect_;
  using KrModuleUniversal::remove_OS_snapshot;
  using KrModuleUniversal::umount_OS_snapshot;
};

TEST_F(OsSnapshotTest, TaskIdsThatAreNoFileNameAreRefusedBeforeAnyToolRuns) {
  const Origin origin(stand_ins_, dir_ / "origin", "ext4", true);
  // None of these is a single file name: the empty name, the two dot names, names with a slash,
  // and one with a newline.
  for (const std::string task_id : {"", ".", "..", "../up", "a/b", "new\nline"}) {
    SCOPED_TRACE(task_id);
    SnapshotProbe module(origin.resource(), work_, task_id, "lvm");
    std::string device;
    std::string directory;
    std::string mount_point;
    const kr_test::RecordSink sink;
    // Both ways of creating a snapshot refuse; each writes one Error record, two in all, and marks
    // the module defective.
    EXPECT_FALSE(module.create_OS_snapshot(device, true, directory, mount_point));
    EXPECT_FALSE(module.create_OS_snapshot_multiple(origin.resource(), device, true, directory, mount_point));
    EXPECT_TRUE(module.defect_);
    EXPECT_EQ(sink.of_level("Error").size(), 2u);
    EXPECT_TRUE(kr_cmdline_test::any_contains(sink.of_level("Error"), "an OS snapshot needs a task id that is one file name"));
  }
  EXPECT_TRUE(stand_ins_.calls().empty());
  EXPECT_FALSE(kr_snapshot_test::is_mount_point(work_));
}

// A module may take the snapshot of another device than the resource's: its removal still
// destroys that snapshot, not a lookup of the resource's device.
TEST_F(OsSnapshotTest, RemovalNamesTheDeviceTheSnapshotWasTakenOf) {
  stand_ins_.load_dattobd();
  // A loop-device origin for the resource, and a separate mounted device that the snapshot is
  // taken of instead.
  const Origin resource_origin(stand_ins_, dir_ / "resource origin", "ext4", false);
  const LoopDevice other("ext4", 16);
  const Mount other_mount(other.path(), dir_ / "other origin");
  SnapshotProbe module(resource_origin.resource(), work_, task, "dattobd");
  // device and mount_point are passed in, so the snapshot is made of other, and mount_point comes
  // back unchanged.
  std::string device = other.path();
  std::string directory;
  std::string mount_point = other_mount.directory();
  ASSERT_TRUE(module.create_OS_snapshot(device, true, directory, mount_point));
  EXPECT_EQ(mount_point, other_mount.directory());
  ASSERT_EQ(stand_ins_.datto_snapshots(), std::vector<std::string>{"0 " + other.path()});

  // The removal must destroy the snapshot of other, the only one held, even though the resource
  // lies on another device.
  EXPECT_TRUE(module.remove_OS_snapshot());
  EXPECT_TRUE(stand_ins_.datto_snapshots().empty());
  expect_nothing_left(snapshot_directory_);
}

// The snapshot's device mounted a second time elsewhere: the unmount takes the snapshot's own
// mount directory, not the latest mount of the device.
TEST_F(OsSnapshotTest, UnmountTakesTheMountDirectoryNotTheDevice) {
  stand_ins_.load_dattobd();
  const Origin origin(stand_ins_, dir_ / "origin", "ext4", false);
  SnapshotProbe module(origin.resource(), work_, task, "dattobd");
  std::string device;
  std::string directory;
  std::string mount_point;
  ASSERT_TRUE(module.create_OS_snapshot(device, true, directory, mount_point));
  ASSERT_EQ(directory, snapshot_directory_);
  std::optional<Mount> elsewhere;
  // The snapshot's device is mounted read-only at a second place; it is held in an optional so it
  // can be unmounted mid-test.
  elsewhere.emplace(device, dir_ / "elsewhere", "ro,norecovery");

  EXPECT_TRUE(module.umount_OS_snapshot());
  EXPECT_FALSE(kr_snapshot_test::is_mount_point(snapshot_directory_));
  EXPECT_FALSE(fs::exists(snapshot_directory_));
  EXPECT_TRUE(kr_snapshot_test::is_mount_point(elsewhere->directory()));
  // Still in use elsewhere: the snapshot cannot go yet, and that is no success.
  EXPECT_FALSE(module.remove_OS_snapshot());
  // The dattobd snapshot is still held after the refused removal.
  EXPECT_EQ(stand_ins_.datto_snapshots().size(), 1u);
  // Unmounts the second mount; the snapshot is then no longer in use, and its removal succeeds.
  elsewhere.reset();
  EXPECT_TRUE(module.remove_OS_snapshot());
  expect_nothing_left(snapshot_directory_);
}

// Without use_snapshot the module writes "Snapshots are not used ", calls none of the tools, and
// the backup succeeds.
TEST_F(OsSnapshotTest, WithoutUseSnapshotNothingIsTakenAndTheBackupIsNotDefective) {
  const Origin origin(stand_ins_, dir_ / "origin", "ext4", true);
  const auto outcome = backup(origin.resource(), "snapshot_type:lvm,test_os_snapshot:resource");
  EXPECT_EQ(outcome.process.exit_code, 0) << outcome.process.out;
  EXPECT_EQ(line_of(outcome.out, "TEST OS SNAPSHOT: "),
            "TEST OS SNAPSHOT: created=0 defect=0 held=0 records=0 device= mount=");
  EXPECT_TRUE(has(outcome.process.out + outcome.process.err, "Snapshots are not used "));
  EXPECT_TRUE(stand_ins_.calls().empty());
}

// --- More than one snapshot -------------------------------------------------------------------

TEST_F(OsSnapshotTest, ASecondSnapshotOfTheResourceIsRefusedAndTheFirstIsStillRemoved) {
  const Origin origin(stand_ins_, dir_ / "origin", "ext4", true);
  // "resource+resource" asks for the snapshot of the resource twice in one run.
  const auto outcome = backup(origin.resource(), "use_snapshot:true,snapshot_type:lvm,test_os_snapshot:resource+resource");
  // The refused second snapshot makes the run end with 100, while the first is created and later
  // removed; lvcreate ran only once.
  EXPECT_EQ(outcome.process.exit_code, 100) << outcome.process.out;
  EXPECT_TRUE(has(outcome.out, "TEST OS SNAPSHOT: created=1 defect=0 held=1"));
  EXPECT_TRUE(has(outcome.out, "TEST OS SNAPSHOT: created=0 defect=1 held=1"));
  EXPECT_TRUE(has(outcome.process.out + outcome.process.err, "the OS snapshot of the resource is taken already"));
  EXPECT_TRUE(has(outcome.out, "TEST OS SNAPSHOT REMOVED: 1\n"));
  EXPECT_EQ(stand_ins_.calls_of("lvcreate").size(), 1u);
  expect_nothing_left(snapshot_directory_);
}

TEST_F(OsSnapshotTest, SnapshotsOfSeveralPathsAreEachMountedAndAllRemoved) {
  stand_ins_.load_dattobd();
  const Origin first(stand_ins_, dir_ / "first origin", "ext4", true);
  // The second origin is a plain loop device with XFS, so both file systems are mounted from
  // dattobd snapshots.
  const Origin second(stand_ins_, dir_ / "second origin", "xfs", false);
  const std::string second_mount = work_ + "/second snapshot";
  const auto outcome =
      backup(first.resource(), "use_snapshot:true,snapshot_type:dattobd,test_os_snapshot:path:" + first.resource() +
                                   "+path:" + second.resource() + ">" + second_mount);
  EXPECT_EQ(outcome.process.exit_code, 0) << outcome.process.out << outcome.process.err;
  EXPECT_TRUE(has(outcome.out, "created=1 defect=0 held=0 records=1 device=/dev/datto0 mount=" + snapshot_directory_));
  // Minors are given out in order: datto0 for the first snapshot, datto1 for the second.
  EXPECT_TRUE(has(outcome.out, "created=1 defect=0 held=0 records=2 device=/dev/datto1 mount=" + second_mount));
  std::size_t files = 0;
  // Adding the comparison counts one for each matching line.
  for (const auto& line : kr_test::split_lines(outcome.out)) files += line == "TEST OS SNAPSHOT FILE: data/file.txt";
  EXPECT_EQ(files, 2u);
  EXPECT_TRUE(has(outcome.out, "TEST OS SNAPSHOT REMOVED: 1\n"));
  expect_nothing_left(snapshot_directory_);
  expect_nothing_left(second_mount);
}

TEST_F(OsSnapshotTest, AFailedSnapshotOfSeveralIsRemovedAndTheOthersStay) {
  const Origin first(stand_ins_, dir_ / "first origin", "ext4", true);
  // A second volume name, so its /dev/mapper node doesn't clash with the first origin's.
  const Origin second(stand_ins_, dir_ / "second origin", "ext4", true, "kr_vg-other");
  const auto outcome = backup(first.resource(), "use_snapshot:true,snapshot_type:lvm,test_os_snapshot:path:" +
                                                    first.resource() + "+path:" + second.resource() + ">" + work_);
  // The second one would mount over the work directory, which exists: refused, and removed again.
  EXPECT_EQ(outcome.process.exit_code, 100) << outcome.process.out << outcome.process.err;
  // The first snapshot is made; the second is counted as a record but not created.
  EXPECT_TRUE(has(outcome.out, "created=1 defect=0 held=0 records=1"));
  EXPECT_TRUE(has(outcome.out, "created=0 defect=1 held=0 records=1"));
  EXPECT_TRUE(has(outcome.process.out + outcome.process.err, ": Create directory failed: " + work_));
  EXPECT_TRUE(has(outcome.out, "TEST OS SNAPSHOT REMOVED: 1\n"));
  expect_nothing_left(snapshot_directory_);
  // The refused mount directory is the work directory, which must stay.
  EXPECT_TRUE(fs::is_directory(work_));
}

// --- Shutdown -----------------------------------------------------------------------------------

TEST_F(OsSnapshotTest, ATerminatedRunUnmountsAndRemovesItsSnapshots) {
  const Origin origin(stand_ins_, dir_ / "origin", "ext4", true);
  kr_signal_test::RunningProgram program(
      [&] {
        std::vector<std::string> argv{kr_module_program::program};
        for (const auto& word : arguments(origin.resource(), "use_snapshot:true,snapshot_type:lvm,"
                                                             "test_os_snapshot:resource,"
                                                             "test_prepare_resource_before_backup:sleep:600;true")) {
          argv.push_back(word);
        }
        return argv;
      }(),
      {{"PATH", "/opt/korvane/bin:/usr/sbin:/usr/bin:/sbin:/bin"}});
  ASSERT_TRUE(program.wait_for_output("TEST OS SNAPSHOT: created=1", std::chrono::seconds(120))) << program.out();
  // Waiting for the hook's line makes sure SIGTERM arrives while the snapshot exists and the hook
  // is running.
  ASSERT_TRUE(program.wait_for_output("TEST HOOK: prepare_resource_before_backup", std::chrono::seconds(60)));
  ASSERT_TRUE(kr_snapshot_test::is_mount_point(snapshot_directory_));
  // Exactly one LVM snapshot, the one of this task, exists before the signal.
  ASSERT_EQ(stand_ins_.lvm_volumes(), std::vector<std::string>{lv_snapshot});

  program.send(SIGTERM);
  const auto ending = program.wait(std::chrono::seconds(120));
  ASSERT_TRUE(ending.has_value());
  // The status the run must end with after SIGTERM.
  EXPECT_EQ(ending->exit_code, 17);
  EXPECT_TRUE(has(program.out() + program.err(), "Unmount successful: " + snapshot_directory_));
  EXPECT_TRUE(has(program.out() + program.err(), "LVM snapshot was removed: " + lv_snapshot));
  expect_nothing_left(snapshot_directory_);
}

struct ScriptShutdownCase {
  std::string name;
  bool multiple;  // create_OS_snapshot_multiple, else the snapshot of the resource
};

void PrintTo(const ScriptShutdownCase& c, std::ostream* os) { *os << c.name; }

class ShutdownDuringTheAfterScript : public OsSnapshotTest, public ::testing::WithParamInterface<ScriptShutdownCase> {};

// The snapshot is mounted before the after script runs: a shutdown while the script runs must
// unmount it, or the removal of the snapshot fails on a file system in use and both stay.
TEST_P(ShutdownDuringTheAfterScript, UnmountsAndRemovesTheSnapshot) {
  const auto& c = GetParam();
  const Origin origin(stand_ins_, dir_ / "origin", "ext4", true);
  // A path step mounts at its own directory below the work directory; the resource step mounts at
  // the task's directory.
  const std::string mount_directory = c.multiple ? work_ + "/path snapshot" : snapshot_directory_;
  const std::string step = c.multiple ? "path:" + origin.resource() + ">" + mount_directory : "resource";
  const std::string script = scripts_dir + "/slow.sh";
  // exec replaces the shell with sleep 600, so the script does not return before SIGTERM is sent;
  // its line in "ran" shows that it started.
  kr_test::write_file(script, "#!/bin/sh\necho \"$0 $1\" >> " + scripts_dir + "/ran\nexec sleep 600\n");
  fs::permissions(script, fs::perms::owner_all);
  std::vector<std::string> argv{kr_module_program::program};
  for (const auto& word : arguments(origin.resource(), "use_snapshot:true,snapshot_type:lvm,script_after_snapshot:" +
                                                           script + ",test_os_snapshot:" + step)) {
    argv.push_back(word);
  }
  kr_signal_test::RunningProgram program(argv, {{"PATH", "/opt/korvane/bin:/usr/sbin:/usr/bin:/sbin:/bin"}});
  // The script's line appears only once the script has started, which happens after the snapshot
  // was mounted.
  ASSERT_TRUE(kr_signal_test::eventually([&] { return scripts_ran() == script + " after\n"; }, std::chrono::seconds(120)))
      << program.out() << program.err();
  ASSERT_TRUE(kr_snapshot_test::is_mount_point(mount_directory));
  ASSERT_EQ(stand_ins_.lvm_volumes(), std::vector<std::string>{lv_snapshot});

  program.send(SIGTERM);
  const auto ending = program.wait(std::chrono::seconds(120));
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(ending->exit_code, 17);
  const std::string records = program.out() + program.err();
  EXPECT_TRUE(has(records, "Unmount successful: " + mount_directory)) << records;
  EXPECT_TRUE(has(records, "LVM snapshot was removed: " + lv_snapshot)) << records;
  expect_nothing_left(mount_directory);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShutdownDuringTheAfterScript,
                         ::testing::Values(ScriptShutdownCase{"snapshot_of_the_resource", false},
                                           ScriptShutdownCase{"snapshot_of_a_path", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
