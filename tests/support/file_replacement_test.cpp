// Replacing a file's content (korvane::ReplacingFile and the configuration writer on it) as seen
// by the calls that decide who owns and may read the new content and whether it survives a crash:
// fchown, fchmod, fsync and the extended attribute calls. This program defines these functions
// itself, so the library's calls land in the stand-ins below; they record what they find and fail
// on demand, then hand the call on to the C library. (A real file system cannot be made to fail
// exactly these calls.)
#include <dlfcn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_file.h"
#include "harness.h"
#include "kr_file_io.h"
#include "process_helpers.h"

namespace {

// What the stand-ins saw, and what they are told to fail.
struct FileCalls {
  struct Chmod {
    mode_t mode_before;  // of the file when fchmod came
    off_t size_before;
    uid_t owner_before;
    gid_t group_before;
    std::string acl_before;  // its access ACL then, as the attribute holds it; empty: none
  };
  std::vector<Chmod> chmods;
  std::vector<ino_t> synced_directories;
  bool fail_fchown = false;
  bool ignore_fchown = false;  // report success without a change, as some file systems do
  bool fail_fchmod = false;
  bool fail_directory_fsync = false;
  std::string refused_attribute;  // fsetxattr of this name fails with set_error...
  int set_error = 0;
  bool ignore_refused_attribute = false;  // ... or reports success without a change
  int remove_error = 0;                   // when not 0, every fremovexattr fails with it
  int list_error = 0;                     // when not 0, every flistxattr fails with it
};

FileCalls calls;

const std::string acl_attribute = "system.posix_acl_access";

template <typename Function>
Function* next_definition(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

std::string access_acl(int fd) {
  std::string value(4096, '\0');
  const ssize_t size = ::fgetxattr(fd, acl_attribute.c_str(), value.data(), value.size());
  value.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return value;
}

}  // namespace

extern "C" int fchown(int fd, uid_t owner, gid_t group) {
  if (calls.fail_fchown) {
    errno = EPERM;
    return -1;
  }
  if (calls.ignore_fchown) return 0;
  static auto* const real = next_definition<int(int, uid_t, gid_t)>("fchown");
  return real(fd, owner, group);
}

extern "C" int fchmod(int fd, mode_t mode) {
  struct stat status {};
  if (::fstat(fd, &status) == 0) {
    calls.chmods.push_back(
        {static_cast<mode_t>(status.st_mode & 07777), status.st_size, status.st_uid, status.st_gid, access_acl(fd)});
  }
  if (calls.fail_fchmod) {
    errno = EPERM;
    return -1;
  }
  static auto* const real = next_definition<int(int, mode_t)>("fchmod");
  return real(fd, mode);
}

extern "C" int fsync(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    calls.synced_directories.push_back(status.st_ino);
    if (calls.fail_directory_fsync) {
      errno = EIO;
      return -1;
    }
  }
  static auto* const real = next_definition<int(int)>("fsync");
  return real(fd);
}

extern "C" ssize_t flistxattr(int fd, char* list, size_t size) noexcept {
  if (calls.list_error != 0) {
    errno = calls.list_error;
    return -1;
  }
  static auto* const real = next_definition<ssize_t(int, char*, size_t)>("flistxattr");
  return real(fd, list, size);
}

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) noexcept {
  if (name == calls.refused_attribute) {
    if (calls.ignore_refused_attribute) return 0;
    errno = calls.set_error;
    return -1;
  }
  static auto* const real = next_definition<int(int, const char*, const void*, size_t, int)>("fsetxattr");
  return real(fd, name, value, size, flags);
}

extern "C" int fremovexattr(int fd, const char* name) noexcept {
  if (calls.remove_error != 0) {
    errno = calls.remove_error;
    return -1;
  }
  static auto* const real = next_definition<int(int, const char*)>("fremovexattr");
  return real(fd, name);
}

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

ino_t inode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FileReplacement : public ::testing::Test {
 protected:
  void SetUp() override {
    calls = FileCalls{};
    // A mask that lets others read what a plain creation makes.
    previous_mask_ = ::umask(022);
  }
  void TearDown() override {
    calls = FileCalls{};
    ::umask(previous_mask_);
  }

  // The target, with `mode` when it exists before the save.
  std::string target(std::optional<mode_t> mode) const {
    const std::string path = directory_ / "settings.conf";
    if (mode) {
      kr_test::write_file(path, "k old\n");
      EXPECT_EQ(::chmod(path.c_str(), *mode), 0);
    }
    return path;
  }

  const kr_test::TempDir directory_;
  mode_t previous_mask_ = 0;
};

struct ModeCase {
  std::string name;
  std::optional<mode_t> existing;  // none: the save makes the file
  mode_t expected;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ConfigWriterModes : public FileReplacement, public ::testing::WithParamInterface<ModeCase> {};

// Until its mode is set the new file is its owner's alone, and the mode is set while it is still
// empty: nobody else can open it in time to read the new content.
TEST_P(ConfigWriterModes, TheNewFileIsPrivateUntilItHasItsModeAndEmptyWhenItGetsIt) {
  const ModeCase& c = GetParam();
  const std::string path = target(c.existing);

  ASSERT_TRUE(kr_config::replace_file_contents(path, "k new\n"));

  ASSERT_EQ(calls.chmods.size(), 1u);
  EXPECT_EQ(calls.chmods[0].mode_before, 0600u);
  EXPECT_EQ(calls.chmods[0].size_before, 0);
  EXPECT_EQ(kr_test::read_file(path), "k new\n");
  EXPECT_EQ(mode_of(path), c.expected);
  EXPECT_EQ(names_in(directory_.path()), std::vector<std::string>{"settings.conf"});
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigWriterModes,
                         ::testing::Values(ModeCase{"private_file", 0600, 0600}, ModeCase{"group_file", 0640, 0640},
                                           ModeCase{"read_only_file", 0400, 0400},
                                           ModeCase{"new_file", std::nullopt, 0644}),
                         [](const auto& info) { return info.param.name; });

class ConfigWriterModeFailure : public FileReplacement, public ::testing::WithParamInterface<std::optional<mode_t>> {};

// A mode that cannot be given would leave the new content private or open to the wrong users: the
// save fails, the old file (or no file) stays, and nothing else is left.
TEST_P(ConfigWriterModeFailure, FailsTheSaveAndLeavesTheTargetAsItWas) {
  const std::optional<mode_t> existing = GetParam();
  const std::string path = target(existing);
  calls.fail_fchmod = true;

  kr_config::ConfigFile file;
  file.addVariable("k", "new");
  std::string failure;
  EXPECT_FALSE(file.save(path, &failure));
  EXPECT_EQ(failure, existing ? "cannot give it the mode 0640: Operation not permitted"
                              : "cannot give it the mode 0644: Operation not permitted");

  if (existing) {
    EXPECT_EQ(kr_test::read_file(path), "k old\n");
    EXPECT_EQ(mode_of(path), *existing);
    EXPECT_EQ(names_in(directory_.path()), std::vector<std::string>{"settings.conf"});
  } else {
    EXPECT_EQ(names_in(directory_.path()), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigWriterModeFailure, ::testing::Values(std::optional<mode_t>(0640), std::nullopt),
                         [](const auto& info) { return info.param ? std::string("existing_file") : "new_file"; });

using kr_test::FileState;
using kr_test::give_state;
using kr_test::state_of;

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;
constexpr uid_t other_user = 1000;

struct OwnerCase {
  std::string name;
  std::optional<FileState> existing;  // none: the save makes the file
  FileState expected;
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class ConfigWriterOwners : public FileReplacement, public ::testing::WithParamInterface<OwnerCase> {};

// Saved by root, a file stays its owner's, in its group and with its mode, set-id bits included;
// the new file has that owner before it gets the mode. A new file is its saver's.
TEST_P(ConfigWriterOwners, TheSavedFileKeepsTheOwnerGroupAndModeOfTheFileItReplaces) {
  const OwnerCase& c = GetParam();
  const std::string path = target(std::nullopt);
  if (c.existing) {
    kr_test::write_file(path, "k old\n");
    give_state(path, *c.existing);
  }

  ASSERT_TRUE(kr_config::replace_file_contents(path, "k new\n"));

  EXPECT_EQ(kr_test::read_file(path), "k new\n");
  EXPECT_EQ(state_of(path), c.expected);
  EXPECT_EQ(names_in(directory_.path()), std::vector<std::string>{"settings.conf"});
  ASSERT_EQ(calls.chmods.size(), 1u);
  EXPECT_EQ(calls.chmods[0].owner_before, c.expected.owner);
  EXPECT_EQ(calls.chmods[0].group_before, c.expected.group);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigWriterOwners,
    ::testing::Values(OwnerCase{"other_users_file", FileState{nobody, nogroup, 0640}, FileState{nobody, nogroup, 0640}},
                      OwnerCase{"other_users_set_id_file", FileState{nobody, nogroup, 06755},
                                FileState{nobody, nogroup, 06755}},
                      OwnerCase{"other_group_file", FileState{0, nogroup, 02660}, FileState{0, nogroup, 02660}},
                      OwnerCase{"new_file", std::nullopt, FileState{0, 0, 0644}}),
    [](const auto& info) { return info.param.name; });

enum class OwnerFault { fails, changes_nothing };

void PrintTo(OwnerFault fault, std::ostream* os) { *os << (fault == OwnerFault::fails ? "fails" : "changes nothing"); }

class ConfigWriterOwnerFailure : public FileReplacement, public ::testing::WithParamInterface<OwnerFault> {};

// An owner that cannot be given would leave the new content, and any set-id bit, with the wrong
// user: the save fails before the mode is set, the old file stays, and nothing else is left.
TEST_P(ConfigWriterOwnerFailure, FailsTheSaveAndLeavesTheTargetAsItWas) {
  const std::string path = target(std::nullopt);
  kr_test::write_file(path, "k old\n");
  const FileState before{nobody, nogroup, 06755};
  give_state(path, before);
  calls.fail_fchown = GetParam() == OwnerFault::fails;
  calls.ignore_fchown = GetParam() == OwnerFault::changes_nothing;

  kr_config::ConfigFile file;
  file.addVariable("k", "new");
  std::string failure;
  EXPECT_FALSE(file.save(path, &failure));
  EXPECT_EQ(failure, GetParam() == OwnerFault::fails
                         ? "cannot give it the owner 65534 and group 65534: Operation not permitted"
                         : "cannot give it the owner 65534 and group 65534: the file system kept another");

  EXPECT_EQ(kr_test::read_file(path), "k old\n");
  EXPECT_EQ(state_of(path), before);
  EXPECT_TRUE(calls.chmods.empty());
  EXPECT_EQ(names_in(directory_.path()), std::vector<std::string>{"settings.conf"});
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigWriterOwnerFailure,
                         ::testing::Values(OwnerFault::fails, OwnerFault::changes_nothing),
                         [](const auto& info) {
                           return info.param == OwnerFault::fails ? "fchown_fails" : "fchown_changes_nothing";
                         });

using kr_test::acl_of;
using kr_test::add_acl;
using kr_test::Attributes;
using kr_test::attributes_of;
using kr_test::give_attributes;

// An attribute with bytes that are not text.
const Attributes note = {{"user.note", std::string("kept\0\xff", 6)}};
const Attributes& capabilities = kr_test::file_capabilities;

// An old file as a case gives it: its state, then ACL entries and attributes, and last a default
// ACL of its directory (which the new file inherits and the old one does not have).
struct OldFile {
  FileState state;
  std::string acl;          // entries added to its ACL; empty: none
  Attributes attributes;
  std::string default_acl;  // entries of its directory's default ACL; empty: none
};

// What a saved file must keep of the file it replaces.
struct Kept {
  FileState state;
  Attributes attributes;
};

// Makes the old file at `path`; what it then has.
Kept lay_out(const std::string& path, const OldFile& old) {
  kr_test::write_file(path, "k old\n");
  give_state(path, old.state);
  if (!old.acl.empty()) add_acl(path, old.acl);
  give_attributes(path, old.attributes);
  if (!old.default_acl.empty()) add_acl(fs::path(path).parent_path().string(), old.default_acl);
  return {state_of(path), attributes_of(path)};
}

std::string access_acl_in(const Attributes& attributes) {
  const auto found = attributes.find(acl_attribute);
  return found == attributes.end() ? "" : found->second;
}

struct AttributeCase {
  std::string name;
  OldFile old;
  std::string acl;  // of the saved file, as getfacl shows it
};

void PrintTo(const AttributeCase& c, std::ostream* os) { *os << c.name; }

class ConfigWriterAttributes : public FileReplacement, public ::testing::WithParamInterface<AttributeCase> {};

// Saved by root, a file keeps its ACL (the named entries and the mask, so the group gets no more
// than it had), its other extended attributes and its mode; a file without an ACL gets none from
// the directory's default ACL. The ACL is on the new file before its mode is set: no moment shows
// the old mode's group bits without the ACL that restricts them.
TEST_P(ConfigWriterAttributes, TheSavedFileKeepsTheAclAndAttributesOfTheFileItReplaces) {
  const AttributeCase& c = GetParam();
  const std::string path = target(std::nullopt);
  const Kept before = lay_out(path, c.old);

  std::string failure;
  ASSERT_TRUE(kr_config::replace_file_contents(path, "k new\n", &failure)) << failure;

  EXPECT_EQ(kr_test::read_file(path), "k new\n");
  EXPECT_EQ(state_of(path), before.state);
  EXPECT_EQ(attributes_of(path), before.attributes);
  EXPECT_EQ(acl_of(path), c.acl);
  EXPECT_EQ(names_in(directory_.path()), std::vector<std::string>{"settings.conf"});
  ASSERT_EQ(calls.chmods.size(), 1u);
  EXPECT_EQ(calls.chmods[0].acl_before, access_acl_in(before.attributes));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigWriterAttributes,
    ::testing::Values(
        AttributeCase{"acl_with_a_named_user", {FileState{0, 0, 0640}, "u:1000:rw", {}, ""},
                      "user::rw-\nuser:1000:rw-\ngroup::r--\nmask::rw-\nother::---\n\n"},
        AttributeCase{"other_users_set_id_file_with_an_acl_and_an_attribute",
                      {FileState{nobody, nogroup, 02750}, "g:1000:r", note, ""},
                      "user::rwx\ngroup::r-x\ngroup:1000:r--\nmask::r-x\nother::---\n\n"},
        AttributeCase{"user_attribute", {FileState{0, 0, 0600}, "", note, ""}, "user::rw-\ngroup::---\nother::---\n\n"},
        // A write clears them: they are given again after the content is in.
        AttributeCase{"file_capabilities", {FileState{0, 0, 0755}, "", capabilities, ""},
                      "user::rwx\ngroup::r-x\nother::r-x\n\n"},
        AttributeCase{"plain_mode", {FileState{0, 0, 0640}, "", {}, ""}, "user::rw-\ngroup::r--\nother::---\n\n"},
        AttributeCase{"plain_mode_below_a_default_acl", {FileState{0, 0, 0640}, "", {}, "d:u:1000:rwx"},
                      "user::rw-\ngroup::r--\nother::---\n\n"}),
    [](const auto& info) { return info.param.name; });

struct AttributeFaultCase {
  std::string name;
  OldFile old;
  std::function<void(FileCalls&)> fault;
  std::string failure;  // why the save was refused; empty: saved
};

void PrintTo(const AttributeFaultCase& c, std::ostream* os) { *os << c.name; }

std::function<void(FileCalls&)> setting_fails(const std::string& name, int error) {
  return [=](FileCalls& c) {
    c.refused_attribute = name;
    c.set_error = error;
  };
}

// Setting the attribute reports success and leaves the file as it was.
std::function<void(FileCalls&)> setting_changes_nothing(const std::string& name) {
  return [=](FileCalls& c) {
    c.refused_attribute = name;
    c.ignore_refused_attribute = true;
  };
}

class ConfigWriterAttributeFailure : public FileReplacement,
                                     public ::testing::WithParamInterface<AttributeFaultCase> {};

// An ACL or attribute that the new file cannot be given fails the save, which says why; the old
// file stays with its content, ACL and attributes, and nothing else is left. A file system without
// extended attributes at all is no reason when the old file has none.
TEST_P(ConfigWriterAttributeFailure, FailsTheSaveSayingWhyAndLeavesTheTargetAsItWas) {
  const AttributeFaultCase& c = GetParam();
  const std::string path = target(std::nullopt);
  const Kept before = lay_out(path, c.old);
  c.fault(calls);

  std::string failure;
  const bool saved = kr_config::replace_file_contents(path, "k new\n", &failure);

  EXPECT_EQ(saved, c.failure.empty());
  EXPECT_EQ(failure, c.failure);
  EXPECT_EQ(kr_test::read_file(path), saved ? "k new\n" : "k old\n");
  EXPECT_EQ(state_of(path), before.state);
  EXPECT_EQ(attributes_of(path), before.attributes);
  EXPECT_EQ(names_in(directory_.path()), std::vector<std::string>{"settings.conf"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigWriterAttributeFailure,
    ::testing::Values(
        AttributeFaultCase{"acl_not_supported", {FileState{0, 0, 0640}, "u:1000:rw", {}, ""},
                           setting_fails(acl_attribute, ENOTSUP),
                           "cannot give it the extended attribute 'system.posix_acl_access' of the file it replaces: "
                           "Operation not supported"},
        AttributeFaultCase{"attribute_refused", {FileState{0, 0, 0640}, "", note, ""},
                           setting_fails("user.note", EPERM),
                           "cannot give it the extended attribute 'user.note' of the file it replaces: "
                           "Operation not permitted"},
        AttributeFaultCase{"attribute_that_does_not_stay", {FileState{0, 0, 0640}, "", note, ""},
                           setting_changes_nothing("user.note"),
                           "its extended attribute 'user.note' did not come out as the file it replaces has it"},
        AttributeFaultCase{"inherited_acl_that_cannot_go", {FileState{0, 0, 0640}, "", {}, "d:u:1000:rwx"},
                           [](FileCalls& c) { c.remove_error = EPERM; },
                           "cannot take from it the extended attribute 'system.posix_acl_access', which the file it "
                           "replaces does not have: Operation not permitted"},
        AttributeFaultCase{"unreadable_attributes", {FileState{0, 0, 0640}, "", note, ""},
                           [](FileCalls& c) { c.list_error = EIO; },
                           "cannot list the extended attributes of the file it replaces: Input/output error"},
        AttributeFaultCase{"file_system_without_attributes", {FileState{0, 0, 0640}, "", {}, ""},
                           [](FileCalls& c) { c.list_error = ENOTSUP; }, ""}),
    [](const auto& info) { return info.param.name; });

struct SaverCase {
  std::string name;
  OldFile existing;
  std::string failure;                // why the save was refused; empty: saved
  std::vector<std::string> unseen{};  // attributes hidden from the saver, which a save cannot keep
};

void PrintTo(const SaverCase& c, std::ostream* os) { *os << c.name; }

class ConfigWriterAsAnotherUser : public FileReplacement, public ::testing::WithParamInterface<SaverCase> {};

// Saved by a user who is not root (nobody, in its own group only) in a directory of its own: its
// own files keep their owner, group, mode, ACL and attributes; a file of another user that it may
// write cannot stay that user's, so the save fails and the file stays as it was, never turning
// into a file of the saver (with the other user's set-id bits, or its group locked out). File
// capabilities are root's to give: a file that has them is not saved, as the kernel refuses them.
// The kernel shows `trusted.*` attributes to root only: the saver cannot see them, so the saved
// file goes without them.
TEST_P(ConfigWriterAsAnotherUser, TheFileKeepsItsOwnerModeAndAttributesWhetherOrNotItIsSaved) {
  const SaverCase& c = GetParam();
  const bool saves = c.failure.empty();
  ASSERT_EQ(::chmod(directory_.path().c_str(), 0755), 0);
  const std::string shared = directory_ / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  give_state(shared, FileState{nobody, nogroup, 0755});
  const std::string path = shared + "/settings.conf";
  const Kept before = lay_out(path, c.existing);

  const auto run = kr_support_test::run_in_fork([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
      return 2;
    }
    std::string failure;
    if (kr_config::replace_file_contents(path, "k new\n", &failure)) return 0;
    std::cerr << failure;
    return 1;
  });

  ASSERT_EQ(run.exit_code, saves ? 0 : 1) << run.err;
  EXPECT_EQ(run.err, c.failure);
  EXPECT_EQ(kr_test::read_file(path), saves ? "k new\n" : "k old\n");
  EXPECT_EQ(state_of(path), before.state);
  Attributes kept = before.attributes;
  if (saves) {
    for (const std::string& name : c.unseen) kept.erase(name);
  }
  EXPECT_EQ(attributes_of(path), kept);
  EXPECT_EQ(names_in(shared), std::vector<std::string>{"settings.conf"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigWriterAsAnotherUser,
    ::testing::Values(
        SaverCase{"own_file", {FileState{nobody, nogroup, 0640}, "", {}, ""}, ""},
        SaverCase{"own_file_with_an_acl_and_an_attribute", {FileState{nobody, nogroup, 0640}, "u:1000:rw", note, ""},
                  ""},
        SaverCase{"own_file_with_a_trusted_attribute",
                  {FileState{nobody, nogroup, 0640}, "", {{"trusted.note", "root's"}, {"user.note", "kept"}}, ""},
                  "",
                  {"trusted.note"}},
        SaverCase{"own_file_with_file_capabilities", {FileState{nobody, nogroup, 0750}, "", capabilities, ""},
                  "cannot give it the extended attribute 'security.capability' of the file it replaces: "
                  "Operation not permitted"},
        SaverCase{"other_users_writable_file", {FileState{other_user, nogroup, 0660}, "", {}, ""},
                  "cannot give it the owner 1000 and group 65534: Operation not permitted"},
        SaverCase{"other_users_writable_set_id_file", {FileState{other_user, nogroup, 06775}, "", {}, ""},
                  "cannot give it the owner 1000 and group 65534: Operation not permitted"}),
    [](const auto& info) { return info.param.name; });

// The rename is on the disk only once the directory is: a commit flushes the target's directory.
TEST_F(FileReplacement, CommitFlushesTheTargetsDirectory) {
  const std::string path = target(0600);
  {
    korvane::ReplacingFile file(path, 0600);
    ASSERT_TRUE(file.write("new"));
    ASSERT_TRUE(file.commit());
  }
  EXPECT_EQ(calls.synced_directories, std::vector<ino_t>{inode_of(directory_.path())});

  calls = FileCalls{};
  ASSERT_TRUE(kr_config::replace_file_contents(path, "k newer\n"));
  EXPECT_EQ(calls.synced_directories, std::vector<ino_t>{inode_of(directory_.path())});
}

// A directory that cannot be flushed may lose the rename in a crash: the commit, and the save
// on it, report a failure, and no temporary file stays.
TEST_F(FileReplacement, AFailedDirectoryFlushFailsTheCommitAndTheSave) {
  const std::string path = target(0600);
  calls.fail_directory_fsync = true;
  {
    korvane::ReplacingFile file(path, 0600);
    ASSERT_TRUE(file.write("new"));
    EXPECT_FALSE(file.commit());
  }
  std::string failure;
  EXPECT_FALSE(kr_config::replace_file_contents(path, "k newer\n", &failure));
  EXPECT_EQ(failure, "cannot flush its directory '" + directory_.path() +
                         "' to the disk, so that a crash may still bring the old content back: Input/output error");
  EXPECT_EQ(names_in(directory_.path()), std::vector<std::string>{"settings.conf"});
}

}  // namespace
