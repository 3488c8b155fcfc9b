// The Docker objects of a run (modules/docker_common/kr_docker_run_objects.h) against the real
// engine: a helper container that Docker is still making when the undo runs, the volumes a run
// may or may not have made, and the guards of the normal paths.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "../modules_common/program_hold.h"
#include "harness.h"
#include "kr_docker_run_objects.h"
#include "kr_file_io.h"
#include "kr_logger.h"
#include "kr_module_main.h"
#include "kr_paths.h"
#include "volume_test_kit.h"

namespace {

using namespace std::chrono_literals;
using docker_test::docker;
using docker_test::docker_ok;
using docker_test::q;
using kr_test::contains;
using volume_test::volume_exists;

constexpr const char* test_log = "/opt/korvane/log/run_objects_test.log";
constexpr const char* signature = "run_objects_test";
// Files in the slow image: Docker's vfs storage copies them one by one into every container it
// makes from the image, which keeps the making of one under way for a few seconds.
constexpr int slow_image_files = 8000;

// Containers that carry `label`, in any state.
std::string containers_labelled(const std::string& label) {
  return docker_ok("ps -a -q --no-trunc --filter " + q("label=" + label));
}

// True when no container holds the name and Docker is making none under it: a container of
// that name can be made (it is removed again at once).
bool container_name_is_free(const std::string& name) {
  const auto made = docker("create --pull never --name " + q(name) + " ubuntu");
  if (made.exit_code != 0) return false;
  docker("rm -f -- " + q(name));
  return true;
}

// A connection to the engine that sends one request and reads the answer only when asked,
// as a Docker client does that is ended while the daemon works on its request.
class EngineRequest {
 public:
  EngineRequest(const std::string& method_and_path, const std::string& json_body) {
    const char* host = std::getenv("DOCKER_HOST");
    const std::string socket_path = std::string(host).substr(std::strlen("unix://"));
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    const std::string request = method_and_path + " HTTP/1.1\r\nHost: docker\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(json_body.size()) + "\r\n\r\n" + json_body;
    std::size_t sent = 0;
    while (connected_ && sent < request.size()) {
      const ssize_t n = ::write(fd_, request.data() + sent, request.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    sent_ = connected_ && sent == request.size();
  }
  ~EngineRequest() {
    if (fd_ >= 0) ::close(fd_);
  }
  EngineRequest(const EngineRequest&) = delete;
  EngineRequest& operator=(const EngineRequest&) = delete;

  bool sent() const { return sent_; }

  // The status line of the answer.
  std::string status_line() {
    std::string answer;
    char buffer[4096];
    while (answer.find("\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer.substr(0, answer.find("\r\n"));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool sent_ = false;
};

// Holds whoever opens a file in a directory, through a fanotify permission mark: the open waits
// for an answer, which the kernel gives (allow) once the mark's group is closed.
class OpensHeld {
 public:
  explicit OpensHeld(const std::string& directory)
      : group_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY)) {
    if (!group_ || ::fanotify_mark(group_.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                   directory.c_str()) != 0) {
      throw std::runtime_error("cannot hold the opens in " + directory + ": " + std::strerror(errno));
    }
  }

  // True once an open waits; false when none came within `bound`.
  bool wait_held(std::chrono::milliseconds bound) const { return kr_hold::readable_within(group_.get(), bound); }

  // Lets every open go on.
  void release() { group_.reset(); }

 private:
  korvane::UniqueFd group_;
};

// The records that say a container of the run was removed, each with whether Docker still listed
// the run's containers at the moment it was written: a log destination beside the log file.
class RemovalRecords : public KrDestination::KrLogger {
 public:
  struct Record {
    std::string text;
    bool still_listed;
  };

  RemovalRecords(std::shared_ptr<std::vector<Record>> records, std::string label)
      : records_(std::move(records)), label_(std::move(label)) {}

 protected:
  int write_log_impl(const std::string& text) override {
    if (contains(text, "Removed the Docker container ")) {
      records_->push_back({text, !containers_labelled(label_).empty()});
    }
    return 0;
  }

 private:
  std::shared_ptr<std::vector<Record>> records_;
  std::string label_;
};

class RunObjectsTest : public docker_test::DockerTest {
 protected:
  void SetUp() override {
    docker_test::DockerTest::SetUp();
    kr_register_module_log_destinations(test_log);
  }
  std::string log() const { return boost::filesystem::exists(test_log) ? kr_test::read_file(test_log) : ""; }

  // An image of `files` small files in /data, made without any registry.
  std::string image_of_files(int files) {
    const kr_test::TempDir source;
    const auto made = kr_test::run_shell("mkdir " + q(source / "data") + " && cd " + q(source / "data") +
                                         " && seq 1 " + std::to_string(files) +
                                         " | xargs -n 500 sh -c 'for i; do echo $i > f$i; done' _");
    EXPECT_EQ(made.exit_code, 0) << made.err;
    const std::string reference = docker_test::unique_name("files") + ":1";
    const auto imported = kr_test::run_shell("tar -C " + q(source.path()) + " -c data | /usr/bin/docker import - " +
                                             q(reference));
    EXPECT_EQ(imported.exit_code, 0) << imported.out << imported.err;
    images_.forget_later(boost::algorithm::trim_copy(imported.out));
    return reference;
  }

  // The body of a request that makes a container of the run, with further members `more`.
  static std::string create_body(const std::string& image, const std::string& run_name, const std::string& more = "") {
    return "{\"Image\":\"" + image + "\",\"Cmd\":[\"true\"],\"Labels\":{\"" + kr_docker::run_label_key +
           "\":\"" + run_name + "\"}" + (more.empty() ? "" : "," + more) + "}";
  }

  volume_test::TestVolumes volumes_;
};

// The daemon goes on making a container whose client has gone; the container must not appear
// after the undo has finished.
TEST_F(RunObjectsTest, AContainerDockerIsStillMakingIsRemovedOnceMade) {
  const std::string image = image_of_files(slow_image_files);
  kr_docker::RunObjects objects("run_objects_test");
  kr_docker::RunObject helper = objects.helper_container(signature, "archive", image);

  EngineRequest create("POST /containers/create?name=" + helper.name(), create_body(image, objects.run_name()));
  ASSERT_TRUE(create.sent());

  objects.undo_all(signature);

  // The request was under way when the undo began and has made its container since.
  EXPECT_TRUE(contains(create.status_line(), " 201 ")) << "the test did not catch a container in the making";
  EXPECT_EQ(containers_labelled(objects.label()), "");
  EXPECT_TRUE(container_name_is_free(helper.name())) << "a container of the run outlived the undo\n" << log();
  EXPECT_TRUE(contains(log(), "Removed the Docker container " + helper.name() + " that this run made")) << log();
}

// Docker lists a container it makes before it can remove it: while it fills an empty volume the
// container mounts with the image's files, `docker rm -f` finds no such container and ends 0.
// The test holds Docker there, where it opens the first file it makes in the volume, and lets it
// go on once the undo's first removal of the container has answered.
TEST_F(RunObjectsTest, AContainerDockerListsBeforeItCanRemoveItIsRemovedOnceMade) {
  const std::string image = image_of_files(1);
  const std::string volume = volumes_.make("filled");
  kr_docker::RunObjects objects("run_objects_test");
  kr_docker::RunObject helper = objects.helper_container(signature, "archive", image);

  OpensHeld filling(docker_ok("volume inspect --format '{{.Mountpoint}}' -- " + q(volume)));
  const std::string mounts = "\"HostConfig\":{\"Mounts\":[{\"Type\":\"volume\",\"Source\":\"" + volume +
                             "\",\"Target\":\"/data\"}]}";
  EngineRequest create("POST /containers/create?name=" + helper.name(), create_body(image, objects.run_name(), mounts));
  ASSERT_TRUE(create.sent());
  ASSERT_TRUE(filling.wait_held(120s)) << "Docker did not fill the volume";
  ASSERT_NE(containers_labelled(objects.label()), "") << "Docker does not list the container yet";

  const auto removals = std::make_shared<std::vector<RemovalRecords::Record>>();
  KrLogStream::set_default_loggers(KrDestination::File(test_log),
                                   std::make_unique<RemovalRecords>(removals, objects.label()));
  kr_hold::HeldProgram removal(std::string(korvane::paths::docker), helper.name(), kr_hold::Held::after_it_ran);
  std::thread go_on([&] {
    removal.wait_held(120s);
    filling.release();
    removal.release();
  });
  objects.undo_all(signature);
  go_on.join();

  EXPECT_TRUE(contains(create.status_line(), " 201 "));
  EXPECT_EQ(containers_labelled(objects.label()), "");
  EXPECT_TRUE(container_name_is_free(helper.name())) << "a container of the run outlived the undo\n" << log();
  // One removal, told once Docker lists the container no more.
  for (const auto& record : *removals) {
    EXPECT_FALSE(record.still_listed) << "told while Docker still listed the container: " << record.text;
  }
  ASSERT_EQ(removals->size(), 1U) << log();
  EXPECT_TRUE(contains(removals->front().text, "Removed the Docker container " + helper.name() + " that this run made"))
      << log();
}

// A volume is removed only when the run made it; a creation under way is waited for.
TEST_F(RunObjectsTest, TheUndoRemovesOnlyAVolumeTheRunMade) {
  struct Case {
    std::string name;
    bool made_by_another;    // a volume of that name that the run did not make
    bool made_by_the_run;    // `docker volume create` with the run's label has returned
    bool stays;
  };
  const std::vector<Case> cases = {
      {"creation-never-sent", false, false, false},
      {"made-by-the-run", false, true, false},
      {"made-by-another", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string volume = volumes_.later(c.name);
    kr_docker::RunObjects objects("run_objects_test");
    kr_docker::RunObject created = objects.created_volume(signature, volume);
    if (c.made_by_another) docker_ok("volume create -- " + q(volume));
    if (c.made_by_the_run) {
      docker_ok("volume create " + created.docker_options() + " -- " + q(volume));
      created.settled();
    }
    objects.undo_all(signature);
    EXPECT_EQ(volume_exists(volume), c.stays);
    created.keep();
  }
}

// On the normal paths the guards remove what the run made, and nothing else.
TEST_F(RunObjectsTest, GuardsRemoveWhatTheRunMadeUnlessKept) {
  kr_docker::RunObjects objects("run_objects_test");
  std::string container_name;
  std::string kept_volume;
  std::string removed_volume;
  {
    // A helper whose start failed stays as a container Docker made but never ran.
    kr_docker::RunObject helper = objects.helper_container(signature, "extract", "ubuntu");
    container_name = helper.name();
    docker_ok("create " + helper.docker_options() + " ubuntu /bin/false");
    helper.settled();

    kr_docker::RunObject kept = objects.created_volume(signature, volumes_.later("kept"));
    kept_volume = kept.name();
    docker_ok("volume create " + kept.docker_options() + " -- " + q(kept_volume));
    kept.settled();
    kept.keep();

    kr_docker::RunObject removed = objects.created_volume(signature, volumes_.later("removed"));
    removed_volume = removed.name();
    docker_ok("volume create " + removed.docker_options() + " -- " + q(removed_volume));
    removed.settled();
  }
  EXPECT_TRUE(container_name_is_free(container_name));
  EXPECT_TRUE(volume_exists(kept_volume));
  EXPECT_FALSE(volume_exists(removed_volume));
  // The kept volume carries the run's label and nothing removes it any more.
  objects.undo_all(signature);
  EXPECT_TRUE(volume_exists(kept_volume));
}

}  // namespace
