// Faults of the media store: a store that is full, read-only, missing or unreachable, a task
// secret that is missing, values that name no store, records that are changed or cut short in
// the store, and a run that is killed or paused while it uploads. Every failure ends with 1 and a
// clear message and leaves no final name and no temporary file in the store, and nothing in the
// work or restore directory.
#include <signal.h>
#include <sys/mount.h>

#include <memory>
#include <optional>

#include "../modules_common/program_hold.h"
#include "../modules_common/running_program.h"
#include "store_test_kit.h"

namespace {

using namespace krfd_store_test;
using namespace std::chrono_literals;
using krfd_test::describe;
using krfd_test::exists;
using krfd_test::krfd_path;

enum class Fault { full, read_only, missing, refused, host_key_unknown, no_secret, empty_secret };

struct BackupFault {
  std::string label;
  Backend backend;
  Fault fault;
  std::string message;  // piece of the error text
};

const std::vector<BackupFault> backup_faults{
    {"directory_full", Backend::directory, Fault::full, "No space left on device"},
    {"ssh_full", Backend::ssh, Fault::full, "No space left on device"},
    {"directory_read_only", Backend::directory, Fault::read_only, "is not writable"},
    {"ssh_read_only", Backend::ssh, Fault::read_only, "is not writable"},
    {"directory_missing", Backend::directory, Fault::missing, "does not exist"},
    {"ssh_missing", Backend::ssh, Fault::missing, "does not exist on its host"},
    {"ssh_refused", Backend::ssh, Fault::refused, "Connection refused"},
    {"ssh_host_key_unknown", Backend::ssh, Fault::host_key_unknown, "Host key verification failed"},
    {"no_task_secret", Backend::directory, Fault::no_secret, "cannot read the task secret file"},
    {"empty_task_secret", Backend::ssh, Fault::empty_secret, "is empty"},
};

class StoreBackupFault : public StoreTest, public ::testing::WithParamInterface<BackupFault> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    use(GetParam().backend);
  }
  void TearDown() override {
    if (GetParam().fault == Fault::host_key_unknown) ssh_server().restore_known_hosts();
  }

  // Sets the fault up; the returned mount, if any, lives as long as the test.
  std::unique_ptr<TestMount> set_up_fault() {
    switch (GetParam().fault) {
      case Fault::full: {
        // Room for the task directory and a little data, far less than the archive; root's
        // alone, as a store's directory must be.
        EXPECT_EQ(::mount("krfd-test-full", store_root.c_str(), "tmpfs", 0, "size=512k,mode=0755"), 0);
        return std::make_unique<TestMount>(store_root);
      }
      case Fault::read_only: {
        fs::create_directories(store_root + "/T1");
        EXPECT_EQ(::mount(store_root.c_str(), store_root.c_str(), nullptr, MS_BIND, nullptr), 0);
        auto mounted = std::make_unique<TestMount>(store_root);
        EXPECT_EQ(::mount(nullptr, store_root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        return mounted;
      }
      case Fault::missing:
        fs::remove(store_root);
        break;
      case Fault::refused:
        store = "ssh://127.0.0.1:1" + store_root;  // nothing listens on port 1
        break;
      case Fault::host_key_unknown:
        kr_test::write_file(kr_test::SshServer::known_hosts_path(), "");
        break;
      case Fault::no_secret:
        fs::remove(task_secret);
        break;
      case Fault::empty_secret:
        kr_test::write_file(task_secret, "");
        break;
    }
    return nullptr;
  }
};

TEST_P(StoreBackupFault, FailsClearlyAndLeavesNothingBehind) {
  const auto mounted = set_up_fault();
  const auto result = backup();
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  EXPECT_TRUE(kr_test::contains(result.out, "krfd: error: ")) << result.out;
  EXPECT_TRUE(kr_test::contains(result.out, GetParam().message)) << result.out;
  EXPECT_FALSE(kr_test::contains(result.out, "the task secret\n")) << result.out;
  EXPECT_FALSE(reported_a_finished_transfer(result.out)) << "a finished transfer reported: " << result.out;
  // No meta file in the work directory, no name in the store but the task's directory.
  EXPECT_TRUE(tree_of(dir / "work/vol_full_1.snap_dir").empty());
  for (const auto& name : tree_of(store_root)) EXPECT_EQ(name, "T1") << "left in the store: " << name;
}

INSTANTIATE_TEST_SUITE_P(Faults, StoreBackupFault, ::testing::ValuesIn(backup_faults),
                         [](const auto& info) { return info.param.label; });

enum class Damage { changed_byte, cut_short, longer, no_record, other_record_meta, refused };

struct RestoreFault {
  std::string label;
  Backend backend;
  Damage damage;
  std::string message;
};

const std::vector<RestoreFault> restore_faults{
    {"directory_changed_byte", Backend::directory, Damage::changed_byte, "its SHA-256 digest differs"},
    {"ssh_changed_byte", Backend::ssh, Damage::changed_byte, "its SHA-256 digest differs"},
    {"directory_cut_short", Backend::directory, Damage::cut_short, "the archive is truncated"},
    {"ssh_cut_short", Backend::ssh, Damage::cut_short, "the archive is truncated"},
    {"ssh_longer", Backend::ssh, Damage::longer, "data after its end"},
    {"directory_no_record", Backend::directory, Damage::no_record, "holds no record T1/vol_full_1.krfd"},
    {"ssh_no_record", Backend::ssh, Damage::no_record, "holds no record T1/vol_full_1.krfd"},
    {"meta_of_another_record", Backend::directory, Damage::other_record_meta, "describes the record T1/vol_full_1.krfd"},
    {"ssh_refused", Backend::ssh, Damage::refused, "Connection refused"},
};

class StoreRestoreFault : public StoreTest, public ::testing::WithParamInterface<RestoreFault> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    use(GetParam().backend);
  }

  std::string damage() {
    const std::string archive = store_root + "/" + record;
    std::string bytes = kr_test::read_file(archive);
    switch (GetParam().damage) {
      case Damage::changed_byte:
        bytes[bytes.size() / 2] ^= 0x01;
        kr_test::write_file(archive, bytes);
        break;
      case Damage::cut_short:
        kr_test::write_file(archive, bytes.substr(0, bytes.size() - 1000));
        break;
      case Damage::longer:
        kr_test::write_file(archive, bytes + "more");
        break;
      case Damage::no_record:
        fs::remove(archive);
        break;
      case Damage::other_record_meta:
        fs::create_directories(store_root + "/T2");
        fs::copy_file(archive, store_root + "/T2/other.krfd");
        return "T2/other.krfd";
      case Damage::refused:
        store = "ssh://127.0.0.1:1" + store_root;
        break;
    }
    return record;
  }
};

// Nothing reaches the restore directory: the archive is checked whole before a name is given.
TEST_P(StoreRestoreFault, RefusesBeforeAnythingReachesTheRestoreDirectory) {
  const auto backed_up = backup();
  ASSERT_EQ(backed_up.exit_code, 0) << describe(backed_up);
  const std::string asked = damage();
  const auto restored = restore(asked, dir / "rest");
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.out, GetParam().message)) << restored.out;
  EXPECT_TRUE(tree_of(dir / "rest").empty()) << kr_test::read_file(meta);
}

INSTANTIATE_TEST_SUITE_P(Faults, StoreRestoreFault, ::testing::ValuesIn(restore_faults),
                         [](const auto& info) { return info.param.label; });

class StoreRefusals : public StoreTest {};

// Refused before anything is touched: no meta file, nothing in the store or the work directory.
TEST_F(StoreRefusals, ValuesThatNameNoStore) {
  const std::vector<std::string> values{
      "media", "relative/store", "", "ftp://127.0.0.1/srv", "ssh://127.0.0.1", "ssh://-oProxyCommand=touch/srv",
      "ssh://127.0.0.1:0/srv", "ssh://127.0.0.1:x/srv", "ssh://us;er@127.0.0.1/srv", "ssh://[::1/srv"};
  for (const auto& value : values) {
    store = value;
    const auto result = backup();
    EXPECT_EQ(result.exit_code, 1) << value << "\n" << describe(result);
    EXPECT_TRUE(kr_test::contains(result.out, "unsupported media store")) << value << "\n" << result.out;
    EXPECT_FALSE(exists(meta)) << value;
  }
  EXPECT_TRUE(tree_of(store_root).empty());
  EXPECT_FALSE(exists("/relative"));
}

TEST_F(StoreRefusals, RecordIdsThatLeaveTheStore) {
  use(Backend::directory);
  ASSERT_EQ(backup().exit_code, 0);
  fs::create_directories(dir / "outside");
  kr_test::write_file(dir / "outside.krfd", kr_test::read_file(store_root + "/" + record));
  for (const std::string id : {"/abs/T1/vol_full_1.krfd", "../outside.krfd", "T1/../../outside.krfd",
                               "T1//vol_full_1.krfd", "T1/./vol_full_1.krfd", "T1/vol\n.krfd"}) {
    const auto restored = restore(id, dir / "rest");
    EXPECT_EQ(restored.exit_code, 1) << describe(restored);
    EXPECT_TRUE(kr_test::contains(restored.out, "not a record id of a media store")) << restored.out;
  }
  EXPECT_TRUE(tree_of(dir / "rest").empty());
}

// The remote end of a transfer, held before it moves a byte: the `cat` of the store's host (the
// sandbox's sshd runs in this mount namespace and so runs the wrapped program). An upload's cat
// writes the temporary file on its standard output; a download's reads the record on its standard
// input. Only cat moves the bytes, and a test makes no other call of it that the hold chooses.
class HeldTransfer {
 public:
  static HeldTransfer upload() { return HeldTransfer("[ -f /dev/stdout ]"); }
  static HeldTransfer download(const std::string& record_path) {
    return HeldTransfer("[ /dev/stdin -ef " + q(record_path) + " ]");
  }

  // The process of the held cat, once the transfer has started; nothing when it did not within
  // a bound that only keeps a faulty run from hanging the test.
  std::optional<pid_t> wait() const { return cat_->wait_held_process(120s); }
  void release() { cat_->release(); }

 private:
  explicit HeldTransfer(const std::string& shell_test)
      : cat_(std::make_unique<kr_hold::HeldProgram>("/usr/bin/cat", kr_hold::CallWhere{shell_test})) {}

  std::unique_ptr<kr_hold::HeldProgram> cat_;
};

bool state_within(pid_t pid, const std::function<bool(char)>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (wanted(kr_signal_test::process_state(pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class StoreUploadInterrupted : public StoreTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    use(Backend::ssh);
    // Far more than every buffer between krfd and the remote end can hold.
    krfd_test::write_random(dir / "src/data", 96 << 20, 13);
  }

  std::vector<std::string> backup_argv() const {
    return {krfd_path, "-a", "sha2", "-2", "-b", "16384", "-c", dir / "list", "-z", "None", "-M", store,
            "-N", "vol_full_1", "-T", "T1", "-s", task_secret, "-m", meta};
  }
};

TEST_P(StoreUploadInterrupted, LeavesNoFinalName) {
  const int signal_number = GetParam();
  HeldTransfer upload = HeldTransfer::upload();
  kr_signal_test::RunningProgram krfd(backup_argv(), {});
  ASSERT_TRUE(upload.wait()) << krfd.out() << krfd.err();
  ASSERT_TRUE(krfd.running()) << "the upload ended while it was held";
  krfd.send(signal_number);
  const auto ended = krfd.wait(120s);
  upload.release();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->term_signal, signal_number) << krfd.out() << krfd.err();
  EXPECT_FALSE(exists(store_root + "/" + record));
  EXPECT_FALSE(exists(store_root + "/" + record + ".meta"));
  EXPECT_FALSE(exists(meta));
  for (const auto& name : tree_of(store_root)) {
    if (name == "T1") continue;
    // Only a run killed outright may leave its hidden temporary file; it never has a final name.
    EXPECT_EQ(signal_number, SIGKILL) << "left in the store: " << name;
    EXPECT_TRUE(kr_test::contains(name, "/.vol_full_1.krfd.krfd-partial.")) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StoreUploadInterrupted, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGKILL),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A download whose connection breaks: the restore names the failed transfer, and nothing
// reaches the restore directory.
TEST_F(StoreUploadInterrupted, ABrokenDownloadRestoresNothing) {
  const auto backed_up = backup();
  ASSERT_EQ(backed_up.exit_code, 0) << describe(backed_up);
  fs::create_directories(dir / "rest");
  const HeldTransfer download = HeldTransfer::download(store_root + "/" + record);
  kr_signal_test::RunningProgram krfd({"/bin/sh", "-c", restore_line(record, dir / "rest")}, {});
  const auto remote = download.wait();
  ASSERT_TRUE(remote) << krfd.out();
  ASSERT_TRUE(krfd.running()) << "the download ended while it was held";
  ::kill(*remote, SIGKILL);
  const auto ended = krfd.wait(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 1) << krfd.out();
  EXPECT_TRUE(kr_test::contains(krfd.out(), "lost it while reading " + record)) << krfd.out();
  EXPECT_TRUE(tree_of(dir / "rest").empty());
}

class StoreUploadPaused : public StoreUploadInterrupted {};

// The framework stops and continues only the process id krfd announced; the ssh child that
// carries the upload must stop and continue with it.
TEST_F(StoreUploadPaused, StopsAndContinuesTheSshChildWithKrfd) {
  HeldTransfer upload = HeldTransfer::upload();
  kr_signal_test::RunningProgram krfd(backup_argv(), {});
  ASSERT_TRUE(upload.wait()) << krfd.out() << krfd.err();
  const pid_t ssh = kr_signal_test::descendant_named(krfd.pid(), "ssh");
  ASSERT_GT(ssh, 0);

  krfd.send(SIGTSTP);
  const auto stopped = [](char state) { return state == 'T'; };
  EXPECT_TRUE(state_within(krfd.pid(), stopped));
  EXPECT_TRUE(state_within(ssh, stopped));
  krfd.send(SIGCONT);
  const auto running = [](char state) { return state != 'T'; };
  EXPECT_TRUE(state_within(krfd.pid(), running));
  EXPECT_TRUE(state_within(ssh, running));

  upload.release();
  const auto ended = krfd.wait(300s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << krfd.out() << krfd.err();
  EXPECT_TRUE(kr_test::contains(krfd.out(), "Transferred: " + record + " ")) << krfd.out();
  EXPECT_EQ(tree_of(store_root), (std::vector<std::string>{"T1", record, record + ".meta"}));
}

}  // namespace
