// Backups and restores of Docker volumes through kr_module_docker_volume and our real krfd
// (autonomous mode) against the real engine: what a restore gives back, read through a
// short-lived container, a restore onto a volume that exists, incremental and differential
// backups.
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "../krfd/krfd_test_util.h"  // run_krfd
#include "harness.h"
#include "volume_test_kit.h"

namespace {

using docker_test::module_settings;
using kr_test::contains;
using volume_test::described;
using volume_test::manifest;
using volume_test::q;
using volume_test::run_module;
using volume_test::volume_exists;
using volume_test::VolumeBackupRestore;
namespace fs = boost::filesystem;

// ---------------------------------------------------------------------------------------------
// Full backup and restore

struct RoundTripCase {
  std::string label;
  bool filled;  // the make_tree tree, else an empty volume
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.label; }

class VolumeRoundTrip : public VolumeBackupRestore, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(VolumeRoundTrip, RestoreCreatesTheVolumeAndGivesBackEveryEntryAsItWas) {
  const std::string source = GetParam().filled ? filled_volume("source") : volumes_.make("empty");
  const std::string original = manifest(source);
  if (GetParam().filled) {
    // What the comparison below must find again, not merely find missing on both sides.
    for (const std::string piece :
         {"@@./.top-dot\n", "@@./dir with blank/.hidden\n", "@@.\ndirectory 750 999 999\n", "user.kr_test=0x6b657074",
          "system.posix_acl_access=", "owned\nregular file 640 1234 2345", "'./link' -> 'plain.txt'"}) {
      EXPECT_TRUE(contains(original, piece)) << piece << "\n" << original;
    }
  }
  // One path element: the command it holds has no slash and would write into the home directory.
  const std::string archive_name = "volume 'one' $(cd; touch kr-vol-program-injected) \"x\"";

  // The export directory holds the archive and tar's snapshot file while krfd packs them; the
  // list file names the snapshot file first (its records follow the order of their paths).
  const std::string export_directory = work_directory_ + "/" + archive_name;
  const auto seen = docker_test::backup_seen_while_krfd_packs(
      {volume_test::program, "-b", source, "-d", work_directory_, "-n", archive_name, "--autonomous"},
      export_directory);
  const kr_test::ProcessResult& saved = seen.result;
  ASSERT_EQ(saved.exit_code, 0) << described(saved);
  ASSERT_TRUE(seen.seen) << described(saved);
  EXPECT_EQ(module_settings(saved.out), std::vector<std::string>{"MODULE SETTING:new_volume_name:" + source});
  EXPECT_TRUE(contains(saved.out, "MAIN ARCHIVE FILENAME:" + work_directory_ + "/" + archive_name + ".krfd"))
      << saved.out;
  EXPECT_EQ(seen.files, (std::vector<std::string>{"krfd.list", archive_name + ".snap", archive_name + ".tar"}));
  EXPECT_FALSE(fs::exists(export_directory));
  const std::string& list = seen.list;
  const auto snap_line = list.find(archive_name + ".snap\n");
  const auto tar_line = list.find(archive_name + ".tar\n");
  ASSERT_NE(snap_line, std::string::npos) << list;
  ASSERT_NE(tar_line, std::string::npos) << list;
  EXPECT_LT(snap_line, tar_line) << list;

  const std::string target = volumes_.later("restored");
  const auto restored = restore(archive_name, "last:true,new_volume_name:" + target);
  ASSERT_EQ(restored.exit_code, 0) << described(restored);
  EXPECT_TRUE(contains(restored.out, "Docker volume: " + target + " restored.")) << restored.out;
  EXPECT_EQ(manifest(target), original);
}

INSTANTIATE_TEST_SUITE_P(Volumes, VolumeRoundTrip,
                         ::testing::Values(RoundTripCase{"Filled", true}, RoundTripCase{"Empty", false}),
                         [](const auto& info) { return info.param.label; });

TEST_F(VolumeBackupRestore, TheExportDirectoryAdmitsOnlyItsOwner) {
  // A file nobody but root may read in the volume must not become readable in the archive.
  const std::string source = volumes_.make("private");
  ASSERT_EQ(volume_test::in_volume(source, "echo secret > /v/secret && chmod 000 /v/secret", false).exit_code, 0);
  docker_test::expect_private_export_gone(
      {volume_test::program, "-b", source, "-d", work_directory_, "-n", "private", "--autonomous"},
      work_directory_ + "/private", {"krfd.list", "private.snap", "private.tar"});
}

TEST_F(VolumeBackupRestore, RestoreOntoAnExistingVolumeLeavesItUnchangedAndFails) {
  const std::string source = filled_volume("source");
  ASSERT_EQ(backup(source, "full").exit_code, 0);

  const std::string existing = volumes_.make("existing");
  ASSERT_EQ(volume_test::in_volume(existing, "echo mine > /v/mine.txt", false).exit_code, 0);
  const std::string before = manifest(existing);

  const auto restored = restore("full", "last:true,new_volume_name:" + existing);
  // Nothing was restored, and the restore directory is gone with the task: that is no success.
  EXPECT_EQ(restored.exit_code, 7) << described(restored);
  EXPECT_TRUE(contains(restored.err, "Docker volume " + existing + " exists and is left unchanged")) << restored.err;
  EXPECT_FALSE(contains(restored.out, " restored.")) << restored.out;
  EXPECT_EQ(manifest(existing), before);

  // The source itself is an existing volume too.
  const std::string source_before = manifest(source);
  EXPECT_EQ(restore("full", "last:true,new_volume_name:" + source).exit_code, 7);
  EXPECT_EQ(manifest(source), source_before);
}

// ---------------------------------------------------------------------------------------------
// Incremental and differential backups

TEST_F(VolumeBackupRestore, IncrementalAndDifferentialArchivesHoldTheWholeChangedVolume) {
  const std::string source = filled_volume("source");
  const std::string original = manifest(source);
  ASSERT_EQ(backup(source, "full").exit_code, 0);

  const auto changed_run = volume_test::in_volume(
      source, "echo changed > /v/plain.txt && rm /v/owned && echo new > '/v/dir with blank/new file'", false);
  ASSERT_EQ(changed_run.exit_code, 0) << changed_run.err;
  const std::string changed = manifest(source);
  ASSERT_NE(changed, original);

  struct Case {
    std::string type_option;
    std::string archive_name;
  };
  for (const Case& c : std::vector<Case>{{"-2", "incremental"}, {"-3", "differential"}}) {
    const auto saved = backup(source, c.archive_name, {c.type_option, "-s", work_directory_ + "/full.snap"});
    ASSERT_EQ(saved.exit_code, 0) << c.archive_name << described(saved);
    // The run says what the archive is, not only that an incremental backup completed.
    EXPECT_TRUE(contains(saved.out, "backup is a full copy of the volume " + source)) << saved.out;
    // tar's own snapshot file goes into the archive beside the tar file.
    const kr_test::TempDir unpacked;
    const auto extracted =
        krfd_test::run_krfd({"-r", work_directory_ + "/" + c.archive_name + ".krfd", "-d", unpacked.path()});
    ASSERT_EQ(extracted.exit_code, 0) << extracted.out << extracted.err;
    EXPECT_TRUE(fs::is_regular_file(unpacked / (c.archive_name + ".snap"))) << c.archive_name;
    EXPECT_TRUE(fs::is_regular_file(unpacked / (c.archive_name + ".tar"))) << c.archive_name;
    EXPECT_FALSE(fs::exists(work_directory_ + "/" + c.archive_name)) << c.archive_name;

    // The archive alone gives the changed volume back: deleted files stay deleted.
    const std::string target = volumes_.later(c.archive_name);
    const auto restored = restore(c.archive_name, "last:true,new_volume_name:" + target);
    ASSERT_EQ(restored.exit_code, 0) << c.archive_name << described(restored);
    EXPECT_EQ(manifest(target), changed) << c.archive_name;
  }
}

TEST_F(VolumeBackupRestore, IncrementalAndDifferentialWithoutAReferenceAreRefusedBeforeTheExport) {
  const std::string source = filled_volume("source");
  for (const std::string type_option : {"-2", "-3"}) {
    const std::string archive_name = "no-reference" + type_option;
    const auto saved = backup(source, archive_name, {type_option});
    EXPECT_EQ(saved.exit_code, 6) << type_option << described(saved);
    EXPECT_TRUE(contains(saved.err, "you must define reference snapshot name (-s option)"))
        << type_option << saved.err;
    // Nothing was exported and krfd never ran.
    EXPECT_FALSE(fs::exists(work_directory_ + "/" + archive_name)) << type_option;
    EXPECT_FALSE(contains(saved.out, "KRFD PID: ")) << type_option << saved.out;
    EXPECT_TRUE(volume_exists(source));
  }
}

}  // namespace
