// The program kr_module_docker_image as the backup client starts it: its answers about itself,
// the host check and the listings against the real engine, a stopped daemon and a missing
// client, and backups and restores through krfd.
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "docker_test_kit.h"
#include "harness.h"

namespace {

using docker_test::image_id;
using docker_test::module_settings;
using docker_test::q;
using docker_test::run_module;
using docker_test::unique_name;
using kr_test::contains;
namespace fs = boost::filesystem;

constexpr const char* unable = "Unable to run the module on this client. Reason: 2";
constexpr const char* cannot_connect = "Cannot connect to the Docker daemon";
constexpr const char* witness = "/tmp/kr-img-program-injected";

// ---------------------------------------------------------------------------------------------
// Answers about the program itself

class ImageProgram : public kr_test::SandboxTest {};

TEST_F(ImageProgram, AnswersItsCapabilityQuestions) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
  };
  for (const Case& c : std::vector<Case>{{{"-1"}, 0},
                                         {{"-2"}, 3},
                                         {{"-3"}, 3},
                                         {{"-D"}, 0},
                                         {{"-a"}, 0},
                                         {{"--autonomous"}, 14},
                                         {{}, 14},
                                         {{"--no-such-option"}, 14}}) {
    const auto result = run_module(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << (c.arguments.empty() ? "" : c.arguments[0]) << result.err;
  }
  EXPECT_TRUE(contains(kr_test::read_file(docker_test::log_file), "Wrong combination of options"));
}

TEST_F(ImageProgram, ShowsItsModuleProperties) {
  const auto result = run_module({"--show-module-properties"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            "Module properties:\n\n"
            "Only one data source backup operation is allowed at one time       : true\n"
            "Does the module support working in the client's autonomous mode    : false\n"
            "Does the module support incremental backup                         : false\n"
            "Does the module support differential backup                        : false\n"
            "Does this module support deduplication                             : true\n"
            "Does this module support archiving                                 : true\n"
            "Location of the restriction list                                   : "
            "/opt/korvane/etc/korvane_restriction.list.docker_image");
}

// ---------------------------------------------------------------------------------------------
// Host check and listings

class ImageProgramWithDocker : public docker_test::DockerTest {};

std::string client_version() {
  const auto result = kr_test::run_shell("/usr/bin/docker -v | /usr/bin/awk '{print $3}'");
  std::string version = result.out.substr(0, result.out.size() - 2);
  return version;
}

TEST_F(ImageProgramWithDocker, CheckPassesWithARunningEngine) {
  const auto result = run_module({"-t"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Module version: 2.1.0\nDocker version: " + client_version() + "\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(ImageProgramWithDocker, CheckFailsWhenTheDaemonIsDown) {
  const auto result = run_module({"-t"}, {{"DOCKER_HOST", docker_test::no_daemon}});
  EXPECT_EQ(result.exit_code, 2);
  // The client still answers its version; the daemon does not.
  EXPECT_EQ(result.out, "Module version: 2.1.0\nDocker version: " + client_version() + "\n");
  EXPECT_TRUE(contains(result.err, cannot_connect)) << result.err;
  EXPECT_TRUE(contains(result.err, unable)) << result.err;
}

TEST_F(ImageProgramWithDocker, CheckFailsWhenTheClientCannotRun) {
  // /usr/bin/docker is replaced by an empty file, only inside a mount namespace of this run.
  const kr_test::TempDir temp;
  kr_test::write_file(temp / "empty", "");
  const auto result = kr_test::run_process(
      {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
       "mount --bind " + q(temp / "empty") + " /usr/bin/docker && exec " + docker_test::program + " -t"});
  EXPECT_EQ(result.exit_code, 2) << result.err;
  EXPECT_EQ(result.out, "Module version: 2.1.0\n");
  EXPECT_TRUE(contains(result.err, unable)) << result.err;
  // The host's client is untouched.
  EXPECT_EQ(kr_test::run_shell("/usr/bin/docker -v").exit_code, 0);
}

TEST_F(ImageProgramWithDocker, ListsImagesAsDockerPrintsThem) {
  const std::string repository = unique_name("listed");
  const std::string id = images_.make(repository + ":t1");
  const std::string header = "IMAGE ID|REPOSITORY|TAG|CREATED AT|SIZE\n";
  const std::string line_start = id.substr(7, 12) + "|" + repository + "|t1|";

  const auto plain = run_module({"-l"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_TRUE(contains(plain.out, "\n" + line_start) || plain.out.rfind(line_start, 0) == 0) << plain.out;
  EXPECT_FALSE(contains(plain.out, "IMAGE ID")) << plain.out;

  const auto table = run_module({"-L"});
  EXPECT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out.rfind(header, 0), 0u) << table.out;
  EXPECT_TRUE(contains(table.out, "\n" + line_start)) << table.out;

  const auto labels = run_module({"-c"});
  EXPECT_EQ(labels.exit_code, 0) << labels.err;
  EXPECT_EQ(labels.out, header);
}

TEST_F(ImageProgramWithDocker, AListingWithoutADaemonIsAFailureAndPrintsNothing) {
  for (const std::string option : {"-l", "-L", "-c"}) {
    const auto result = run_module({option}, {{"DOCKER_HOST", docker_test::no_daemon}});
    EXPECT_EQ(result.exit_code, 2) << option;
    EXPECT_EQ(result.out, "") << option;
    EXPECT_TRUE(contains(result.err, unable)) << option << result.err;
  }
}

// ---------------------------------------------------------------------------------------------
// Backups and restores through krfd (autonomous mode)

class ImageBackupRestore : public docker_test::DockerTest {
 protected:
  void SetUp() override {
    docker_test::DockerTest::SetUp();
    fs::remove(witness);
  }
  void TearDown() override {
    EXPECT_FALSE(fs::exists(witness)) << "a name ran a command";
    EXPECT_FALSE(fs::exists(std::string(getenv("HOME") ? getenv("HOME") : "/root") + "/kr-img-program-injected"))
        << "a name ran a command";
  }

  kr_test::ProcessResult backup(const std::string& resource, const std::string& archive_name,
                                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments{"-b", resource, "-d", work_.path(), "-n", archive_name, "--autonomous"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run_module(arguments);
  }

  kr_test::ProcessResult restore(const std::string& archive_name, const std::string& params) {
    // In autonomous mode the record id and the client archive are both the archive's path.
    const std::string archive = work_ / (archive_name + ".krfd");
    return run_module(
        {"-r", archive, "--client-archive", archive, "--autonomous", "-d", restore_.path(), "-e", params});
  }

  kr_test::TempDir work_;
  kr_test::TempDir restore_;
};

TEST_F(ImageBackupRestore, RoundTripGivesTheSameImageUnderTheGivenName) {
  const std::string repository = unique_name("roundtrip");
  const std::string id = images_.make(repository + ":t1");
  // One path element: the command it holds has no slash and would write into the home directory.
  const std::string archive_name = "image 'one' $(cd; touch kr-img-program-injected) \"x\"";

  const auto saved = backup(id.substr(7, 12), archive_name);
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  EXPECT_EQ(module_settings(saved.out),
            (std::vector<std::string>{"MODULE SETTING:new_image_name:" + repository, "MODULE SETTING:tag:t1"}));
  EXPECT_TRUE(contains(saved.out, "MAIN ARCHIVE FILENAME:")) << saved.out;

  docker_test::docker_ok("rmi -f " + q(id));
  ASSERT_EQ(image_id(id), "");

  const std::string name = unique_name("back");
  const auto restored = restore(archive_name, "last:true,new_image_name:" + name + ",tag:v2");
  ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  images_.forget_later(id);
  EXPECT_EQ(image_id(name + ":v2"), id);
  const auto container = docker_test::docker("run --rm " + q(name + ":v2") + " /bin/true");
  EXPECT_EQ(container.exit_code, 0) << container.out << container.err;
}

// A restore gives the image exactly the name and tag asked for, whatever name the backup was
// made by: it moves no tag that another image carries by then and brings back no other image
// of the repository.
struct RenameCase {
  std::string label;
  std::string resource_tag;  // the tag the backup names the image by; "": the repository alone
  bool second_image;         // the repository holds another image under the tag "other"
  bool moved_meanwhile;      // before the restore, the backed-up name went to a newer image
};

void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.label; }

class ImageRestoreName : public ImageBackupRestore, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(ImageRestoreName, GivesOnlyTheNewNameAndMovesNoOtherTag) {
  const auto& c = GetParam();
  const std::string repository = unique_name("named");
  const std::string tag = c.resource_tag.empty() ? "latest" : c.resource_tag;
  const std::string id = images_.make(repository + ":" + tag);
  const std::string other = c.second_image ? images_.make(repository + ":other") : "";

  const auto saved = backup(c.resource_tag.empty() ? repository : repository + ":" + tag, "named");
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  // The settings still give the client the name the image had.
  EXPECT_EQ(module_settings(saved.out),
            (std::vector<std::string>{"MODULE SETTING:new_image_name:" + repository, "MODULE SETTING:tag:" + tag}));

  docker_test::docker_ok("rmi -f " + q(id));
  if (!other.empty()) docker_test::docker_ok("rmi -f " + q(other));
  const std::string newer = c.moved_meanwhile ? images_.make(repository + ":" + tag) : "";

  const std::string new_name = unique_name("renamed");
  const auto restored = restore("named", "last:true,new_image_name:" + new_name + ",tag:v2");
  ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  images_.forget_later(id);
  EXPECT_EQ(image_id(new_name + ":v2"), id);
  // The old name stays where it is now: on the newer image, or nowhere.
  EXPECT_EQ(image_id(repository + ":" + tag), newer);
  if (!other.empty()) {
    EXPECT_EQ(image_id(other), "") << "an image the backup did not name came back";
    EXPECT_EQ(image_id(repository + ":other"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Names, ImageRestoreName,
                         ::testing::Values(RenameCase{"ByName", "1", false, false},
                                           RenameCase{"ByNameMovedMeanwhile", "1", false, true},
                                           RenameCase{"ByRepositoryAlone", "", true, false}),
                         [](const auto& info) { return info.param.label; });

// A restore that cannot give the name fails (7) and leaves Docker as it found it: a name Docker
// cannot read is refused before the load; when the daemon refuses the name only at tagging (it
// counts "docker.io/library/" in front of a name of one component), the image the load brought
// in is removed again, but never an image that was there before.
struct RefusedNameCase {
  std::string label;
  std::string name;
  bool image_there_before;
  bool tagging_ran;    // the name passed the module's check and went to Docker
  std::string reason;  // in the error output
};

void PrintTo(const RefusedNameCase& c, std::ostream* os) { *os << c.label; }

class ImageRestoreRefusedName : public ImageBackupRestore, public ::testing::WithParamInterface<RefusedNameCase> {};

constexpr const char* deployment_signature = "virtual bool KrModuleDockerImage::deployment(const bool&)";

TEST_P(ImageRestoreRefusedName, FailsAndLeavesNoImageBehind) {
  const auto& c = GetParam();
  const std::string repository = unique_name("refused");
  const std::string id = images_.make(repository + ":t1");
  const auto saved = backup(id.substr(7, 12), "refused");
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  if (!c.image_there_before) docker_test::docker_ok("rmi -f " + q(id));

  const auto restored = restore("refused", "last:true,new_image_name:" + c.name + ",tag:v1");
  EXPECT_EQ(restored.exit_code, 7) << restored.out << restored.err;
  EXPECT_TRUE(contains(restored.err, c.reason)) << restored.err;
  if (c.image_there_before) {
    EXPECT_EQ(image_id(id), id);
    EXPECT_EQ(docker_test::docker_ok("image inspect --format '{{.RepoTags}}' " + q(id)), "[" + repository + ":t1]");
  } else {
    EXPECT_EQ(image_id(id), "") << "the failed restore left the loaded image in Docker";
  }
  // The records of a failed tagging keep their pieces apart.
  EXPECT_FALSE(contains(restored.err, std::string(deployment_signature) + "Loaded image")) << restored.err;
  if (c.tagging_ran) {
    EXPECT_TRUE(contains(restored.out, std::string(deployment_signature) + ": Loaded image ID: " + id + "\n"))
        << restored.out;
    EXPECT_TRUE(contains(restored.err, std::string(deployment_signature) + ": Command: /usr/bin/docker tag -- '" +
                                           id + "' '" + c.name + ":v1'"))
        << restored.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ImageRestoreRefusedName,
    ::testing::Values(RefusedNameCase{"RefusedBeforeTheLoad", "Bad Name", false, false,
                                      std::string(deployment_signature) +
                                          ": refused image name and tag: \"Bad Name:v1\""},
                      RefusedNameCase{"RefusedByTheDaemon", std::string(240, 'a'), false, true,
                                      "must not be more than 255 characters"},
                      RefusedNameCase{"RefusedByTheDaemonImageThereBefore", std::string(240, 'a'), true, true,
                                      "must not be more than 255 characters"}),
    [](const auto& info) { return info.param.label; });

TEST_F(ImageBackupRestore, AnUntaggedImageComesBackUntagged) {
  const std::string id = images_.make("");
  const auto saved = backup(id.substr(7, 12), "untagged");
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  EXPECT_TRUE(module_settings(saved.out).empty()) << saved.out;

  docker_test::docker_ok("rmi -f " + q(id));
  // What an older backup printed for such an image.
  const auto restored = restore("untagged", "last:true,new_image_name:<none>,tag:<none>");
  ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  images_.forget_later(id);
  EXPECT_EQ(image_id(id), id);
}

TEST_F(ImageBackupRestore, TheExportDirectoryAdmitsOnlyItsOwner) {
  const std::string id = images_.make(unique_name("private") + ":t1");
  // What was there before, open to everybody, is replaced.
  fs::create_directories(work_ / "private");
  fs::permissions(work_ / "private", fs::perms(0777));
  docker_test::expect_private_export_gone(
      {docker_test::program, "-b", id.substr(7, 12), "-d", work_.path(), "-n", "private", "--autonomous"},
      work_ / "private", {"krfd.list", "private.tar"});
}

TEST_F(ImageBackupRestore, ArchivingRemovesTheImageOnlyAfterASuccessfulBackup) {
  const std::string id = images_.make(unique_name("archived") + ":t1");
  const auto saved = backup(id.substr(7, 12), "archived", {"-a"});
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  EXPECT_EQ(image_id(id), "");

  // A backup that fails (no such archive directory can be made) leaves the image alone.
  const std::string kept = images_.make(unique_name("kept") + ":t1");
  const auto failed = run_module({"-b", kept.substr(7, 12), "-d", "/proc/kr-no-such-dir", "-n", "kept",
                                  "--autonomous", "-a"});
  EXPECT_NE(failed.exit_code, 0) << failed.out;
  EXPECT_EQ(image_id(kept), kept);
}

TEST_F(ImageBackupRestore, ARemovalThatFailsFailsTheRun) {
  // Docker refuses to remove by ID an image that two repositories name.
  const std::string id = images_.make(unique_name("shared") + ":t1");
  images_.add_tag(id, unique_name("shared") + ":t2");
  const auto result = backup(id.substr(7, 12), "shared", {"-a"});
  EXPECT_NE(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.exit_code, 100);
  EXPECT_TRUE(contains(result.err, "virtual void KrModuleDockerImage::make_archiving(): Command: ")) << result.err;
  EXPECT_EQ(image_id(id), id);
}

TEST_F(ImageBackupRestore, ANameThatIsNoWholeImageIsNotBackedUp) {
  const std::string id = images_.make(unique_name("partial") + ":t1");
  for (const std::string resource :
       {id.substr(8, 12), id.substr(7, 6), std::string("x'; touch ") + witness + "; '",
        std::string("$(touch ") + witness + ")", std::string("a b; touch ") + witness,
        std::string("img\ntouch ") + witness}) {
    const auto result = backup(resource, "partial");
    EXPECT_EQ(result.exit_code, 2) << resource << result.out << result.err;
    EXPECT_TRUE(module_settings(result.out).empty()) << result.out;
  }
  EXPECT_FALSE(fs::exists(work_ / "partial.krfd"));
}

}  // namespace
