// What the server-mode tests share: the three Docker programs behind one interface (make the
// resource, remove it, the module parameters of a restore, what must come back), the media
// store in a directory or over ssh to the private sshd of the sandbox, the task secret file, and
// the command lines the backup client gives the programs in server mode.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../docker_container/container_test_kit.h"
#include "../docker_image/docker_test_kit.h"
#include "../docker_volume/volume_test_kit.h"
#include "harness.h"
#include "ssh_server.h"

namespace server_mode_test {

namespace fs = std::filesystem;
using docker_test::image_id;
using docker_test::q;

inline const std::string task_id = "T7";
inline const std::string task_secret = "/opt/korvane/var/tasks/task_secret_" + task_id;

// One sshd for the whole test program, started when a test first needs it.
inline kr_test::SshServer& ssh_server() {
  static kr_test::SshServer server;
  return server;
}

enum class Kind { image, container, volume };
enum class Backend { directory, ssh };

inline std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::image:
      return "image";
    case Kind::container:
      return "container";
    case Kind::volume:
      return "volume";
  }
  return {};
}

inline void PrintTo(Kind kind, std::ostream* os) { *os << kind_name(kind); }
inline void PrintTo(Backend backend, std::ostream* os) { *os << (backend == Backend::ssh ? "ssh" : "directory"); }

// One Docker resource of a program: made by the test, backed up, removed and brought back.
class Subject {
 public:
  virtual ~Subject() = default;
  virtual std::string program() const = 0;
  // Makes the resource; the name a backup gets with -b.
  virtual std::string make() = 0;
  virtual bool exists() const = 0;
  virtual void remove() = 0;
  // The module parameters (after -e) of a restore or replica that brings the resource back
  // under a new name.
  virtual std::string restore_parameters(bool last) const = 0;
  // The resource came back as it was.
  virtual void expect_restored() = 0;
  // Nothing of the restore reached Docker.
  virtual bool nothing_restored() const = 0;
};

// An image comes back under a new name with the same image ID.
class ImageSubject : public Subject {
 public:
  std::string program() const override { return docker_test::program; }
  std::string make() override {
    id_ = images_.make(docker_test::unique_name("srv") + ":t1");
    return id_.substr(7, 12);
  }
  bool exists() const override { return !image_id(id_).empty(); }
  void remove() override { docker_test::docker_ok("rmi -f " + q(id_)); }
  std::string restore_parameters(bool last) const override {
    return std::string(last ? "last:true," : "") + "new_image_name:" + restored_ + ",tag:v2";
  }
  void expect_restored() override {
    images_.forget_later(id_);
    EXPECT_EQ(image_id(restored_ + ":v2"), id_);
  }
  bool nothing_restored() const override { return image_id(restored_ + ":v2").empty() && image_id(id_).empty(); }

 private:
  docker_test::TestImages images_;
  std::string id_;
  const std::string restored_ = docker_test::unique_name("srv-back");
};

// A container comes back as an image of its file system.
class ContainerSubject : public Subject {
 public:
  std::string program() const override { return container_test::program; }
  std::string make() override {
    id_ = containers_.stopped(name_, data_);
    return name_;
  }
  bool exists() const override { return !container_test::container_id(name_).empty(); }
  void remove() override { docker_test::docker_ok("rm -f " + q(id_)); }
  std::string restore_parameters(bool last) const override {
    return std::string(last ? "last:true," : "") + "new_image_name:" + restored_ + ",tag:v2";
  }
  void expect_restored() override {
    const std::string id = image_id(restored_ + ":v2");
    ASSERT_NE(id, "") << restored_;
    images_.forget_later(id);
    EXPECT_EQ(container_test::data_in_image(restored_ + ":v2"), data_);
  }
  bool nothing_restored() const override { return image_id(restored_ + ":v2").empty(); }

 private:
  container_test::TestContainers containers_;
  docker_test::TestImages images_;
  std::string id_;
  const std::string name_ = container_test::unique_name("srv");
  const std::string data_ = "server mode data";
  const std::string restored_ = docker_test::unique_name("srv-ctr-back");
};

// A volume comes back under a new name with every byte, owner, mode, xattr and ACL.
class VolumeSubject : public Subject {
 public:
  VolumeSubject() : restored_(volumes_.later("srv-back")) {}
  std::string program() const override { return volume_test::program; }
  std::string make() override {
    name_ = volumes_.make("srv");
    const kr_test::TempDir tree;
    volume_test::make_tree(tree.path());
    volume_test::fill_volume(name_, tree.path());
    original_ = volume_test::manifest(name_);
    EXPECT_TRUE(kr_test::contains(original_, "system.posix_acl_access=")) << original_;
    return name_;
  }
  bool exists() const override { return volume_test::volume_exists(name_); }
  void remove() override { docker_test::docker_ok("volume rm -- " + q(name_)); }
  std::string restore_parameters(bool last) const override {
    return std::string(last ? "last:true," : "") + "new_volume_name:" + restored_;
  }
  void expect_restored() override { EXPECT_EQ(volume_test::manifest(restored_), original_); }
  bool nothing_restored() const override { return !volume_test::volume_exists(restored_); }

 private:
  volume_test::TestVolumes volumes_;
  std::string name_;
  std::string original_;
  const std::string restored_;
};

inline std::unique_ptr<Subject> subject_of(Kind kind) {
  switch (kind) {
    case Kind::image:
      return std::make_unique<ImageSubject>();
    case Kind::container:
      return std::make_unique<ContainerSubject>();
    case Kind::volume:
      return std::make_unique<VolumeSubject>();
  }
  return nullptr;
}

// The log file of the subject's program.
inline std::string log_of(const Subject& subject) {
  return "/opt/korvane/log/" + fs::path(subject.program()).filename().string() + ".log";
}

inline kr_test::ProcessResult run(const Subject& subject, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{subject.program()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  kr_test::ProcessOptions options;
  options.timeout = std::chrono::seconds(300);
  return kr_test::run_process(argv, options);
}

inline std::string described(const kr_test::ProcessResult& result) {
  return "exit " + std::to_string(result.exit_code) + "\nstdout:\n" + result.out + "\nstderr:\n" + result.err;
}

// The record ids of the "Transferred: <record> <size> bytes" lines of krfd, in order.
inline std::vector<std::string> transferred_records(const std::string& out) {
  const std::string prefix = "Transferred: ";
  std::vector<std::string> records;
  for (const auto& line : kr_test::split_lines(out)) {
    if (line.rfind(prefix, 0) != 0 || !line.ends_with(" bytes")) continue;
    const std::string rest = line.substr(prefix.size());
    const auto blank = rest.rfind(' ', rest.size() - std::string(" bytes").size() - 1);
    if (blank != std::string::npos) records.push_back(rest.substr(0, blank));
  }
  return records;
}

// Every regular file below a directory, relative to it, sorted; none when it is missing.
inline std::vector<std::string> files_below(const std::string& root) {
  std::vector<std::string> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A server-mode run of one program: the work directory of the backups W, the restore work
// directory, the store root on this host and the -m value that reaches it.
class ServerModeTest : public docker_test::DockerTest {
 protected:
  void SetUp() override {
    docker_test::DockerTest::SetUp();
    kr_test::write_file(task_secret, "task secret of the test\n");
    fs::create_directories(store_root);
    fs::create_directories(work);
    fs::create_directories(restore_work);
  }

  void use(Backend backend) { store = backend == Backend::ssh ? ssh_server().url(store_root) : store_root; }

  // -b R -d W -n N -m STORE -T TASK
  kr_test::ProcessResult backup(const Subject& subject, const std::string& resource, const std::string& name,
                                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> arguments{"-b", resource, "-d", work, "-n", name, "-m", store, "-T", task_id};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run(subject, arguments);
  }

  // -r RECORD -M W/N.snap -m STORE -T TASK -d W2 -e PARAMETERS
  kr_test::ProcessResult restore(const Subject& subject, const std::string& record, const std::string& name,
                                 const std::string& parameters) const {
    return run(subject, {"-r", record, "-M", snapshot(name), "-m", store, "-T", task_id, "-d", restore_work, "-e",
                         parameters});
  }

  std::string snapshot(const std::string& name) const { return work + "/" + name + ".snap"; }
  std::string record_of(const std::string& name) const { return task_id + "/" + name + ".krfd"; }
  std::string archive_in_store(const std::string& name) const { return store_root + "/" + record_of(name); }

  // What a backup run that failed may leave in W: its export directory only.
  void expect_no_snapshot(const std::string& name) const {
    EXPECT_FALSE(fs::exists(snapshot(name)));
    EXPECT_FALSE(fs::exists(work + "/" + name + ".snap_dir"));
  }

  const kr_test::TempDir scratch;
  const std::string work = scratch / "work";
  const std::string restore_work = scratch / "restore";
  const std::string store_root = scratch / "store";
  std::string store = store_root;
};

}  // namespace server_mode_test
