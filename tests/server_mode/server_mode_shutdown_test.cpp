// A shutdown signal while a backup sends its archive to an ssh store: the program ends with 17
// only once its krfd has ended, and krfd removes the hidden partial file from the store before it
// ends. A client that takes exit 17 as the sign that the run is over must find nothing of it
// running, and nothing of it in the store.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../krfd/krfd_test_util.h"  // write_random
#include "../modules_common/program_hold.h"
#include "../modules_common/running_program.h"
#include "harness.h"
#include "server_mode_kit.h"

namespace {

using namespace server_mode_test;
using namespace std::chrono_literals;
using kr_signal_test::RunningProgram;

constexpr std::uintmax_t one_mib = 1024 * 1024;
const std::string archive = "full_1";

// The live processes of a process group, as "PID COMMAND LINE" lines.
std::vector<std::string> live_members_of(pid_t group) {
  std::vector<std::string> members;
  for (const pid_t pid : kr_signal_test::processes_in_group(group)) {
    members.push_back(std::to_string(pid) + " " + kr_signal_test::command_line(pid));
  }
  return members;
}

enum class State { running, paused };

void PrintTo(State state, std::ostream* os) { *os << (state == State::running ? "running" : "paused"); }

class ShutdownDuringUpload : public ServerModeTest, public ::testing::WithParamInterface<State> {
 protected:
  // An image whose archive takes krfd a while at the slowest compression: a large file of random
  // bytes, which no compression makes smaller.
  std::string make_large_image() {
    const std::string container = docker_test::unique_name("big");
    const std::string file = scratch / "big.bin";
    krfd_test::write_random(file, 48 * one_mib, 48);
    docker_test::docker_ok("create --name " + q(container) + " ubuntu /bin/true");
    docker_test::docker_ok("cp " + q(file) + " " + q(container + ":/big.bin"));
    const std::string id = docker_test::docker_ok("commit " + q(container) + " " +
                                                  q(docker_test::unique_name("big") + ":t1"));
    docker_test::docker("rm -f " + q(container));
    fs::remove(file);
    images_.forget_later(id);
    return id.substr(7, 12);
  }

  // The process id krfd announced on the program's output; 0 while it has announced none.
  static pid_t announced_krfd(const std::string& out) {
    const std::string prefix = "KRFD PID: ";
    for (const auto& line : kr_test::split_lines(out)) {
      if (line.rfind(prefix, 0) == 0) return static_cast<pid_t>(std::stol(line.substr(prefix.size())));
    }
    return 0;
  }

  // The hidden file krfd uploads into, when the task's directory holds one.
  std::optional<std::string> partial_file() const {
    const std::string prefix = "." + archive + ".krfd.krfd-partial.";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(store_root + "/" + task_id, error)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) return entry.path().string();
    }
    return std::nullopt;
  }
};

TEST_P(ShutdownDuringUpload, EndsWith17OnlyAfterKrfdHasEndedAndRemovedThePartialFile) {
  use(Backend::ssh);
  const std::string resource = make_large_image();
  std::vector<std::string> argv{docker_test::program, "-b", resource, "-d",   work, "-n",
                                archive,              "-m", store,    "-T",   task_id, "-z", "4"};
  // The upload's remote end, the store host's `cat` that writes the hidden file on its standard
  // output, is held before it moves a byte: krfd is then in the middle of the upload, however
  // slow the machine. The sandbox's sshd runs in this mount namespace and so runs the wrapper.
  kr_hold::HeldProgram upload("/usr/bin/cat", kr_hold::CallWhere{"[ -f /dev/stdout ]"});
  RunningProgram program(argv, {});
  ASSERT_TRUE(upload.wait_held(300s)) << "the upload did not start\n" << program.out() << program.err();
  ASSERT_TRUE(program.wait_for_output("KRFD PID: ", 120s)) << program.out() << program.err();
  const pid_t krfd = announced_krfd(program.out());
  ASSERT_GT(krfd, 0) << program.out();
  const std::optional<std::string> partial = partial_file();
  ASSERT_TRUE(partial) << "no hidden file in the store";
  if (GetParam() == State::paused) {
    program.send(SIGTSTP);
    ASSERT_TRUE(program.wait_for_output(" put on pause", 30s)) << program.out();
    ASSERT_TRUE(kr_signal_test::eventually([&] { return kr_signal_test::process_state(krfd) == 'T'; }, 30s));
  }

  program.send(SIGTERM);
  // Looked at the moment the program ended (a zombie, not yet reaped), without waiting for anything
  // more: its output pipes stay open as long as any process of the run holds them.
  ASSERT_TRUE(kr_signal_test::ends_within(program.pid(), 120s)) << "the program did not end\n" << program.out();
  const auto left_running = live_members_of(program.pid());
  const bool partial_left = fs::exists(*partial);
  ::kill(-program.pid(), SIGKILL);  // whatever a faulty program left would keep its output open
  upload.release();
  const auto ending = program.wait(60s);

  ASSERT_TRUE(ending.has_value()) << program.out();
  EXPECT_EQ(ending->exit_code, 17) << program.out() << program.err();
  EXPECT_EQ(left_running, std::vector<std::string>{}) << "processes of the run still running";
  EXPECT_FALSE(partial_left) << "the partial file was still in the store";
  EXPECT_EQ(files_below(store_root), std::vector<std::string>{});
  EXPECT_TRUE(kr_test::contains(program.out(), "Module was terminated. PID: " + std::to_string(program.pid())))
      << program.out();
  expect_no_snapshot(archive);
}

INSTANTIATE_TEST_SUITE_P(States, ShutdownDuringUpload, ::testing::Values(State::running, State::paused),
                         [](const auto& info) { return info.param == State::running ? "running" : "paused"; });

}  // namespace
