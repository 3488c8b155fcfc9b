// Faults of the media store as the programs meet them in server mode: a store that is missing,
// read-only, full, unreachable or of an unknown host key fails the backup with 6 and leaves no snapshot in the work
// directory and nothing partial in the store; an archive changed or cut short in the store is
// refused by the restore with 7 before anything reaches Docker.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "server_mode_kit.h"

namespace {

using namespace server_mode_test;
using kr_test::contains;

// A mount of this test inside the sandbox's own mount namespace, taken down at the end.
class Mount {
 public:
  // Mounts a new tmpfs over the target with the given options, such as "size=16m". Whether it
  // worked is kept in mounted_, so the destructor never unmounts what was not mounted, and the
  // test still runs after the non-fatal expectation.
  Mount(const std::string& target, const std::string& options) : target_(target) {
    mounted_ = ::mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) == 0;
    EXPECT_TRUE(mounted_) << target << ": " << std::strerror(errno);
  }
  // MNT_DETACH detaches the mount even while something under it is still open. Once it is gone,
  // the directory that was below it shows again.
  ~Mount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  // Copying is deleted so that exactly one object takes down each mount.
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  // The remount keeps what the tmpfs already holds but refuses every later write.
  void remount_read_only() {
    EXPECT_EQ(::mount(nullptr, target_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  }

 private:
  std::string target_;
  bool mounted_ = false;
};

// Each fault is set up by its own case in the switch of the test below.
enum class StoreFault { missing, read_only, full, unreachable, unknown_host_key };

// One instance of the backup test. The label names the instance and is also what PrintTo shows.
struct BackupFaultCase {
  std::string label;
  StoreFault fault;
  std::string error;  // what krfd says, in the program's Error records
};

void PrintTo(const BackupFaultCase& c, std::ostream* os) { *os << c.label; }

class StoreFaultAtBackup : public ServerModeTest, public ::testing::WithParamInterface<BackupFaultCase> {};

// Each case spoils only the store, while the image and the work directory stay as they were. The
// run must fail with 6, show krfd's message, and leave no snapshot, nothing in the store and the
// image still present.
TEST_P(StoreFaultAtBackup, FailsWithSixAndLeavesNothingPartial) {
  const auto& c = GetParam();
  ImageSubject subject;
  const std::string resource = subject.make();
  std::optional<Mount> mount;
  switch (c.fault) {
    case StoreFault::missing:
      store = store_root + "/not/there";
      break;
    case StoreFault::read_only:
      // The task directory is made before the remount. The fault is then a directory that exists
      // but cannot be written, not one that is missing.
      mount.emplace(store_root, "size=16m");
      fs::create_directories(store_root + "/" + task_id);
      mount->remount_read_only();
      break;
    case StoreFault::full:
      // Far smaller than any image.
      mount.emplace(store_root, "size=256k");
      break;
    case StoreFault::unreachable:
      // Port 1 of the loopback address: nothing listens there.
      store = "ssh://127.0.0.1:1" + store_root;
      break;
    case StoreFault::unknown_host_key:
      // An empty known-hosts file makes the shared sshd's key unknown to ssh.
      store = ssh_server().url(store_root);
      kr_test::write_file(kr_test::SshServer::known_hosts_path(), "");
      break;
  }

  const auto saved = backup(subject, resource, "full_1");

  EXPECT_EQ(saved.exit_code, 6) << described(saved);
  // This runs right after the run, even when the non-fatal exit check failed. Later tests on the
  // shared sshd then find its key known again.
  if (c.fault == StoreFault::unknown_host_key) ssh_server().restore_known_hosts();
  EXPECT_TRUE(contains(saved.err, "krfd out: ")) << saved.err;
  EXPECT_TRUE(contains(saved.err, c.error)) << saved.err;
  EXPECT_FALSE(contains(saved.out, "MAIN SNAPSHOT FILENAME:")) << saved.out;
  expect_no_snapshot("full_1");
  // The optional Mount lives until the end of the test. For the tmpfs faults this looks inside the
  // mount itself.
  EXPECT_EQ(files_below(store_root), std::vector<std::string>{}) << "something partial stayed in the store";
  if (c.fault == StoreFault::missing) {
    // The program must not create the missing store path, even in part.
    EXPECT_FALSE(fs::exists(store_root + "/not"));
  }
  EXPECT_TRUE(subject.exists());
}

INSTANTIATE_TEST_SUITE_P(Faults, StoreFaultAtBackup,
                         ::testing::Values(BackupFaultCase{"missing", StoreFault::missing,
                                                           "does not exist or is not a directory"},
                                           BackupFaultCase{"read_only", StoreFault::read_only,
                                                           "is not writable: "},
                                           BackupFaultCase{"full", StoreFault::full, "No space left on device"},
                                           BackupFaultCase{"unreachable_over_ssh", StoreFault::unreachable,
                                                           "Connection refused"},
                                           BackupFaultCase{"unknown_host_key_over_ssh", StoreFault::unknown_host_key,
                                                           "Host key verification failed"}),
                         [](const auto& info) { return info.param.label; });

// ------------------------------------------------------------------------------------------------

enum class Damage { changed, cut_short };

void PrintTo(Damage damage, std::ostream* os) { *os << (damage == Damage::changed ? "changed" : "cut short"); }

using DamageCase = std::tuple<Kind, Damage>;

class DamagedArchive : public ServerModeTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedArchive, IsRefusedBeforeAnythingReachesDocker) {
  const auto subject = subject_of(std::get<0>(GetParam()));
  const std::string resource = subject->make();
  ASSERT_EQ(backup(*subject, resource, "full_1").exit_code, 0);
  subject->remove();

  // The archive lies under the store root, in the task's directory, as T7/full_1.krfd.
  const std::string archive = archive_in_store("full_1");
  const auto size = fs::file_size(archive);
  // Halving shortens a 10,000-byte archive to 5,000 bytes.
  if (std::get<1>(GetParam()) == Damage::cut_short) {
    fs::resize_file(archive, size / 2);
  } else {
    std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
    // The fstream has one file position, so it must be sought again between the read and the
    // write. XOR with 0x5a always changes the byte: 0x00 becomes 0x5a, and 0x5a becomes 0x00.
    file.seekg(static_cast<std::streamoff>(size / 2));
    const char byte = static_cast<char>(file.get());
    file.seekp(static_cast<std::streamoff>(size / 2));
    file.put(static_cast<char>(byte ^ 0x5a));
  }

  const auto restored = restore(*subject, record_of("full_1"), "full_1", subject->restore_parameters(true));

  // Exit 7 and no resource under its new name show that the archive was refused before anything
  // reached Docker.
  EXPECT_EQ(restored.exit_code, 7) << described(restored);
  const bool cut_short = std::get<1>(GetParam()) == Damage::cut_short;
  EXPECT_TRUE(contains(restored.err, cut_short ? "the archive is truncated" : "the archive does not match its meta file"))
      << restored.err;
  EXPECT_TRUE(subject->nothing_restored());
  // A refused restore must also leave nothing unpacked in the restore work directory.
  EXPECT_EQ(files_below(restore_work), std::vector<std::string>{});
}

// Image and volume, each with both damages, give four instances with names such as "image_changed"
// and "volume_cut_short".
INSTANTIATE_TEST_SUITE_P(Archives, DamagedArchive,
                         ::testing::Combine(::testing::Values(Kind::image, Kind::volume),
                                            ::testing::Values(Damage::changed, Damage::cut_short)),
                         [](const auto& info) {
                           return kind_name(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == Damage::changed ? "_changed" : "_cut_short");
                         });

}  // namespace
