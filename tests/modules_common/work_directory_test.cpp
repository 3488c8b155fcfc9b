// Names in the work directory, packing and unpacking of snapshot files with the real /bin/tar,
// the choice of the restore directory and the small free functions of the same unit.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_probe.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using kr_cmdline_test::any_contains;
using kr_cmdline_test::RecordSink;

// Makes the protected members of KrModuleUniversal callable from these tests through
// using-declarations; the constructors are ProbeModule's, taken over unchanged.
class WorkDirModule : public kr_cmdline_test::ProbeModule {
 public:
  using ProbeModule::ProbeModule;
  using KrModuleUniversal::archive_filename;
  using KrModuleUniversal::client_defined_storages_;
  using KrModuleUniversal::leveldb_directory_path;
  using KrModuleUniversal::meta_filename;
  using KrModuleUniversal::pack_snapshot_file;
  using KrModuleUniversal::reference_snapshot_directory_;
  using KrModuleUniversal::reference_snapshot_directory_path;
  using KrModuleUniversal::patched_restore_directory_own_;
  using KrModuleUniversal::restore_directory_owned_;
  using KrModuleUniversal::snapshot_directory_path;
  using KrModuleUniversal::snapshot_filename;
  using KrModuleUniversal::unpack_snapshot_file;
};

// Sets only the work directory T, the archive name N and the mode; every other option keeps its
// default unless a test sets it afterwards, as the restore tests do with record_id and
// archive_to_patch.
KrModuleOptions work_options(const std::string& directory, const std::string& archive_name, bool autonomous) {
  KrModuleOptions options;
  options.tmp_operation_directory = directory;
  options.archive_name = archive_name;
  options.autonomous = autonomous;
  return options;
}

using kr_cmdline_test::DebugRecords;

// A work directory whose name would run commands or split words if it reached a shell unquoted.
constexpr const char* hostile_component = "a b'c\"d$(touch pwned)`touch pwned`;touch pwned";

// ---------------------------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------------------------

struct NameCase {
  // Printed as the case name by PrintTo below; the next three fields are the inputs and the six
  // after them are the expected paths.
  std::string label;
  std::string directory;
  std::string archive_name;
  bool autonomous;
  std::string archive;
  std::string signature;
  std::string snapshot;
  std::string snapshot_directory;
  std::string leveldb;
  std::string meta;
};

// gtest uses this overload to print a parameter, so a failure names the case by its label rather
// than dumping every string.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class WorkDirectoryNames : public ::testing::TestWithParam<NameCase> {};

// Trace for "server": T "/tmp/w" and N "vol1" give the archive T/N, the signature archive +
// ".signature", the snapshot T/N.snap, the directory T/N.snap_dir, leveldb inside that directory,
// and N.meta inside it as well. Autonomous mode only appends ".krfd" to the archive, and so to its
// signature. "trailing_slash_doubles" shows that T is joined with "/" as it stands, so "/tmp/w/"
// gives "/tmp/w//n.snap".
TEST_P(WorkDirectoryNames, AreFormedFromTheWorkDirectoryAndTheArchiveNameAsTheyStand) {
  const auto& c = GetParam();
  WorkDirModule module(work_options(c.directory, c.archive_name, c.autonomous));
  EXPECT_EQ(module.archive_filename(), c.archive);
  EXPECT_EQ(module.archive_sign_filename(), c.signature);
  EXPECT_EQ(module.snapshot_filename(), c.snapshot);
  EXPECT_EQ(module.snapshot_directory_path(), c.snapshot_directory);
  EXPECT_EQ(module.leveldb_directory_path(), c.leveldb);
  EXPECT_EQ(module.meta_filename(), c.meta);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkDirectoryNames,
    ::testing::Values(
        NameCase{"server", "/tmp/w", "vol1", false, "/tmp/w/vol1", "/tmp/w/vol1.signature", "/tmp/w/vol1.snap",
                 "/tmp/w/vol1.snap_dir", "/tmp/w/vol1.snap_dir/leveldb", "/tmp/w/vol1.snap_dir/vol1.meta"},
        NameCase{"autonomous", "/tmp/w", "vol1", true, "/tmp/w/vol1.krfd", "/tmp/w/vol1.krfd.signature",
                 "/tmp/w/vol1.snap", "/tmp/w/vol1.snap_dir", "/tmp/w/vol1.snap_dir/leveldb",
                 "/tmp/w/vol1.snap_dir/vol1.meta"},
        NameCase{"trailing_slash_doubles", "/tmp/w/", "n", true, "/tmp/w//n.krfd", "/tmp/w//n.krfd.signature",
                 "/tmp/w//n.snap", "/tmp/w//n.snap_dir", "/tmp/w//n.snap_dir/leveldb", "/tmp/w//n.snap_dir/n.meta"},
        NameCase{"relative", "work", "a.b", false, "work/a.b", "work/a.b.signature", "work/a.b.snap",
                 "work/a.b.snap_dir", "work/a.b.snap_dir/leveldb", "work/a.b.snap_dir/a.b.meta"}));

// The value put into the field comes back unchanged from each of two calls. The sink then holds
// exactly two Debug records, one per call, each naming the method and the path.
TEST(ReferenceSnapshotDirectory, IsACopyAndEveryCallWritesADebugRecord) {
  WorkDirModule module;
  module.reference_snapshot_directory_ = "/tmp/w/base.snap_dir";
  const DebugRecords debug;
  const RecordSink sink;
  EXPECT_EQ(module.reference_snapshot_directory_path(), "/tmp/w/base.snap_dir");
  EXPECT_EQ(module.reference_snapshot_directory_path(), "/tmp/w/base.snap_dir");
  const auto records = sink.of_level("Debug");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(any_contains(records, "reference_snapshot_directory_path() const : /tmp/w/base.snap_dir"));
}

// ---------------------------------------------------------------------------------------------
// Free functions
// ---------------------------------------------------------------------------------------------

struct ShieldCase {
  // The input text and the expected text after shielding, plus a label for the case name.
  std::string label;
  std::string text;
  std::string shielded;
};

void PrintTo(const ShieldCase& c, std::ostream* os) { *os << c.label; }

class ShieldString : public ::testing::TestWithParam<ShieldCase> {};

TEST_P(ShieldString, PutsOneBackslashBeforeEachShellSpecialCharacter) {
  std::string text = GetParam().text;
  shield_string_for_command(text);
  EXPECT_EQ(text, GetParam().shielded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShieldString,
    ::testing::Values(ShieldCase{"path", "/tmp/a b/r.rest", "/tmp/a\\ b/r\\.rest"},
                      ShieldCase{"lone_backslash", "\\", "\\\\"},
                      ShieldCase{"all_27", " \\'\"^*?[]{}><|;&$!()`~#:@.%",
                                 "\\ \\\\\\'\\\"\\^\\*\\?\\[\\]\\{\\}\\>\\<\\|\\;\\&\\$\\!\\(\\)\\`\\~\\#\\:\\@\\.\\%"},
                      ShieldCase{"left_alone", "-/,=\t\nabcXYZ09_+", "-/,=\t\nabcXYZ09_+"},
                      ShieldCase{"empty", "", ""}));

// The full version string given as input, then the three pieces split_full_version is expected to
// write.
struct VersionCase {
  std::string full;
  std::string main_version;
  std::string third;
  std::string fourth;
};

// Prints the input in quotes, so the empty version shows up as "" in the test name output.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << '"' << c.full << '"'; }

class SplitFullVersion : public ::testing::TestWithParam<VersionCase> {};

// Each out-parameter starts as "old", which shows that all three are overwritten even when the
// expected piece is empty. The result is 0 for every listed case. Trace for "1..3.": the pieces
// "1", "", "3" and "" give main "1." (the first two pieces joined by a dot), third "3" and fourth
// "". An empty input gives main ".". Pieces after the fourth are dropped, as "1.2.3.4.5" shows.
TEST_P(SplitFullVersion, TakesTheFirstFourDottedPieces) {
  const auto& c = GetParam();
  std::string main_version = "old", third = "old", fourth = "old";
  EXPECT_EQ(split_full_version(c.full, main_version, third, fourth), 0);
  EXPECT_EQ(main_version, c.main_version);
  EXPECT_EQ(third, c.third);
  EXPECT_EQ(fourth, c.fourth);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitFullVersion,
                         ::testing::Values(VersionCase{"2.1.0.7", "2.1", "0", "7"}, VersionCase{"2", "2.", "", ""},
                                           VersionCase{"1.2.3.4.5", "1.2", "3", "4"},
                                           VersionCase{"1.2.3", "1.2", "3", ""}, VersionCase{"", ".", "", ""},
                                           VersionCase{"1..3.", "1.", "3", ""}));

// Accepted: blanks, non-ASCII letters, a leading '-', and runs of dots other than exactly "." or
// "..". Refused: empty, "." and "..", any '/', and the control characters tab, CR, LF, NUL and
// DEL.
TEST(SafeNameComponent, AcceptsOnePlainNameOnly) {
  for (const std::string name : {"A1B2", "vol.krfd", "...", "a..b", "with blank", "ünï", "-x"}) {
    EXPECT_TRUE(is_safe_name_component(name)) << name;
  }
  // The NUL case is built with an explicit length of 3 so the 'b' after it is kept. "a\x7f" "b" is
  // split into two literals because a hex escape would otherwise read the 'b' as one more hex
  // digit.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "/", "../x", "a\nb", "a\rb", "a\tb",
                                                        std::string("a\0b", 3), "a\x7f" "b"}) {
    EXPECT_FALSE(is_safe_name_component(name)) << name;
  }
}

// ---------------------------------------------------------------------------------------------
// Restore directory
// ---------------------------------------------------------------------------------------------

struct RestoreCase {
  // The fields up to patch_directory_exists are inputs; from result on they are the expected
  // outcome.
  std::string label;
  bool autonomous;
  bool with_storage;
  std::string archive_name;
  std::string record_id;
  std::string archive_to_patch;
  // When true, T/<archive_to_patch>.rest is created before the call, as the chain's earlier
  // restore directory.
  bool patch_directory_exists;
  // Expected return of define_restore_directory: 0 on success, and 1 for every refusal or failure
  // in these cases.
  int result;
  std::string restore_directory;  // expected T below the work directory; empty: T unchanged
  bool created;                   // the restore directory exists afterwards
  std::string error;              // piece of the Error record
};

void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.label; }

// SandboxTest is the fixture base, so the parameter comes in through WithParamInterface rather
// than TestWithParam.
class DefineRestoreDirectory : public kr_test::SandboxTest, public ::testing::WithParamInterface<RestoreCase> {};

// On success T becomes T/<name>.rest. The name comes from the archive name in autonomous mode
// without storages, from the record id otherwise, and from archive_to_patch whenever that is set.
TEST_P(DefineRestoreDirectory, MovesTheWorkDirectoryOneLevelDownOrRefuses) {
  const auto& c = GetParam();
  const kr_test::TempDir temp;
  const std::string work = temp / "work";
  // The work directory sits one level below temp, so the final listing can catch anything made
  // beside it.
  fs::create_directories(work);
  if (c.patch_directory_exists) fs::create_directories(work + "/" + c.archive_to_patch + ".rest");

  KrModuleOptions options = work_options(work, c.archive_name, c.autonomous);
  options.record_id = c.record_id;
  options.archive_to_patch = c.archive_to_patch;
  WorkDirModule module(options);
  // One client-defined storage makes autonomous mode take the record id instead of the piece of
  // the archive name, as "autonomous_with_storage_uses_record" expects.
  if (c.with_storage) module.client_defined_storages_.push_back({3, 1, ""});

  const RecordSink sink;
  EXPECT_EQ(module.define_restore_directory(), c.result);
  // On a refusal T stays the work directory itself. In "patch_missing", T still moves to T/P1.rest
  // although the result is 1, and that directory is not created.
  const std::string expected = c.restore_directory.empty() ? work : work + "/" + c.restore_directory;
  EXPECT_EQ(module.options().tmp_operation_directory, expected);
  EXPECT_EQ(fs::is_directory(expected), c.created);
  // Both are the chain's own restore directory, which its last run removes; a shutdown removes
  // only the one a run made from its own names.
  EXPECT_EQ(module.restore_directory_owned_, c.result == 0 && c.archive_to_patch.empty());
  EXPECT_EQ(module.patched_restore_directory_own_, c.result == 0 && !c.archive_to_patch.empty());
  // A case with no expected error must leave no Error record at all, not just a different one.
  if (c.error.empty()) {
    EXPECT_TRUE(sink.of_level("Error").empty());
  } else {
    EXPECT_TRUE(any_contains(sink.of_level("Error"), c.error));
  }
  // Nothing ever appears beside the work directory, whatever the names held.
  std::vector<std::string> beside;
  // The listing must be exactly "work": names such as "../escape" or "../other" must not have made
  // a directory beside it.
  for (const auto& entry : fs::directory_iterator(temp.path())) beside.push_back(entry.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"work"});
}

// The Error text shared by every record id refused for its form; an over-long component gets its
// own text.
const char* const refused_record = "refused record id as a restore name";

// Autonomous without storages takes the piece after the first "_full_" of the archive name,
// matched in any case. The piece ends at the next such marker or before the last extension, so
// "a_full_b_Full_c.krfd" gives "b". With no marker the file stem is used, so "/backups/vol.krfd"
// gives "vol". "v_full_...krfd" loses ".krfd" and leaves "..", which is refused. A record id may
// join several accepted components with single slashes, while absolute, empty, dot or
// 300-character components are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefineRestoreDirectory,
    ::testing::Values(
        RestoreCase{"full_piece", true, false, "vol_full_A1B2.krfd", "rec", "", false, 0, "A1B2.rest", true, ""},
        RestoreCase{"full_any_case", true, false, "/backups/vol_FULL_A1B2.krfd", "rec", "", false, 0, "A1B2.rest", true,
                    ""},
        RestoreCase{"second_piece_only", true, false, "a_full_b_Full_c.krfd", "rec", "", false, 0, "b.rest", true, ""},
        RestoreCase{"no_full_gives_stem", true, false, "/backups/vol.krfd", "rec", "", false, 0, "vol.rest", true, ""},
        RestoreCase{"empty_piece", true, false, "x_full_", "rec", "", false, 0, ".rest", true, ""},
        RestoreCase{"piece_with_control_character", true, false, "v_full_a\tb.krfd", "rec", "", false, 1, "", true,
                    "refused restore name taken from the archive name"},
        RestoreCase{"piece_dot_dot", true, false, "v_full_...krfd", "rec", "", false, 1, "", true,
                    "refused restore name taken from the archive name"},
        RestoreCase{"autonomous_with_storage_uses_record", true, true, "vol_full_A1B2.krfd", "R7", "", false, 0,
                    "R7.rest", true, ""},
        RestoreCase{"server_uses_record", false, false, "vol_full_A1B2", "R7", "", false, 0, "R7.rest", true, ""},
        RestoreCase{"record_with_directory", false, false, "n", "T1/5.krfd", "", false, 0, "T1/5.krfd.rest", true, ""},
        RestoreCase{"record_with_directories", false, false, "n", "a/b/c", "", false, 0, "a/b/c.rest", true, ""},
        RestoreCase{"record_with_slash", false, false, "n", "../escape", "", false, 1, "", true, refused_record},
        RestoreCase{"record_absolute", false, false, "n", "/T1/5.krfd", "", false, 1, "", true, refused_record},
        RestoreCase{"record_empty_component", false, false, "n", "T1//5.krfd", "", false, 1, "", true, refused_record},
        RestoreCase{"record_trailing_slash", false, false, "n", "T1/5.krfd/", "", false, 1, "", true, refused_record},
        RestoreCase{"record_inner_dot_dot", false, false, "n", "T1/../../5", "", false, 1, "", true, refused_record},
        RestoreCase{"record_dot_component", false, false, "n", "T1/./5", "", false, 1, "", true, refused_record},
        RestoreCase{"record_control_component", false, false, "n", "T1/a\tb", "", false, 1, "", true, refused_record},
        RestoreCase{"record_component_too_long", false, false, "n", "T1/" + std::string(300, 'x'), "", false, 1, "",
                    true, "the name of the restore directory is too long"},
        RestoreCase{"record_dot_dot", false, false, "n", "..", "", false, 1, "", true, refused_record},
        RestoreCase{"record_with_newline", false, false, "n", "a\nb", "", false, 1, "", true, refused_record},
        RestoreCase{"record_empty", false, false, "n", "", "", false, 1, "", true, refused_record},
        RestoreCase{"patch_exists", false, false, "n", "rec", "P1", true, 0, "P1.rest", true, ""},
        RestoreCase{"patch_missing", false, false, "n", "rec", "P1", false, 1, "P1.rest", false,
                    "catalog 'archive to patch' doesn't exist: "},
        RestoreCase{"patch_leaves_work_directory", true, false, "n", "rec", "../other", false, 1, "", true,
                    "refused name of the archive to patch"},
        RestoreCase{"patch_record_with_directory", false, false, "n", "T1/6.krfd", "T1/5.krfd", true, 0,
                    "T1/5.krfd.rest", true, ""},
        RestoreCase{"patch_record_with_directory_missing", false, false, "n", "T1/6.krfd", "T1/5.krfd", false, 1,
                    "T1/5.krfd.rest", false, "catalog 'archive to patch' doesn't exist: "},
        RestoreCase{"patch_inner_dot_dot", false, false, "n", "T1/6.krfd", "T1/../../x", false, 1, "", true,
                    "refused name of the archive to patch"},
        RestoreCase{"patch_absolute", false, false, "n", "T1/6.krfd", "/T1/5.krfd", false, 1, "", true,
                    "refused name of the archive to patch"},
        RestoreCase{"patch_empty_component", false, false, "n", "T1/6.krfd", "T1//5.krfd", false, 1, "", true,
                    "refused name of the archive to patch"},
        RestoreCase{"patch_control_component", false, false, "n", "T1/6.krfd", "T1/a\nb", false, 1, "", true,
                    "refused name of the archive to patch"}));

// A link at any component of the archive to patch would put the chain's restore directory, which
// its last run removes, somewhere else.
class DefineRestoreDirectoryLinks : public kr_test::SandboxTest {};

// There are two ways out of work: T1 is a link to a directory outside it, so T1/5.krfd.rest lies
// elsewhere, and 6.krfd.rest is itself a link. Both are refused, the patch ownership flag stays
// false, and the record id alone is not refused.
TEST_F(DefineRestoreDirectoryLinks, AnArchiveToPatchThroughALinkIsRefused) {
  const kr_test::TempDir temp;
  const std::string work = temp / "work";
  const std::string elsewhere = temp / "elsewhere";
  fs::create_directories(work);
  fs::create_directories(elsewhere + "/5.krfd.rest");
  fs::create_directory_symlink(elsewhere, work + "/T1");
  fs::create_directory_symlink(elsewhere + "/5.krfd.rest", work + "/6.krfd.rest");

  for (const std::string to_patch : {"T1/5.krfd", "6.krfd"}) {
    KrModuleOptions options = work_options(work, "n", false);
    options.record_id = "T1/7.krfd";
    options.archive_to_patch = to_patch;
    WorkDirModule module(options);
    const RecordSink sink;
    EXPECT_EQ(module.define_restore_directory(), 1) << to_patch;
    EXPECT_FALSE(module.patched_restore_directory_own_) << to_patch;
    EXPECT_TRUE(any_contains(sink.of_level("Error"), "refused catalog 'archive to patch': ")) << to_patch;
  }
  // The directory the links point at is still there after both refusals, so nothing was removed
  // through them.
  EXPECT_TRUE(fs::is_directory(elsewhere + "/5.krfd.rest"));
}

class RestoreDirectory : public kr_test::SandboxTest {};

// A restore directory left by an earlier run is accepted as it is, and the file inside it keeps
// its content.
TEST_F(RestoreDirectory, AnExistingDirectoryIsReusedUnchanged) {
  const kr_test::TempDir temp;
  fs::create_directories(temp / "R7.rest");
  kr_test::write_file(temp / "R7.rest/earlier.tar", "earlier run");
  KrModuleOptions options = work_options(temp.path(), "n", false);
  options.record_id = "R7";
  WorkDirModule module(options);
  EXPECT_EQ(module.define_restore_directory(), 0);
  EXPECT_EQ(kr_test::read_file(temp / "R7.rest/earlier.tar"), "earlier run");
}

// The work directory is a regular file, so no directory can be made below it. The filesystem error
// becomes an Error record naming the method, and the result is 1.
TEST_F(RestoreDirectory, AFileSystemErrorIsReportedAndFails) {
  const kr_test::TempDir temp;
  kr_test::write_file(temp / "not_a_directory", "");
  KrModuleOptions options = work_options(temp / "not_a_directory", "n", false);
  options.record_id = "R7";
  WorkDirModule module(options);
  const RecordSink sink;
  EXPECT_EQ(module.define_restore_directory(), 1);
  EXPECT_TRUE(any_contains(sink.of_level("Error"), "define_restore_directory(): filesystem error: "));
}

// ---------------------------------------------------------------------------------------------
// Snapshot files
// ---------------------------------------------------------------------------------------------

class SnapshotFiles : public kr_test::SandboxTest {
 protected:
  // A work directory whose name tests the quoting of every command line.
  std::string hostile_work_directory(const std::string& label) const {
    // The label keeps two directories of one test apart. The rest of the name holds blanks,
    // quotes, $(), backticks and ';', so a command line built from it without quoting would split
    // words or run a command.
    const std::string directory = temp_ / (label + " " + hostile_component);
    fs::create_directories(directory);
    return directory;
  }

  // Packs a snapshot directory holding `files` (name -> content) into T/N.snap.
  std::string make_snapshot(const std::string& directory, const std::string& archive_name,
                            const std::map<std::string, std::string>& files) const {
    // The packer is always autonomous; the name cases show that the snapshot, its directory and
    // leveldb have the same names in both modes.
    WorkDirModule packer(work_options(directory, archive_name, true));
    // Creating leveldb also creates the snapshot directory that holds it, so the files below can
    // be written straight into that directory.
    fs::create_directories(packer.leveldb_directory_path());
    for (const auto& [name, content] : files) {
      kr_test::write_file(packer.snapshot_directory_path() + "/" + name, content);
    }
    // A failed pack is only an EXPECT, so the caller's own checks go on to report the missing
    // file.
    EXPECT_EQ(packer.pack_snapshot_file(), 0);
    // The path T/N.snap, which stays relative when T is relative.
    return packer.snapshot_filename();
  }

  // No command hidden in a name has run, wherever it would have run.
  void expect_nothing_ran() const {
    // A command that ran could have made "pwned" in the process's working directory or in any
    // directory below temp_, so both places are searched.
    EXPECT_FALSE(fs::exists("pwned")) << "a command hidden in a path ran in " << fs::current_path();
    for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
      EXPECT_NE(entry.path().filename(), "pwned") << entry.path();
    }
  }

  // Each test gets its own temporary directory, and every file of a SnapshotFiles test is put
  // below it.
  kr_test::TempDir temp_;
};

class SnapshotRoundTrip : public SnapshotFiles, public ::testing::WithParamInterface<bool> {};

TEST_P(SnapshotRoundTrip, UnpacksWhatWasPackedAndKeepsTheFileOnlyInAutonomousMode) {
  const bool autonomous = GetParam();
  // The archive name itself holds a blank and "$(id)", so the snapshot file, its directory and the
  // meta file name all hold them too.
  const std::string snapshot = make_snapshot(hostile_work_directory("backup"), "vol 1$(id)",
                                             {{"vol 1$(id).meta", "meta text"}, {"other.bin", "data"}});
  ASSERT_TRUE(fs::is_regular_file(snapshot));

  const std::string restore = hostile_work_directory("restore");
  // The archive name "unused" shows that unpacking ignores N: every name comes from the snapshot
  // file.
  WorkDirModule module(work_options(restore, "unused", autonomous));
  const RecordSink sink;
  ASSERT_EQ(module.unpack_snapshot_file(snapshot), 0);

  // The snapshot file name with ".snap" replaced by ".snap_dir", placed in the restoring module's
  // work directory rather than beside the snapshot.
  const std::string directory = restore + "/vol 1$(id).snap_dir";
  EXPECT_EQ(module.reference_snapshot_directory_, directory);
  EXPECT_EQ(module.options().reference_meta_file, directory + "/vol 1$(id).meta");
  EXPECT_EQ(kr_test::read_file(module.options().reference_meta_file), "meta text");
  EXPECT_EQ(kr_test::read_file(directory + "/other.bin"), "data");
  // The leveldb directory went into the snapshot as it stood (close_backup removes it first).
  EXPECT_TRUE(fs::is_directory(directory + "/leveldb"));
  // Only server mode removes the snapshot file after unpacking, and only then does it write the
  // Info record checked next.
  EXPECT_EQ(fs::exists(snapshot), autonomous);
  EXPECT_EQ(any_contains(sink.of_level("Info"), "Removing obsolete snapshot file: " + snapshot), !autonomous);
  expect_nothing_ran();
}

INSTANTIATE_TEST_SUITE_P(Modes, SnapshotRoundTrip, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "autonomous" : "server";
                         });

// The snapshot holds no <stem>.meta, so the result is 12 and reference_meta_file stays empty. The
// file is kept even though server mode would remove it after a successful unpack.
TEST_F(SnapshotFiles, ASnapshotWithoutMetaFileFailsAndTheFileStaysEvenInServerMode) {
  const std::string snapshot = make_snapshot(temp_.path(), "n", {{"data.bin", "x"}});
  WorkDirModule module(work_options(hostile_work_directory("restore"), "unused", false));
  const RecordSink sink;
  EXPECT_EQ(module.unpack_snapshot_file(snapshot), 12);
  EXPECT_TRUE(fs::is_regular_file(snapshot));
  EXPECT_TRUE(module.options().reference_meta_file.empty());
  EXPECT_TRUE(any_contains(sink.of_level("Error"),
                           "unpack_snapshot_file(const std::string&)Snapshot doesn't contain any metafile!"));
  EXPECT_FALSE(any_contains(sink.of_level("Info"), "Removing obsolete snapshot file"));
}

// "base.tar.snap" loses only ".snap", so the directory is "base.tar.snap_dir". A directory of that
// name already in T is removed with a Warning before unpacking, which takes its stale file with
// it.
TEST_F(SnapshotFiles, OnlyTheLastExtensionIsDroppedAndAnEarlierDirectoryIsReplaced) {
  const std::string source = temp_ / "src";
  fs::create_directories(source);
  const std::string snapshot = make_snapshot(source, "base.tar", {{"base.tar.meta", "m"}});
  const std::string work = temp_ / "work";
  fs::create_directories(work + "/base.tar.snap_dir");
  kr_test::write_file(work + "/base.tar.snap_dir/stale.meta", "stale");

  WorkDirModule module(work_options(work, "unused", true));
  const RecordSink sink;
  ASSERT_EQ(module.unpack_snapshot_file(snapshot), 0);
  EXPECT_EQ(module.options().reference_meta_file, work + "/base.tar.snap_dir/base.tar.meta");
  EXPECT_FALSE(fs::exists(work + "/base.tar.snap_dir/stale.meta"));
  EXPECT_TRUE(
      any_contains(sink.of_level("Warning"), "Removing already existing directory " + work + "/base.tar.snap_dir"));
}

// tar's exit code 2 and its output go into the Error record, the result is 12, and the file is
// left in place.
TEST_F(SnapshotFiles, ACorruptSnapshotFileFailsWithTheTarOutputAndStays) {
  const std::string snapshot = temp_ / "broken.snap";
  kr_test::write_file(snapshot, "this is not a gzip stream");
  WorkDirModule module(work_options(temp_.path(), "unused", false));
  const RecordSink sink;
  EXPECT_EQ(module.unpack_snapshot_file(snapshot), 12);
  EXPECT_TRUE(fs::exists(snapshot));
  EXPECT_TRUE(any_contains(sink.of_level("Error"), "returned code: 2 result: "));
}

// A ".meta" path is adopted directly as the reference meta file, whether or not it exists, and no
// snapshot directory is recorded.
TEST_F(SnapshotFiles, AMetaFileIsAdoptedAsItIsWithoutLookingAtIt) {
  WorkDirModule module(work_options(temp_.path(), "n", false));
  EXPECT_EQ(module.unpack_snapshot_file("/nowhere/ref.meta"), 0);
  EXPECT_EQ(module.options().reference_meta_file, "/nowhere/ref.meta");
  EXPECT_TRUE(module.reference_snapshot_directory_.empty());
}

// Only the lower-case extensions ".snap" and ".meta" are taken. Anything else, including no
// extension or an empty name, returns 12 with the name in quotes in the Error record.
TEST_F(SnapshotFiles, OtherExtensionsAreRejectedCaseSensitively) {
  for (const std::string file : {"/x/ref.SNAP", "/x/ref.Meta", "/x/ref.tar", "/x/ref", ""}) {
    WorkDirModule module(work_options(temp_.path(), "n", false));
    const RecordSink sink;
    EXPECT_EQ(module.unpack_snapshot_file(file), 12) << file;
    EXPECT_TRUE(any_contains(sink.of_level("Error"), "Invalid snapshot file extension: \"" + file + "\"")) << file;
    EXPECT_TRUE(module.options().reference_meta_file.empty());
  }
}

// Changes the working directory of the process while it lives.
class WorkingDirectory {
 public:
  // The previous directory is saved before switching so the destructor can go back to it;
  // fs::current_path throws if the new directory cannot be entered.
  explicit WorkingDirectory(const std::string& directory) : previous_(fs::current_path()) {
    fs::current_path(directory);
  }
  // Going back happens here, so the working directory is restored even when a failed ASSERT ends
  // the test early.
  ~WorkingDirectory() { fs::current_path(previous_); }
  // Copying is deleted, so only one object ever restores the directory.
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path previous_;
};

// With a relative T every returned path stays relative, such as "relative/n.snap" and
// "restore/n.snap_dir/n.meta". These paths resolve against the working directory, which is temp_
// here.
TEST_F(SnapshotFiles, ARelativeWorkDirectoryPacksAndUnpacksInPlace) {
  // Declared first so it is destroyed last, after every other local of the test.
  const WorkingDirectory inside(temp_.path());
  fs::create_directories("relative");
  const std::string snapshot = make_snapshot("relative", "n", {{"n.meta", "m"}});
  EXPECT_EQ(snapshot, "relative/n.snap");
  ASSERT_TRUE(fs::is_regular_file(temp_ / "relative/n.snap"));

  fs::create_directories("restore");
  WorkDirModule module(work_options("restore", "unused", true));
  ASSERT_EQ(module.unpack_snapshot_file(snapshot), 0);
  EXPECT_EQ(module.options().reference_meta_file, "restore/n.snap_dir/n.meta");
  EXPECT_EQ(kr_test::read_file(temp_ / "restore/n.snap_dir/n.meta"), "m");
}

// Nothing was made under T/n.snap_dir, so packing returns 12 and writes an Error record.
TEST_F(SnapshotFiles, PackingAMissingSnapshotDirectoryFails) {
  WorkDirModule module(work_options(temp_.path(), "n", false));
  const RecordSink sink;
  EXPECT_EQ(module.pack_snapshot_file(), 12);
  EXPECT_TRUE(any_contains(sink.of_level("Error"), "Unable to pack snapshot file: "));
}

}  // namespace
