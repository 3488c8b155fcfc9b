// kr_module_docker_volume in archiving mode, and the names it refuses before anything runs,
// against the real engine with our real krfd (autonomous mode).
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "harness.h"
#include "volume_test_kit.h"

namespace {

using docker_test::module_settings;
using kr_test::contains;
using volume_test::described;
using volume_test::manifest;
using volume_test::q;
using volume_test::run_module;
using volume_test::volume_exists;
using volume_test::VolumeBackupRestore;
using volume_test::witness;
namespace fs = boost::filesystem;

// ---------------------------------------------------------------------------------------------
// Archiving mode

TEST_F(VolumeBackupRestore, ArchivingRemovesTheVolumeOnlyAfterASuccessfulBackup) {
  const std::string archived = filled_volume("archived");
  const std::string original = manifest(archived);
  const auto saved = backup(archived, "archived", {"-a"});
  ASSERT_EQ(saved.exit_code, 0) << described(saved);
  EXPECT_FALSE(volume_exists(archived));
  // What was removed can be restored.
  const std::string back = volumes_.later("back");
  ASSERT_EQ(restore("archived", "last:true,new_volume_name:" + back).exit_code, 0);
  EXPECT_EQ(manifest(back), original);

  // A backup that fails (no work directory can be made) leaves the volume alone.
  const std::string kept = volumes_.make("kept");
  const auto failed =
      run_module({"-b", kept, "-d", "/proc/kr-no-such-dir", "-n", "kept", "--autonomous", "-a"});
  EXPECT_NE(failed.exit_code, 0) << described(failed);
  EXPECT_TRUE(volume_exists(kept));
}

TEST_F(VolumeBackupRestore, ARemovalThatFailsFailsTheRun) {
  // Docker refuses to remove a volume that a container, even a stopped one, uses.
  const std::string used = volumes_.make("used");
  const std::string container = volume_test::unique_name("user");
  volume_test::docker_ok("create --name " + q(container) + " --mount " +
                         q("type=volume,source=" + used + ",target=/data") + " ubuntu /bin/true");
  const auto result = backup(used, "used", {"-a"});
  volume_test::docker("rm -f " + q(container));
  EXPECT_EQ(result.exit_code, 6) << described(result);
  EXPECT_TRUE(contains(result.err, "virtual void KrModuleDockerVolume::make_archiving(): Command: ")) << result.err;
  EXPECT_TRUE(volume_exists(used));
}

// ---------------------------------------------------------------------------------------------
// Names that are no whole volume, or no volume name at all

TEST_F(VolumeBackupRestore, ANameThatIsNoWholeVolumeIsNotBackedUpAndNotCreated) {
  const std::string volume = volumes_.make("mydata");
  std::vector<std::string> names = {
      volume.substr(0, volume.size() - 6),  // a part of the name
      volume.substr(1),
      volume + "x",
      volume + ",type=bind,source=/etc",  // mount options of its own
      std::string("x'; touch ") + witness + "; '",
      std::string("$(touch ") + witness + ")",
      std::string("`touch ") + witness + "`",
      std::string("a b; touch ") + witness,
      std::string("vol\ntouch ") + witness,
      "-q",
      "x",
  };
  for (const auto& name : names) {
    const auto result = backup(name, "partial");
    EXPECT_EQ(result.exit_code, 2) << name << described(result);
    EXPECT_TRUE(contains(result.err, "Resource doesn't exist.")) << name << result.err;
    EXPECT_TRUE(module_settings(result.out).empty()) << result.out;
    // A backup container would have made the volume.
    EXPECT_FALSE(volume_exists(name)) << name;
    if (volume_exists(name)) volumes_.forget_later(name);
  }
  EXPECT_FALSE(fs::exists(work_directory_ + "/partial.krfd"));
}

TEST_F(VolumeBackupRestore, ARestoreNameThatIsNoVolumeNameIsRefused) {
  const std::string source = volumes_.make("source");
  // Refused at the backup, so that no client is handed a name a restore cannot use.
  const auto saved_with_bad_name = backup(source, "badname", {"-e", "new_volume_name:a b"});
  EXPECT_EQ(saved_with_bad_name.exit_code, 6) << described(saved_with_bad_name);
  EXPECT_TRUE(contains(saved_with_bad_name.err, "refused module parameter new_volume_name")) << saved_with_bad_name.err;

  ASSERT_EQ(backup(source, "full").exit_code, 0);
  for (const std::string& name : {std::string("$(touch ") + witness + ")", std::string("x'; touch ") + witness + "; '",
                                 std::string("a b"), std::string("../up")}) {
    const auto restored = restore("full", "last:true,new_volume_name:" + name);
    EXPECT_EQ(restored.exit_code, 7) << name << described(restored);
    EXPECT_TRUE(contains(restored.err, "refused target volume")) << name << restored.err;
    EXPECT_FALSE(volume_exists(name)) << name;
  }
}

}  // namespace
