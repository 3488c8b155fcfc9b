// A restore that could not put everything as the archive has it says so, naming the member and
// the cause, and ends with the defect status 100: a directory whose mode or times could not be set
// (a new one, set after its contents, or one that was there already), a file whose owner, times
// or extended attribute could not be set, a staging directory that could not be removed. An
// extended attribute that the disk writer could not set but a second try by krfd could is no
// defect. A preloaded library refuses the chosen calls, since no disk here fails on demand. A
// tree restored exactly ends 0: with ACLs (whose mask is a directory's group bits), as a user who
// is not root with directories that user cannot search, and without /proc.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "store_test_kit.h"

namespace {

using namespace krfd_store_test;
using krfd_test::describe;
using krfd_test::exists;
using krfd_test::lstat_of;

constexpr time_t archived_time = 978307200;  // 2001-01-01 00:00:00 UTC

// Every one of `calls` on a file whose absolute path matches `path_pattern` fails with `error`.
std::map<std::string, std::string> failing(const std::string& calls, const std::string& path_pattern, int error) {
  return {{"LD_PRELOAD", KRFD_IO_FAULT_SHIM},  {"KR_IO_FAULT_CALLS", calls},
          {"KR_IO_FAULT_PATH", path_pattern},  {"KR_IO_FAULT_ERRNO", std::to_string(error)},
          {"KR_IO_FAULT_AT", "1"},             {"KR_IO_FAULT_ONWARD", "1"}};
}

// A backup of "t" whose directory "t/sub" is sticky and world-writable and has a time of 2001;
// the file in it belongs to another user and has an extended attribute.
class RestoreDefect : public BothSourcesTest {
 protected:
  void SetUp() override {
    BothSourcesTest::SetUp();
    fs::create_directories(dir / "src/t/sub");
    kr_test::write_file(dir / "src/t/sub/file", "in sub");
    const std::string value = "kept";
    ASSERT_EQ(::setxattr((dir / "src/t/sub/file").c_str(), "user.origin", value.data(), value.size(), 0), 0)
        << std::strerror(errno);
    ASSERT_EQ(::chown((dir / "src/t/sub/file").c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod((dir / "src/t/sub").c_str(), 01777), 0);
    krfd_test::set_times(dir / "src/t/sub", archived_time);
    krfd_test::write_list(dir / "list", {{dir / "src/t", "t"}});
    back_up_both();
  }

  std::string target = dir / "target";
};

// The line of `output` that holds `text`, or "".
std::string line_with(const std::string& output, const std::string& text) {
  for (const auto& line : kr_test::split_lines(output)) {
    if (kr_test::contains(line, text)) return line;
  }
  return "";
}

struct DirectoryFault {
  std::string label;
  Source source;
  std::string calls;  // that fail on t/sub
  int error;
  bool existed;       // the restore target held t/sub before
  std::string field;  // what the run names as differing
};

void PrintTo(const DirectoryFault& c, std::ostream* os) { *os << c.label; }

class KrfdDirectoryMetadataNotSet : public RestoreDefect, public ::testing::WithParamInterface<DirectoryFault> {
 protected:
  void prepare_target() {
    if (!GetParam().existed) return;
    fs::create_directories(target + "/t/sub");
    ASSERT_EQ(::chmod((target + "/t/sub").c_str(), 0700), 0);
  }
};

// Every call that could set it is refused, so the directory stays as it is.
TEST_P(KrfdDirectoryMetadataNotSet, IsADefectNamingTheDirectoryAndTheCause) {
  const auto& c = GetParam();
  prepare_target();
  const auto restored = restore_from(c.source, target, "", failing(c.calls, "*/t/sub", c.error));
  EXPECT_EQ(restored.exit_code, 100) << describe(restored);
  const std::string said = line_with(restored.out, "its " + c.field + " is ");
  EXPECT_TRUE(said.starts_with("krfd: t/sub: ")) << restored.out;
  EXPECT_TRUE(kr_test::contains(said, std::strerror(c.error))) << restored.out;
  EXPECT_EQ(kr_test::read_file(target + "/t/sub/file"), "in sub");
  const auto status = lstat_of(target + "/t/sub");
  EXPECT_TRUE(c.field == "mode" ? (status.st_mode & 07777) != 01777 : status.st_mtim.tv_sec != archived_time)
      << "the fault did not take: " << describe(restored);
  EXPECT_FALSE(kr_test::contains(krfd_test::snapshot(target), ".krfd-restore.")) << krfd_test::snapshot(target);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KrfdDirectoryMetadataNotSet,
    ::testing::Values(DirectoryFault{"file_new_chmod_eio", Source::file, "fchmod,fchmodat", EIO, false, "mode"},
                      DirectoryFault{"file_new_times_enospc", Source::file, "futimens,utimensat", ENOSPC, false, "modification time"},
                      DirectoryFault{"file_existing_chmod_enospc", Source::file, "fchmod,fchmodat", ENOSPC, true, "mode"},
                      DirectoryFault{"file_existing_times_eio", Source::file, "futimens,utimensat", EIO, true, "modification time"},
                      DirectoryFault{"store_new_chmod_enospc", Source::store, "fchmod,fchmodat", ENOSPC, false, "mode"},
                      DirectoryFault{"store_new_times_eio", Source::store, "futimens,utimensat", EIO, false, "modification time"},
                      DirectoryFault{"store_existing_chmod_eio", Source::store, "fchmod,fchmodat", EIO, true, "mode"},
                      DirectoryFault{"store_existing_times_enospc", Source::store, "futimens,utimensat", ENOSPC, true, "modification time"}),
    [](const auto& info) { return info.param.label; });

struct MemberFault {
  std::string label;
  Source source;
  std::string calls;  // that fail on t/sub/file
  int error;
  int exit_code;
  std::string said;   // what the note about t/sub/file holds; "": there is none
};

void PrintTo(const MemberFault& c, std::ostream* os) { *os << c.label; }

class KrfdMemberMetadataRefused : public RestoreDefect, public ::testing::WithParamInterface<MemberFault> {};

// A note names the member and the cause, never the private place the run wrote it to first. Where
// only the disk writer's call that sets the attribute is refused, a second try by name sets it and
// no defect is left; with the owner refused too, which the writer's last warning no longer tells
// about, the owner is named.
TEST_P(KrfdMemberMetadataRefused, IsADefectNamingTheMemberAndTheCauseOrNone) {
  const auto& c = GetParam();
  const auto restored = restore_from(c.source, target, "", failing(c.calls, "*/t/sub/file", c.error));
  EXPECT_EQ(restored.exit_code, c.exit_code) << describe(restored);
  const std::string said = line_with(restored.out, "krfd: t/sub/file: ");
  EXPECT_TRUE(c.said.empty() ? said.empty() : kr_test::contains(said, c.said)) << restored.out;
  EXPECT_FALSE(kr_test::contains(restored.out, ".krfd-restore.")) << restored.out;
  EXPECT_EQ(kr_test::read_file(target + "/t/sub/file"), "in sub");
  if (kr_test::contains(c.calls, "lsetxattr")) return;
  char value[16] = {};
  EXPECT_EQ(::lgetxattr((target + "/t/sub/file").c_str(), "user.origin", value, sizeof value), 4) << std::strerror(errno);
  EXPECT_EQ(std::string(value), "kept");
}

const std::string refused = std::strerror(EPERM);

INSTANTIATE_TEST_SUITE_P(
    Faults, KrfdMemberMetadataRefused,
    ::testing::Values(
        MemberFault{"file_owner", Source::file, "fchown,lchown,chown", EPERM, 100, refused},
        MemberFault{"store_times", Source::store, "futimens,utimensat", EPERM, 100, refused},
        MemberFault{"file_attribute_unsupported", Source::file, "fsetxattr,lsetxattr,setxattr", ENOTSUP, 100,
                    "user.origin: " + std::string(std::strerror(ENOTSUP))},
        MemberFault{"store_attribute_refused", Source::store, "fsetxattr,lsetxattr,setxattr", EACCES, 100,
                    "user.origin: " + std::string(std::strerror(EACCES))},
        MemberFault{"file_attribute_set_again", Source::file, "fsetxattr", EPERM, 0, ""},
        MemberFault{"store_attribute_set_again", Source::store, "fsetxattr", EPERM, 0, ""},
        MemberFault{"file_attribute_set_again_owner_refused", Source::file, "fsetxattr,fchown,lchown", EPERM, 100,
                    "its owner is 0:0, the archive holds 4321:4321; it could not be set: " + refused}),
    [](const auto& info) { return info.param.label; });

class KrfdDirectoryMetadata : public RestoreDefect, public ::testing::WithParamInterface<Source> {};

// Without a fault the directory comes back as archived, also over one that was there, and the
// check finds nothing to say; a restore by another user than root, which cannot give the
// archived owner (root), reports no defect for it either.
TEST_P(KrfdDirectoryMetadata, SetAsArchivedIsNoDefect) {
  fs::create_directories(target + "/t/sub");
  ASSERT_EQ(::chmod((target + "/t/sub").c_str(), 0700), 0);
  const auto restored = restore_from(GetParam(), target);
  EXPECT_EQ(restored.exit_code, 0) << describe(restored);
  EXPECT_EQ(lstat_of(target + "/t/sub").st_mode & 07777, 01777u);
  EXPECT_EQ(lstat_of(target + "/t/sub").st_mtim.tv_sec, archived_time);

  if (GetParam() != Source::file) return;
  const std::string unprivileged = dir / "unprivileged";
  fs::create_directories(unprivileged);
  ASSERT_EQ(::chown(unprivileged.c_str(), 65534, 65534), 0);
  for (const std::string& path : {dir.path(), archive}) ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  const auto as_nobody = krfd_test::run_line("setpriv --reuid=65534 --regid=65534 --clear-groups " + krfd_test::krfd_path +
                                                 " -r " + q(archive) + " -d " + q(unprivileged) + " 2>&1",
                                             120);
  EXPECT_EQ(as_nobody.exit_code, 0) << describe(as_nobody);
  EXPECT_EQ(lstat_of(unprivileged + "/t/sub").st_mode & 07777, 01777u);
  EXPECT_EQ(lstat_of(unprivileged + "/t/sub").st_uid, 65534u);
}

INSTANTIATE_TEST_SUITE_P(Sources, KrfdDirectoryMetadata, ::testing::Values(Source::file, Source::store),
                         [](const auto& info) { return source_name(info.param); });

// ---- Staging directories that stay ------------------------------------------------------------

class KrfdStagingLeftBehind : public BothSourcesTest, public ::testing::WithParamInterface<Source> {};

// Every staging directory the run cannot remove (one in the target, one in a directory that was
// there before) is named by its full path; the data is in place, and a later restore into the
// same directory takes the leftovers away.
TEST_P(KrfdStagingLeftBehind, IsADefectNamingWhatStays) {
  back_up_both();
  const std::string target = dir / "target";
  fs::create_directories(target + "/tree");
  const auto restored = restore_from(GetParam(), target, "", failing("unlinkat,rmdir", "*/.krfd-restore.*", EIO));
  EXPECT_EQ(restored.exit_code, 100) << describe(restored);
  expect_restored(target);
  const auto left = staging_directories_in(target);
  ASSERT_EQ(left.size(), 2u) << krfd_test::snapshot(target);
  for (const auto& name : left) {
    EXPECT_TRUE(kr_test::contains(restored.out, "'" + target + "/" + name + "'")) << name << "\n" << restored.out;
  }

  const auto again = restore_from(GetParam(), target);
  EXPECT_EQ(again.exit_code, 0) << describe(again);
  for (const auto& name : left) EXPECT_FALSE(exists(target + "/" + name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Sources, KrfdStagingLeftBehind, ::testing::Values(Source::file, Source::store),
                         [](const auto& info) { return source_name(info.param); });

// ---- The directory check: ACLs as archived, and for every user ---------------------------------

struct DirectoryTree {
  std::string label;
  std::string make;         // shell commands that make the tree "n" in the current directory
  bool as_nobody = false;   // the restore runs as a user who is not root
  bool without_proc = false;
  bool existing = false;    // the target holds n's directories already (mode 0700, no ACL)
};

void PrintTo(const DirectoryTree& c, std::ostream* os) { *os << c.label; }

class KrfdDirectoryCheck : public kr_test::SandboxTest, public ::testing::WithParamInterface<DirectoryTree> {
 protected:
  // Every name below the root, as root sees it: its mode, owner and ACLs.
  static std::string state_of(const std::string& root) {
    std::string state;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      const std::string path = item.path().string();
      const auto status = lstat_of(path);
      state += path.substr(root.size()) + " mode " + std::to_string(status.st_mode & 07777) + " owner " +
               std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid);
      for (const char* acl : {"system.posix_acl_access", "system.posix_acl_default"}) {
        char value[512];
        const ssize_t got = ::lgetxattr(path.c_str(), acl, value, sizeof value);
        if (got > 0) state += std::string(" ") + acl + " " + kr_test::hex_of(std::string(value, static_cast<std::size_t>(got)));
      }
      state += "\n";
    }
    return state;
  }

  kr_test::TempDir dir;
};

// The restored tree is the archived one, mode for mode and ACL for ACL, and the run says so (0):
// a directory with an ACL has the ACL's mask as its group bits, which is no difference; a
// directory its user cannot search is checked before it is closed; nothing needs /proc.
TEST_P(KrfdDirectoryCheck, RestoresTheTreeExactlyAndEndsZero) {
  const auto& c = GetParam();
  const std::string source = dir / "src";
  const std::string target = dir / "target";
  fs::create_directories(source);
  fs::create_directories(target);
  const auto made = krfd_test::run_line("cd " + q(source) + " && " + c.make + " 2>&1");
  ASSERT_EQ(made.exit_code, 0) << describe(made);
  const std::string archive = dir / "a.krfd";
  krfd_test::write_list(dir / "list", {{source + "/n", "n"}});
  const auto packed = krfd_test::run_krfd({"-c", dir / "list", "-z", "None", "-n", archive});
  ASSERT_EQ(packed.exit_code, 0) << describe(packed);
  if (c.existing) {
    for (const auto& item : fs::recursive_directory_iterator(source)) {
      if (item.is_directory()) fs::create_directories(target + "/" + fs::relative(item.path(), source).string());
    }
    const std::string owner = c.as_nobody ? "65534:65534" : "0:0";
    ASSERT_EQ(krfd_test::run_line("find " + q(target + "/n") + " -type d -exec chmod 0700 {} + -exec chown " + owner + " {} +")
                  .exit_code,
              0);
  }
  std::string prefix;
  if (c.as_nobody) {
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    for (const std::string& path : {dir.path(), archive}) ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  if (c.without_proc) prefix = "unshare --mount --propagation private sh -c 'umount -l /proc && exec \"$@\"' sh " + prefix;
  const auto restored =
      krfd_test::run_line(prefix + krfd_test::krfd_path + " -r " + q(archive) + " -d " + q(target) + " 2>&1");
  EXPECT_EQ(restored.exit_code, 0) << describe(restored);
  std::string expected = state_of(source + "/n");
  if (c.as_nobody) {
    // A user who is not root restores everything as its own.
    expected = std::regex_replace(expected, std::regex(" owner [0-9]+:[0-9]+"), " owner 65534:65534");
  }
  EXPECT_EQ(state_of(target + "/n"), expected) << describe(restored);
}

const std::string acl_tree =
    "mkdir -p n/acl/inner && chmod 0750 n/acl && setfacl -m u:nobody:rwx n/acl && setfacl -d -m u:nobody:r-x n/acl";
const std::string unsearchable_tree = "mkdir -p n/d/e && echo data > n/d/e/f && chmod ";

INSTANTIATE_TEST_SUITE_P(
    Trees, KrfdDirectoryCheck,
    ::testing::Values(DirectoryTree{"acl_new_directory", acl_tree},
                      DirectoryTree{"acl_existing_directory", acl_tree, false, false, true},
                      DirectoryTree{"acl_without_proc", acl_tree, false, true},
                      DirectoryTree{"mode_0600_as_nobody", unsearchable_tree + "0600 n/d", true},
                      DirectoryTree{"mode_0000_as_nobody", unsearchable_tree + "0000 n/d", true},
                      DirectoryTree{"mode_0200_as_nobody", unsearchable_tree + "0200 n/d", true},
                      DirectoryTree{"mode_0555_existing_as_nobody", "mkdir -p n/r/s && chmod 0555 n/r", true, false, true}),
    [](const auto& info) { return info.param.label; });

}  // namespace
