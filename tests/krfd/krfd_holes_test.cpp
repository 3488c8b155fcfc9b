// Files whose data has holes as the system reports them are packed sparse and come back with the
// same holes, whatever their blocks count: space reserved and never written (fallocate), a hole
// that an external attribute block hides from the file's block count, and a file whose second
// half is a hole. Each file system is a fresh image of the test's own on a loop device, so that
// what the system reports does not depend on where the machine keeps /tmp.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "file_util.h"
#include "krfd_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace krfd_test;

constexpr off_t kib = 1024;

// A file system of its own, made in an image file and mounted through a loop device while the
// object lives; unmounted before the image's directory goes.
class ScratchFileSystem {
 public:
  ScratchFileSystem(const std::string& type, const std::string& image, const std::string& directory)
      : directory_(directory) {
    const std::string make = type == "xfs" ? "mkfs.xfs -q -f " : "mkfs.ext4 -q -F -b 4096 -I 256 ";
    fs::create_directories(directory);
    const auto made = run_line("truncate -s 2G " + q(image) + " && " + make + q(image) + " 2>&1 && mount -o loop " +
                               q(image) + " " + q(directory) + " 2>&1");
    mounted_ = made.exit_code == 0;
    EXPECT_TRUE(mounted_) << describe(made);
  }
  ~ScratchFileSystem() {
    if (mounted_ && ::umount(directory_.c_str()) != 0) ::umount2(directory_.c_str(), MNT_DETACH);
  }
  ScratchFileSystem(const ScratchFileSystem&) = delete;
  ScratchFileSystem& operator=(const ScratchFileSystem&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::string directory_;
  bool mounted_ = false;
};

// The file's data as the system reports it: the ranges between holes, found by seeking.
std::vector<std::pair<off_t, off_t>> data_ranges(const std::string& path) {
  std::vector<std::pair<off_t, off_t>> ranges;
  const krfd::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(file) << path << ": " << std::strerror(errno);
  if (!file) return ranges;
  for (off_t start = ::lseek(file.get(), 0, SEEK_DATA); start >= 0;
       start = ::lseek(file.get(), ranges.back().second, SEEK_DATA)) {
    ranges.emplace_back(start, ::lseek(file.get(), start, SEEK_HOLE));
  }
  return ranges;
}

off_t data_bytes(const std::vector<std::pair<off_t, off_t>>& ranges) {
  off_t bytes = 0;
  for (const auto& [start, end] : ranges) bytes += end - start;
  return bytes;
}

std::string describe_ranges(const std::vector<std::pair<off_t, off_t>>& ranges) {
  std::string text;
  for (const auto& [start, end] : ranges) text += "[" + std::to_string(start) + ", " + std::to_string(end) + ") ";
  return text.empty() ? "no data" : text;
}

// The manifest entry of the member `name`, as the meta file's text holds it.
std::string manifest_entry(const std::string& meta, const std::string& name) {
  const std::string text = kr_test::read_file(meta);
  const auto start = text.find("{\"name\":\"" + name + "\"");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find('}', start) - start);
}

void make_reserved(const std::string& path) {
  const krfd::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_EQ(::fallocate(file.get(), 0, 0, 512 * 1024 * kib), 0) << std::strerror(errno);
}

void make_hidden_hole(const std::string& path) {
  write_random(path, 4 * kib, 7);
  ASSERT_EQ(::truncate(path.c_str(), 8 * kib), 0);
  const std::string value(3000, 'a');
  ASSERT_EQ(::setxattr(path.c_str(), "user.large", value.data(), value.size(), 0), 0) << std::strerror(errno);
}

void make_half_sparse(const std::string& path) {
  write_random(path, 512 * kib, 8);
  ASSERT_EQ(::truncate(path.c_str(), 1024 * kib), 0);
}

struct HoleCase {
  std::string name;
  void (*make)(const std::string& path);
  bool blocks_cover_size;  // the case the pack once took for a file without holes
};

const std::vector<HoleCase> hole_cases{
    {"reserved", make_reserved, true}, {"hidden_hole", make_hidden_hole, true}, {"half_sparse", make_half_sparse, false}};

class KrfdHoles : public ::testing::TestWithParam<std::string> {};

TEST_P(KrfdHoles, FilesThatReadAsHolesArePackedSparseAndComeBackWithThem) {
  const kr_test::TempDir temp;
  const std::string mounted = temp / "fs";
  const ScratchFileSystem scratch(GetParam(), temp / "fs.img", mounted);
  ASSERT_TRUE(scratch.mounted());
  const std::string source = mounted + "/src";
  fs::create_directories(source);
  std::vector<std::vector<std::pair<off_t, off_t>>> before;
  for (const auto& file : hole_cases) {
    file.make(source + "/" + file.name);
    if (testing::Test::HasFatalFailure()) return;
    const auto status = lstat_of(source + "/" + file.name);
    ASSERT_EQ(status.st_blocks * 512 >= status.st_size, file.blocks_cover_size)
        << file.name << ": " << status.st_blocks << " blocks for " << status.st_size << " bytes";
    before.push_back(data_ranges(source + "/" + file.name));  // taken before anything reads the file
    ASSERT_NE(before.back(), (std::vector<std::pair<off_t, off_t>>{{0, status.st_size}})) << file.name;
  }

  const std::string archive = temp / "a.krfd";
  const std::string meta = temp / "a.meta";
  const auto packed = run_krfd({"-c", source, "-z", "None", "-n", archive, "-m", meta}, 300);
  ASSERT_EQ(packed.exit_code, 0) << describe(packed);
  EXPECT_LT(fs::file_size(archive), 1024 * 1024u) << "only the data is stored, never the zeros of a hole";
  const std::string restored = mounted + "/out";
  fs::create_directories(restored);
  const auto unpacked = run_krfd({"-r", archive, "-d", restored}, 300);
  ASSERT_EQ(unpacked.exit_code, 0) << describe(unpacked);

  for (std::size_t i = 0; i < hole_cases.size(); ++i) {
    const std::string& name = hole_cases[i].name;
    const std::string back = restored + "/src/" + name;
    EXPECT_TRUE(kr_test::contains(manifest_entry(meta, "src/" + name), "\"sparse\":true"))
        << manifest_entry(meta, "src/" + name);
    EXPECT_EQ(describe_ranges(data_ranges(back)), describe_ranges(before[i])) << name;
    // Blocks for the data and the file system's own (an attribute block), none for the holes.
    constexpr off_t own_blocks = 64 * kib;
    EXPECT_LE(lstat_of(back).st_blocks * 512, data_bytes(before[i]) + own_blocks) << name;
    EXPECT_TRUE(same_content(source + "/" + name, back)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, KrfdHoles, ::testing::Values("ext4", "xfs"),
                         [](const auto& info) { return info.param; });

}  // namespace
