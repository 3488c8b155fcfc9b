// A restore over a tree of many directories holds a number of descriptors that does not grow with
// them: under a hard open-file limit far below the number of directories it restores the archive's
// tree, and under one too low to do anything much it fails leaving the target as it was, with no
// staging directory of its own anywhere.
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "krfd_test_util.h"

namespace {

namespace fs = std::filesystem;
using krfd_test::describe;
using krfd_test::q;

constexpr int directories_per_group = 100;

struct DescriptorCase {
  std::string label;
  int directories;     // each holding one file, in groups of directories_per_group
  int open_files;      // the soft and hard open-file limit of the restore
  bool may_fail;       // then the target must stay as it was
};

void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.label; }

// t/gNNN/dNNNNN/f for each directory, the file saying `what` and the directory's number.
void make_tree(const fs::path& top, int directories, const std::string& what) {
  for (int number = 0; number < directories; ++number) {
    const fs::path directory =
        top / ("g" + std::to_string(number / directories_per_group)) / ("d" + std::to_string(number));
    fs::create_directories(directory);
    kr_test::write_file(directory / "f", what + " " + std::to_string(number));
  }
}

// Every name below the directory with its type and, for a file, its content: what a restore must
// give back (times are left out: the archive keeps whole seconds).
std::string tree_of(const fs::path& top) {
  std::vector<std::string> lines;
  for (const auto& item : fs::recursive_directory_iterator(top)) {
    const std::string name = item.path().lexically_relative(top).string();
    lines.push_back(name + (item.is_directory() ? "/" : " " + kr_test::read_file(item.path())));
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// A tmpfs over a directory while it lives, inside the sandbox's private mount namespace: tens of
// thousands of files are made and removed there in moments, where a disk that trims the blocks of
// each removed file takes minutes.
class InMemory {
 public:
  explicit InMemory(const std::string& directory) : directory_(directory) {
    mounted_ = ::mount("krfd-test-tree", directory.c_str(), "tmpfs", 0, "mode=0755") == 0;
    EXPECT_TRUE(mounted_) << std::strerror(errno);
  }
  ~InMemory() {
    if (mounted_) ::umount2(directory_.c_str(), MNT_DETACH);
  }
  InMemory(const InMemory&) = delete;
  InMemory& operator=(const InMemory&) = delete;

 private:
  std::string directory_;
  bool mounted_ = false;
};

class KrfdRestoreDescriptors : public ::testing::TestWithParam<DescriptorCase> {};

// The target holds the same directories as the archive, each with a file of the user's at the
// member's name: every directory gets a member, which replaces that file.
TEST_P(KrfdRestoreDescriptors, DoNotGrowWithTheDirectoriesOfTheTarget) {
  const auto& c = GetParam();
  kr_test::TempDir dir;
  const InMemory in_memory(dir.path());
  make_tree(dir / "src/t", c.directories, "archived");
  krfd_test::write_list(dir / "list", {{dir / "src/t", "t"}});
  const std::string archive = dir / "a.krfd";
  const auto packed = krfd_test::run_krfd({"-c", dir / "list", "-z", "None", "-n", archive}, 600);
  ASSERT_EQ(packed.exit_code, 0) << describe(packed);
  const std::string target = dir / "target";
  make_tree(target + "/t", c.directories, "the user's");
  const std::string before = krfd_test::snapshot(target);

  // Its output, a line for each member, goes to a file: what a failure shows is its end.
  const std::string output = dir / "restore.out";
  const std::string limit = std::to_string(c.open_files);
  const auto restored =
      krfd_test::run_line("exec prlimit --nofile=" + limit + ":" + limit + " " + q(krfd_test::krfd_path) + " -r " +
                              q(archive) + " -d " + q(target) + " >" + q(output) + " 2>&1",
                          600);
  const std::string said = kr_test::read_file(output);
  const std::string shown = describe(restored) + said.substr(said.size() - std::min<std::size_t>(said.size(), 2000));
  if (c.may_fail && restored.exit_code == 1) {
    EXPECT_EQ(krfd_test::snapshot(target), before) << shown;
    return;
  }
  ASSERT_EQ(restored.exit_code, 0) << shown;
  EXPECT_EQ(tree_of(target + "/t"), tree_of(dir / "src/t")) << shown;
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(target)) names.push_back(item.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"t"}) << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, KrfdRestoreDescriptors,
    ::testing::Values(DescriptorCase{"five_thousand_under_1024", 5000, 1024, false},
                      DescriptorCase{"thirty_thousand_under_4096", 30000, 4096, false},
                      DescriptorCase{"five_thousand_under_40", 5000, 40, true}),
    [](const auto& info) { return info.param.label; });

}  // namespace
