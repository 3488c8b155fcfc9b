// What GNU tar meets in real volumes, through kr_module_docker_volume and our real krfd
// (autonomous mode) against the real engine: a volume that a running service keeps writing, and
// sparse files.
#include <chrono>
#include <string>
#include <thread>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "harness.h"
#include "volume_test_kit.h"

namespace {

using kr_test::contains;
using volume_test::described;
using volume_test::docker;
using volume_test::in_volume;
using volume_test::q;
using volume_test::volume_exists;
using volume_test::VolumeBackupRestore;
namespace fs = boost::filesystem;

constexpr const char* no_guarantee =
    "The work of the module is completed without a guarantee of completeness and consistency of the data";

// A container that appends to /v/live.log of a volume without pause until it is removed, the way
// a database or a log writer keeps writing a volume in use. Its file is 32 MiB before the
// appending starts, so that tar reads it far longer than the pause between two appends.
class VolumeWriter {
 public:
  explicit VolumeWriter(const std::string& volume) : name_(volume_test::unique_name("writer")) {
    const std::string script =
        "head -c 33554432 /dev/urandom > /v/live.log && : > /v/writer-started && "
        "n=0; while :; do echo \"line $((n += 1)) written while the volume is archived\" >> /v/live.log; done";
    volume_test::docker_ok("run -d --init --name " + q(name_) + " --mount " +
                           q("type=volume,source=" + volume + ",target=/v") + " ubuntu bash -c " + q(script));
  }
  ~VolumeWriter() { docker("rm -f " + q(name_) + " >/dev/null 2>&1"); }
  VolumeWriter(const VolumeWriter&) = delete;
  VolumeWriter& operator=(const VolumeWriter&) = delete;

  // True once the appending runs; false when it did not start within two minutes.
  bool wait_until_appending() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      if (docker("exec " + q(name_) + " bash -c 'test -e /v/writer-started'").exit_code == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

 private:
  std::string name_;
};

TEST_F(VolumeBackupRestore, AVolumeWrittenDuringTheBackupIsArchivedWithoutAGuaranteeAndKept) {
  const std::string volume = volumes_.make("live");
  kr_test::ProcessResult saved;
  {
    const VolumeWriter writer(volume);
    ASSERT_TRUE(writer.wait_until_appending());
    // Archiving mode: a volume whose archive is not consistent must stay.
    saved = backup(volume, "live", {"-a"});
  }

  // tar ends with 1 ("file changed as we read it"): the archive is whole, the run a backup
  // without a guarantee of consistency, as after krfd's status 100.
  EXPECT_EQ(saved.exit_code, 100) << described(saved);
  EXPECT_TRUE(contains(saved.out, "changed while it was archived")) << saved.out;
  EXPECT_TRUE(contains(saved.out, "./live.log: file changed as we read it")) << saved.out;
  EXPECT_TRUE(contains(saved.out, no_guarantee)) << saved.out;
  EXPECT_TRUE(contains(saved.out, "MODULE SETTING:new_volume_name:" + volume)) << saved.out;
  const std::string archive = work_directory_ + "/live.krfd";
  EXPECT_TRUE(contains(saved.out, "MAIN ARCHIVE FILENAME:" + archive)) << saved.out;
  EXPECT_TRUE(contains(saved.out, "MAIN SNAPSHOT FILENAME:" + work_directory_ + "/live.snap")) << saved.out;
  EXPECT_TRUE(fs::is_regular_file(archive));

  // The removal was not even tried (it would fail while the writer used the volume, and fail the run).
  EXPECT_TRUE(volume_exists(volume));
  EXPECT_TRUE(contains(saved.err + saved.out, "is kept in archiving mode because the backup is not complete"))
      << saved.out;
  EXPECT_FALSE(contains(saved.err, "make_archiving(): Command: ")) << saved.err;

  // What was archived restores: the file as tar read it, at least as long as before the appending.
  const std::string restored_volume = volumes_.later("restored");
  const auto restored = restore("live", "last:true,new_volume_name:" + restored_volume);
  ASSERT_EQ(restored.exit_code, 0) << described(restored);
  const auto size = in_volume(restored_volume, "stat -c %s /v/live.log");
  ASSERT_EQ(size.exit_code, 0) << size.err;
  EXPECT_GE(std::stoll(boost::algorithm::trim_copy(size.out)), 33554432LL) << size.out;
}

TEST_F(VolumeBackupRestore, ASparseFileComesBackWithItsHoles) {
  // 64 MiB of which a few bytes at the start, in the middle and at the end hold data.
  const kr_test::TempDir tree;
  const auto made = kr_test::run_shell(
      "set -e; cd " + q(tree.path()) +
      "; truncate -s 64M sparse.bin; printf head | dd of=sparse.bin conv=notrunc status=none"
      "; printf middle | dd of=sparse.bin bs=1 seek=33554432 conv=notrunc status=none"
      "; printf tail >> sparse.bin; printf 'plain\\n' > plain.txt");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string source = volumes_.make("sparse");
  volume_test::fill_volume(source, tree.path());

  const std::string blocks_script = "stat -c %b /v/sparse.bin";
  const auto source_blocks = in_volume(source, blocks_script);
  ASSERT_EQ(source_blocks.exit_code, 0) << source_blocks.err;
  // 512-byte blocks: a full copy of 64 MiB would take 131072.
  constexpr long long few_blocks = 2048;
  ASSERT_LT(std::stoll(source_blocks.out), few_blocks) << "the engine's volumes keep no holes here";

  const auto saved = backup(source, "sparse");
  ASSERT_EQ(saved.exit_code, 0) << described(saved);
  const std::string target = volumes_.later("restored");
  const auto restored = restore("sparse", "last:true,new_volume_name:" + target);
  ASSERT_EQ(restored.exit_code, 0) << described(restored);

  const auto target_blocks = in_volume(target, blocks_script);
  ASSERT_EQ(target_blocks.exit_code, 0) << target_blocks.err;
  EXPECT_LT(std::stoll(target_blocks.out), few_blocks) << target_blocks.out;
  EXPECT_EQ(volume_test::manifest(target), volume_test::manifest(source));
}

}  // namespace
