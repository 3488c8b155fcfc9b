// A restore that fails keeps nothing of what it wrote: its staging directories go with all they
// hold, whatever modes the archive gives the directories in them. A run that is not root's needs
// write and search permission on a directory to empty it, which the archived mode may not give.
#include <sys/stat.h>
#include <unistd.h>

#include "store_test_kit.h"

namespace {

using namespace krfd_store_test;
using krfd_test::describe;
using krfd_test::snapshot;

constexpr uid_t nobody = 65534;

struct LockedDirectory {
  std::string label;
  mode_t mode;         // of t/locked and of t/locked/inner in the backup
  bool target_has_t;   // the target holds a "t" of its own user: the staging directory goes into it
};

void PrintTo(const LockedDirectory& c, std::ostream* os) { *os << c.label; }

// A backup of "t" whose directories t/locked and t/locked/inner, each holding a file, have a mode
// that keeps their owner from writing into them (or from searching them), cut in the middle of
// t/zz, which comes after them: a restore has written the locked directories when it fails.
class KrfdFailedRestoreByAUser : public BothSourcesTest, public ::testing::WithParamInterface<LockedDirectory> {
 protected:
  void SetUp() override {
    BothSourcesTest::SetUp();
    const fs::path source = dir / "src/t";
    fs::create_directories(source / "locked/inner");
    kr_test::write_file(source / "locked/file", "in a locked directory");
    kr_test::write_file(source / "locked/inner/file", "deeper");
    krfd_test::write_random(source / "zz", 4 << 20, 31);
    for (const auto& locked : {source / "locked/inner", source / "locked"}) {
      fs::permissions(locked, fs::perms(GetParam().mode));
    }
    krfd_test::write_list(dir / "list", {{source, "t"}});
    back_up_both();
    fs::resize_file(archive, fs::file_size(archive) / 2);
  }

  // A target of nobody with a file (and a "t") of nobody in it.
  std::string target_of_nobody() const {
    const std::string target = dir / "target";
    fs::create_directories(target);
    kr_test::write_file(target + "/earlier", "kept");
    std::vector<std::string> owned{target, target + "/earlier"};
    if (GetParam().target_has_t) {
      fs::create_directories(target + "/t");
      owned.push_back(target + "/t");
    }
    for (const auto& path : owned) EXPECT_EQ(::lchown(path.c_str(), nobody, nobody), 0) << path;
    return target;
  }
};

// The run fails on the cut archive and leaves the target exactly as it was.
TEST_P(KrfdFailedRestoreByAUser, LeavesTheTargetAsItWas) {
  const std::string target = target_of_nobody();
  const std::string before = snapshot(target);
  const auto restored = restore_as_nobody(Source::file, target);
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.out, "krfd: error: ")) << restored.out;
  EXPECT_FALSE(kr_test::contains(restored.out, "cannot remove the staging directory")) << restored.out;
  EXPECT_EQ(snapshot(target), before);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KrfdFailedRestoreByAUser,
    ::testing::Values(LockedDirectory{"read_only_new_tree", 0555, false},
                      LockedDirectory{"unsearchable_new_tree", 0000, false},
                      LockedDirectory{"read_only_into_existing_directory", 0555, true},
                      LockedDirectory{"owner_read_only_into_existing_directory", 0500, true}),
    [](const auto& info) { return info.param.label; });

}  // namespace
