// The program kr_module_docker_container as the backup client starts it: its answers about
// itself, the host check and the listings against the real engine and a stopped daemon, and
// backups and restores of running and stopped containers through krfd.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "container_test_kit.h"
#include "harness.h"

namespace {

using container_test::container_id;
using container_test::data_in_image;
using container_test::images_committed_from;
using container_test::q;
using container_test::run_module;
using container_test::unique_name;
using docker_test::image_id;
using docker_test::module_settings;
using kr_test::contains;
namespace fs = boost::filesystem;

// Matched as a whole in stderr when the module refuses to run on the client.
constexpr const char* unable = "Unable to run the module on this client. Reason: 2";
// The stderr text for a backup whose resource names no whole container.
constexpr const char* missing = "Resource doesn't exist.";
constexpr const char* witness = "/tmp/kr-ctr-program-injected";
// A relative name: the archive name in one test does "cd; touch" with it, so it would appear in
// the home directory.
constexpr const char* home_witness = "kr-ctr-program-injected";
// The header row that -L prints before its rows and -c prints alone, with fields split by bars.
constexpr const char* header = "CONTAINER ID|IMAGE|COMMAND|NAMES|CREATED AT|STATUS|SIZE\n";

// ---------------------------------------------------------------------------------------------
// Answers about the program itself

class ContainerProgram : public kr_test::SandboxTest {};

// Each option is paired with the exit code the program must end with. No option, --autonomous
// alone or an unknown option all end with 14 and log "Wrong combination of options".
TEST_F(ContainerProgram, AnswersItsCapabilityQuestions) {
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
    // The first argument and stderr identify the failing case.
    EXPECT_EQ(result.exit_code, c.exit_code) << (c.arguments.empty() ? "" : c.arguments[0]) << result.err;
  }
  EXPECT_TRUE(contains(kr_test::read_file(container_test::log_file), "Wrong combination of options"));
}

TEST_F(ContainerProgram, ShowsItsModuleProperties) {
  const auto result = run_module({"--show-module-properties"});
  EXPECT_EQ(result.exit_code, 0);
  // The whole output is compared, including the absence of a trailing newline after the
  // restriction list path.
  EXPECT_EQ(result.out,
            "Module properties:\n\n"
            "Only one data source backup operation is allowed at one time       : true\n"
            "Does the module support working in the client's autonomous mode    : false\n"
            "Does the module support incremental backup                         : false\n"
            "Does the module support differential backup                        : false\n"
            "Does this module support deduplication                             : true\n"
            "Does this module support archiving                                 : true\n"
            "Location of the restriction list                                   : "
            "/opt/korvane/etc/korvane_restriction.list.docker_container");
}

// The log file is named after the name the program was started under: the alias writes
// kr-container-alias.log, and the default log is not created.
TEST_F(ContainerProgram, ProgramsStartedUnderOtherNamesWriteTheirOwnLogFiles) {
  const std::string alias = "/opt/korvane/bin/kr-container-alias";
  fs::create_symlink(container_test::program, alias);
  EXPECT_EQ(kr_test::run_process({alias}).exit_code, 14);
  EXPECT_TRUE(contains(kr_test::read_file("/opt/korvane/log/kr-container-alias.log"), "Wrong combination of options"));
  EXPECT_FALSE(fs::exists(container_test::log_file));
}

// ---------------------------------------------------------------------------------------------
// Host check and listings

class ContainerProgramWithDocker : public container_test::ContainerTest {};

TEST_F(ContainerProgramWithDocker, CheckPassesOnlyWhenTheDaemonAnswers) {
  // -t prints the module and Docker versions and passes while the daemon answers.
  const auto passed = run_module({"-t"});
  EXPECT_EQ(passed.exit_code, 0) << passed.err;
  // rfind at position 0 tests that the output starts with the version lines.
  EXPECT_EQ(passed.out.rfind("Module version: 2.1.0\nDocker version: ", 0), 0u) << passed.out;
  EXPECT_EQ(passed.err, "");

  // The client answers its version without a daemon; the check still fails.
  const auto failed = run_module({"-t"}, {{"DOCKER_HOST", docker_test::no_daemon}});
  // With DOCKER_HOST pointing at no daemon, the versions still print but the check ends with 2.
  // The engine's error and the refusal message go to stderr.
  EXPECT_EQ(failed.exit_code, 2);
  EXPECT_EQ(failed.out.rfind("Module version: 2.1.0\nDocker version: ", 0), 0u) << failed.out;
  EXPECT_TRUE(contains(failed.err, "Cannot connect to the Docker daemon")) << failed.err;
  EXPECT_TRUE(contains(failed.err, unable)) << failed.err;
}

TEST_F(ContainerProgramWithDocker, ListsRunningAndStoppedContainers) {
  const std::string running = unique_name("listed-running");
  const std::string stopped = unique_name("listed-stopped");
  // Each row starts with the 12-character short ID and the image name ubuntu, which the container
  // kit uses.
  const std::string running_line = containers_.running(running, "r").substr(0, 12) + "|ubuntu|";
  const std::string stopped_line = containers_.stopped(stopped, "s").substr(0, 12) + "|ubuntu|";

  const auto plain = run_module({"-l"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  // -l prints rows without the header, while -L puts the header first.
  EXPECT_FALSE(contains(plain.out, "CONTAINER ID")) << plain.out;
  const auto table = run_module({"-L"});
  EXPECT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out.rfind(header, 0), 0u) << table.out;
  for (const auto& out : {plain.out, table.out}) {
    const auto lines = kr_test::split_lines(out);
    for (const auto& [start, name] : {std::pair{running_line, running}, std::pair{stopped_line, stopped}}) {
      // Finds the row beginning with the container's short ID and image.
      const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
      ASSERT_NE(line, lines.end()) << out;
      // Bars on both sides make sure the whole name sits in its own column.
      EXPECT_TRUE(contains(*line, "|" + name + "|")) << *line;
    }
  }

  const auto labels = run_module({"-c"});
  EXPECT_EQ(labels.exit_code, 0) << labels.err;
  // -c prints only the header row.
  EXPECT_EQ(labels.out, header);
}

TEST_F(ContainerProgramWithDocker, AListingWithoutADaemonIsAFailureAndPrintsNothing) {
  for (const std::string option : {"-l", "-L", "-c"}) {
    // Every listing option ends with 2 and prints nothing to stdout when the daemon cannot be
    // reached.
    const auto result = run_module({option}, {{"DOCKER_HOST", docker_test::no_daemon}});
    EXPECT_EQ(result.exit_code, 2) << option;
    EXPECT_EQ(result.out, "") << option;
    EXPECT_TRUE(contains(result.err, unable)) << option << result.err;
  }
}

// ---------------------------------------------------------------------------------------------
// Backups and restores through krfd (autonomous mode)

class ContainerBackupRestore : public container_test::ContainerTest {
 protected:
  void SetUp() override {
    container_test::ContainerTest::SetUp();
    // Clears a witness left by an earlier run so TearDown only sees this test's effects.
    fs::remove(witness);
  }
  void TearDown() override {
    EXPECT_FALSE(fs::exists(witness)) << "a name ran a command";
    // HOME falls back to /root when unset, matching where "cd; touch" would write.
    EXPECT_FALSE(fs::exists(std::string(getenv("HOME") ? getenv("HOME") : "/root") + "/" + home_witness))
        << "a name ran a command";
  }

  kr_test::ProcessResult backup(const std::string& resource, const std::string& archive_name,
                                const std::vector<std::string>& extra = {}) {
    // Autonomous backups write their archive into work_, as ARCHIVE.krfd; extra options such as -e
    // or -a are appended after these.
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

  // The image a restore gave the reference, removed when the test ends.
  std::string restored_image(const std::string& reference) {
    // An empty ID means the reference was not restored; only a found image is registered for
    // removal.
    const std::string id = image_id(reference);
    EXPECT_NE(id, "") << reference;
    if (!id.empty()) images_.forget_later(id);
    return id;
  }

  kr_test::TempDir work_;
  kr_test::TempDir restore_;
};

TEST_F(ContainerBackupRestore, ARunningContainerComesBackAsAnImageUnderTheGivenNameAndTag) {
  const std::string name = unique_name("running");
  const std::string id = containers_.running(name, "running data 1");
  // One path element: the command it holds has no slash and would write into the home directory.
  const std::string archive_name = "container 'one' $(cd; touch " + std::string(home_witness) + ") \"x\"";
  const std::string backup_name = unique_name("backup");

  // Parameters are passed as comma-separated key:value pairs after -e.
  const auto saved = backup(name, archive_name, {"-e", "new_image_name:" + backup_name + ",tag:v1"});
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  // The backup hands back exactly the two given settings, name first.
  EXPECT_EQ(module_settings(saved.out),
            (std::vector<std::string>{"MODULE SETTING:new_image_name:" + backup_name, "MODULE SETTING:tag:v1"}));
  EXPECT_TRUE(contains(saved.out, "MAIN ARCHIVE FILENAME:")) << saved.out;
  // The committed image lived only while it was saved; the container runs on.
  EXPECT_TRUE(images_committed_from(id).empty());
  EXPECT_EQ(image_id(backup_name + ":v1"), "");
  EXPECT_EQ(container_test::docker_ok("container inspect --format '{{.State.Running}}' " + q(id)), "true");

  const std::string restored_name = unique_name("restored");
  // The restore takes its own name and tag, so the image is loaded as RESTORED:v2.
  const auto restored = restore(archive_name, "last:true,new_image_name:" + restored_name + ",tag:v2");
  ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  // ASSERT, because reading the data needs the image to exist.
  ASSERT_NE(restored_image(restored_name + ":v2"), "");
  EXPECT_EQ(data_in_image(restored_name + ":v2"), "running data 1");
}

TEST_F(ContainerBackupRestore, TheExportDirectoryAdmitsOnlyItsOwner) {
  const std::string id = containers_.stopped(unique_name("private"), "private data");
  // The program is started directly with the short ID, and the helper is given the export
  // directory and the two files it should hold.
  docker_test::expect_private_export_gone(
      {container_test::program, "-b", id.substr(0, 12), "-d", work_.path(), "-n", "private", "--autonomous"},
      work_ / "private", {"krfd.list", "private.tar"});
}

TEST_F(ContainerBackupRestore, WithoutParametersAStoppedContainerComesBackAsNewImageLatest) {
  // An image that already carries the default name keeps it through the backup.
  const std::string existing = images_.make("new_image:latest");
  const std::string id = containers_.stopped(unique_name("stopped"), "stopped data 2");

  const auto saved = backup(id.substr(0, 12), "stopped");
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  EXPECT_TRUE(module_settings(saved.out).empty()) << saved.out;
  // The pre-existing new_image:latest keeps its ID through the backup, so the committed image
  // never took that name.
  EXPECT_EQ(image_id("new_image:latest"), existing);
  EXPECT_TRUE(images_committed_from(id).empty());

  const auto restored = restore("stopped", "last:true");
  ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  const std::string restored_id = restored_image("new_image:latest");
  // After the restore, the default name points at the loaded image rather than the one made
  // before.
  EXPECT_NE(restored_id, existing);
  EXPECT_EQ(data_in_image("new_image:latest"), "stopped data 2");
  // Removes the restored name here; the earlier image stays under images_ for removal.
  container_test::docker("rmi -f new_image:latest");
}

TEST_F(ContainerBackupRestore, ArchivingRemovesTheContainerOnlyAfterASuccessfulBackup) {
  const std::string archived = containers_.stopped(unique_name("archived"), "a");
  // With -a, a successful backup removes the container, and the archive is still written.
  const auto saved = backup(archived, "archived", {"-a"});
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  EXPECT_EQ(container_id(archived), "");
  EXPECT_TRUE(fs::exists(work_ / "archived.krfd"));

  // A backup that fails (no such work directory can be made) leaves the container alone.
  const std::string kept = containers_.stopped(unique_name("kept"), "k");
  const auto failed =
      run_module({"-b", kept, "-d", "/proc/kr-no-such-dir", "-n", "kept", "--autonomous", "-a"});
  EXPECT_NE(failed.exit_code, 0) << failed.out;
  // stopped returned the ID, so an unchanged lookup shows the container was left alone.
  EXPECT_EQ(container_id(kept), kept);
}

TEST_F(ContainerBackupRestore, ARunningContainerThatCannotBeRemovedFailsTheArchivingRun) {
  const std::string name = unique_name("archive-running");
  const std::string id = containers_.running(name, "r");
  const auto result = backup(name, "running", {"-a"});
  EXPECT_NE(result.exit_code, 0) << result.out << result.err;
  // The run must fail with a code other than 100.
  EXPECT_NE(result.exit_code, 100);
  EXPECT_TRUE(contains(result.err, "virtual void KrModuleDockerContainer::make_archiving(): Command: ")) << result.err;
  // Stderr carries both the logged rm command and the archiving failure message.
  EXPECT_TRUE(contains(result.err, "could not be removed in archiving mode")) << result.err;
  EXPECT_EQ(container_id(name), id);
}

TEST_F(ContainerBackupRestore, ANameThatIsNoWholeContainerIsNotBackedUp) {
  const std::string name = unique_name("partial");
  const std::string id = containers_.running(name, "p");
  // Non-prefix and too-short IDs, partial or extended names, a missing name and shell-special
  // names all count as no container.
  for (const std::string& resource :
       {id.substr(1, 12), id.substr(0, 6), name.substr(0, name.size() - 1), name + "x", unique_name("missing"),
        std::string("x'; touch ") + witness + "; '", std::string("$(touch ") + witness + ")",
        std::string("a b; touch ") + witness, std::string("`touch ") + witness + "`",
        std::string("c\ntouch ") + witness}) {
    const auto result = backup(resource, "partial");
    // Each one ends with 2 and the missing-resource message.
    EXPECT_EQ(result.exit_code, 2) << resource << result.out << result.err;
    EXPECT_TRUE(contains(result.err, missing)) << result.err;
  }
  // No archive was written and no image was committed for any of them.
  EXPECT_FALSE(fs::exists(work_ / "partial.krfd"));
  EXPECT_TRUE(images_committed_from(id).empty());
}

TEST_F(ContainerBackupRestore, AnImageNameThatCannotNameAnImageFailsTheBackupBeforeTheCommit) {
  const std::string name = unique_name("bad-name");
  const std::string id = containers_.running(name, "b");
  for (const std::string& params :
       {std::string("new_image_name:$(touch ") + witness + ")", std::string("new_image_name:x; touch ") + witness,
        std::string("tag:a'b"), std::string("new_image_name:Upper"), std::string("tag:<none>")}) {
    const auto result = backup(name, "bad", {"-e", params});
    // Each ends with 6 and the refusal phrase, and no commit happens.
    EXPECT_EQ(result.exit_code, 6) << params << result.out << result.err;
    EXPECT_TRUE(contains(result.err, "refused image name and tag")) << result.err;
  }
  EXPECT_TRUE(images_committed_from(id).empty());
}

}  // namespace
