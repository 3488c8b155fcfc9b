// The volume module's rules for names and mount options, and its hooks called in-process: the
// release line, and deployments that fail, against the real engine.
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "harness.h"
#include "kr_module_docker_volume.h"
#include "kr_module_main.h"
#include "volume_test_kit.h"

namespace {

using kr_test::contains;
using volume_test::volume_exists;
namespace fs = boost::filesystem;

// Registered by VolumeDeployment::SetUp as the module's log destination, so the deployment tests
// below can search this file for the line their failing step wrote.
constexpr const char* test_log = "/opt/korvane/log/volume_hooks_test.log";

// Read together, the cases give the rule: a name starts with a letter or digit, goes on with
// letters, digits, '_', '.' or '-', and has two characters at least, so "0a" passes while "a",
// "-q", ".data", "_data" and the non-ASCII "dätä" fail.
TEST(VolumeName, FollowsDockersRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Each refused case from the comma on holds a character that a shell or a --mount option list
  // would read apart, so the whole name must be refused rather than cut.
  for (const Case& c : std::vector<Case>{{"data", true},
                                         {"my_data.v-2", true},
                                         {"0a", true},
                                         {"a", false},  // Docker wants two characters at least
                                         {"", false},
                                         {"-q", false},
                                         {".data", false},
                                         {"_data", false},
                                         {"data,type=bind,source=/etc", false},
                                         {"a b", false},
                                         {"a/b", false},
                                         {"a:b", false},
                                         {"a'b", false},
                                         {"a$(x)", false},
                                         {"a\nb", false},
                                         {"dätä", false}}) {
    EXPECT_EQ(kr_docker_volume::is_valid_volume_name(c.name), c.valid) << c.name;
  }
}

// mount_field wraps the field in double quotes only when it holds a comma, a double quote or a
// newline, and doubles each double quote inside; a space or a single quote stays bare. Example:
// source=/tmp/"x" becomes "source=/tmp/""x""" with outer quotes added.
TEST(MountField, QuotesOnlyWhatDockersCsvReadingWouldSplit) {
  struct Case {
    std::string field;
    std::string written;
  };
  for (const Case& c : std::vector<Case>{{"source=/tmp/a b", "source=/tmp/a b"},
                                         {"source=/tmp/it's", "source=/tmp/it's"},
                                         {"source=/tmp/a,type=bind", "\"source=/tmp/a,type=bind\""},
                                         {"source=/tmp/\"x\"", "\"source=/tmp/\"\"x\"\"\""},
                                         {"source=/tmp/a\nb", "\"source=/tmp/a\nb\""}}) {
    EXPECT_EQ(kr_docker_volume::mount_field(c.field), c.written) << c.field;
  }
}

// Both inputs count: 0 with an archive is consistent, 1 with an archive is tar's "some files
// differed" and so inconsistent, and every other pair here is failed, including 1 when no archive
// was written.
TEST(ArchiveOutcome, OnlyTarsFilesDifferStatusWithAnArchiveIsABackupWithoutGuarantee) {
  using kr_docker_volume::ArchiveOutcome;
  struct Case {
    int status;
    bool archive_written;
    ArchiveOutcome outcome;
  };
  for (const Case& c : std::vector<Case>{{0, true, ArchiveOutcome::consistent},
                                         {1, true, ArchiveOutcome::inconsistent},
                                         {1, false, ArchiveOutcome::failed},  // not tar's 1: nothing was written
                                         {2, true, ArchiveOutcome::failed},   // tar's fatal error
                                         {125, false, ArchiveOutcome::failed},  // Docker could not run the container
                                         {137, true, ArchiveOutcome::failed}}) {  // tar killed
    EXPECT_EQ(kr_docker_volume::archive_outcome(c.status, c.archive_written), c.outcome)
        << c.status << " " << c.archive_written;
  }
}

// Only lines that start with "tar: " are kept, with that prefix dropped; the line from another
// program is skipped, the last line counts without a trailing newline, and empty output gives an
// empty vector.
TEST(TarMessages, AreTheLinesTarWroteWithoutItsName) {
  const std::string output =
      "tar: ./db/live.log: file changed as we read it\n"
      "tar: ./a b: File shrank by 5 bytes; padding with zeros\n"
      "a line of another program\n"
      "tar: ./sock: socket ignored";
  EXPECT_EQ(kr_docker_volume::tar_messages(output),
            (std::vector<std::string>{"./db/live.log: file changed as we read it",
                                      "./a b: File shrank by 5 bytes; padding with zeros", "./sock: socket ignored"}));
  EXPECT_TRUE(kr_docker_volume::tar_messages("").empty());
}

// A module whose run state the test sets and reads.
class VolumeModuleProbe : public KrModuleDockerVolume {
 public:
  explicit VolumeModuleProbe(KrModuleOptions options) : KrModuleDockerVolume(std::move(options)) {}
  // Writes straight into special_params_, the map the release and deployment hooks take
  // new_volume_name from.
  void set_param(const std::string& key, const std::string& value) { special_params_[key] = value; }
};

// record_id is the archive path; its base name, N from /archives/N.krfd, names the tar file that
// deployment looks for in tmp_operation_directory, as the logged path "<directory>/N.tar" shows.
KrModuleOptions options_for(const std::string& resource, const std::string& directory = "",
                            const std::string& record_id = "") {
  KrModuleOptions options;
  options.resource = resource;
  options.tmp_operation_directory = directory;
  options.record_id = record_id;
  return options;
}

// Without the parameter, or with it empty, the line names the resource that was backed up; a
// non-empty parameter replaces it. Stdout must hold exactly this one line with its newline.
TEST(VolumeRelease, NamesTheRestoreVolumeOnOneLine) {
  struct Case {
    std::optional<std::string> parameter;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "MODULE SETTING:new_volume_name:data\n"},
                                         {"", "MODULE SETTING:new_volume_name:data\n"},
                                         {"other", "MODULE SETTING:new_volume_name:other\n"}}) {
    VolumeModuleProbe module(options_for("data"));
    if (c.parameter) module.set_param("new_volume_name", *c.parameter);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(module.release_resource_after_backup());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
  }
}

class VolumeDeployment : public docker_test::DockerTest {
 protected:
  // The log destination is registered after the Docker base setup, before any hook in the test
  // body runs.
  void SetUp() override {
    docker_test::DockerTest::SetUp();
    kr_register_module_log_destinations(test_log);
  }
  std::string log() const { return kr_test::read_file(test_log); }

  // The directory a deployment reads N.tar from; volumes_.later gives a name only the module is
  // meant to create.
  kr_test::TempDir restore_;
  volume_test::TestVolumes volumes_;
};

TEST_F(VolumeDeployment, AFailedExtractionRemovesTheVolumeItCreated) {
  // Named as deployment expects for record id N.krfd but holding plain text, so tar in the
  // container fails after the target volume was already made.
  kr_test::write_file(restore_ / "N.tar", "this is no tar archive\n");
  const std::string target = volumes_.later("broken");
  VolumeModuleProbe module(options_for("", restore_.path(), "/archives/N.krfd"));
  module.set_param("new_volume_name", target);

  EXPECT_FALSE(module.deployment(false));
  // The log line starts with the hook's full signature, then the command that failed.
  const std::string failed_command = "virtual bool KrModuleDockerVolume::deployment(const bool&): Command: ";
  EXPECT_TRUE(contains(log(), failed_command + "/usr/bin/docker run")) << log();
  // A half-filled volume would count as existing and block the next attempt.
  EXPECT_FALSE(volume_exists(target));
}

// Here no N.tar exists at all, so deployment must stop at its check for the file before any volume
// is created.
TEST_F(VolumeDeployment, AMissingArchiveCreatesNoVolume) {
  const std::string target = volumes_.later("missing");
  VolumeModuleProbe module(options_for("", restore_.path(), "/archives/N.krfd"));
  module.set_param("new_volume_name", target);

  EXPECT_FALSE(module.deployment(false));
  EXPECT_TRUE(contains(log(), "virtual bool KrModuleDockerVolume::deployment(const bool&): Resource doesn't exist: " +
                                  restore_.path() + "/N.tar"))
      << log();
  EXPECT_FALSE(volume_exists(target));
}

}  // namespace
