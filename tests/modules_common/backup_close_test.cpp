// Closing a backup: the result lines for the client, the file listing through krfd, the removal
// of the temporary directories and the archiving hook, which must never run after a backup that
// is not complete.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup_probe.h"

namespace {

using kr_backup_test::BackupProbe;
using kr_backup_test::exists;
using kr_cmdline_test::any_contains;
using kr_cmdline_test::RecordSink;
using kr_cmdline_test::StdoutCapture;

// The signature that starts each error record close_backup writes; the failing-listing test
// expects it before the failed command line.
constexpr const char* close_signature = "bool KrModuleUniversal::close_backup(const bool&)";

// Each test gets a BackupProbe whose work directory is a fresh temporary directory and whose
// archive name is "vol", so every expected file is t("vol.<suffix>").
class CloseBackup : public kr_backup_test::FakeKrfdTest {
 protected:
  void SetUp() override {
    FakeKrfdTest::SetUp();
    KrModuleOptions options;
    // Every path the close builds falls under temp_, which is what lets t() predict names such as
    // vol.snap and vol.krfd.
    options.tmp_operation_directory = temp_.path();
    options.archive_name = "vol";
    options.resource = "probe-resource";
    module_ = std::make_unique<BackupProbe>(options);
    // What a backup run leaves before the close: the snapshot directory with its leveldb
    // directory and the meta file, and in autonomous mode the archive.
    std::filesystem::create_directories(module_->leveldb_directory_path());
    // A file inside the leveldb directory, so the packing test can check that the directory is
    // left out of vol.snap even when it is not empty.
    kr_test::write_file(module_->leveldb_directory_path() + "/CURRENT", "db\n");
    kr_test::write_file(module_->meta_filename(), "meta\n");
  }

  // Autonomous mode plus an archive file on disk; the listing tests rely on it because a missing
  // archive means no listing at all (see the archive_absent case).
  void autonomous_archive() {
    module_->options_.autonomous = true;
    kr_test::write_file(module_->archive_filename(), "archive\n");
  }

  // Runs close_backup; standard output goes to out_, the records to records_.
  bool close(bool is_replica = false) {
    // The sink collects records for the whole call, while the capture lives only in the inner
    // block, so out_ holds just what close_backup printed.
    const RecordSink sink;
    bool ok = false;
    {
      const StdoutCapture capture;
      ok = module_->close_backup(is_replica);
      out_ = capture.text();
    }
    records_ = sink.records();
    errors_ = sink.of_level("Error");
    warnings_ = sink.of_level("Warning");
    return ok;
  }

  // Path of a name in the work directory, e.g. t("vol.snap") for the packed snapshot.
  std::string t(const std::string& name) const { return temp_ / name; }

  const kr_test::TempDir temp_;
  std::unique_ptr<BackupProbe> module_;
  std::string out_;
  std::vector<std::string> records_, errors_, warnings_;
};

// ---------------------------------------------------------------------------------------------
// Result lines

struct ResultCase {
  std::string name;
  bool autonomous;
  // Copied into current_cds_type_ with id 42: in autonomous mode 1 yields "local-directory@42" and
  // 3 yields "default@42", 0 yields no storage line, and server mode never prints one.
  int storage_type;
  std::string first_line;  // before the MAIN lines; empty for none
  std::string archive;     // name in the work directory
  std::string signature;
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class CloseResultLines : public CloseBackup, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(CloseResultLines, ArePrintedInOrder) {
  const auto& c = GetParam();
  module_->options_.autonomous = c.autonomous;
  module_->current_cds_type_ = c.storage_type;
  module_->current_cds_id_ = 42;
  ASSERT_TRUE(close());
  // In autonomous mode the archive line names vol.krfd and the signature vol.krfd.signature; in
  // server mode they are vol.snap and vol.signature. The snapshot line is vol.snap in every case.
  const std::string expected = c.first_line + "MAIN ARCHIVE FILENAME:" + t(c.archive) + "\n" +
                               "MAIN SNAPSHOT FILENAME:" + t("vol.snap") + "\n" +
                               "MAIN ARCHIVE SIGN FILENAME:" + t(c.signature) + "\n";
  EXPECT_EQ(out_, expected);
}

// The lambda makes each case's name field its test name, so a failure names the mode and storage
// kind.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloseResultLines,
    ::testing::Values(
        ResultCase{"autonomous_without_storage", true, 0, "", "vol.krfd", "vol.krfd.signature"},
        ResultCase{"autonomous_local_directory", true, 1, "CLIENT DEFINED STORAGE:local-directory@42\n", "vol.krfd",
                   "vol.krfd.signature"},
        ResultCase{"autonomous_default_storage", true, 3, "CLIENT DEFINED STORAGE:default@42\n", "vol.krfd",
                   "vol.krfd.signature"},
        ResultCase{"server_mode", false, 0, "", "vol.snap", "vol.signature"},
        ResultCase{"server_mode_never_names_a_storage", false, 3, "", "vol.snap", "vol.signature"}),
    [](const auto& info) { return info.param.name; });

// A reference snapshot directory must be removed by the close and reported as obsolete, next to
// the close's own snapshot directory.
TEST_F(CloseBackup, PacksTheSnapshotWithoutLeveldbAndRemovesTheDirectories) {
  const std::string reference = t("base.snap_dir");
  std::filesystem::create_directories(reference);
  module_->reference_snapshot_directory_ = reference;
  ASSERT_TRUE(close());

  EXPECT_TRUE(exists(t("vol.snap")));
  // vol.snap is read as a gzip tar: it must hold the meta file but nothing from the leveldb
  // directory.
  const auto listing = kr_test::run_shell("/bin/tar tzf '" + t("vol.snap") + "'");
  EXPECT_TRUE(kr_test::contains(listing.out, "vol.meta")) << listing.out;
  EXPECT_FALSE(kr_test::contains(listing.out, "leveldb")) << listing.out;
  EXPECT_FALSE(exists(t("vol.snap_dir")));
  EXPECT_FALSE(exists(reference));
  EXPECT_TRUE(any_contains(records_, "Remove obsolete file: " + reference));
  EXPECT_TRUE(any_contains(records_,
                           "The task to make a full backup of resource 'probe-resource' completed successfully\n\n"));
}

TEST_F(CloseBackup, CompletionNamesTheBackupKind) {
  // backup_type 3 must be reported as a differential backup in the completion record.
  module_->options_.backup_type = 3;
  ASSERT_TRUE(close());
  EXPECT_TRUE(any_contains(records_, "The task to make a differential backup of resource 'probe-resource'"));
}

// ---------------------------------------------------------------------------------------------
// File listing

TEST_F(CloseBackup, ListingOfARealArchiveIsPassedThroughUnchanged) {
  // Here the real krfd both makes the archive and gives the reference listing, so the close must
  // copy its output verbatim between the two markers.
  use_real_krfd();
  const std::string data = t("data.bin");
  kr_test::write_file(data, "some content\n");
  std::filesystem::create_directories(t("vol"));
  kr_test::write_file(t("vol/krfd.list"), "KRFD file list:\n   " + data + " : data.bin\n");
  module_->options_.autonomous = true;
  module_->options_.resource_list_file = t("vol/krfd.list");
  // Drops the fixture's placeholder meta file so make_backup writes a real one that krfd -l can
  // read.
  std::filesystem::remove(module_->meta_filename());
  {
    const RecordSink sink;
    const StdoutCapture capture;
    ASSERT_TRUE(module_->make_backup()) << (sink.records().empty() ? "" : sink.records().back());
  }
  const auto expected = kr_test::run_process({kr_backup_test::krfd_path, "-l", module_->meta_filename(), "-v", "1"});
  ASSERT_EQ(expected.exit_code, 0) << expected.out << expected.err;
  ASSERT_TRUE(kr_test::contains(expected.out, "data.bin")) << expected.out;

  module_->file_list_ = true;
  ASSERT_TRUE(close()) << (errors_.empty() ? "" : errors_.front());
  EXPECT_EQ(out_, "MAIN ARCHIVE FILENAME:" + t("vol.krfd") + "\nMAIN SNAPSHOT FILENAME:" + t("vol.snap") +
                      "\nMAIN ARCHIVE SIGN FILENAME:" + t("vol.krfd.signature") + "\nFILE LISTING START:\n" +
                      expected.out + "FILE LISTING END\n");
}

TEST_F(CloseBackup, EmptyListingGivesTheTwoMarkersOnConsecutiveLines) {
  install_script("#!/bin/sh\nexit 0\n");
  autonomous_archive();
  module_->file_list_ = true;
  ASSERT_TRUE(close());
  EXPECT_TRUE(kr_test::contains(out_, ".signature\nFILE LISTING START:\nFILE LISTING END\n")) << out_;
}

TEST_F(CloseBackup, ListingAsksKrfdWithTheQuotedMetaPath) {
  install_script(
      "#!/bin/sh\nfor w in \"$@\"; do printf '%s\\0' \"$w\"; done > " + kr_backup_test::fake_argv + "\necho listed\n");
  // A name holding a quote and a command substitution: the meta path must reach krfd as one word,
  // and the touch must never run.
  module_->options_.archive_name = "v'$(touch /tmp/pwned-by-listing) x";
  // The new archive name moves the leveldb directory, so it is made again for the close.
  std::filesystem::create_directories(module_->leveldb_directory_path());
  autonomous_archive();
  module_->file_list_ = true;
  ASSERT_TRUE(close());
  EXPECT_EQ(kr_backup_test::recorded_argv(),
            (std::vector<std::string>{"-l", module_->meta_filename(), "-v", "1"}));
  EXPECT_FALSE(exists("/tmp/pwned-by-listing"));
  EXPECT_TRUE(kr_test::contains(out_, "FILE LISTING START:\nlisted\nFILE LISTING END\n")) << out_;
}

struct NoListingCase {
  std::string name;
  bool file_list;
  bool archive_present;
  bool is_replica;
};

void PrintTo(const NoListingCase& c, std::ostream* os) { *os << c.name; }

class CloseWithoutListing : public CloseBackup, public ::testing::WithParamInterface<NoListingCase> {};

TEST_P(CloseWithoutListing, DoesNotAskKrfd) {
  const auto& c = GetParam();
  install_script("#!/bin/sh\ntouch " + kr_backup_test::fake_argv + "\necho listed\n");
  module_->options_.autonomous = true;
  if (c.archive_present) autonomous_archive();
  module_->file_list_ = c.file_list;
  ASSERT_TRUE(close(c.is_replica));
  EXPECT_FALSE(kr_test::contains(out_, "FILE LISTING"));
  EXPECT_FALSE(exists(kr_backup_test::fake_argv));
}

// Three reasons to skip the listing: it was not asked for, the archive is absent, or the close is
// for a replica.
INSTANTIATE_TEST_SUITE_P(Cases, CloseWithoutListing,
                         ::testing::Values(NoListingCase{"not_asked", false, true, false},
                                           NoListingCase{"archive_absent", true, false, false},
                                           NoListingCase{"replica", true, true, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(CloseBackup, FailingListingFailsTheCloseAndKeepsTheDirectories) {
  install_script("#!/bin/sh\necho 'meta file is damaged'\nexit 3\n");
  const std::string reference = t("base.snap_dir");
  std::filesystem::create_directories(reference);
  module_->reference_snapshot_directory_ = reference;
  autonomous_archive();
  module_->file_list_ = true;
  module_->options_.archiving = true;
  module_->options_.supports_archiving = true;

  EXPECT_FALSE(close());
  EXPECT_TRUE(kr_test::contains(out_, "MAIN ARCHIVE SIGN FILENAME:"));
  EXPECT_FALSE(kr_test::contains(out_, "FILE LISTING"));
  // Four error records in order: the failed command with the shell-quoted meta path, the start
  // marker, krfd's output and the end marker.
  ASSERT_EQ(errors_.size(), 4u);
  EXPECT_TRUE(kr_test::contains(errors_[0], std::string(close_signature) + ": command produced error: " +
                                                "/opt/korvane/bin/krfd -l '" + module_->meta_filename() + "' -v 1"));
  EXPECT_TRUE(kr_test::contains(errors_[1], "Command output start: ---"));
  EXPECT_TRUE(kr_test::contains(errors_[2], "meta file is damaged"));
  EXPECT_TRUE(kr_test::contains(errors_[3], "Command output end ---"));
  EXPECT_TRUE(exists(t("vol.snap_dir")));
  EXPECT_TRUE(exists(reference));
  EXPECT_EQ(module_->archiving_calls, 0);
}

// ---------------------------------------------------------------------------------------------
// Archiving

struct ArchivingCase {
  std::string name;
  bool supported;
  bool asked;
  bool defect;
  int calls;
};

void PrintTo(const ArchivingCase& c, std::ostream* os) { *os << c.name; }

class CloseArchiving : public CloseBackup, public ::testing::WithParamInterface<ArchivingCase> {};

// The archiving hook runs once only when archiving is supported, asked for and the backup has no
// defect. The keep warning appears only when it is supported and asked for but a defect stops it.
TEST_P(CloseArchiving, RemovesTheResourceOnlyAfterACompleteBackup) {
  const auto& c = GetParam();
  module_->options_.supports_archiving = c.supported;
  module_->options_.archiving = c.asked;
  module_->defect_ = c.defect;
  ASSERT_TRUE(close());
  EXPECT_EQ(module_->archiving_calls, c.calls);
  const bool kept_warning = any_contains(warnings_, "is kept in archiving mode because the backup is not complete");
  EXPECT_EQ(kept_warning, c.supported && c.asked && c.defect);
}

// One case lifts each of the three conditions in turn, plus the complete backup that is archived
// once.
INSTANTIATE_TEST_SUITE_P(Cases, CloseArchiving,
                         ::testing::Values(ArchivingCase{"complete_backup", true, true, false, 1},
                                           ArchivingCase{"defect_keeps_the_resource", true, true, true, 0},
                                           ArchivingCase{"not_asked", true, false, false, 0},
                                           ArchivingCase{"not_supported", false, true, false, 0}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
