// OS snapshot back-ends. LVM and dattobd cannot run on this machine (no device-mapper, no
// loadable kernel modules), so lvcreate, lvremove, lsmod, dbdctl and the read of /proc/datto-info
// are the stand-ins of tests/os_snapshot_tools, mounted over the tools inside this test's private
// namespace only. They copy the real origin device (a loop device with ext4) into a new loop
// device, so every snapshot made here mounts as a real file system with the origin's files.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_probe.h"
#include "harness.h"
#include "os_snapshot.h"
#include "snapshot_tools.h"

namespace {

namespace fs = std::filesystem;
using kr_cmdline_test::any_contains;
using kr_snapshot_test::DeviceNode;
using kr_snapshot_test::LoopDevice;
using kr_snapshot_test::Mount;
using kr_snapshot_test::StandIns;
using Call = std::vector<std::string>;

// File that the text "$(touch /tmp/kr-snapshot-backends-injected)" creates only if a name holding
// it is ever run by a shell; its existence after a test marks that test failed.
const std::string injected_marker = "/tmp/kr-snapshot-backends-injected";
// Volume-group/volume name handed to SnapshotLVM::create; the snapshot path is lv_origin, then
// "--kr--snap--", then the suffix, e.g. "/dev/mapper/kr_vg-kr_lv--kr--snap--task-7".
const std::string lv_name = "kr_vg-kr_lv";
const std::string lv_origin = "/dev/mapper/" + lv_name;
// 1.5 × 1048576 bytes; lvcreate receives it as "--size=1572864B", while dbdctl receives it in
// whole MiB as "1".
constexpr std::uint64_t one_and_a_half_mib = 1572864;

// A real origin: a mounted ext4 loop device holding one file, written through to the device.
class SnapshotBackendsTest : public ::testing::Test {
 protected:
  // Runs before SetUp, so the file is already on the origin when any back-end copies the device,
  // and "origin content\n" is what file_in_snapshot must read back.
  SnapshotBackendsTest() : origin_("ext4", 32), mount_(origin_.path(), dir_ / "origin mount") {
    fs::create_directories(mount_.directory() + "/data");
    kr_test::write_file(mount_.directory() + "/data/file.txt", "origin content\n");
    mount_.settle();
  }
  // Deleting the marker first keeps a file left over from an earlier run from failing this test in
  // TearDown.
  void SetUp() override { fs::remove(injected_marker); }
  // Runs after every test of the fixture, not only those that pass odd text, so any stray shell
  // run is caught.
  void TearDown() override { EXPECT_FALSE(fs::exists(injected_marker)) << "a word ran as a shell command"; }

  // What a snapshot device holds, read through a read-only mount of it.
  std::string file_in_snapshot(const std::string& device) {
    // ro keeps the view from writing to the snapshot device, and norecovery lets ext4 mount
    // without replaying a journal, which a copy of a mounted file system may carry; the view is
    // unmounted when the call returns, after the read.
    const Mount snapshot(device, dir_ / "snapshot view", "ro,norecovery");
    return kr_test::read_file(snapshot.directory() + "/data/file.txt");
  }

  // Declared first, so it is built before the loop device and mount and destroyed after them;
  // likewise mount_ follows origin_ and dir_, so it unmounts before the loop device goes and
  // before the directory is removed.
  StandIns stand_ins_;
  kr_test::TempDir dir_;
  LoopDevice origin_;
  Mount mount_;
  // Collects the log records of the whole test; the checks filter them by level: "Info", "Warning"
  // or "Error".
  kr_test::RecordSink sink_;
};

// --- Factory ----------------------------------------------------------------------------------

struct FactoryCase {
  std::string name;
  std::string block_type;
  std::string snapshot_type;
  std::string made;  // "lvm", "dattobd" or "" for none
  // Matched in order, each as a substring of the warning at the same index, and the counts must
  // agree.
  std::vector<std::string> warnings;
  // Substring of an Error record, empty when the case expects no Error.
  std::string error;
};

// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const FactoryCase& c, std::ostream* os) { *os << c.name; }

class Factory : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(Factory, PicksTheBackEndThatFitsTheDevice) {
  const auto& c = GetParam();
  // A sink local to the test, so only records from this one createSnapshot call are counted.
  const kr_test::RecordSink sink;
  const auto snapshot = SnapshotFactory().createSnapshot(c.block_type, c.snapshot_type);
  // The two dynamic_casts tell which back-end class came back; when made is empty, both must fail,
  // which also covers a null result.
  EXPECT_EQ(dynamic_cast<SnapshotLVM*>(snapshot.get()) != nullptr, c.made == "lvm");
  EXPECT_EQ(dynamic_cast<SnapshotDattobd*>(snapshot.get()) != nullptr, c.made == "dattobd");
  const auto warnings = sink.of_level("Warning");
  // ASSERT stops here so the loop below never indexes past the shorter vector.
  ASSERT_EQ(warnings.size(), c.warnings.size());
  for (std::size_t i = 0; i < warnings.size(); ++i) EXPECT_TRUE(kr_cmdline_test::contains(warnings[i], c.warnings[i]));
  EXPECT_EQ(any_contains(sink.of_level("Error"), c.error), !c.error.empty());
}

// LVM needs an LVM block device, while dattobd is accepted on "disk" and on "lvm"; the snapshot
// type is matched case by case, so "LVM" and "" give no back-end and an Error rather than
// Warnings.
INSTANTIATE_TEST_SUITE_P(
    Cases, Factory,
    ::testing::Values(
        FactoryCase{"lvm_on_lvm", "lvm", "lvm", "lvm", {}, ""},
        FactoryCase{"lvm_on_ext4",
                    "ext4",
                    "lvm",
                    "",
                    {"Unable to use LVM snapshot for non-LVM volume: ext4, skip",
                     "SnapshotFactory:: it is impossible to determine the snapshot type. Block device type: ext4, "
                     "snapshot type: lvm"},
                    ""},
        FactoryCase{"dattobd_on_disk", "disk", "dattobd", "dattobd", {}, ""},
        FactoryCase{"dattobd_on_lvm", "lvm", "dattobd", "dattobd", {}, ""},
        FactoryCase{"upper_case_type", "lvm", "LVM", "", {}, "SnapshotFactory:: wrong value of OS snapshot type: LVM"},
        FactoryCase{"no_type", "lvm", "", "", {}, "SnapshotFactory:: wrong value of OS snapshot type: "}),
    [](const auto& info) { return info.param.name; });

// --- LVM ----------------------------------------------------------------------------------------

class LvmBackEnd : public SnapshotBackendsTest {
 protected:
  // Gives lv_origin as a node for the origin loop device, so check and create see the
  // device-mapper path while the data comes from origin_.
  LvmBackEnd() : origin_node_(lv_origin, origin_.path()) {}
  DeviceNode origin_node_;  // how device-mapper names the logical volume
};

TEST_F(LvmBackEnd, MakesAReadableSnapshotOfTheLogicalVolumeAndRemovesIt) {
  SnapshotLVM lvm;
  // Starts as "unchanged", so the EXPECT_EQ below proves that create wrote the snapshot path into
  // it.
  std::string snapshot_device = "unchanged";
  ASSERT_TRUE(lvm.check(lv_origin));
  // The second argument is the VG-LV name and the third the origin's mount point; with suffix
  // "task-7" the path becomes "/dev/mapper/kr_vg-kr_lv--kr--snap--task-7".
  ASSERT_TRUE(lvm.create(lv_origin, lv_name, mount_.directory(), "task-7", one_and_a_half_mib, snapshot_device));

  const std::string path = lv_origin + "--kr--snap--task-7";
  EXPECT_EQ(snapshot_device, path);
  // lvcreate gets the size in bytes with a B suffix and the new path after --name, each as an
  // argument of its own.
  EXPECT_EQ(stand_ins_.calls_of("lvcreate"),
            std::vector<Call>({{"lvcreate", "--size=1572864B", "--snapshot", "--name", path, lv_origin}}));
  EXPECT_EQ(stand_ins_.lvm_volumes(), std::vector<std::string>{path});
  EXPECT_TRUE(any_contains(sink_.of_level("Info"), "The snapshot was created: " + path));
  // Reading the file through the snapshot proves the copy is a mountable ext4 image that holds the
  // origin's content.
  EXPECT_EQ(file_in_snapshot(snapshot_device), "origin content\n");

  // The argument does not pick the volume: remove deletes the path remembered from create, which
  // lvremove receives after -y.
  EXPECT_TRUE(lvm.remove("any device"));
  EXPECT_EQ(stand_ins_.calls_of("lvremove"), std::vector<Call>({{"lvremove", "-y", path}}));
  EXPECT_TRUE(stand_ins_.lvm_volumes().empty());
  EXPECT_TRUE(any_contains(sink_.of_level("Info"), "LVM snapshot was removed: " + path));
  EXPECT_TRUE(sink_.of_level("Error").empty());
}

TEST_F(LvmBackEnd, ASuffixWithShellCharactersStaysOneName) {
  SnapshotLVM lvm;
  std::string snapshot_device;
  // The quote, semicolon and $( ) would split the name or run touch if the name passed through a
  // shell unquoted.
  const std::string suffix = "a'b;$(touch /tmp/kr-snapshot-backends-injected)";
  ASSERT_TRUE(lvm.create(lv_origin, lv_name, mount_.directory(), suffix, one_and_a_half_mib, snapshot_device));
  // Index 4 is the --name value; equality with the whole suffix shows it reached lvcreate as one
  // argument.
  EXPECT_EQ(stand_ins_.calls_of("lvcreate").at(0).at(4), lv_origin + "--kr--snap--" + suffix);
  EXPECT_TRUE(lvm.remove(""));
  // remove("") still finds the volume, because it uses the path stored by create.
  EXPECT_EQ(stand_ins_.calls_of("lvremove").at(0).at(2), lv_origin + "--kr--snap--" + suffix);
}

struct LvmFailureCase {
  std::string name;
  std::string failing;  // the stand-in that fails, or "unreadable"
  bool create_result;
  // Also predicts the last check: true means no snapshot volume is left, whether nothing was made
  // or it was removed.
  bool remove_result;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

void PrintTo(const LvmFailureCase& c, std::ostream* os) { *os << c.name; }

// Inherits LvmBackEnd so each case has the device-mapper node and the mounted origin.
class LvmFailure : public LvmBackEnd, public ::testing::WithParamInterface<LvmFailureCase> {};

TEST_P(LvmFailure, LeavesNoSnapshotVolumeBehindUnlessRemovalFails) {
  const auto& c = GetParam();
  // In this case lvcreate succeeds but the new volume cannot be read, so create has to delete what
  // it made and report false.
  if (c.failing == "unreadable") {
    stand_ins_.lvm_snapshot_unreadable();
  } else {
    stand_ins_.fail(c.failing, "stand-in refuses " + c.failing);
  }
  SnapshotLVM lvm;
  std::string snapshot_device;
  EXPECT_EQ(lvm.create(lv_origin, lv_name, mount_.directory(), "T1", one_and_a_half_mib, snapshot_device),
            c.create_result);
  // remove is tried only after a successful create, since without one there is no stored path to
  // remove.
  if (c.create_result) {
    EXPECT_EQ(lvm.remove(lv_origin), c.remove_result);
  }
  for (const auto& error : c.errors) EXPECT_TRUE(any_contains(sink_.of_level("Error"), error)) << error;
  for (const auto& warning : c.warnings) EXPECT_TRUE(any_contains(sink_.of_level("Warning"), warning)) << warning;
  // Only a failing lvremove leaves the volume behind; a failed create leaves nothing.
  EXPECT_EQ(stand_ins_.lvm_volumes().empty(), c.remove_result);
}

const std::string lvm_create_text = "virtual bool SnapshotLVM::create(";
// The path create builds from suffix "T1".
const std::string path_t1 = "/dev/mapper/kr_vg-kr_lv--kr--snap--T1";

// The logged command text wraps each path in single quotes, though the argument checks above show
// no quote reaching lvcreate itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, LvmFailure,
    ::testing::Values(
        LvmFailureCase{"lvcreate_fails",
                       "lvcreate",
                       false,
                       true,
                       {"): Unable create LVM snapshot for /dev/mapper/kr_vg-kr_lv",
                        "Command: /sbin/lvcreate --size=1572864B --snapshot --name '" + path_t1 +
                            "' '/dev/mapper/kr_vg-kr_lv'",
                        "stand-in refuses lvcreate"},
                       {"LVM snapshot wasn't created"}},
        LvmFailureCase{"snapshot_unreadable",
                       "unreadable",
                       false,
                       true,
                       {"): Unable to read LVM snapshot: " + path_t1 + ". Error: No such file or directory"},
                       {"LVM snapshot has been deleted"}},
        LvmFailureCase{"lvremove_fails",
                       "lvremove",
                       true,
                       false,
                       {"SnapshotLVM: command: /sbin/lvremove -y '" + path_t1 + "'", "stand-in refuses lvremove"},
                       {}}),
    [](const auto& info) { return info.param.name; });

// With no earlier create, the stored path is empty, so remove fails before lvremove is ever
// called.
TEST_F(LvmBackEnd, RemoveBeforeAnyCreateFails) {
  SnapshotLVM lvm;
  EXPECT_FALSE(lvm.remove(lv_origin));
  EXPECT_TRUE(any_contains(sink_.of_level("Error"),
                           "SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot"));
  EXPECT_TRUE(stand_ins_.calls_of("lvremove").empty());
}

// --- dattobd ------------------------------------------------------------------------------------

class DattobdBackEnd : public SnapshotBackendsTest {
 protected:
  // The base SetUp runs first so the marker is cleared; load_dattobd then makes the module appear
  // loaded, which check needs (see module_not_loaded).
  void SetUp() override {
    SnapshotBackendsTest::SetUp();
    stand_ins_.load_dattobd();
  }
  // The COW file sits in the origin's mount point, named ".korvane_dattobd_" followed by the
  // suffix.
  std::string cow_file(const std::string& suffix) const { return mount_.directory() + "/.korvane_dattobd_" + suffix; }
};

TEST_F(DattobdBackEnd, MakesASnapshotOfAnyDeviceAndDestroysIt) {
  SnapshotDattobd dattobd;
  std::string snapshot_device;
  ASSERT_TRUE(dattobd.check(origin_.path()));
  // With no snapshot in the state yet, the free minor is 0, which also yields /dev/datto0 below.
  EXPECT_TRUE(any_contains(sink_.of_level("Info"), "Free dattobd minor to create a snapshot: 0"));
  // 3 × 1048576 + 5 bytes reaches dbdctl as "-f 3", the remainder dropped; the name argument does
  // not appear in the dbdctl call.
  ASSERT_TRUE(dattobd.create(origin_.path(), "ignored", mount_.directory(), "T1", 3 * 1048576 + 5, snapshot_device));

  EXPECT_EQ(snapshot_device, "/dev/datto0");
  EXPECT_EQ(stand_ins_.calls_of("dbdctl"),
            std::vector<Call>({{"dbdctl", "setup-snapshot", "-f", "3", origin_.path(), cow_file("T1"), "0"}}));
  // Each state entry reads as minor, a space, then the block device.
  EXPECT_EQ(stand_ins_.datto_snapshots(), std::vector<std::string>{"0 " + origin_.path()});
  EXPECT_TRUE(fs::exists(cow_file("T1")));
  EXPECT_EQ(file_in_snapshot(snapshot_device), "origin content\n");

  EXPECT_TRUE(dattobd.remove(origin_.path()));
  // destroy is given the minor, not the device path.
  EXPECT_EQ(stand_ins_.calls_of("dbdctl").back(), (Call{"dbdctl", "destroy", "0"}));
  EXPECT_TRUE(stand_ins_.datto_snapshots().empty());
  EXPECT_TRUE(any_contains(sink_.of_level("Info"), "Dattobd snapshot was destroyed: /dev/datto0"));
  EXPECT_TRUE(sink_.of_level("Error").empty());
}

TEST_F(DattobdBackEnd, ASecondSnapshotOfTheDeviceIsRefusedAndNamesTheFirst) {
  SnapshotDattobd first;
  std::string snapshot_device;
  ASSERT_TRUE(first.check(origin_.path()));
  ASSERT_TRUE(first.create(origin_.path(), "", mount_.directory(), "T1", 2 * 1048576, snapshot_device));

  SnapshotDattobd second;
  // The refusal comes from the system's dattobd state, not from the first object, so a fresh
  // SnapshotDattobd still sees the existing snapshot and its minor.
  EXPECT_FALSE(second.check(origin_.path()));
  const auto warnings = sink_.of_level("Warning");
  EXPECT_TRUE(any_contains(warnings, "Can't create dattobd snapshot of the device " + origin_.path() +
                                         ". The snapshot exists: /dev/datto0"));
  EXPECT_TRUE(any_contains(warnings, "Command to destroy the snapshot: dbdctl destroy 0"));
  // Destroying the first snapshot leaves the state empty when the test ends.
  EXPECT_TRUE(first.remove(origin_.path()));
}

TEST_F(DattobdBackEnd, AMountPointWithShellCharactersStaysOneWord) {
  const LoopDevice other("ext4", 16);
  // Both are const locals destroyed in reverse order, so odd unmounts before other's loop device
  // is released.
  const Mount odd(other.path(), dir_ / "it's $(touch /tmp/kr-snapshot-backends-injected) here");
  SnapshotDattobd dattobd;
  std::string snapshot_device;
  ASSERT_TRUE(dattobd.check(other.path()));
  ASSERT_TRUE(dattobd.create(other.path(), "", odd.directory(), "T'1", 1048576, snapshot_device));
  // Index 5 is the COW path; both the odd mount point and the quote in "T'1" arrive inside that
  // one argument.
  EXPECT_EQ(stand_ins_.calls_of("dbdctl").at(0).at(5), odd.directory() + "/.korvane_dattobd_T'1");
  EXPECT_TRUE(dattobd.remove(other.path()));
}

struct DattoSizeCase {
  std::string name;
  std::uint64_t bytes;
  std::string mib;  // what dbdctl is given
};

void PrintTo(const DattoSizeCase& c, std::ostream* os) { *os << c.name; }

class DattobdSize : public DattobdBackEnd, public ::testing::WithParamInterface<DattoSizeCase> {};

// dbdctl is given the size in whole MiB, the remainder dropped; a size under one MiB is passed on
// as 0, and what that means is dbdctl's affair.
TEST_P(DattobdSize, IsGivenInWholeMiB) {
  const auto& c = GetParam();
  SnapshotDattobd dattobd;
  std::string snapshot_device;
  ASSERT_TRUE(dattobd.check(origin_.path()));
  // On failure the Error records are printed to show why create refused.
  ASSERT_TRUE(dattobd.create(origin_.path(), "", mount_.directory(), "T1", c.bytes, snapshot_device))
      << ::testing::PrintToString(sink_.of_level("Error"));
  EXPECT_EQ(stand_ins_.calls_of("dbdctl"),
            std::vector<Call>({{"dbdctl", "setup-snapshot", "-f", c.mib, origin_.path(), cow_file("T1"), "0"}}));
  EXPECT_EQ(snapshot_device, "/dev/datto0");
  EXPECT_EQ(file_in_snapshot(snapshot_device), "origin content\n");
  EXPECT_TRUE(dattobd.remove(origin_.path()));
  EXPECT_TRUE(stand_ins_.datto_snapshots().empty());
}

// Worked: 1 / 1048576 gives 0, 1048575 / 1048576 gives 0 and 1572864 / 1048576 gives 1.
INSTANTIATE_TEST_SUITE_P(Cases, DattobdSize,
                         ::testing::Values(DattoSizeCase{"one_byte", 1, "0"},
                                           DattoSizeCase{"one_byte_under_one_mib", 1048575, "0"},
                                           DattoSizeCase{"one_and_a_half_mib", one_and_a_half_mib, "1"}),
                         [](const auto& info) { return info.param.name; });

// Each step that can fail, with what the back-end answers and what is left on the system.
struct DattoFailureCase {
  std::string name;
  // A name such as "dbdctl.setup-snapshot" makes only that dbdctl subcommand fail.
  std::vector<std::string> failing;  // stand-ins that fail
  bool loaded;
  std::uint64_t size;
  bool check_result;
  bool create_result;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  // Whether dbdctl was called at all, checked through its recorded calls.
  bool dbdctl_ran;
};

void PrintTo(const DattoFailureCase& c, std::ostream* os) { *os << c.name; }

// Derives from SnapshotBackendsTest rather than DattobdBackEnd, so each case chooses through
// loaded whether the module appears loaded.
class DattobdFailure : public SnapshotBackendsTest, public ::testing::WithParamInterface<DattoFailureCase> {};

TEST_P(DattobdFailure, EndsInFalseWithItsReason) {
  const auto& c = GetParam();
  if (c.loaded) stand_ins_.load_dattobd();
  for (const auto& tool : c.failing) stand_ins_.fail(tool, "stand-in refuses " + tool);
  SnapshotDattobd dattobd;
  // "unchanged" must survive every case: a failing check or create leaves the output path alone.
  std::string snapshot_device = "unchanged";
  EXPECT_EQ(dattobd.check(origin_.path()), c.check_result);
  // create runs only after a passing check, matching the check-then-create order the other tests
  // use.
  if (c.check_result) {
    EXPECT_EQ(dattobd.create(origin_.path(), "", mount_.directory(), "T1", c.size, snapshot_device), c.create_result);
  }
  EXPECT_EQ(snapshot_device, "unchanged");
  for (const auto& error : c.errors) EXPECT_TRUE(any_contains(sink_.of_level("Error"), error)) << error;
  for (const auto& warning : c.warnings) EXPECT_TRUE(any_contains(sink_.of_level("Warning"), warning)) << warning;
  EXPECT_EQ(!stand_ins_.calls_of("dbdctl").empty(), c.dbdctl_ran);
  // Whatever step failed, no snapshot stays in the state and no COW file stays in the mount point.
  EXPECT_TRUE(stand_ins_.datto_snapshots().empty());
  EXPECT_FALSE(fs::exists(mount_.directory() + "/.korvane_dattobd_T1"));
}

// Without the module, or with lsmod failing, check answers with a Warning only; an unreadable
// /proc/datto-info gives an Error; dbdctl runs only in the setup cases, where 1048575 bytes shows
// as "-f 0" in the logged command.
INSTANTIATE_TEST_SUITE_P(
    Cases, DattobdFailure,
    ::testing::Values(
        DattoFailureCase{"module_not_loaded", {}, false, 1048576, false, false, {}, {"Dattobd is not ready or not installed"}, false},
        DattoFailureCase{"lsmod_fails", {"lsmod"}, true, 1048576, false, false, {}, {"Dattobd is not ready or not installed"}, false},
        DattoFailureCase{"state_unreadable",
                         {"datto-info"},
                         true,
                         1048576,
                         false,
                         false,
                         {"SnapshotDattobd::check: can't check weather dattobd snapshot exists for the device: ",
                          "is_dattobd_snapshot_exists(const string&, bool&, std::string&) const: command: cat "
                          "/proc/datto-info"},
                         {},
                         false},
        DattoFailureCase{"setup_fails",
                         {"dbdctl.setup-snapshot"},
                         true,
                         1048576,
                         true,
                         false,
                         {"virtual bool SnapshotDattobd::create(", "stand-in refuses dbdctl.setup-snapshot"},
                         {},
                         true},
        DattoFailureCase{"setup_fails_for_a_size_under_one_mib",
                         {"dbdctl.setup-snapshot"},
                         true,
                         1048575,
                         true,
                         false,
                         {"command: dbdctl setup-snapshot -f 0 ", "stand-in refuses dbdctl.setup-snapshot"},
                         {},
                         true}),
    [](const auto& info) { return info.param.name; });

// Three removes in order: an unreadable state gives false instead of being taken for no snapshot,
// a failing destroy gives false and leaves the snapshot, and with both restored the third
// succeeds; stop_failing between them keeps each failure to its own step.
TEST_F(DattobdBackEnd, RemoveTellsWhenTheSnapshotCouldNotBeDestroyed) {
  SnapshotDattobd dattobd;
  std::string snapshot_device;
  ASSERT_TRUE(dattobd.check(origin_.path()));
  ASSERT_TRUE(dattobd.create(origin_.path(), "", mount_.directory(), "T1", 1048576, snapshot_device));

  stand_ins_.fail("datto-info", "cannot read");
  EXPECT_FALSE(dattobd.remove(origin_.path())) << "an unreadable state was taken for no snapshot";
  EXPECT_TRUE(any_contains(sink_.of_level("Error"), "virtual bool SnapshotDattobd::remove(const string&): can't tell"));
  stand_ins_.stop_failing("datto-info");

  stand_ins_.fail("dbdctl.destroy", "busy");
  EXPECT_FALSE(dattobd.remove(origin_.path()));
  EXPECT_TRUE(any_contains(sink_.of_level("Error"), "virtual bool SnapshotDattobd::remove(const string&): command: dbdctl destroy '0'"));
  EXPECT_EQ(stand_ins_.datto_snapshots().size(), 1u);
  stand_ins_.stop_failing("dbdctl.destroy");

  EXPECT_TRUE(dattobd.remove(origin_.path()));
  EXPECT_TRUE(stand_ins_.datto_snapshots().empty());
}

// With no snapshot of the device in the state, remove reports success without calling dbdctl.
TEST_F(DattobdBackEnd, RemoveOfADeviceWithoutSnapshotDestroysNothing) {
  SnapshotDattobd dattobd;
  EXPECT_TRUE(dattobd.remove(origin_.path()));
  EXPECT_TRUE(stand_ins_.calls_of("dbdctl").empty());
}

// --- The dattobd state as /proc/datto-info writes it -------------------------------------------

struct StateCase {
  std::string name;
  // Text served as the content of /proc/datto-info.
  std::string document;
  bool exists_result;
  bool exists;
  std::string minor;  // of the snapshot of /dev/sda1
  bool free_result;
  // Largest minor in the state plus one, or "0" when there are no devices.
  std::string free_minor;
  std::string error;  // text of an Error record, "" for none
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

// No loop device or mount here: only the state text matters.
class DattoState : public ::testing::TestWithParam<StateCase> {
 protected:
  StandIns stand_ins_;
};

TEST_P(DattoState, IsReadAsDattobdWritesIt) {
  const auto& c = GetParam();
  stand_ins_.datto_info(c.document);
  SnapshotDattobd dattobd;
  const kr_test::RecordSink sink;
  // exists starts as the opposite of the expected value, so the check proves the method set it;
  // minor keeps "before" when no device matches.
  bool exists = !c.exists;
  std::string minor = "before";
  EXPECT_EQ(dattobd.is_dattobd_snapshot_exists("/dev/sda1", exists, minor), c.exists_result);
  if (c.exists_result) {
    EXPECT_EQ(exists, c.exists);
    EXPECT_EQ(minor, c.exists ? c.minor : "before");
  }
  std::string free_minor = "before";
  // The free minor is taken from every entry, whatever its block device.
  EXPECT_EQ(dattobd.get_dattobd_free_minor(free_minor), c.free_result);
  EXPECT_EQ(free_minor, c.free_result ? c.free_minor : "before");
  const auto errors = sink.of_level("Error");
  if (c.error.empty()) {
    EXPECT_TRUE(errors.empty()) << errors.front();
  } else {
    EXPECT_TRUE(any_contains(errors, c.error)) << (errors.empty() ? "no error" : errors.front());
  }
}

// minor is inserted unquoted, so "0" becomes a JSON number, "\"x1\"" a JSON string and "-1" a
// negative number.
std::string device(const std::string& minor, const std::string& block_device) {
  return R"({"minor": )" + minor + R"(, "cow_file": "/.korvane_dattobd_T", "block_device": ")" + block_device +
         R"(", "max_cache": 314572800, "state": 3})";
}

// Minors 0, 3 and 1 give 4 as the free minor, and an empty array gives 0. The lookup for /dev/sda1
// still succeeds when a bad minor sits on another device, while the free-minor count fails. A
// missing "devices" reads as no snapshot and no free minor without an Error; a wrong JSON shape
// fails both.
INSTANTIATE_TEST_SUITE_P(
    Cases, DattoState,
    ::testing::Values(
        StateCase{"one_snapshot", R"({"version": "0.11", "devices": [)" + device("0", "/dev/sda1") + "]}", true, true,
                  "0", true, "1", ""},
        StateCase{"largest_minor_plus_one",
                  R"({"devices": [)" + device("0", "/dev/sdb") + "," + device("3", "/dev/sda1") + "," +
                      device("1", "/dev/sdc") + "]}",
                  true, true, "3", true, "4", ""},
        StateCase{"no_devices", R"({"version": "0.11", "devices": []})", true, false, "", true, "0", ""},
        StateCase{"other_devices_only", R"({"devices": [)" + device("2", "/dev/sdb") + "]}", true, false, "", true,
                  "3", ""},
        StateCase{"no_devices_member", R"({"version": "0.11"})", true, false, "", false, "", ""},
        StateCase{"minor_not_a_number", R"({"devices": [)" + device("\"x1\"", "/dev/sdb") + "]}", true, false, "",
                  false, "", "get_dattobd_free_minor(std::string&): minor is not a decimal number: x1"},
        StateCase{"negative_minor", R"({"devices": [)" + device("-1", "/dev/sdb") + "]}", true, false, "", false, "",
                  "minor is not a decimal number: -1"},
        StateCase{"devices_not_an_array", R"({"devices": {}})", false, false, "", false, "",
                  ": json value is not an array"},
        StateCase{"device_not_an_object", R"({"devices": [0]})", false, false, "", false, "",
                  ": json value is not an object"},
        StateCase{"device_empty", R"({"devices": [{}]})", false, false, "", false, "", ": json object value is empty"},
        StateCase{"document_empty", R"({})", false, false, "", false, "", ": json object value is empty"},
        StateCase{"not_json", "dattobd", false, false, "", false, "", ": json parsing failed: "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
