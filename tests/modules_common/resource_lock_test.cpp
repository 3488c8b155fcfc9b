// Resource lock files: names, creation and deletion, exclusion between processes, scoped locks,
// and how the module binds and takes its lock.
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup_probe.h"
#include "backup_road.h"
#include "command_line_probe.h"
#include "harness.h"
#include "kr_crypto.h"
#include "kr_quoting.h"
#include "kr_utils_common.h"
#include "lock_process.h"
#include "module_program.h"
#include "module_resource_lock.h"

namespace {

namespace fs = boost::filesystem;
namespace bip = boost::interprocess;
using korvane::module::resource_file_lock;
using korvane::module::resource_file_scoped_lock;
using korvane::module::resource_lock_file_handler;
using kr_lock_test::Channel;
using kr_lock_test::ForkedProcess;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The directory that make_lock_file_path puts every lock file in; the tests compare paths against
// it and count its entries.
const fs::path lock_dir("/opt/korvane/var/korvane-modules");

// The probe module with its lock opened up.
class LockProbe : public kr_cmdline_test::ProbeModule {
 public:
  using KrModuleUniversal::reassign_resource_locker;
  using KrModuleUniversal::resource_lock_;
  using KrModuleUniversal::take_resource_lock;
};

// Child exit codes.
constexpr int locked = 10;
// Child exit codes are kept apart from 0 and 1, so a child that ends any other way (the race child
// returns 1 when its channel fails) is not taken for a lock result.
constexpr int busy = 11;

// HMAC-SHA256 of `data` under the built-in key, as openssl prints it (first byte first).
std::string openssl_hmac_hex(const std::string& data) {
  // printf '%s' passes the text without a trailing newline and without reading backslashes or
  // percent signs in it, and shell_quoted keeps quotes and blanks intact, so openssl hashes the
  // same bytes that make_hash gets; the key is appended to the command as it is.
  const auto result = kr_test::run_shell("printf '%s' " + korvane::shell_quoted(data) +
                                         " | openssl dgst -sha256 -hmac " +
                                         std::string(korvane::crypto::default_hmac_key));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void; a failure still ends with an empty string, which the caller's size check
  // rejects.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The lambda is called at once so the match can be const; the pattern takes the 64 hexadecimal
  // digits that follow "= " in openssl's output.
  const std::smatch match = [&] {
    std::smatch m;
    std::regex_search(result.out, m, std::regex("= ([0-9a-f]{64})"));
    return m;
  }();
  EXPECT_FALSE(match.empty()) << result.out;
  return match.empty() ? std::string() : match[1].str();
}

// The hexadecimal pairs of a text in reverse order.
std::string reversed_pairs(const std::string& hex) {
  std::string reversed;
  // Steps back from the end two characters at a time, so "a1b2c3" gives "c3b2a1"; the i >= 2 test
  // stops the loop before the unsigned index could wrap, an empty text gives an empty result, and
  // with an odd length the first character is dropped.
  for (std::size_t i = hex.size(); i >= 2; i -= 2) reversed += hex.substr(i - 2, 2);
  return reversed;
}

// The inode tells whether the path still names the same file or a new one made under the same
// name; nullopt when stat fails, for example when the file is gone.
std::optional<ino_t> inode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_ino;
}

// File names only, in directory order; an empty list when the lock directory does not exist.
std::vector<std::string> lock_files() {
  std::vector<std::string> names;
  if (!fs::is_directory(lock_dir)) return names;
  for (fs::directory_iterator it(lock_dir), end; it != end; ++it) names.push_back(it->path().filename().string());
  return names;
}

// A child that binds its own lock to the pair, reports 'L' (taken) or 'B' (busy) and, when it
// took the lock, holds it until the parent sends 'q'.
std::unique_ptr<ForkedProcess> holder(const std::string& module, const std::string& resource) {
  // The strings are captured by value because the callable outlives this function's parameters;
  // the child's lock object ends when the callable returns, so its destructor runs in the child.
  return std::make_unique<ForkedProcess>([module, resource](Channel& channel) {
    resource_file_lock lock(module, resource);
    if (!lock.try_lock()) {
      channel.send('B');
      return busy;
    }
    channel.send('L');
    // The result of expect is not checked, so the child returns locked whether it got 'q' or its
    // channel closed.
    channel.expect('q');
    return locked;
  });
}

// One attempt by another process; true when it could take the lock.
bool other_process_can_lock(const std::string& module, const std::string& resource) {
  // Capturing by reference works here because wait() returns before the arguments go out of scope.
  ForkedProcess child([&](Channel&) {
    resource_file_lock lock(module, resource);
    return lock.try_lock() ? locked : busy;
  });
  const int code = child.wait();
  // Any other code means the child failed for another reason; it is then counted as not having
  // locked.
  EXPECT_TRUE(code == locked || code == busy) << "child ended with " << code;
  return code == locked;
}

// Base fixture: it turns on every log level and records each log line, so tests can look for the
// exact Debug, Warning and Error texts the lock code writes.
class ResourceLock : public kr_test::SandboxTest {
 protected:
  void SetUp() override {
    kr_test::SandboxTest::SetUp();
    // The level is process-wide, so it is saved here and put back in TearDown; otherwise DebugMask
    // would stay on for later tests.
    saved_level_ = KrLogStream::global_log_level_.load();
    sink_ = std::make_unique<kr_cmdline_test::RecordSink>();
    // DebugMask is needed for the Debug records on the file name and the destructor that several
    // tests check.
    KrLogStream::global_log_level_ = KrLogLvl::DebugMask;
  }
  void TearDown() override {
    sink_.reset();
    KrLogStream::global_log_level_ = saved_level_;
  }

  // has_record looks for a substring in any record of the level, so a check can name a piece of a
  // longer message.
  std::vector<std::string> records(const std::string& level) const { return sink_->of_level(level); }
  bool has_record(const std::string& level, const std::string& piece) const {
    for (const auto& record : records(level)) {
      if (kr_test::contains(record, piece)) return true;
    }
    return false;
  }

  // Protected so a test can also check that no record of any level was written.
  std::unique_ptr<kr_cmdline_test::RecordSink> sink_;

 private:
  std::uint32_t saved_level_ = 0;
};

// ---- names --------------------------------------------------------------------------------

struct NameCase {
  // The label becomes the gtest name of the case through the name generator, so it may hold only
  // letters, digits and underscores.
  std::string label;
  std::string module;
  std::string resource;
};

// Prints only the label, so gtest reports show it instead of dumping the strings.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class LockFileName : public ResourceLock, public ::testing::WithParamInterface<NameCase> {};

// The name is the fixed prefix followed by the last four bytes of openssl's HMAC, last byte first.
// If openssl printed a digest ending in "11223344", the offsets 62, 60, 58 and 56 give "44", "33",
// "22" and "11", so the name ends in "44332211". This equals the first 8 characters of to_string,
// which prints the bytes in reverse order; with the 18-character prefix the name is 26 characters
// long.
TEST_P(LockFileName, KeepsDigestBytes31To28OfTheHmacOfModuleAndResource) {
  const auto& c = GetParam();
  const std::string hmac = openssl_hmac_hex(c.module + c.resource);
  // ASSERT here, so the substr calls below always have 64 characters to take from.
  ASSERT_EQ(hmac.size(), 64u);

  // make_hash gets the same concatenation of module and resource that openssl got, and its text
  // must be openssl's pairs reversed.
  const auto digest = korvane::hash::sha::make_hash(c.module + c.resource);
  EXPECT_EQ(korvane::hash::to_string(digest), reversed_pairs(hmac));

  const std::string expected_name =
      "Korvane_MOD_mutex_" + hmac.substr(62, 2) + hmac.substr(60, 2) + hmac.substr(58, 2) + hmac.substr(56, 2);
  const std::string name = resource_lock_file_handler::make_lock_file_name(c.module, c.resource);
  EXPECT_EQ(name, expected_name);
  EXPECT_EQ(name.size(), 26u);
  EXPECT_EQ(resource_lock_file_handler::make_lock_file_path(name), lock_dir / expected_name);

  // The Debug record shows the whole text, a full stop right after it, and the quoted names.
  const std::string quoted_module = korvane::as_quoted(c.module, '"', '\\');
  const std::string quoted_resource = korvane::as_quoted(c.resource, '"', '\\');
  // The full reversed text appears in the record, followed at once by the full stop, even though
  // only 8 characters of it go into the name.
  EXPECT_TRUE(has_record("Debug", "module " + quoted_module + " resource " + quoted_resource + " hash string is " +
                                      reversed_pairs(hmac) + ". will be truncated to 8 characters at begin."));
}

// The empty resource and the resource of over 300 characters still give a 26-character name,
// because only the digest goes into it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockFileName,
    ::testing::Values(NameCase{"volume", "kr_docker_volume", "data"},
                      NameCase{"image_with_tag", "kr_docker_image", "ubuntu:22.04"},
                      NameCase{"empty_resource", "kr_docker_container", ""},
                      NameCase{"quotes_and_blanks", "kr_docker_container", "it's a \"name\" \\ with blanks"},
                      NameCase{"long_list_path", "kr_docker_volume", "/tmp/" + std::string(300, 'x') + ".json"}),
    [](const auto& info) { return info.param.label; });

// Four locks but three pairs, so three files; the count assumes the sandbox starts with an empty
// lock directory and shows that construction alone creates the file.
TEST_F(ResourceLock, TheSameProgramAndResourceShareOneFileOthersDoNot) {
  const resource_file_lock first("kr_docker_volume", "data");
  const resource_file_lock again("kr_docker_volume", "data");
  const resource_file_lock other_program("kr_docker_image", "data");
  const resource_file_lock other_resource("kr_docker_volume", "data2");
  EXPECT_EQ(first.resource_lock_file_path(), again.resource_lock_file_path());
  EXPECT_NE(first.resource_lock_file_path(), other_program.resource_lock_file_path());
  EXPECT_NE(first.resource_lock_file_path(), other_resource.resource_lock_file_path());
  EXPECT_EQ(first.module_name(), "kr_docker_volume");
  EXPECT_EQ(first.resource_name(), "data");
  EXPECT_EQ(lock_files().size(), 3u);
}

// ---- files ----------------------------------------------------------------------------------

TEST_F(ResourceLock, ConstructionCreatesAnEmptyFileAndItsMissingDirectories) {
  // The whole parent tree is removed to show that the constructor creates every missing directory
  // on the way.
  fs::remove_all("/opt/korvane/var");
  const resource_file_lock lock("kr_docker_volume", "data");
  ASSERT_TRUE(fs::is_regular_file(lock.resource_lock_file_path()));
  // A freshly made lock file is empty; nothing is ever written to it.
  EXPECT_EQ(fs::file_size(lock.resource_lock_file_path()), 0u);
  EXPECT_EQ(lock.resource_lock_file_path().parent_path(), lock_dir);
}

TEST_F(ResourceLock, AnExistingFileKeepsItsContentAndMode) {
  // The file is written and set to 0600 beforehand, to show that opening an existing lock file
  // neither truncates it nor changes its mode.
  const fs::path path = lock_dir / resource_lock_file_handler::make_lock_file_name("m", "r");
  kr_test::write_file(path.string(), "kept");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  const resource_file_lock lock("m", "r");
  EXPECT_EQ(kr_test::read_file(path.string()), "kept");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Each case puts a regular file at one level of the lock path, so directory or file creation fails
// at a different step.
struct SetupFailureCase {
  std::string label;
  std::string blocker;  // a regular file put where a directory is needed
  std::string error;    // piece of the record of the failure
};

void PrintTo(const SetupFailureCase& c, std::ostream* os) { *os << c.label; }

class LockSetupFailure : public ResourceLock, public ::testing::WithParamInterface<SetupFailureCase> {};

// A successful first binding comes first, so the test can show that a failed rebinding leaves the
// old names and path in place rather than an empty lock.
TEST_P(LockSetupFailure, RebindingFailsWithARecordAndKeepsThePreviousLock) {
  const auto& c = GetParam();
  LockProbe module;
  // Only the file name of the program path, kr_docker_volume, is used as the module name.
  module.options_.program_path = "/opt/korvane/bin/kr_docker_volume";
  ASSERT_TRUE(module.reassign_resource_locker("before"));
  const fs::path before = module.resource_lock_.resource_lock_file_path();

  // The first binding created the directory, so it has to be removed before a regular file can
  // take its place.
  fs::remove_all(c.blocker);
  kr_test::write_file(c.blocker, "");
  EXPECT_FALSE(module.reassign_resource_locker("it's \"new\""));
  // The Error record starts with the method's signature and the resource in escaped quotes; the
  // cause follows in parentheses and is checked separately.
  EXPECT_TRUE(has_record("Error", "bool KrModuleUniversal::reassign_resource_locker(const string&): "
                                  "\"it's \\\"new\\\"\" resource locking failed ("))
      << ::testing::PrintToString(records("Error"));
  EXPECT_TRUE(has_record("Error", c.error)) << ::testing::PrintToString(records("Error"));
  EXPECT_EQ(module.resource_lock_.resource_name(), "before");
  EXPECT_EQ(module.resource_lock_.resource_lock_file_path(), before);
}

// A file in place of the lock directory makes creating the lock file fail; a file in place of its
// parent makes create_directories fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockSetupFailure,
    ::testing::Values(SetupFailureCase{"lock_dir_is_a_file", "/opt/korvane/var/korvane-modules",
                                       "unable to create lock file"},
                      SetupFailureCase{"its_parent_is_a_file", "/opt/korvane/var", "create_directories"}),
    [](const auto& info) { return info.param.label; });

// A default-constructed lock has empty names and an empty path, and neither it, its move nor a
// fresh module creates the directory or writes any record, not even at Debug level.
TEST_F(ResourceLock, ADefaultConstructedLockTouchesNoFile) {
  fs::remove_all(lock_dir);
  {
    resource_file_lock lock;
    EXPECT_TRUE(lock.module_name().empty());
    EXPECT_TRUE(lock.resource_name().empty());
    EXPECT_TRUE(lock.resource_lock_file_path().empty());
    // remove() on an empty path reports success, unlike the second remove in
    // RemoveReportsAFileThatIsAlreadyGone, which reports failure.
    EXPECT_TRUE(lock.remove());
    resource_file_lock moved(std::move(lock));
    EXPECT_TRUE(moved.resource_lock_file_path().empty());
  }
  LockProbe module;  // the module starts with such a lock
  EXPECT_TRUE(module.resource_lock_.resource_lock_file_path().empty());
  EXPECT_FALSE(fs::exists(lock_dir));
  EXPECT_TRUE(sink_->records().empty()) << ::testing::PrintToString(sink_->records());
}

TEST_F(ResourceLock, RemoveReportsAFileThatIsAlreadyGone) {
  // The handler's constructor creates the file, so the first remove succeeds; the second fails and
  // logs the path, the module, the resource and the system error.
  const resource_lock_file_handler handler("m", "r");
  EXPECT_TRUE(handler.remove());
  EXPECT_FALSE(handler.remove());
  EXPECT_TRUE(has_record("Error", "unable to remove lock file " +
                                      ("\"" + handler.resource_lock_file_path().string() + "\"") +
                                      " for module \"m\" with resource \"r\" (system:"));
}

// ---- exclusion between processes -------------------------------------------------------------

TEST_F(ResourceLock, OnlyOneProcessHoldsAPairAndAHolderMayLockAgain) {
  // The lock belongs to the process, so a second try_lock by the holder succeeds; only other
  // processes are kept out, and only for the same pair.
  resource_file_lock mine("kr_docker_volume", "data");
  ASSERT_TRUE(mine.try_lock());
  EXPECT_TRUE(mine.try_lock());  // the lock belongs to the process
  EXPECT_FALSE(other_process_can_lock("kr_docker_volume", "data"));
  EXPECT_TRUE(other_process_can_lock("kr_docker_image", "data"));
  EXPECT_TRUE(other_process_can_lock("kr_docker_volume", "other"));
  // unlock releases the lock without deleting the file, and another process can take it at once.
  mine.unlock();
  EXPECT_TRUE(other_process_can_lock("kr_docker_volume", "data"));
}

// The parent's object is busy while the child holds the pair; when the child ends, its destructor
// deletes the file, and the next try_lock recreates it under the same name.
TEST_F(ResourceLock, AHolderThatEndsReleasesThePairAndTheNextRunCreatesTheFileAgain) {
  auto first = holder("m", "r");
  ASSERT_TRUE(first->channel().expect('L'));
  resource_file_lock second("m", "r");
  EXPECT_FALSE(second.try_lock());
  first->channel().send('q');
  EXPECT_EQ(first->wait(), locked);
  // The holder deleted the file when it let go; the waiting object locks a fresh one.
  EXPECT_TRUE(second.try_lock());
  EXPECT_TRUE(fs::exists(second.resource_lock_file_path()));
  EXPECT_FALSE(other_process_can_lock("m", "r"));
}

// The destructor tries to lock its file and deletes it only if that works, so a free file or its
// own file is deleted and a file held elsewhere is left.
TEST_F(ResourceLock, TheDestructorDeletesTheFileOnlyWhenItCanLockIt) {
  const fs::path path = lock_dir / resource_lock_file_handler::make_lock_file_name("m", "r");
  {
    resource_file_lock lock("m", "r");
    ASSERT_TRUE(lock.try_lock());
  }
  EXPECT_FALSE(fs::exists(path)) << "the holder deletes the file";
  { const resource_file_lock unlocked("m", "r"); }
  EXPECT_FALSE(fs::exists(path)) << "a free file is deleted too";
  EXPECT_TRUE(has_record("Debug", "resource_file_lock dtor: module \"m\", resource \"r\", file lock path \"" +
                                      path.string() + "\" -> try remove..."));

  auto other = holder("m", "r");
  ASSERT_TRUE(other->channel().expect('L'));
  // The inode is compared, not mere existence, because a file deleted and made again under the
  // same name would also exist.
  const auto held_inode = inode_of(path);
  { const resource_file_lock bystander("m", "r"); }
  EXPECT_EQ(inode_of(path), held_inode) << "a file another process holds stays";
  other->channel().send('q');
  EXPECT_EQ(other->wait(), locked);
}

// try_lock checks that the path still names the file it opened: on a deleted path it creates and
// locks a new file; on a path another process has recreated and holds, it reports busy even though
// its old, unlinked file is free.
TEST_F(ResourceLock, ALockOnADeletedOrReplacedFileIsTakenAgainOnTheCurrentFile) {
  resource_file_lock stale("m", "r");
  const fs::path path = stale.resource_lock_file_path();

  // Deleted: the lock goes to a newly created file under the same name.
  fs::remove(path);
  ASSERT_TRUE(stale.try_lock());
  ASSERT_TRUE(fs::exists(path));
  EXPECT_FALSE(other_process_can_lock("m", "r"));
  stale.unlock();

  // Replaced and held elsewhere: busy, although the old file is free.
  fs::remove(path);
  auto other = holder("m", "r");
  ASSERT_TRUE(other->channel().expect('L'));
  EXPECT_FALSE(stale.try_lock());
  other->channel().send('q');
  EXPECT_EQ(other->wait(), locked);
}

// The stale object's file was unlinked and another process made and holds a new one under the same
// name; destroying the stale object must leave the new inode in place.
TEST_F(ResourceLock, TheDestructorOfAStaleLockLeavesTheCurrentFileAlone) {
  auto stale = std::make_unique<resource_file_lock>("m", "r");
  const fs::path path = stale->resource_lock_file_path();
  fs::remove(path);
  auto other = holder("m", "r");  // creates and holds a new file under the same name
  ASSERT_TRUE(other->channel().expect('L'));
  const auto held_inode = inode_of(path);
  // Asserted so the later comparison is not between two empty optionals.
  ASSERT_TRUE(held_inode);

  stale.reset();
  EXPECT_EQ(inode_of(path), held_inode);
  other->channel().send('q');
  EXPECT_EQ(other->wait(), locked);
  EXPECT_FALSE(fs::exists(path)) << "the holder deletes its file at the end";
}

// The three-process race: B opens the file, A (the holder) deletes it and lets go, B locks the
// deleted file, C creates a new file. Only one of B and C may hold the pair.
TEST_F(ResourceLock, AProcessThatOpenedTheFileBeforeTheLastHolderDeletedItExcludesTheNextOne) {
  auto a = holder("m", "r");
  ASSERT_TRUE(a->channel().expect('L'));
  ForkedProcess b([](Channel& channel) {
    resource_file_lock lock("m", "r");
    channel.send('o');  // opened
    if (!channel.expect('t')) return 1;
    if (!lock.try_lock()) {
      channel.send('B');
      return busy;
    }
    channel.send('L');
    channel.expect('q');
    return locked;
  });
  ASSERT_TRUE(b.channel().expect('o'));
  a->channel().send('q');
  ASSERT_EQ(a->wait(), locked);
  // Checks that the holder's deletion happened before the child tries, which is what makes the
  // race real.
  ASSERT_FALSE(fs::exists(lock_dir / resource_lock_file_handler::make_lock_file_name("m", "r")));
  b.channel().send('t');
  // receive rather than expect, so a 'B' shows up as a plain mismatch.
  ASSERT_EQ(b.channel().receive(), 'L');
  EXPECT_FALSE(other_process_can_lock("m", "r")) << "two processes hold one resource";
  b.channel().send('q');
  EXPECT_EQ(b.wait(), locked);
}

// ---- descriptors of the programs the module starts --------------------------------------------

// What a program started through the command runner, as the module starts its children, has
// open: the target of each of its descriptors, one a line. (The descriptor that listed the
// directory is closed by the time its turn comes.)
std::vector<std::string> child_descriptors() {
  // $$ is the shell's own pid, so the loop lists what the started shell inherited; the trailing
  // true keeps the status at 0 when readlink fails on the descriptor that has already closed.
  std::string output;
  const int status =
      kr_utils_common::execute_command("for fd in /proc/$$/fd/*; do readlink \"$fd\"; done; true", output);
  EXPECT_EQ(status, 0) << output;
  return kr_test::split_lines(output);
}

// Holding the lock must not leak its descriptor into programs the module starts through the
// command runner.
TEST_F(ResourceLock, AProgramStartedWhileTheLockIsHeldHasNoDescriptorOfTheLockFile) {
  resource_file_lock lock("m", "r");
  const std::string path = lock.resource_lock_file_path().string();
  ASSERT_TRUE(lock.try_lock());
  const auto descriptors = child_descriptors();
  // The shell's output goes through a pipe, so a pipe entry shows that the listing produced output
  // at all.
  ASSERT_THAT(descriptors, Contains(HasSubstr("pipe:"))) << "the listing did not run";
  EXPECT_THAT(descriptors, Not(Contains(path)));

  // Nor after the lock was taken again on a file made anew under the same name.
  lock.unlock();
  fs::remove(path);
  ASSERT_TRUE(lock.try_lock());
  EXPECT_THAT(child_descriptors(), Not(Contains(path)));
}

// krfd as a backup starts it, while the module holds the resource: a stand-in that writes what
// it has open and the record locks of the system, then fails the backup.
class ChildOfALockedBackup : public kr_backup_test::FakeKrfdTest {};

// The script lists krfd's descriptors and copies /proc/locks while the module holds the resource's
// lock, then exits 1 so the backup ends there.
TEST_F(ChildOfALockedBackup, KrfdHasNoDescriptorOfTheLockFile) {
  const std::string descriptors_file = "/opt/korvane/var/krfd.descriptors";
  const std::string locks_file = "/opt/korvane/var/krfd.locks";
  install_script("#!/bin/sh\n"
                 "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done > " + descriptors_file + "\n"
                 "cat /proc/locks > " + locks_file + "\n"
                 "exit 1\n");
  const std::string resource = "locked resource";
  const kr_test::TempDir work;
  const auto outcome =
      kr_module_program::run(kr_backup_road::autonomous_backup(resource, work.path(), "N"), "autonomous=1");
  ASSERT_TRUE(fs::exists(descriptors_file)) << kr_backup_road::describe(outcome);

  const std::string module_pid_prefix = "MODULE PID:";
  const auto pid_at = outcome.process.out.find(module_pid_prefix);
  ASSERT_NE(pid_at, std::string::npos) << outcome.process.out;
  // stoi skips the blanks after the prefix and reads the leading digits of the pid.
  const int module_pid = std::stoi(outcome.process.out.substr(pid_at + module_pid_prefix.size()));
  // The module held a write lock while krfd ran.
  EXPECT_THAT(kr_test::read_file(locks_file), HasSubstr(" WRITE " + std::to_string(module_pid) + " "));

  // The module name is the test program's file name and the resource is the backup's resource
  // name.
  const std::string lock_file = resource_lock_file_handler::make_lock_file_path(
                                    resource_lock_file_handler::make_lock_file_name("kr_module_test", resource))
                                    .string();
  const auto descriptors = kr_test::split_lines(kr_test::read_file(descriptors_file));
  // The descriptors file itself is in the list, since the loop's output was redirected into it;
  // this shows that the listing ran.
  ASSERT_THAT(descriptors, Contains(descriptors_file));
  EXPECT_THAT(descriptors, Not(Contains(lock_file)));
}

// ---- scoped locks -------------------------------------------------------------------------------

TEST_F(ResourceLock, ScopedLocksOwnWhatTheirFormSays) {
  // defer_lock neither locks nor unlocks, accept_ownership adopts a lock already held and releases
  // it at scope end, and the plain form waits for the lock and owns it; lock() returns the wrapped
  // object.
  resource_file_lock lock("m", "r");
  {
    const resource_file_scoped_lock deferred(lock, bip::defer_lock);
    EXPECT_FALSE(deferred.owns());
    EXPECT_EQ(deferred.lock(), &lock);
    EXPECT_TRUE(other_process_can_lock("m", "r"));
  }
  // A deferred guard destroyed while the lock is held leaves it held, since it never owned it.
  ASSERT_TRUE(lock.try_lock());
  { const resource_file_scoped_lock deferred(lock, bip::defer_lock); }
  EXPECT_FALSE(other_process_can_lock("m", "r")) << "a deferred lock does not unlock";
  {
    const resource_file_scoped_lock accepted(lock, bip::accept_ownership);
    EXPECT_TRUE(accepted.owns());
    EXPECT_FALSE(other_process_can_lock("m", "r"));
  }
  EXPECT_TRUE(other_process_can_lock("m", "r")) << "the owning scoped lock releases";
  {
    const resource_file_scoped_lock waited(lock);
    EXPECT_TRUE(waited.owns());
    EXPECT_FALSE(other_process_can_lock("m", "r"));
  }
  EXPECT_TRUE(fs::exists(lock.resource_lock_file_path())) << "a scoped lock never deletes the file";
}

// The holder lives in the inner block, so it has ended, and its file has been deleted, before the
// second try_to_lock succeeds on a new file.
TEST_F(ResourceLock, ATryingScopedLockOwnsOnlyAFreeLock) {
  resource_file_lock lock("m", "r");
  {
    auto other = holder("m", "r");
    ASSERT_TRUE(other->channel().expect('L'));
    const resource_file_scoped_lock tried(lock, bip::try_to_lock);
    EXPECT_FALSE(tried.owns());
    other->channel().send('q');
    EXPECT_EQ(other->wait(), locked);
  }
  const resource_file_scoped_lock tried(lock, bip::try_to_lock);
  EXPECT_TRUE(tried.owns());
  EXPECT_FALSE(other_process_can_lock("m", "r"));
}

// Moving a scoped lock moves ownership: the source owns nothing and points to no lock, and only
// the destination's reset releases the lock. Moving a resource_file_lock leaves the source with an
// empty path and gives the destination the path.
TEST_F(ResourceLock, MovedScopedLocksAndLocksCarryTheirOwnership) {
  resource_file_lock lock("m", "r");
  const fs::path path = lock.resource_lock_file_path();
  ASSERT_TRUE(lock.try_lock());
  std::optional<resource_file_scoped_lock> guard;
  {
    resource_file_scoped_lock first(lock, bip::accept_ownership);
    guard.emplace(std::move(first));
    EXPECT_FALSE(first.owns());
    EXPECT_EQ(first.lock(), nullptr);
  }
  EXPECT_TRUE(guard->owns());
  EXPECT_FALSE(other_process_can_lock("m", "r"));
  guard.reset();
  EXPECT_TRUE(other_process_can_lock("m", "r"));

  resource_file_lock moved(std::move(lock));
  EXPECT_TRUE(lock.resource_lock_file_path().empty());
  EXPECT_EQ(moved.resource_lock_file_path(), path);
  ASSERT_TRUE(moved.try_lock());
  EXPECT_FALSE(other_process_can_lock("m", "r"));
}

// ---- the module's lock --------------------------------------------------------------------------

class ModuleLock : public ResourceLock {
 protected:
  // single_data_source turns on the module's locking; AModuleWithoutSingleDataSourceLocksNothing
  // turns it off.
  void SetUp() override {
    ResourceLock::SetUp();
    module_.options_.program_path = "/opt/korvane/bin/kr_docker_volume";
    module_.options_.single_data_source = true;
  }
  LockProbe module_;
};

// Binding sets the names and creates the file but takes no lock.
TEST_F(ModuleLock, BindsThePairOfTheProgramFileNameAndTheResource) {
  ASSERT_TRUE(module_.reassign_resource_locker("data"));
  EXPECT_EQ(module_.resource_lock_.module_name(), "kr_docker_volume");
  EXPECT_EQ(module_.resource_lock_.resource_name(), "data");
  const fs::path path =
      lock_dir / resource_lock_file_handler::make_lock_file_name("kr_docker_volume", "data");
  EXPECT_EQ(module_.resource_lock_.resource_lock_file_path(), path);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(other_process_can_lock("kr_docker_volume", "data")) << "binding locks nothing";
}

struct RebindCase {
  std::string label;
  std::string new_program;
  std::string new_resource;
  // Whether exactly one Warning record about the change is expected.
  bool warned;
};

void PrintTo(const RebindCase& c, std::ostream* os) { *os << c.label; }

class Rebinding : public ModuleLock, public ::testing::WithParamInterface<RebindCase> {};

// The warning comes only when both the module name and the resource change; in every case the
// previous pair's file is free, so it is deleted.
TEST_P(Rebinding, WarnsOnlyWhenBothNamesChangeAndDropsThePreviousFile) {
  const auto& c = GetParam();
  ASSERT_TRUE(module_.reassign_resource_locker("data"));
  const fs::path previous = module_.resource_lock_.resource_lock_file_path();
  // Only the file name counts: the first case changes the directory as well as the name, and the
  // last gives a bare name with no directory.
  module_.options_.program_path = c.new_program;
  ASSERT_TRUE(module_.reassign_resource_locker(c.new_resource));
  const std::string warning =
      "lock resource changes for [ module, resource ] pair { \"kr_docker_volume\", \"data\" } -> { \"" +
      fs::path(c.new_program).filename().string() + "\", \"" + c.new_resource + "\" }!";
  EXPECT_EQ(has_record("Warning", warning), c.warned) << ::testing::PrintToString(records("Warning"));
  // At most one warning: rebinding writes no other Warning record.
  EXPECT_EQ(records("Warning").size(), c.warned ? 1u : 0u);
  EXPECT_FALSE(fs::exists(previous)) << "the previous pair's free file is deleted";
  EXPECT_TRUE(fs::exists(module_.resource_lock_.resource_lock_file_path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rebinding,
    ::testing::Values(RebindCase{"both_change", "/usr/local/bin/kr_docker_image", "img", true},
                      RebindCase{"only_the_resource", "/opt/korvane/bin/kr_docker_volume", "other", false},
                      RebindCase{"only_the_program", "kr_docker_image", "data", false}),
    [](const auto& info) { return info.param.label; });

// Binding the same pair again keeps the open file and the held lock, so the inode is unchanged and
// other processes stay out.
TEST_F(ModuleLock, BindingTheSamePairAgainKeepsTheHeldLockAndItsFile) {
  ASSERT_TRUE(module_.reassign_resource_locker("data"));
  ASSERT_TRUE(module_.resource_lock_.try_lock());
  const auto inode = inode_of(module_.resource_lock_.resource_lock_file_path());
  ASSERT_TRUE(module_.reassign_resource_locker("data"));
  EXPECT_EQ(inode_of(module_.resource_lock_.resource_lock_file_path()), inode);
  EXPECT_FALSE(other_process_can_lock("kr_docker_volume", "data"));
}

// take_resource_lock binds the pair and fills the guard with an owning scoped lock, so resetting
// the guard releases the resource; the Debug text has no space after "resource".
TEST_F(ModuleLock, TakingTheLockHoldsItThroughTheGuard) {
  std::optional<resource_file_scoped_lock> guard;
  ASSERT_TRUE(module_.take_resource_lock("it's \"x\"\\y", guard));
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(guard->owns());
  EXPECT_TRUE(has_record("Debug", "resource\"it's \\\"x\\\"\\\\y\" locked."));
  EXPECT_FALSE(other_process_can_lock("kr_docker_volume", "it's \"x\"\\y"));
  guard.reset();
  EXPECT_TRUE(other_process_can_lock("kr_docker_volume", "it's \"x\"\\y"));
}

// Against a holder in another process, the call fails and leaves the guard empty.
TEST_F(ModuleLock, ABusyResourceIsRefusedWithAnError) {
  auto other = holder("kr_docker_volume", "data");
  ASSERT_TRUE(other->channel().expect('L'));
  std::optional<resource_file_scoped_lock> guard;
  EXPECT_FALSE(module_.take_resource_lock("data", guard));
  EXPECT_FALSE(guard.has_value());
  EXPECT_TRUE(has_record("Error", "resource \"data\" is busy by another process!"));
  other->channel().send('q');
  EXPECT_EQ(other->wait(), locked);
}

// With the lock directory replaced by a regular file the binding fails, so no lock is tried and
// the error names the resource.
TEST_F(ModuleLock, AFailedSetupIsRefusedWithoutLocking) {
  fs::remove_all(lock_dir);
  kr_test::write_file(lock_dir.string(), "");
  std::optional<resource_file_scoped_lock> guard;
  EXPECT_FALSE(module_.take_resource_lock("data", guard));
  EXPECT_FALSE(guard.has_value());
  EXPECT_TRUE(has_record("Error", "\"data\" resource locking failed ("));
}

// Without single_data_source the call succeeds, leaves the guard empty and never creates the lock
// directory.
TEST_F(ModuleLock, AModuleWithoutSingleDataSourceLocksNothing) {
  module_.options_.single_data_source = false;
  fs::remove_all(lock_dir);
  std::optional<resource_file_scoped_lock> guard;
  EXPECT_TRUE(module_.take_resource_lock("data", guard));
  EXPECT_FALSE(guard.has_value());
  EXPECT_FALSE(fs::exists(lock_dir));
}

}  // namespace
