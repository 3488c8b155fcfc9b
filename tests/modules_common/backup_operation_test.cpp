// The backup operations of kr_module_test driven as a client drives them, with our real krfd:
// a full autonomous backup that restores byte for byte, every exit code of the sequence, and
// resource and archive names that a shell would read as commands.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../krfd/krfd_test_util.h"
#include "backup_road.h"
#include "harness.h"
#include "kr_paths.h"
#include "module_program.h"

namespace {

namespace fs = std::filesystem;
using kr_backup_road::BackupFiles;
using kr_module_program::operation_hooks;
using kr_module_program::Outcome;
using kr_test::contains;
using Hooks = std::vector<std::string>;

const std::string restriction_list = "/opt/korvane/etc/korvane_restriction.list.test";
constexpr const char* defect_warning =
    "The work of the module is completed without a guarantee of completeness and consistency of the data";

const Hooks until_exists{"load_module_config", "resource_exists"};
const Hooks until_prepare{"load_module_config", "resource_exists", "prepare_resource_before_backup"};
const Hooks whole_backup{"load_module_config", "resource_exists", "prepare_resource_before_backup",
                         "release_resource_after_backup"};
const Hooks whole_backup_archiving{"load_module_config", "resource_exists", "prepare_resource_before_backup",
                                   "release_resource_after_backup", "make_archiving"};

mode_t mode_of(const std::string& path) { return krfd_test::lstat_of(path).st_mode & 07777; }

// The mode that a snapshot file records for its member `member`, as tar lists it ("drwx------").
std::string member_mode(const std::string& snapshot, const std::string& member) {
  const auto listed = kr_test::run_process({"tar", "--no-recursion", "-tvzf", snapshot, member});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  return listed.out.substr(0, listed.out.find(' '));
}

std::vector<std::string> operator+(std::vector<std::string> words, const std::vector<std::string>& more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// --- A full backup and its restore ----------------------------------------------------------------

class FullBackup : public kr_test::SandboxTest {
 protected:
  // An encrypted RSA key and its passphrase at the fixed places krfd signs with.
  static void make_signing_keys() {
    kr_test::write_file(std::string(korvane::paths::master_key), "backup road passphrase\n");
    const auto made = kr_test::run_process({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                            "rsa_keygen_bits:2048", "-aes-256-cbc", "-pass",
                                            "file:" + std::string(korvane::paths::master_key), "-out",
                                            std::string(korvane::paths::secret_key)});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  // True when openssl accepts `signature` as the signature of `file` by the test key.
  static bool signature_verifies(const std::string& file, const std::string& signature, const std::string& scratch) {
    const std::string public_key = scratch + "/public.pem";
    const auto extracted = kr_test::run_process({"openssl", "pkey", "-in", std::string(korvane::paths::secret_key),
                                                 "-passin", "file:" + std::string(korvane::paths::master_key),
                                                 "-pubout", "-out", public_key});
    EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
    const auto verified = kr_test::run_process(
        {"openssl", "dgst", "-sha256", "-verify", public_key, "-signature", signature, file});
    return verified.exit_code == 0 && contains(verified.out, "Verified OK");
  }
};

// Files of a few bytes to a few hundred MB (one mostly a hole) go through the module and krfd
// and come back from the archive unchanged; the client is told where everything is.
TEST_F(FullBackup, SignedArchiveRestoresByteForByte) {
  ASSERT_NO_FATAL_FAILURE(make_signing_keys());
  const kr_test::TempDir work;
  const BackupFiles files(work.path(), "full");
  const std::vector<std::string> names{"tiny", "small", "random", "holes"};
  const std::string spec = "tiny:7;small:300;random:20M;holes:300M:sparse";

  auto arguments = kr_backup_road::autonomous_backup("road-resource", work.path(), "full");
  arguments.insert(arguments.end(), {"--dgst", "-e", "test_files:" + spec});
  const Outcome outcome = kr_module_program::run(arguments, "autonomous=1");
  ASSERT_EQ(outcome.process.exit_code, 0) << kr_backup_road::describe(outcome);
  EXPECT_EQ(operation_hooks(outcome), whole_backup);

  // "MODULE PID:", krfd's own lines passed through, then the result lines and nothing else.
  const auto lines = kr_backup_road::marked_lines(outcome.out);
  ASSERT_GE(lines.size(), 6u) << outcome.out;
  std::smatch module_pid, krfd_pid;
  ASSERT_TRUE(std::regex_match(lines[0], module_pid, std::regex("MODULE PID:([1-9][0-9]*)"))) << outcome.out;
  ASSERT_TRUE(std::regex_match(lines[1], krfd_pid, std::regex("KRFD PID: ([1-9][0-9]*)"))) << outcome.out;
  EXPECT_NE(module_pid[1].str(), krfd_pid[1].str());
  for (std::size_t i = 2; i + 3 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("Packed: ", 0), 0u) << lines[i];
  for (const auto& name : names) EXPECT_TRUE(contains(outcome.out, "Packed: " + name + " ")) << outcome.out;
  const std::string tail = lines[lines.size() - 3] + "\n" + lines[lines.size() - 2] + "\n" + lines.back() + "\n";
  EXPECT_EQ(tail, files.result_lines());

  // The archive, its signature and the snapshot file are private; the work files are gone.
  ASSERT_TRUE(fs::is_regular_file(files.archive));
  ASSERT_TRUE(fs::is_regular_file(files.snapshot));
  EXPECT_EQ(mode_of(files.archive), 0600u);
  EXPECT_EQ(mode_of(files.signature), 0600u);
  EXPECT_EQ(mode_of(files.snapshot), 0600u);
  EXPECT_FALSE(fs::exists(files.snapshot_directory));
  EXPECT_TRUE(signature_verifies(files.archive, files.signature, work.path()));
  const auto snapshot_content = kr_test::run_process({"tar", "tf", files.snapshot});
  EXPECT_TRUE(contains(snapshot_content.out, "full.meta")) << snapshot_content.out;
  EXPECT_TRUE(kr_backup_road::lock_files().empty());

  const std::string restored = work / "restored";
  fs::create_directories(restored);
  const auto unpacked = krfd_test::run_krfd({"-r", files.archive, "-d", restored});
  ASSERT_EQ(unpacked.exit_code, 0) << krfd_test::describe(unpacked);
  // The export went with the backup; the files it held are made again to compare.
  EXPECT_FALSE(fs::exists(files.export_directory));
  const std::string exported = kr_backup_road::exported_again(work / "exported", spec);
  for (const auto& name : names) {
    EXPECT_EQ(fs::file_size(restored + "/" + name), fs::file_size(exported + "/" + name)) << name;
    EXPECT_TRUE(krfd_test::same_content(restored + "/" + name, exported + "/" + name)) << name;
  }
  EXPECT_LT(krfd_test::lstat_of(restored + "/holes").st_blocks * 512, 16 * 1024 * 1024)
      << "the holes of the sparse file were filled";
}

// --- What a backup leaves admits only its owner -----------------------------------------------------

// The file-creation mask of this process while it lives.
class FileMask {
 public:
  explicit FileMask(mode_t mask) : saved_(::umask(mask)) {}
  ~FileMask() { ::umask(saved_); }
  FileMask(const FileMask&) = delete;
  FileMask& operator=(const FileMask&) = delete;

 private:
  mode_t saved_;
};

struct ModeCase {
  std::string name;
  // "{T}" the work directory, "{S}" the reference snapshot file, "{store}" a media store.
  std::vector<std::string> arguments;
  std::string settings;  // KR_TEST_MODULE besides autonomous=1 and the files to export
  int exit_code;
  std::vector<std::pair<std::string, mode_t>> modes;  // below the work directory
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// Under the usual umask 022 the archive, its signature and the snapshot file are 0600, the
// backup's own snapshot directory, which the snapshot file records, is 0700, and so is a
// reference snapshot directory, whatever mode its snapshot file recorded for it. That
// directory stays after a failed backup: in server mode it then holds the only copy of the
// reference.
class BackupFileModes : public FullBackup, public ::testing::WithParamInterface<ModeCase> {
 protected:
  void SetUp() override {
    FullBackup::SetUp();
    ASSERT_NO_FATAL_FAILURE(make_signing_keys());
    kr_test::write_file("/opt/korvane/var/tasks/task_secret_9", "secret of task 9\n");
    fs::create_directories(store);
    fs::create_directories(work);
    ASSERT_NO_FATAL_FAILURE(make_reference_snapshot());
  }

  // A snapshot file as the client keeps it, whose "./" member is open to everyone.
  void make_reference_snapshot() const {
    const std::string packed = scratch / "packed";
    fs::create_directories(packed);
    kr_test::write_file(packed + "/ref.meta", "meta of the reference backup\n");
    fs::permissions(packed, fs::perms(0755));
    fs::permissions(packed + "/ref.meta", fs::perms(0644));
    const auto tarred = kr_test::run_process({"tar", "czf", reference, "-C", packed, "."});
    ASSERT_EQ(tarred.exit_code, 0) << tarred.err;
  }

  std::vector<std::string> arguments() const {
    std::vector<std::string> words;
    for (const auto& word : GetParam().arguments) {
      words.push_back(word == "{T}" ? work : word == "{S}" ? reference : word == "{store}" ? store : word);
    }
    return words;
  }

  const kr_test::TempDir scratch;
  const std::string work = scratch / "work";
  const std::string store = scratch / "store";
  const std::string reference = scratch / "ref.snap";
};

TEST_P(BackupFileModes, AdmitOnlyTheOwner) {
  const auto& c = GetParam();
  const FileMask usual_mask(022);

  const Outcome outcome = kr_module_program::run(arguments(), "autonomous=1,files=one:100," + c.settings);

  ASSERT_EQ(outcome.process.exit_code, c.exit_code) << kr_backup_road::describe(outcome);
  for (const auto& [name, mode] : c.modes) {
    ASSERT_TRUE(krfd_test::exists(work + "/" + name)) << name;
    EXPECT_EQ(mode_of(work + "/" + name), mode) << name;
  }
  // The snapshot file's "./" member is the backup's own snapshot directory, with the mode it had.
  if (c.exit_code == 0) EXPECT_EQ(member_mode(work + "/arch.snap", "./"), "drwx------");
}

const std::vector<std::string> signed_backup{"-b", "res", "-d", "{T}", "-n", "arch", "--dgst"};
const std::vector<std::string> to_store{"-m", "{store}", "-T", "9"};
const std::vector<std::string> on_reference{"-2", "-s", "{S}"};

INSTANTIATE_TEST_SUITE_P(
    Backups, BackupFileModes,
    ::testing::Values(
        ModeCase{"autonomous", signed_backup + std::vector<std::string>{"--autonomous"}, "", 0,
                 {{"arch.krfd", 0600}, {"arch.krfd.signature", 0600}, {"arch.snap", 0600}}},
        ModeCase{"server_mode", signed_backup + to_store, "", 0, {{"arch.signature", 0600}, {"arch.snap", 0600}}},
        ModeCase{"autonomous_incremental_that_fails",
                 signed_backup + std::vector<std::string>{"--autonomous"} + on_reference,
                 "incremental=1,prepare_resource_before_backup=false", 6,
                 {{"ref.snap_dir", 0700}, {"ref.snap_dir/ref.meta", 0644}}},
        ModeCase{"server_mode_incremental_that_fails", signed_backup + to_store + on_reference,
                 "incremental=1,prepare_resource_before_backup=false", 6,
                 {{"ref.snap_dir", 0700}, {"ref.snap_dir/ref.meta", 0644}}}),
    [](const auto& info) { return info.param.name; });

// --- Exit codes ---------------------------------------------------------------------------------

// What the run leaves: the archive, the snapshot file with the result lines. The snapshot
// directory never outlives the run, however it ends: a closed backup has packed it, any other end
// removes it.
struct Leaves {
  bool archive = false;
  bool closed = false;  // snapshot file written and result lines printed
};

constexpr Leaves nothing{false, false};
constexpr Leaves unclosed_archive{true, false};
constexpr Leaves closed_backup{true, true};

// The state of the local restriction list of the test module.
enum class Restrictions { absent, list_resource, list_other, list_second_entry, directory };

struct ExitCase {
  std::string name;
  std::vector<std::string> arguments;  // "{T}" and "{list}" stand for the work directory and a JSON list
  std::string settings;                // KR_TEST_MODULE besides autonomous=1
  Restrictions restrictions;
  int exit_code;
  Hooks hooks;
  Leaves leaves;
  std::string record;  // a piece of the records of the run
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

void set_up_restrictions(Restrictions restrictions) {
  switch (restrictions) {
    case Restrictions::absent:
      break;
    case Restrictions::list_resource:
      kr_test::write_file(restriction_list, "other\nres\n");
      break;
    case Restrictions::list_other:
      kr_test::write_file(restriction_list, "other\n");
      break;
    case Restrictions::list_second_entry:
      kr_test::write_file(restriction_list, "second\n");
      break;
    case Restrictions::directory:
      fs::create_directories(restriction_list);
      break;
  }
}

class BackupExit : public kr_test::SandboxTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(BackupExit, EndsWithItsCodeAndLeavesWhatItShould) {
  const auto& c = GetParam();
  set_up_restrictions(c.restrictions);
  kr_test::write_file("/opt/korvane/var/tasks/task_secret_9", "secret of task 9\n");
  const kr_test::TempDir work;
  const std::string json_list = work / "resources.json";
  kr_test::write_file(json_list, R"([{"path":"first"},{"path":"second"}])");
  std::vector<std::string> arguments;
  for (const auto& word : c.arguments) arguments.push_back(word == "{T}" ? work.path() : word == "{list}" ? json_list : word);

  const Outcome outcome = kr_module_program::run(arguments, "autonomous=1," + c.settings);
  ASSERT_FALSE(outcome.process.timed_out);
  EXPECT_EQ(outcome.process.exit_code, c.exit_code) << kr_backup_road::describe(outcome);
  EXPECT_EQ(operation_hooks(outcome), c.hooks);
  EXPECT_TRUE(contains(kr_backup_road::records_of(outcome), c.record)) << kr_backup_road::records_of(outcome);
  const auto lines = kr_backup_road::marked_lines(outcome.out);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("MODULE PID:"); }),
            1)
      << outcome.out;

  const BackupFiles files(work.path(), "arch");
  EXPECT_EQ(fs::exists(files.archive), c.leaves.archive);
  EXPECT_EQ(fs::exists(files.snapshot), c.leaves.closed);
  EXPECT_EQ(contains(outcome.out, files.result_lines()), c.leaves.closed) << outcome.out;
  EXPECT_EQ(contains(outcome.out, "MAIN "), c.leaves.closed) << outcome.out;
  EXPECT_FALSE(fs::exists(files.snapshot_directory)) << "the snapshot directory outlived the run";
  EXPECT_FALSE(fs::exists(files.export_directory)) << "the export outlived the run";
  EXPECT_FALSE(fs::exists(files.signature));
  EXPECT_TRUE(kr_backup_road::lock_files().empty()) << "stale lock file";
}

const std::vector<std::string> backup{"-b", "res", "-d", "{T}", "-n", "arch", "--autonomous"};

const std::string some_files = "files=one:100;two:5K";
const std::string with_missing_file = "files=one:100;gone:missing";

INSTANTIATE_TEST_SUITE_P(
    Sequence, BackupExit,
    ::testing::Values(
        ExitCase{"success", backup, some_files, Restrictions::absent, 0, whole_backup, closed_backup,
                 "The task to make a full backup of resource 'res' completed successfully"},
        ExitCase{"without_work_directory", {"-b", "res", "-n", "arch", "--autonomous"}, "", Restrictions::absent, 4,
                 {"load_module_config"}, nothing, "Backup module: you must define tmp_operation_directory directory."},
        ExitCase{"without_archive_name", {"-b", "res", "-d", "{T}", "--autonomous"}, "", Restrictions::absent, 5,
                 {"load_module_config"}, nothing, "Backup module: you must define archive name."},
        ExitCase{"configuration_not_loaded", backup, "load_module_config=false", Restrictions::absent, 2,
                 {"load_module_config"}, nothing, "Unable to load configuration from config file."},
        // The snapshot and leveldb directories were made before the check; the failed run removes them.
        ExitCase{"resource_missing", backup, "resource_exists=false", Restrictions::absent, 2, until_exists,
                 nothing, "Backup module: Unable to backup this resource \"res\". Resource doesn't exist."},
        ExitCase{"prepare_fails", backup, "prepare_resource_before_backup=false", Restrictions::absent, 6,
                 until_prepare, nothing, ""},
        ExitCase{"prepare_throws", backup, "prepare_resource_before_backup=throw_std", Restrictions::absent, 13,
                 until_prepare, nothing, "test hook prepare_resource_before_backup"},
        ExitCase{"release_throws", backup, some_files + ",release_resource_after_backup=throw_std",
                 Restrictions::absent, 13, whole_backup, unclosed_archive, "test hook release_resource_after_backup"},
        // krfd cannot sign without the keys: it fails, the release still runs, nothing is closed.
        ExitCase{"krfd_fails", backup + std::vector<std::string>{"--dgst"}, some_files, Restrictions::absent, 6,
                 whole_backup, nothing, "krfd out: "},
        // krfd succeeded, but a failed release leaves the backup unclosed.
        ExitCase{"release_fails", backup, some_files + ",release_resource_after_backup=false", Restrictions::absent,
                 6, whole_backup, unclosed_archive, ""},
        ExitCase{"listed_file_missing", backup, with_missing_file, Restrictions::absent, 100, whole_backup,
                 closed_backup, defect_warning},
        ExitCase{"archiving", backup + std::vector<std::string>{"-a"}, some_files, Restrictions::absent, 0,
                 whole_backup_archiving, closed_backup, "completed successfully"},
        // An incomplete archive must not cost the resource.
        ExitCase{"archiving_with_missing_file", backup + std::vector<std::string>{"-a"}, with_missing_file,
                 Restrictions::absent, 100, whole_backup, closed_backup, defect_warning}),
    [](const auto& info) { return info.param.name; });

// What krfd would refuse in the backup command is refused before the module exports anything,
// with the message krfd gives (or the framework's own for a key file not given or not there).
const std::vector<std::string> server_backup{"-b", "res", "-d", "{T}", "-n", "arch"};
const std::string store_form = "): give an absolute directory or ssh://[user@]host[:port]/absolute/directory";

INSTANTIATE_TEST_SUITE_P(
    KrfdArguments, BackupExit,
    ::testing::Values(
        ExitCase{"unknown_cipher", backup + std::vector<std::string>{"-C", "x", "-k", "{list}"}, some_files,
                 Restrictions::absent, 6, until_exists, nothing,
                 "unknown cipher 'x' (-C takes one of: nocrypt, aes256, kuznyechik); nothing was written"},
        ExitCase{"cipher_without_key_file", backup + std::vector<std::string>{"-C", "aes256"}, some_files,
                 Restrictions::absent, 6, until_exists, nothing, "you must define key file"},
        ExitCase{"missing_key_file", backup + std::vector<std::string>{"-C", "aes256", "-k", "/no/key"}, some_files,
                 Restrictions::absent, 6, until_exists, nothing, "there is no key file: /no/key"},
        ExitCase{"key_file_not_regular", backup + std::vector<std::string>{"-C", "kuznyechik", "-k", "{T}"},
                 some_files, Restrictions::absent, 6, until_exists, nothing, " is not a regular file"},
        // The JSON list is written with the usual mode, which lets others read it.
        ExitCase{"key_file_open_to_others", backup + std::vector<std::string>{"-C", "aes256", "-k", "{list}"},
                 some_files, Restrictions::absent, 6, until_exists, nothing,
                 "may be read or written by other users; allow its owner alone (chmod 600)"},
        ExitCase{"server_mode_without_store", server_backup, some_files, Restrictions::absent, 6, until_exists,
                 nothing, "unsupported media store '' (not an absolute directory" + store_form},
        ExitCase{"relative_store", server_backup + std::vector<std::string>{"-m", "store", "-T", "9"}, some_files,
                 Restrictions::absent, 6, until_exists, nothing,
                 "unsupported media store 'store' (not an absolute directory" + store_form},
        ExitCase{"store_of_another_scheme",
                 server_backup + std::vector<std::string>{"-m", "sftp://host/store", "-T", "9"}, some_files,
                 Restrictions::absent, 6, until_exists, nothing,
                 "unsupported media store 'sftp://host/store' (only ssh:// reaches another host" + store_form},
        ExitCase{"store_with_newline", server_backup + std::vector<std::string>{"-m", "/st\nore", "-T", "9"},
                 some_files, Restrictions::absent, 6, until_exists, nothing,
                 "unsupported media store '/st\\nore' (it holds control characters" + store_form},
        ExitCase{"ssh_store_without_host", server_backup + std::vector<std::string>{"-m", "ssh:///store", "-T", "9"},
                 some_files, Restrictions::absent, 6, until_exists, nothing,
                 "unsupported media store 'ssh:///store' (not a host name: ''" + store_form},
        ExitCase{"server_mode_without_task", server_backup + std::vector<std::string>{"-m", "/store"}, some_files,
                 Restrictions::absent, 6, until_exists, nothing, "the media store needs -T (the task id)"},
        ExitCase{"incremental_without_reference", backup + std::vector<std::string>{"-2"},
                 "incremental=1," + some_files, Restrictions::absent, 6, until_exists, nothing,
                 "you must define reference snapshot name (-s option)"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    LocalRestrictions, BackupExit,
    ::testing::Values(
        ExitCase{"restricted_resource", backup + std::vector<std::string>{"-j"}, some_files,
                 Restrictions::list_resource, 11, {"load_module_config"}, nothing,
                 "Backup module: Unable to backup this resource \"res\". Local restriction."},
        ExitCase{"unrestricted_resource", backup + std::vector<std::string>{"-j"}, some_files,
                 Restrictions::list_other, 0, whole_backup, closed_backup, "completed successfully"},
        ExitCase{"restrictions_not_asked_for", backup, some_files, Restrictions::list_resource, 0, whole_backup,
                 closed_backup, "completed successfully"},
        // A list that is there but cannot be read restricts everything.
        ExitCase{"unreadable_restriction_list", backup + std::vector<std::string>{"-j"}, some_files,
                 Restrictions::directory, 11, {"load_module_config"}, nothing,
                 "Backup module: Unable to backup this resource \"res\". Local restriction."},
        ExitCase{"list_with_restricted_entry",
                 {"-B", "{list}", "-d", "{T}", "-n", "arch", "--autonomous", "-j"}, some_files,
                 Restrictions::list_second_entry, 11, {"load_module_config"}, nothing,
                 "Unable to backup this resource from ResourceList: second. Local restriction"},
        ExitCase{"list_without_restricted_entry",
                 {"-B", "{list}", "-d", "{T}", "-n", "arch", "--autonomous", "-j"}, some_files,
                 Restrictions::list_other, 0, whole_backup, closed_backup, "completed successfully"},
        ExitCase{"list_with_unreadable_restriction_list",
                 {"-B", "{list}", "-d", "{T}", "-n", "arch", "--autonomous", "-j"}, some_files,
                 Restrictions::directory, 11, {"load_module_config"}, nothing, ""}),
    [](const auto& info) { return info.param.name; });

// --- Names a shell would read as commands ----------------------------------------------------------

// Every name refers to $KR_WITNESS, the path of a file that only a shell running a piece of a
// name would create.
const std::string witness_variable = "KR_WITNESS";

struct NameCase {
  std::string name;
  std::string resource;
  std::string archive;
  std::string work_subdirectory;  // below the test's directory, "" for the directory itself
  int exit_code;                  // 0: the names are used as they are; 5: the archive name is refused
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ShellNames : public kr_test::SandboxTest, public ::testing::WithParamInterface<NameCase> {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    ::setenv(witness_variable.c_str(), witness_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv(witness_variable.c_str()); }

  const kr_test::TempDir scratch_;
  const std::string witness_ = scratch_ / "witness";
};

TEST_P(ShellNames, RunNothingAndAreUsedOrRefused) {
  const auto& c = GetParam();
  const kr_test::TempDir base;
  const std::string work = c.work_subdirectory.empty() ? base.path() : base / c.work_subdirectory;
  fs::create_directories(work);

  auto arguments = kr_backup_road::autonomous_backup(c.resource, work, c.archive);
  arguments.insert(arguments.end(), {"-e", "test_files:data:64"});
  const Outcome outcome = kr_module_program::run(arguments, "autonomous=1");
  EXPECT_FALSE(fs::exists(witness_)) << "a piece of a name ran as a command";
  ASSERT_EQ(outcome.process.exit_code, c.exit_code) << kr_backup_road::describe(outcome);

  const BackupFiles files(work, c.archive);
  if (c.exit_code == 0) {
    EXPECT_TRUE(contains(outcome.out, files.result_lines())) << outcome.out;
    EXPECT_TRUE(fs::is_regular_file(files.archive));
    EXPECT_TRUE(fs::is_regular_file(files.snapshot));
    const std::string restored = base / "restored";
    fs::create_directories(restored);
    const auto unpacked = krfd_test::run_krfd({"-r", files.archive, "-d", restored});
    EXPECT_EQ(unpacked.exit_code, 0) << krfd_test::describe(unpacked);
    EXPECT_TRUE(krfd_test::same_content(restored + "/data", kr_backup_road::exported_again(base / "exported",
                                                                                          "data:64") + "/data"));
  } else {
    EXPECT_EQ(operation_hooks(outcome), Hooks{"load_module_config"});
    EXPECT_TRUE(contains(outcome.process.err, "can't be used as a file name in the work directory"))
        << outcome.process.err;
    // Nothing was made in the work directory, nor beside it.
    EXPECT_TRUE(fs::is_empty(work));
    EXPECT_EQ(std::distance(fs::directory_iterator(base.path()), fs::directory_iterator()),
              c.work_subdirectory.empty() ? 0 : 1);
  }
  EXPECT_TRUE(kr_backup_road::lock_files().empty());
}

const std::string run_witness = "$(touch \"$KR_WITNESS\")";
const std::string backquoted_witness = "`touch \"$KR_WITNESS\"`";

INSTANTIATE_TEST_SUITE_P(
    Names, ShellNames,
    ::testing::Values(
        NameCase{"resource_with_quote_and_substitution", "r'" + run_witness + "'", "arch", "", 0},
        NameCase{"resource_with_semicolons", "r;touch \"$KR_WITNESS\";", "arch", "", 0},
        NameCase{"resource_with_blanks_and_backquotes", "my res " + backquoted_witness + " x", "arch", "", 0},
        NameCase{"resource_with_newline", "res\n" + run_witness + "\ntouch \"$KR_WITNESS\"", "arch", "", 0},
        NameCase{"archive_with_quote_and_substitution", "res", "a'" + run_witness + "'b", "", 0},
        NameCase{"archive_with_semicolons", "res", "a;touch \"$KR_WITNESS\";b", "", 0},
        NameCase{"archive_with_blanks_and_backquotes", "res", "my arch " + backquoted_witness, "", 0},
        NameCase{"work_directory_with_all_of_them", "res", "arch", "w 'q' " + run_witness + ";" + backquoted_witness,
                 0},
        NameCase{"archive_with_newline", "res", "a\n" + run_witness, "", 5},
        NameCase{"archive_with_slash", "res", "x/" + run_witness, "", 5},
        NameCase{"archive_leaving_the_work_directory", "res", "../escape", "sub", 5}),
    [](const auto& info) { return info.param.name; });

}  // namespace
