// The program kr_module_docker_volume as the backup client starts it: its answers about itself,
// the host check and the listings against the real engine, a stopped daemon and a client whose
// version line cannot be read, and the names it refuses.
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "harness.h"
#include "volume_test_kit.h"

namespace {

using kr_test::contains;
using volume_test::q;
using volume_test::run_module;
namespace fs = boost::filesystem;

// The reason line the program writes to stderr when the engine cannot be used; the check and
// listing tests look for it together with exit code 2.
constexpr const char* unable = "Unable to run the module on this client. Reason: 2";
// The Docker client's own message when DOCKER_HOST leads to no daemon; finding it shows the
// program passes the client's error on.
constexpr const char* cannot_connect = "Cannot connect to the Docker daemon";

// ---------------------------------------------------------------------------------------------
// Answers about the program itself

class VolumeProgram : public kr_test::SandboxTest {};

// Each capability option alone is a question answered with 0 for yes. --autonomous alone, no
// options at all, and an unknown option are wrong combinations ending with 14, and the log then
// holds "Wrong combination of options".
TEST_F(VolumeProgram, AnswersItsCapabilityQuestions) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
  };
  // The only Docker program that takes incremental (-2) and differential (-3) backups.
  for (const Case& c : std::vector<Case>{{{"-1"}, 0},
                                         {{"-2"}, 0},
                                         {{"-3"}, 0},
                                         {{"-D"}, 0},
                                         {{"-a"}, 0},
                                         {{"--autonomous"}, 14},
                                         {{}, 14},
                                         {{"--no-such-option"}, 14}}) {
    const auto result = run_module(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << (c.arguments.empty() ? "" : c.arguments[0]) << result.err;
  }
  EXPECT_TRUE(contains(kr_test::read_file(volume_test::log_file), "Wrong combination of options"));
}

TEST_F(VolumeProgram, ShowsItsModuleProperties) {
  const auto result = run_module({"--show-module-properties"});
  EXPECT_EQ(result.exit_code, 0);
  // Compared byte for byte, so the last property line must end without a newline.
  EXPECT_EQ(result.out,
            "Module properties:\n\n"
            "Only one data source backup operation is allowed at one time       : true\n"
            "Does the module support working in the client's autonomous mode    : false\n"
            "Does the module support incremental backup                         : true\n"
            "Does the module support differential backup                        : true\n"
            "Does this module support deduplication                             : true\n"
            "Does this module support archiving                                 : true\n"
            "Location of the restriction list                                   : "
            "/opt/korvane/etc/korvane_restriction.list.docker_volume");
}

// ---------------------------------------------------------------------------------------------
// Host check and listings

class VolumeProgramWithDocker : public docker_test::DockerTest {
 protected:
  volume_test::TestVolumes volumes_;
};

// awk prints the third word of the client's version line, which ends in its comma and is followed
// by a newline; dropping the last two characters leaves the bare version the check must print.
std::string client_version() {
  const auto result = kr_test::run_shell("/usr/bin/docker -v | /usr/bin/awk '{print $3}'");
  return result.out.substr(0, result.out.size() - 2);
}

TEST_F(VolumeProgramWithDocker, CheckPassesWithARunningEngineAndFailsWithoutOne) {
  const auto running = run_module({"-t"});
  EXPECT_EQ(running.exit_code, 0) << running.err;
  EXPECT_EQ(running.out, "Module version: 2.1.0\nDocker version: " + client_version() + "\n");
  EXPECT_EQ(running.err, "");

  // DOCKER_HOST set to no_daemon makes every client call fail to connect, so -t must end with 2
  // and put both the client's message and the program's reason on stderr.
  const auto down = run_module({"-t"}, {{"DOCKER_HOST", docker_test::no_daemon}});
  EXPECT_EQ(down.exit_code, 2);
  EXPECT_TRUE(contains(down.err, cannot_connect)) << down.err;
  EXPECT_TRUE(contains(down.err, unable)) << down.err;
}

TEST_F(VolumeProgramWithDocker, ACheckThatCannotReadTheVersionLineDoesNotPass) {
  // A stand-in client whose version line has fewer than three words, bound over /usr/bin/docker
  // only inside a mount namespace of this run: a real client never prints such a line.
  const kr_test::TempDir temp;
  // The script prints a single word, so the third field the check reads from the version line is
  // missing and the check must fail with 2, naming check_client.
  kr_test::write_file(temp / "docker", "#!/bin/sh\necho Docker\n");
  // owner_all gives the owner read, write and execute, so the script can be run in place of the
  // client.
  fs::permissions(temp / "docker", fs::owner_all);
  // unshare gives the shell a private mount namespace: the bind mount over /usr/bin/docker is seen
  // only by the program exec'd there, and the host's client stays as it was.
  const auto result = kr_test::run_process(
      {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
       "mount --bind " + q(temp / "docker") + " /usr/bin/docker && exec " + volume_test::program + " -t"});
  EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
  EXPECT_TRUE(contains(result.err, "virtual int KrModuleDockerVolume::check_client(const bool&): ")) << result.err;
}

TEST_F(VolumeProgramWithDocker, ListsVolumesAsDockerPrintsThem) {
  const std::string volume = volumes_.make("listed");
  const std::string header = "VOLUME NAME|DRIVER|MOUNTPOINT\n";
  const std::string line_start = volume + "|local|/";

  const auto plain = run_module({"-l"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  // rfind with position 0 tests whether the output begins with the line, so the volume's line is
  // found either first or after a newline.
  EXPECT_TRUE(plain.out.rfind(line_start, 0) == 0 || contains(plain.out, "\n" + line_start)) << plain.out;
  EXPECT_FALSE(contains(plain.out, "VOLUME NAME")) << plain.out;

  const auto table = run_module({"-L"});
  EXPECT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out.rfind(header, 0), 0u) << table.out;
  EXPECT_TRUE(contains(table.out, "\n" + line_start)) << table.out;

  // -c prints only the header line, -L the header followed by the volume lines, -l the volume
  // lines without the header.
  const auto labels = run_module({"-c"});
  EXPECT_EQ(labels.exit_code, 0) << labels.err;
  EXPECT_EQ(labels.out, header);
}

TEST_F(VolumeProgramWithDocker, AListingWithoutADaemonIsAFailureAndPrintsNothing) {
  // With the engine down each listing must leave stdout empty, so a caller finds no partial list,
  // and fail with 2 and the reason line.
  for (const std::string option : {"-l", "-L", "-c"}) {
    const auto result = run_module({option}, {{"DOCKER_HOST", docker_test::no_daemon}});
    EXPECT_EQ(result.exit_code, 2) << option;
    EXPECT_EQ(result.out, "") << option;
    EXPECT_TRUE(contains(result.err, unable)) << option << result.err;
  }
}

}  // namespace
