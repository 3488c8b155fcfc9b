// Block devices and mount points: which mount point holds a path, which device is mounted there
// and what lsblk says about it. Real loop devices with real ext4 and XFS file systems, real stat,
// realpath, lsblk and /proc/mounts. The lsblk stand-in (tests/os_snapshot_tools) serves only what
// this machine's lsblk cannot print: the file-system type without a udev database, and the
// documents of other lsblk versions.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_probe.h"
#include "harness.h"
#include "running_program.h"
#include "snapshot_tools.h"

namespace {

namespace fs = std::filesystem;
using kr_cmdline_test::any_contains;
using kr_snapshot_test::LoopDevice;
using kr_snapshot_test::Mount;
using kr_snapshot_test::StandIns;
using Info = KrModuleUniversal::block_device_info;

// The text get_block_device_info puts before its Error records; the tests append the expected
// reason to it, so a record only matches when it comes from that function.
constexpr const char* info_signature =
    "bool KrModuleUniversal::get_block_device_info(const string&, KrModuleUniversal::block_device_info&) const";

// Each test that passes shell characters in a name uses a command that would create this file if
// the name reached a shell unquoted; SetUp removes it and TearDown fails the test when it exists.
const std::string injected_marker = "/tmp/kr-block-devices-injected";

// What /proc/mounts names as the device of the last mount at `directory`, as written there.
std::string last_mounts_device(const std::string& directory) {
  // Stays empty when no line names the directory; every matching line overwrites it, so of stacked
  // mounts the last one listed, the one on top, wins.
  std::string device;
  for (const auto& line : kr_test::split_lines(kr_test::read_file("/proc/mounts"))) {
    // The device is the text before the first blank and the directory is the field between the
    // first and second blank, compared in the escaped form /proc/mounts writes. For "/dev/sda1 /
    // ext4 rw 0 0", first is 9, second is 11 and substr(10, 1) is "/".
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    if (first != std::string::npos && line.substr(first + 1, second - first - 1) == directory) {
      device = line.substr(0, first);
    }
  }
  return device;
}

class BlockDevicesTest : public ::testing::Test {
 protected:
  // Otherwise a marker left by an earlier run would make this test's TearDown fail.
  void SetUp() override { fs::remove(injected_marker); }
  // Runs after every test of the fixture, so any case whose name holds $(touch ...) is checked
  // without an assertion of its own.
  void TearDown() override { EXPECT_FALSE(fs::exists(injected_marker)) << "a name ran a shell command"; }

  StandIns stand_ins_;
  kr_cmdline_test::ProbeModule module_;
  kr_test::TempDir dir_;
};

// --- Mount points and the devices mounted there ------------------------------------------------

struct LookupCase {
  std::string name;
  std::string mount_directory;  // below the test's folder; the device is mounted here
  bool stacked;                 // a second device is mounted over the first at the same place
};

// gtest prints parameters through PrintTo when it exists, so a failure shows the case name instead
// of the raw bytes of names with tabs or newlines.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class MountLookup : public BlockDevicesTest, public ::testing::WithParamInterface<LookupCase> {};

// Both loop devices are made in every case, but only the stacked cases mount the hidden one. The
// lookups must return the mount directory and the visible device for both values of
// get_block_device's second argument, without any Error record.
TEST_P(MountLookup, FindsTheVisibleMountAndItsDevice) {
  const auto& c = GetParam();
  const std::string directory = dir_ / c.mount_directory;
  const LoopDevice hidden("ext4", 32);
  const LoopDevice visible("ext4", 32);
  std::optional<Mount> below;
  // Mounted first, so the mount below covers it and /proc/mounts lists both at the same directory,
  // with the hidden device earlier.
  if (c.stacked) below.emplace(hidden.path(), directory);
  const Mount mount(visible.path(), directory);
  // Made after the mounts, so data lies on the visible file system and get_mountpoint must climb
  // from it to the mount directory.
  fs::create_directory(directory + "/data");

  const kr_test::RecordSink sink;
  EXPECT_EQ(module_.get_mountpoint(directory + "/data"), directory);
  EXPECT_EQ(module_.get_block_device(directory, false), visible.path());
  EXPECT_EQ(module_.get_block_device(directory, true), visible.path());
  EXPECT_TRUE(sink.of_level("Error").empty());
}

// /proc/mounts writes blank, tab, newline and backslash as octal escapes, so these names test the
// decoding; "back\\slash \\040" also holds a literal \040 that must not turn into a blank. The
// lambda names each test after its case, which is why the names use only letters and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MountLookup,
    ::testing::Values(LookupCase{"plain", "plain", false},
                      LookupCase{"blanks", "mount point with blanks", false},
                      LookupCase{"tab", "tab\there", false},
                      LookupCase{"newline", "new\nline", false},
                      LookupCase{"backslash", "back\\slash \\040", false},
                      LookupCase{"shell_characters", "it's $(touch /tmp/kr-block-devices-injected); \"x\"", false},
                      LookupCase{"stacked_mounts", "stacked", true},
                      LookupCase{"stacked_mounts_with_blanks", "stacked with blanks", true}),
    [](const auto& info) { return info.param.name; });

// The root's device is compared with what /proc/mounts writes for "/", as found by
// last_mounts_device, because it differs from machine to machine.
TEST_F(BlockDevicesTest, ThePathsOfTheRootFileSystemLeadToTheRootMount) {
  const kr_test::RecordSink sink;
  EXPECT_EQ(module_.get_mountpoint("/"), "/");
  EXPECT_EQ(module_.get_block_device("/", false), last_mounts_device("/"));
  EXPECT_TRUE(sink.of_level("Error").empty());
}

TEST_F(BlockDevicesTest, APlaceThatIsNoMountPointIsReportedUnescaped) {
  // The blank in the name would appear as \040 in /proc/mounts, yet the expected Error names the
  // directory as given.
  const std::string directory = dir_ / "not mounted";
  fs::create_directories(directory);
  const kr_test::RecordSink sink;
  EXPECT_EQ(module_.get_block_device(directory, false), "");
  EXPECT_EQ(module_.get_block_device(directory, true), "");
  EXPECT_TRUE(any_contains(sink.of_level("Error"), "Mount point " + directory + " not found in '/proc/mounts'"));
}

TEST_F(BlockDevicesTest, AMissingPathGivesNoMountPoint) {
  const kr_test::RecordSink sink;
  // The apostrophe and the $(touch ...) in the missing name test the quoting of stat's argument;
  // TearDown catches a run of the command.
  EXPECT_EQ(module_.get_mountpoint(dir_ / "missing's $(touch /tmp/kr-block-devices-injected)"), "");
  const auto errors = sink.of_level("Error");
  // Exactly two Error records, one of which names the stat command with its argument single-quoted
  // after "--".
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(any_contains(errors, "get_mountpoint(const string&) const: command: stat -c %m -- '"));
}

// --- What lsblk says about a real device ----------------------------------------------------

struct RealDeviceCase {
  std::string name;
  std::string fstype;
  unsigned size_mib;
  bool mounted;
};

void PrintTo(const RealDeviceCase& c, std::ostream* os) { *os << c.name; }

class RealDeviceInfo : public BlockDevicesTest, public ::testing::WithParamInterface<RealDeviceCase> {};

TEST_P(RealDeviceInfo, FillsTheRecordFromBothQueries) {
  const auto& c = GetParam();
  // The image size is given in MiB; 48 MiB is 50331648 bytes, the value lsblk -b must report.
  const LoopDevice device(c.fstype, c.size_mib);
  const std::string directory = dir_ / "mounted here";
  std::optional<Mount> mount;
  // Only the mounted cases mount the device; Mount makes "mounted here" when it is missing.
  if (c.mounted) mount.emplace(device.path(), directory);

  Info info;
  const kr_test::RecordSink sink;
  // ASSERT, so the member checks below run only on a filled record; the unmounted case also
  // returns true despite its Error record.
  ASSERT_TRUE(module_.get_block_device_info(device.path(), info));
  EXPECT_EQ(info.name, fs::path(device.path()).filename().string());
  EXPECT_EQ(info.size, std::uint64_t{c.size_mib} * 1024 * 1024);
  EXPECT_FALSE(info.ro);
  EXPECT_EQ(info.type, "loop");
  EXPECT_EQ(info.fstype, c.fstype);
  if (c.mounted) {
    // Mount points are kept as their JSON text, quotes included.
    EXPECT_EQ(info.mountpoints, std::vector<std::string>{"\"" + directory + "\""});
    EXPECT_GT(info.fsavail, 0u);
    EXPECT_TRUE(sink.of_level("Error").empty());
  } else {
    // lsblk lists an unmounted device with a null mount point, which is kept as "null"; its null
    // fsavail can't be converted, so fsavail stays 0 and the single Error record checked below is
    // written.
    EXPECT_EQ(info.mountpoints, std::vector<std::string>{"null"});
    EXPECT_EQ(info.fsavail, 0u);
    const auto errors = sink.of_level("Error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(any_contains(errors, std::string(info_signature) + ": can't convert null to uintmax_t"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RealDeviceInfo,
                         ::testing::Values(RealDeviceCase{"ext4_mounted", "ext4", 48, true},
                                           RealDeviceCase{"ext4_not_mounted", "ext4", 40, false},
                                           RealDeviceCase{"xfs_mounted", "xfs", 320, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(BlockDevicesTest, ADeviceNameNeverRunsAsACommand) {
  Info info;
  const kr_test::RecordSink sink;
  // The apostrophe would close the quoting if the name were pasted into a shell line, and the
  // touch would then create the marker.
  EXPECT_FALSE(module_.get_block_device_info("/dev/none'; touch /tmp/kr-block-devices-injected; '", info));
  // The expected text is the shell form '/dev/none'\'': the apostrophe ends the quote, is escaped,
  // and a new quote opens.
  EXPECT_TRUE(any_contains(sink.of_level("Error"), std::string(info_signature) + ": command: lsblk -bJ -- '/dev/none'\\''"));
  EXPECT_EQ(stand_ins_.calls_of("lsblk").size(), 1u) << "the second query ran after the first failed";
}

// --- Documents of other lsblk versions and broken ones ------------------------------------------

struct DocumentCase {
  std::string name;
  std::string first;   // lsblk -bJ
  std::string second;  // lsblk -bfJ
  bool result;
  std::string error;  // the Error record's text after the signature; empty for none
  // Only name, size, ro, type, fstype, fsavail and mountpoints are compared.
  Info expected;
  std::size_t queries;  // lsblk runs
};

void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

// Sets the members the first query (-bJ) fills; with_fs adds those of the second query (-bfJ).
Info with(std::uint64_t size, bool ro, std::string type, std::string name) {
  Info info;
  info.size = size;
  info.ro = ro;
  info.type = std::move(type);
  info.name = std::move(name);
  return info;
}

Info with_fs(Info info, std::string fstype, std::uint64_t fsavail, std::vector<std::string> mountpoints) {
  info.fstype = std::move(fstype);
  info.fsavail = fsavail;
  info.mountpoints = std::move(mountpoints);
  return info;
}

// A second-query document whose extra members (fsver, label, uuid) must be ignored, with fsavail
// as a string and a mount point that holds a blank.
const std::string plain_fs =
    R"({"blockdevices":[{"name":"sdb1","fstype":"xfs","fsver":"V5","label":"data","uuid":"u-1","fsavail":"4096","mountpoints":["/srv/my data"]}]})";

class LsblkDocuments : public BlockDevicesTest, public ::testing::WithParamInterface<DocumentCase> {};

TEST_P(LsblkDocuments, AreReadOrRefusedWithTheirReason) {
  const auto& c = GetParam();
  stand_ins_.lsblk_document("-bJ", c.first);
  stand_ins_.lsblk_document("-bfJ", c.second);
  Info info;
  info.mountpoints = {"\"/earlier\""};  // appended to, never replaced
  Info expected = c.expected;
  // The expected list gets the same first entry, so every case checks that the call appends.
  expected.mountpoints.insert(expected.mountpoints.begin(), "\"/earlier\"");

  const kr_test::RecordSink sink;
  EXPECT_EQ(module_.get_block_device_info("/dev/sdb1", info), c.result);
  const auto errors = sink.of_level("Error");
  if (c.error.empty()) {
    // gtest streams the message only when the expectation fails, so front() is read only when
    // errors holds a record.
    EXPECT_TRUE(errors.empty()) << errors.front();
  } else {
    EXPECT_TRUE(any_contains(errors, info_signature + c.error)) << (errors.empty() ? "no error" : errors.front());
  }
  EXPECT_EQ(info.name, expected.name);
  EXPECT_EQ(info.size, expected.size);
  EXPECT_EQ(info.ro, expected.ro);
  EXPECT_EQ(info.type, expected.type);
  EXPECT_EQ(info.fstype, expected.fstype);
  EXPECT_EQ(info.fsavail, expected.fsavail);
  EXPECT_EQ(info.mountpoints, expected.mountpoints);
  // One run where the first document is refused shows that the second query is skipped after a
  // failure.
  EXPECT_EQ(stand_ins_.calls_of("lsblk").size(), c.queries);
}

// sdb1 is the record filled by the first document alone; sdb1_fs is the record after both
// documents.
const Info sdb1 = with(1536, false, "part", "sdb1");
const Info sdb1_fs = with_fs(sdb1, "xfs", 4096, {"\"/srv/my data\""});

// The cases show how the documents are read. Sizes and ro may be strings, but only true sets ro,
// not "1". Only the first device counts, and a mount point outside an array becomes one entry.
// Members are read in document order and the first failure stops the call, so "12ab" after name
// leaves name set and type empty, while "-5" before name leaves everything empty. A document
// without blockdevices is accepted without change, and a broken second document keeps what the
// first filled.
INSTANTIATE_TEST_SUITE_P(
    Cases, LsblkDocuments,
    ::testing::Values(
        DocumentCase{"numbers", R"({"blockdevices":[{"name":"sdb1","size":1536,"ro":false,"type":"part"}]})",
                     plain_fs, true, "", sdb1_fs, 2},
        DocumentCase{"strings_of_older_versions",
                     R"({"blockdevices":[{"name":"sdb1","size":"1536","ro":"0","type":"part"}]})", plain_fs, true,
                     "", sdb1_fs, 2},
        DocumentCase{"read_only", R"({"blockdevices":[{"name":"sdb1","size":1536,"ro":true,"type":"part"}]})",
                     plain_fs, true, "", with_fs(with(1536, true, "part", "sdb1"), "xfs", 4096, {"\"/srv/my data\""}),
                     2},
        DocumentCase{"ro_as_one_is_not_true",
                     R"({"blockdevices":[{"name":"sdb1","size":1536,"ro":"1","type":"part"}]})", plain_fs, true, "",
                     sdb1_fs, 2},
        DocumentCase{"only_the_first_device",
                     R"({"blockdevices":[{"name":"sdb1","size":1536,"type":"part"},{"name":"sdc","size":9}]})",
                     plain_fs, true, "", sdb1_fs, 2},
        DocumentCase{"mountpoint_not_in_an_array",
                     R"({"blockdevices":[{"name":"sdb1","size":1536,"ro":false,"type":"part"}]})",
                     R"({"blockdevices":[{"fstype":"ext4","mountpoints":"/one"}]})", true, "",
                     with_fs(sdb1, "ext4", 0, {"\"/one\""}), 2},
        DocumentCase{"size_not_a_number", R"({"blockdevices":[{"name":"sdb1","size":"12ab","type":"part"}]})",
                     plain_fs, false, ": can't convert 12ab to uintmax_t", with(0, false, "", "sdb1"), 1},
        DocumentCase{"size_with_a_sign", R"({"blockdevices":[{"size":"-5","name":"sdb1"}]})", plain_fs, false,
                     ": can't convert -5 to uintmax_t", Info(), 1},
        DocumentCase{"size_null", R"({"blockdevices":[{"size":null}]})", plain_fs, false,
                     ": can't convert null to uintmax_t", Info(), 1},
        DocumentCase{"no_blockdevices_member", R"({"other":[1]})", R"({"other":[2]})", true, "", Info(), 2},
        DocumentCase{"empty_array", R"({"blockdevices":[]})", plain_fs, false, ": array is empty", Info(), 1},
        DocumentCase{"not_an_array", R"({"blockdevices":{"name":"sdb1"}})", plain_fs, false,
                     ": json value is not an array", Info(), 1},
        DocumentCase{"device_not_an_object", R"({"blockdevices":["sdb1"]})", plain_fs, false,
                     ": json value is not an object", Info(), 1},
        DocumentCase{"device_empty", R"({"blockdevices":[{}]})", plain_fs, false, ": json object value is empty",
                     Info(), 1},
        DocumentCase{"document_not_an_object", R"([1,2])", plain_fs, false, ": json value is not an object", Info(),
                     1},
        DocumentCase{"document_empty", R"({})", plain_fs, false, ": json object value is empty", Info(), 1},
        DocumentCase{"not_json", R"({"blockdevices":[)", plain_fs, false, ": json parsing failed: ", Info(), 1},
        DocumentCase{"second_query_broken_keeps_the_first",
                     R"({"blockdevices":[{"name":"sdb1","size":1536,"ro":false,"type":"part"}]})", R"(nonsense)",
                     false, ": json parsing failed: ", sdb1, 2}),
    [](const auto& info) { return info.param.name; });

TEST_F(BlockDevicesTest, AFailingQueryIsReportedWithItsCommandAndOutput) {
  stand_ins_.lsblk_document("-bJ", "lsblk: /dev/sdb1: not a block device\n", 32);
  Info info;
  const kr_test::RecordSink sink;
  EXPECT_FALSE(module_.get_block_device_info("/dev/sdb1", info));
  const auto errors = sink.of_level("Error");
  // Two Error records: one with the command line and one with the tool's output.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(any_contains(errors, std::string(info_signature) + ": command: lsblk -bJ -- '/dev/sdb1'"));
  EXPECT_TRUE(any_contains(errors, "lsblk: /dev/sdb1: not a block device"));
  EXPECT_EQ(stand_ins_.calls_of("lsblk").size(), 1u);
}

// --- The stand-ins' folder ---------------------------------------------------------------------

// Set for the run of this test program that only sets up the stand-ins.
constexpr const char* stand_ins_only = "KR_STAND_INS_ONLY";

// A test program that used the stand-ins leaves no folder of theirs in the machine's /tmp.
TEST(SnapshotToolStandIns, LeaveNoFolderInTmpWhenTheTestProgramEnds) {
  if (std::getenv(stand_ins_only) != nullptr) {
    // Constructing StandIns is all the child needs; the object goes at once.
    const StandIns stand_ins;
    return;
  }
  // This test program again, in a mount namespace of its own, running only the branch above.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  kr_signal_test::RunningProgram program(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", self,
       "--gtest_filter=SnapshotToolStandIns.LeaveNoFolderInTmpWhenTheTestProgramEnds"},
      {{stand_ins_only, "1"}});
  // The child must end within 120 seconds with status 0; otherwise its output is shown.
  const auto result = program.finish(std::chrono::seconds(120));
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  // unshare runs the program in its own process: the folder's name holds that process id.
  const std::string prefix = kr_snapshot_test::stand_ins_folder_prefix(program.pid());
  std::vector<std::string> left;
  // rfind(prefix, 0) == 0 is a starts-with test on each entry of /tmp.
  for (const auto& entry : fs::directory_iterator("/tmp")) {
    if (entry.path().string().rfind(prefix, 0) == 0) left.push_back(entry.path().string());
  }
  // Compared with an empty list so that a failure prints the folders left behind.
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
