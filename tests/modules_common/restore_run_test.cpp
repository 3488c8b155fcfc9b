// Restore and replica runs: the argv that krfd receives (through a stand-in that records it), the
// client-defined-storage branches, a real unpacking by our krfd, and the clean-up of the restore
// side, which must never remove a directory the client gave.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/algorithm/string/replace.hpp>
#include <gtest/gtest.h>

#include "command_line_probe.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using kr_cmdline_test::any_contains;
using kr_cmdline_test::RecordSink;
using kr_cmdline_test::StdoutCapture;

// The path the module runs krfd from. SetUp overwrites it with the fake script, so every test in
// this fixture talks to the fake unless use_real_krfd copies the saved binary back first.
constexpr const char* krfd_path = "/opt/korvane/bin/krfd";
// The real krfd of the sandbox, kept aside while the stand-in takes its place.
constexpr const char* real_krfd_copy = "/opt/korvane/bin/krfd.real-for-restore-tests";
// The fake script writes each word it received here, NUL-terminated. recorded_argv reads the words
// back, and treats the file's absence as proof that no krfd ran.
constexpr const char* fake_argv_file = "/opt/korvane/var/fake_krfd_restore.argv";
// fake_exits_with writes the status the fake script should end with into this file. The status
// cases below then check how make_restore turns each status into its result and defect flag.
constexpr const char* fake_status_file = "/opt/korvane/var/fake_krfd_restore.status";
// Every Error record of make_restore begins with this signature text. RestoreRefusal appends the
// case's error to it and looks for the whole string, so a change to the method's signature breaks
// all refusal cases at once.
constexpr const char* make_restore_prefix = "bool KrModuleUniversal::make_restore(const bool&): ";
// The expected -s word is this prefix followed by the task id. With an empty task id the word is
// exactly this prefix, as empty_values_keep_their_place checks.
constexpr const char* task_secret_prefix = "/opt/korvane/var/tasks//task_secret_";

// The script is found beside this source file, through the path __FILE__ holds. The tests
// therefore need the source tree at that path when they run.
const fs::path fake_krfd_source = fs::path(__FILE__).parent_path() / "fake_krfd_restore.sh";

// The using-declarations make protected members of KrModuleUniversal public. Tests can then set
// ownership flags, storages and the reference directory before a call, and read krfd_pid_ and
// defect_ after it.
class RestoreProbe : public kr_cmdline_test::ProbeModule {
 public:
  using ProbeModule::ProbeModule;
  using KrModuleUniversal::client_defined_storages_;
  using KrModuleUniversal::defect_;
  using KrModuleUniversal::krfd_pid_;
  using KrModuleUniversal::make_restore;
  using KrModuleUniversal::reference_snapshot_directory_;
  using KrModuleUniversal::remove_reference_snapshot_directory;
  using KrModuleUniversal::remove_tmp_directory_;
  using KrModuleUniversal::patched_restore_directory_own_;
  using KrModuleUniversal::restore_directory_owned_;
};

// One call's bool result, its standard output, and the messages of its Error and Info records,
// kept apart so tests can check each level alone.
struct RunOutcome {
  bool result = false;
  std::string out;
  std::vector<std::string> errors;
  std::vector<std::string> infos;
};

// Runs one framework call with standard output and every log record captured.
template <typename Call>
RunOutcome captured(Call&& call) {
  // The sink is created before the stdout capture and outlives it, so it also collects records
  // logged after the capture ends.
  const RecordSink sink;
  RunOutcome outcome;
  {
    // The capture lives in an inner block, so stdout is restored before the log records are read.
    // text() is taken while the capture still exists.
    const StdoutCapture capture;
    outcome.result = call();
    outcome.out = capture.text();
  }
  outcome.errors = sink.of_level("Error");
  outcome.infos = sink.of_level("Info");
  return outcome;
}

// Replaces "{tmp}" by the test's temporary directory.
std::string in(const kr_test::TempDir& dir, std::string text) {
  // Every occurrence is replaced. For example, "{tmp}/m\ntouch {tmp}/pwned\n.meta" has two
  // placeholders and both become the directory.
  boost::algorithm::replace_all(text, "{tmp}", dir.path());
  return text;
}

// Expected argv words pass through the same substitution as the options. Option values and
// expected words therefore name the same real directory.
std::vector<std::string> in(const kr_test::TempDir& dir, std::vector<std::string> words) {
  for (auto& word : words) word = in(dir, word);
  return words;
}

// The arguments the stand-in received, or nothing when it did not run.
std::optional<std::vector<std::string>> recorded_argv() {
  // An absent file means the fake never ran. Refusal and default-storage tests rely on this to
  // show krfd never started.
  if (!fs::exists(fake_argv_file)) return std::nullopt;
  return kr_test::read_nul_terminated_words(fake_argv_file);
}

// The base fixture. Each test gets a fresh temporary directory, and krfd is replaced by the fake
// before the test body runs.
class RestoreRun : public kr_test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // The real binary is saved only when no saved copy exists yet. After the first test the krfd
    // path holds the fake, and copying again would overwrite the saved real krfd with the fake.
    // When the sandbox has no krfd, nothing is saved and use_real_krfd reports it.
    if (!fs::exists(real_krfd_copy) && fs::exists(krfd_path)) fs::copy_file(krfd_path, real_krfd_copy);
    // Every test starts with the fake in place. Only RealKrfdRestoresThePackedFilesByteForByte
    // swaps the real binary back in.
    use_fake_krfd();
  }

  static void use_fake_krfd() {
    // overwrite_existing is required because the krfd path already holds the real binary or an
    // earlier test's fake.
    fs::copy_file(fake_krfd_source, krfd_path, fs::copy_options::overwrite_existing);
    // The script must be executable. This grants the owner all permissions, the group read and
    // execute, and others nothing.
    fs::permissions(krfd_path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  static void use_real_krfd() {
    // The saved copy only exists if SetUp found a krfd at the path the first time it ran.
    ASSERT_TRUE(fs::exists(real_krfd_copy)) << "the sandbox holds no krfd";
    fs::copy_file(real_krfd_copy, krfd_path, fs::copy_options::overwrite_existing);
  }
  // The fake script picks up this status on its next run. The status cases use it to simulate
  // krfd's exit codes.
  static void fake_exits_with(int status) { kr_test::write_file(fake_status_file, std::to_string(status)); }

  // The directory that "{tmp}" stands for in every case, fresh for each test.
  kr_test::TempDir tmp_;
};

// ---------------------------------------------------------------------------------------------
// The command line, as krfd receives it
// ---------------------------------------------------------------------------------------------

struct ArgvCase {
  std::string name;
  bool autonomous = false;
  bool replica = false;
  std::string archive_name;
  std::string record_id;
  std::string media_server;
  std::string task_id;
  std::string reference_meta;
  std::string work_directory;
  // The "nocrypt" default gives no -C or -k words. Only a named cipher adds them, after -d.
  std::string crypto = "nocrypt";
  std::string key_file;  // created before the run when not empty
  // In the cases below, a parallelism of 1 adds no -p, while 0 and 4 are both passed as -p.
  std::uint32_t parallelism = 1;
  std::string granular;
  bool set_to_numeric = false;
  // The expected -e text lists worker_parallelism before enable_multithreading. That is the
  // reverse of this map's sorted order, so the order comes from the module, not from this map.
  std::map<std::string, std::string> flags;
  std::string hash_algorithm = "sha2";
  // The hash length appears as a single flag: 256 gives -2 and 512 gives -5, as the default and
  // replica cases expect.
  std::int32_t hash_length = 256;
  std::uint32_t block_size = 16384;
  std::vector<std::string> argv;  // what krfd must receive; "{tmp}" is the test's directory
};

// GoogleTest uses this overload to print a failing parameter by its name instead of dumping its
// bytes.
void PrintTo(const ArgvCase& c, std::ostream* os) { *os << c.name; }

// The autonomous shape: krfd unpacks a local archive given with -r into the work directory given
// with -d.
ArgvCase autonomous_case(std::string name) {
  ArgvCase c;
  c.name = std::move(name);
  c.autonomous = true;
  c.archive_name = "{tmp}/vol_full_A1.krfd";
  c.work_directory = "{tmp}/A1.rest";
  return c;
}

// The media-server shape: the record id goes with -R, the server with -M, the task with -T, and a
// secret path derived from the task id with -s. The reference meta goes with -m, and -d comes
// last.
ArgvCase server_case(std::string name) {
  ArgvCase c;
  c.name = std::move(name);
  c.record_id = "rec-7";
  c.media_server = "media.example";
  c.task_id = "task9";
  c.reference_meta = "{tmp}/ref.snap_dir/ref.meta";
  c.work_directory = "{tmp}/rec-7.rest";
  return c;
}

std::vector<ArgvCase> argv_cases() {
  std::vector<ArgvCase> cases;

  // The base order every case builds on: the hash options -a, length flag and -b come first, then
  // the source (-r or -R), then -d.
  auto c = autonomous_case("autonomous_defaults");
  c.argv = {"-a", "sha2", "-2", "-b", "16384", "-r", "{tmp}/vol_full_A1.krfd", "-d", "{tmp}/A1.rest"};
  cases.push_back(c);

  c = server_case("server_defaults");
  c.argv = {"-a", "sha2", "-2", "-b", "16384", "-R", "rec-7", "-M", "media.example", "-T", "task9",
            "-s", std::string(task_secret_prefix) + "task9", "-m", "{tmp}/ref.snap_dir/ref.meta",
            "-d", "{tmp}/rec-7.rest"};
  cases.push_back(c);

  // The key file path holds a blank and must still arrive as the single word after -k.
  c = autonomous_case("cipher_with_key_file");
  c.crypto = "kuznyechik";
  c.key_file = "{tmp}/key file";
  c.argv = {"-a", "sha2", "-2", "-b", "16384", "-r", "{tmp}/vol_full_A1.krfd", "-d", "{tmp}/A1.rest",
            "-C", "kuznyechik", "-k", "{tmp}/key file"};
  cases.push_back(c);

  // This case fixes the order of the optional words: -C and -k come first, then -E for a replica,
  // then -p, -f, --set-to-numeric, and -e last.
  c = server_case("replica_with_every_option");
  c.replica = true;
  c.hash_algorithm = "sha3";
  c.hash_length = 512;
  c.block_size = 4096;
  c.crypto = "kuznyechik";
  c.key_file = "{tmp}/key";
  c.parallelism = 4;
  c.granular = "a.txt,b dir";
  c.set_to_numeric = true;
  c.flags = {{"enable_multithreading", "true"}, {"worker_parallelism", "4"}};
  c.argv = {"-a", "sha3", "-5", "-b", "4096", "-R", "rec-7", "-M", "media.example", "-T", "task9",
            "-s", std::string(task_secret_prefix) + "task9", "-m", "{tmp}/ref.snap_dir/ref.meta",
            "-d", "{tmp}/rec-7.rest", "-C", "kuznyechik", "-k", "{tmp}/key", "-E", "-p", "4",
            "-f", "a.txt,b dir", "--set-to-numeric", "-e", "worker_parallelism:4,enable_multithreading:true"};
  cases.push_back(c);

  // Zero is not treated like the default of 1. It is passed on as "-p 0".
  c = autonomous_case("parallelism_zero_is_passed");
  c.parallelism = 0;
  c.argv = {"-a", "sha2", "-2", "-b", "16384", "-r", "{tmp}/vol_full_A1.krfd", "-d", "{tmp}/A1.rest", "-p", "0"};
  cases.push_back(c);

  // Without client-defined storage a name that looks like one is an archive path as it stands.
  c = autonomous_case("storage_like_name_without_storages");
  // Only a configured client-defined storage makes the module parse the '@' fields. Here the name
  // reaches -r unchanged.
  c.archive_name = "default@3@x";
  c.argv = {"-a", "sha2", "-2", "-b", "16384", "-r", "default@3@x", "-d", "{tmp}/A1.rest"};
  cases.push_back(c);

  c = server_case("blanks_and_full_stops_in_paths");
  c.reference_meta = "{tmp}/my ref.snap_dir/my ref.meta";
  c.work_directory = "{tmp}/my dir/r 1.rest";
  c.argv = {"-a", "sha2", "-2", "-b", "16384", "-R", "rec-7", "-M", "media.example", "-T", "task9",
            "-s", std::string(task_secret_prefix) + "task9", "-m", "{tmp}/my ref.snap_dir/my ref.meta",
            "-d", "{tmp}/my dir/r 1.rest"};
  cases.push_back(c);

  // A restore without -M has no reference meta file: krfd gets no -m rather than an empty one.
  c = server_case("server_without_meta_file");
  // An empty reference meta drops both -m and its value. Passing an empty word would differ.
  c.reference_meta = "";
  c.argv = {"-a", "sha2", "-2", "-b", "16384", "-R", "rec-7", "-M", "media.example", "-T", "task9",
            "-s", std::string(task_secret_prefix) + "task9", "-d", "{tmp}/rec-7.rest"};
  cases.push_back(c);

  // Empty media server and task id still take their places as empty words after -M and -T, and -s
  // gets the bare prefix.
  c = server_case("empty_values_keep_their_place");
  c.media_server = "";
  c.task_id = "";
  c.argv = {"-a", "sha2", "-2", "-b", "16384", "-R", "rec-7", "-M", "", "-T", "", "-s", task_secret_prefix,
            "-m", "{tmp}/ref.snap_dir/ref.meta", "-d", "{tmp}/rec-7.rest"};
  cases.push_back(c);

  // Every outside word carries shell syntax; the stand-in must get each as one word and the marker
  // file must never appear.
  c = server_case("server_values_with_shell_syntax");
  // Each value carries shell syntax. If any were read by a shell, the touch would create the pwned
  // marker file that the test checks for.
  c.hash_algorithm = "sha2 $(touch {tmp}/pwned)";
  c.record_id = "r'1; touch {tmp}/pwned";
  c.media_server = "$(touch {tmp}/pwned)";
  c.task_id = "t'x;`true` $HOME";  // a '/' would be refused: the id names the task secret file
  // The embedded newlines test that a line break in a path does not split the word.
  c.reference_meta = "{tmp}/m\ntouch {tmp}/pwned\n.meta";
  c.work_directory = "{tmp}/w\tdir\n;touch {tmp}/pwned";
  c.crypto = "alg'x;touch {tmp}/pwned";
  c.key_file = "{tmp}/k'ey $x";
  c.granular = "a;touch {tmp}/pwned|b&c";
  c.argv = {"-a", "sha2 $(touch {tmp}/pwned)", "-2", "-b", "16384", "-R", "r'1; touch {tmp}/pwned",
            "-M", "$(touch {tmp}/pwned)", "-T", "t'x;`true` $HOME",
            "-s", std::string(task_secret_prefix) + "t'x;`true` $HOME",
            "-m", "{tmp}/m\ntouch {tmp}/pwned\n.meta", "-d", "{tmp}/w\tdir\n;touch {tmp}/pwned",
            "-C", "alg'x;touch {tmp}/pwned", "-k", "{tmp}/k'ey $x", "-f", "a;touch {tmp}/pwned|b&c"};
  cases.push_back(c);

  c = autonomous_case("autonomous_archive_with_shell_syntax");
  // The archive path and work directory hold a quote, a dollar sign, a semicolon and a newline,
  // which the autonomous -r and -d words must also keep.
  c.archive_name = "{tmp}/a'b $(touch {tmp}/pwned);\n.krfd";
  c.work_directory = "{tmp}/it's\n.rest";
  c.argv = {"-a", "sha2", "-2", "-b", "16384", "-r", "{tmp}/a'b $(touch {tmp}/pwned);\n.krfd",
            "-d", "{tmp}/it's\n.rest"};
  cases.push_back(c);

  return cases;
}

class RestoreArgv : public RestoreRun, public ::testing::WithParamInterface<ArgvCase> {};

TEST_P(RestoreArgv, KrfdReceivesEveryValueAsOneWord) {
  const ArgvCase& c = GetParam();
  RestoreProbe module;
  auto& options = module.options_;
  // The operation decides which method runs below: apply_replica for a replica, make_restore for a
  // restore.
  options.operation = c.replica ? KrModuleOperations::apply_replica : KrModuleOperations::restore;
  options.autonomous = c.autonomous;
  options.archive_name = in(tmp_, c.archive_name);
  options.record_id = in(tmp_, c.record_id);
  options.media_server = in(tmp_, c.media_server);
  options.task_id = in(tmp_, c.task_id);
  options.reference_meta_file = in(tmp_, c.reference_meta);
  options.tmp_operation_directory = in(tmp_, c.work_directory);
  options.crypto_algorithm = in(tmp_, c.crypto);
  options.key_file = in(tmp_, c.key_file);
  options.parallelism = c.parallelism;
  options.granular_list = in(tmp_, c.granular);
  options.set_to_numeric = c.set_to_numeric;
  module.krfd_flags_ = c.flags;
  module.hash_algorithm_ = in(tmp_, c.hash_algorithm);
  module.hash_length_ = c.hash_length;
  module.block_size_ = c.block_size;
  // The key file is created because make_restore refuses a cipher whose key file does not exist
  // (see cipher_with_missing_key_file).
  if (!c.key_file.empty()) kr_test::write_file(options.key_file, "key");

  const auto outcome = captured([&] { return c.replica ? module.apply_replica() : module.make_restore(false); });

  EXPECT_TRUE(outcome.result);
  const auto argv = recorded_argv();
  ASSERT_TRUE(argv.has_value()) << "krfd did not run";
  EXPECT_EQ(*argv, in(tmp_, c.argv));
  EXPECT_FALSE(fs::exists(tmp_ / "pwned")) << "a value ran as a shell command";
  // After krfd exits, the module must reset krfd_pid_ to 0 so it does not later act on a pid that
  // no longer belongs to krfd.
  EXPECT_EQ(module.krfd_pid_, 0) << "the pid of a finished krfd must be forgotten";
  EXPECT_TRUE(kr_cmdline_test::contains(outcome.out, "KRFD PID: "));
  // Only a restore logs the unpacked message; a replica must not log it.
  EXPECT_EQ(any_contains(outcome.infos, "has been unpacked successfully"), !c.replica);
}

// GoogleTest accepts only letters, digits and underscores in parameter names, which is why every
// case name uses underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RestoreArgv, ::testing::ValuesIn(argv_cases()),
                         [](const auto& info) { return info.param.name; });

// The command line itself keeps the pieces and blanks krfd's callers rely on. The runner's Info
// record shows it as it stands (Error records squeeze blanks).
TEST_F(RestoreRun, ReplicaCommandLineKeepsItsPiecesAndBlanks) {
  // The exact text is checked: values in single quotes, two blanks after -2 and after -E, and the
  // trailing 2>&1. Any change to spacing or quoting fails this test.
  RestoreProbe module;
  module.options_.operation = KrModuleOperations::apply_replica;
  module.options_.autonomous = true;
  module.options_.archive_name = "arch";
  module.options_.tmp_operation_directory = "/w";
  module.options_.parallelism = 2;
  const auto outcome = captured([&] { return module.apply_replica(); });
  ASSERT_TRUE(outcome.result);
  EXPECT_TRUE(any_contains(outcome.infos, ":krfd command: /opt/korvane/bin/krfd -a 'sha2' -2  -b 16384 -r 'arch' "
                                          "-d '/w' -E  -p 2 2>&1"))
      << (outcome.infos.empty() ? "no info record" : outcome.infos.front());
}

// ---------------------------------------------------------------------------------------------
// Refusals before krfd starts, and the client-defined-storage branches
// ---------------------------------------------------------------------------------------------

struct RefusalCase {
  std::string name;
  std::string archive_name = "{tmp}/a.krfd";
  std::vector<int> storage_types;  // client-defined storages of the task
  std::string crypto = "nocrypt";
  std::string key_file;
  // Matched after the signature prefix, with "{tmp}" replaced, anywhere among the captured Error
  // records.
  std::string error;  // follows the signature prefix
  bool autonomous = true;
  std::string task_id;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RestoreRefusal : public RestoreRun, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RestoreRefusal, FailsWithAClearErrorAndStartsNoKrfd) {
  const RefusalCase& c = GetParam();
  RestoreProbe module;
  module.options_.operation = KrModuleOperations::restore;
  module.options_.autonomous = c.autonomous;
  module.options_.archive_name = in(tmp_, c.archive_name);
  module.options_.record_id = "rec";
  module.options_.task_id = c.task_id;
  module.options_.tmp_operation_directory = tmp_.path();
  module.options_.crypto_algorithm = c.crypto;
  module.options_.key_file = in(tmp_, c.key_file);
  // Each listed type becomes one storage entry. An empty list leaves the module with no
  // client-defined storage.
  for (const int type : c.storage_types) module.client_defined_storages_.push_back({type, 1, "/x"});

  const auto outcome = captured([&] { return module.make_restore(false); });

  EXPECT_FALSE(outcome.result);
  // No argv file means the refusal happened before krfd was started.
  EXPECT_FALSE(recorded_argv().has_value()) << "krfd started";
  EXPECT_TRUE(any_contains(outcome.errors, make_restore_prefix + in(tmp_, c.error)))
      << (outcome.errors.empty() ? "no error record" : outcome.errors.front());
}

// The cases cover these refusals. A cipher needs an existing key file. Storage types other than 1,
// and the nfs method, are refused. A storage name must carry an archive part, and that part must
// be a plain file name, with no ".." and no slash. A task id such as "../t" cannot name its secret
// file. That last case is a non-autonomous run with an empty archive name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreRefusal,
    ::testing::Values(RefusalCase{"cipher_with_empty_key_file", "{tmp}/a.krfd", {}, "kuznyechik", "",
                                  "you must define key file"},
                      RefusalCase{"cipher_with_missing_key_file", "{tmp}/a.krfd", {}, "kuznyechik", "{tmp}/nokey",
                                  "there is no key file: {tmp}/nokey"},
                      RefusalCase{"s3_storage", "s3@5@y", {2}, "nocrypt", "",
                                  "unsupported client defined storage here: s3@5@y"},
                      RefusalCase{"unknown_storage_method", "nfs@1@x", {1}, "nocrypt", "",
                                  "unsupported client defined storage here: nfs@1@x"},
                      RefusalCase{"storage_name_without_archive", "local-directory@12", {1}, "nocrypt", "",
                                  "unsupported client defined storage here: local-directory@12"},
                      RefusalCase{"storage_archive_name_leaving_its_directory", "local-directory@12@..", {1},
                                  "nocrypt", "", "archive name in client defined storage is not a plain file name"},
                      RefusalCase{"storage_archive_name_with_a_slash", "local-directory@12@../../etc/x", {1},
                                  "nocrypt", "", "archive name in client defined storage is not a plain file name"},
                      RefusalCase{"task_id_that_cannot_name_its_secret_file", "", {}, "nocrypt", "",
                                  "no task secret file for the task id \"../t\"", false, "../t"}),
    [](const auto& info) { return info.param.name; });

// The archive name keeps everything after the second '@', including the later '@'. So
// "local-directory@12@arch@1" becomes "arch@1", and krfd gets it with -r and the work directory
// with -d.
TEST_F(RestoreRun, LocalDirectoryStorageRestoresTheArchiveUnderItsOwnName) {
  RestoreProbe module;
  module.options_.operation = KrModuleOperations::restore;
  module.options_.autonomous = true;
  module.options_.archive_name = "local-directory@12@arch@1";
  module.options_.tmp_operation_directory = tmp_.path();
  module.client_defined_storages_.push_back({1, 12, tmp_.path()});

  const auto outcome = captured([&] { return module.make_restore(false); });

  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(module.options().archive_name, "arch@1");
  EXPECT_TRUE(any_contains(outcome.infos, "Rename restored object to: arch@1"));
  const auto argv = recorded_argv();
  ASSERT_TRUE(argv.has_value());
  EXPECT_EQ(*argv, (std::vector<std::string>{"-a", "sha2", "-2", "-b", "16384", "-r", "arch@1", "-d", tmp_.path()}));
}

// A default-storage name makes make_restore succeed without starting krfd and leaves the archive
// name as it was.
TEST_F(RestoreRun, DefaultStorageSucceedsWithoutKrfd) {
  RestoreProbe module;
  module.options_.operation = KrModuleOperations::restore;
  module.options_.autonomous = true;
  module.options_.archive_name = "default@3@x";
  module.options_.tmp_operation_directory = tmp_.path();
  module.client_defined_storages_.push_back({3, 3, ""});

  const auto outcome = captured([&] { return module.make_restore(false); });

  EXPECT_TRUE(outcome.result);
  EXPECT_FALSE(recorded_argv().has_value()) << "krfd started";
  EXPECT_TRUE(any_contains(outcome.infos, "Module default storage. Skipping krfd run."));
  EXPECT_EQ(module.options().archive_name, "default@3@x");
}

// ---------------------------------------------------------------------------------------------
// krfd's exit status
// ---------------------------------------------------------------------------------------------

struct StatusCase {
  // status is what the fake exits with. result and defect are what make_restore must return and
  // set for that status.
  int status;
  bool result;
  bool defect;
};

class RestoreStatus : public RestoreRun, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(RestoreStatus, TurnsTheExitStatusIntoTheResult) {
  const StatusCase& c = GetParam();
  // Must be written before the call, since the fake reads it when it runs.
  fake_exits_with(c.status);
  RestoreProbe module;
  module.options_.operation = KrModuleOperations::restore;
  module.options_.autonomous = true;
  module.options_.archive_name = "a.krfd";
  module.options_.record_id = "rec";
  module.options_.tmp_operation_directory = tmp_.path();

  const auto outcome = captured([&] { return module.make_restore(false); });

  EXPECT_EQ(outcome.result, c.result);
  EXPECT_EQ(module.defect_, c.defect);
  EXPECT_EQ(module.krfd_pid_, 0);
  // The success message names the record id "rec", even though this run is autonomous with the
  // archive "a.krfd".
  EXPECT_EQ(any_contains(outcome.infos, "The archive 'rec' has been unpacked successfully"), c.result);
  if (!c.result) {
    // On failure, the Error records must hold the krfd command line and krfd's output, each output
    // line prefixed "krfd out: ".
    EXPECT_TRUE(any_contains(outcome.errors, std::string(make_restore_prefix) + "/opt/korvane/bin/krfd -a "));
    EXPECT_TRUE(any_contains(outcome.errors, "krfd out: fake krfd output line"));
  } else {
    EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
  }
}

// Status 0 succeeds cleanly, 100 succeeds but sets defect_, and 1 and 2 fail without setting
// defect_.
INSTANTIATE_TEST_SUITE_P(Cases, RestoreStatus,
                         ::testing::Values(StatusCase{0, true, false}, StatusCase{100, true, true},
                                           StatusCase{1, false, false}, StatusCase{2, false, false}),
                         [](const auto& info) { return "status_" + std::to_string(info.param.status); });

// ---------------------------------------------------------------------------------------------
// A real unpacking by our krfd
// ---------------------------------------------------------------------------------------------

TEST_F(RestoreRun, RealKrfdRestoresThePackedFilesByteForByte) {
  // This test needs the real krfd to pack and unpack. The fake that SetUp installed is replaced
  // for this test only.
  use_real_krfd();
  // The binary content holds NUL and 0xff bytes. The explicit length of 11 keeps the leading NUL,
  // which would otherwise end the literal at once.
  const std::map<std::string, std::string> files = {
      {"a.txt", "alpha\n"},
      {"b.bin", std::string("\0\1\2binary\xff\n", 11)},
      {"with blank.txt", "blank name\n"},
  };
  const fs::path source = tmp_ / "source";
  fs::create_directories(source / "sub");
  // The list krfd packs from: a header line, then one line per entry of the form "   <source path>
  // : <name in archive>". The sub directory is listed once as a whole.
  std::string list = "KRFD file list:\n";
  for (const auto& [name, content] : files) {
    kr_test::write_file((source / name).string(), content);
    list += "   " + (source / name).string() + " : " + name + "\n";
  }
  kr_test::write_file((source / "sub" / "c.txt").string(), "nested\n");
  list += "   " + (source / "sub").string() + " : sub\n";
  kr_test::write_file(tmp_ / "krfd.list", list);

  // Paths holding a quote, a blank and a dollar sign reach krfd intact.
  const fs::path archive_dir = tmp_ / "arch $x 'q'";
  fs::create_directories(archive_dir);
  const std::string archive = (archive_dir / "vol_full_A1.krfd").string();
  // The archive is packed directly with the real krfd: -c gives the list, -z the compression, -n
  // the archive, -m the meta file.
  const auto packed = kr_test::run_process(
      {krfd_path, "-c", tmp_ / "krfd.list", "-z", "fast", "-n", archive, "-m", (archive_dir / "vol.meta").string()});
  ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;

  // The same archive is unpacked twice, once by make_restore and once by apply_replica, each into
  // its own directory.
  for (const bool replica : {false, true}) {
    SCOPED_TRACE(replica ? "replica" : "restore");
    // The parent directories hold an apostrophe and a blank, so -d must also reach krfd as one
    // intact word.
    const fs::path restore_dir = fs::path(tmp_ / (replica ? "replica's dir" : "restore dir's")) / "A1.rest";
    fs::create_directories(restore_dir);
    RestoreProbe module;
    module.options_.operation = replica ? KrModuleOperations::apply_replica : KrModuleOperations::restore;
    module.options_.autonomous = true;
    module.options_.archive_name = archive;
    module.options_.tmp_operation_directory = restore_dir.string();

    const auto outcome = captured([&] { return replica ? module.apply_replica() : module.make_restore(false); });

    ASSERT_TRUE(outcome.result) << (outcome.errors.empty() ? outcome.out : outcome.errors.back());
    for (const auto& [name, content] : files) {
      EXPECT_EQ(kr_test::read_file((restore_dir / name).string()), content) << name;
    }
    // The nested file proves the directory entry was packed and unpacked recursively.
    EXPECT_EQ(kr_test::read_file((restore_dir / "sub" / "c.txt").string()), "nested\n");
    EXPECT_EQ(module.krfd_pid_, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Clean-up of the restore side
// ---------------------------------------------------------------------------------------------

struct CloseCase {
  std::string name;
  KrModuleOperations operation;
  bool last_file;
  // Together with last_file, remove_tmp and the operation, this decides whether close_restore
  // deletes the work directory.
  bool owned;       // the work directory is a restore directory this task made
  bool remove_tmp;
  bool work_directory_removed;
  bool patched = false;  // the work directory is the archive-to-patch directory of the chain
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseRestore : public RestoreRun, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseRestore, RemovesTheReferenceDirectoryAndOnlyAnOwnedRestoreDirectoryAfterTheLastRun) {
  const CloseCase& c = GetParam();
  // The client's directory holds a blank. The work directory sits inside it and the reference
  // directory inside that, so the test can tell which level each removal reached.
  const fs::path client_dir = tmp_ / "client -d";
  const fs::path work_dir = client_dir / "rec.rest";
  const fs::path reference_dir = work_dir / "ref.snap_dir";
  fs::create_directories(reference_dir);
  kr_test::write_file((work_dir / "restored.txt").string(), "data");
  kr_test::write_file((reference_dir / "ref.meta").string(), "meta");

  RestoreProbe module;
  module.options_.operation = c.operation;
  module.options_.tmp_operation_directory = work_dir.string();
  module.last_file_ = c.last_file;
  module.restore_directory_owned_ = c.owned;
  module.patched_restore_directory_own_ = c.patched;
  module.remove_tmp_directory_ = c.remove_tmp;
  module.reference_snapshot_directory_ = reference_dir.string();

  const auto outcome = captured([&] {
    module.close_restore();
    return true;
  });

  // Whatever the flags, close_restore removes the reference snapshot directory.
  EXPECT_FALSE(fs::exists(reference_dir));
  EXPECT_EQ(fs::exists(work_dir), !c.work_directory_removed);
  if (!c.work_directory_removed) {
    EXPECT_EQ(kr_test::read_file((work_dir / "restored.txt").string()), "data");
  }
  // Even when the work directory goes, its parent, which the client gave, must remain.
  EXPECT_TRUE(fs::is_directory(client_dir)) << "the client's directory must survive";
  EXPECT_EQ(any_contains(outcome.infos, "Remove temporary operation directory: " + work_dir.string()),
            c.work_directory_removed);
  EXPECT_TRUE(outcome.errors.empty());
}

// In these cases the work directory is removed only when all of these hold: the operation is
// restore, it is the last file, removal is on, and the directory is either owned or the patched
// chain directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloseRestore,
    ::testing::Values(CloseCase{"last_run_of_an_owned_restore_directory", KrModuleOperations::restore, true, true,
                                true, true},
                      CloseCase{"not_the_last_run", KrModuleOperations::restore, false, true, true, false},
                      CloseCase{"directory_the_client_gave", KrModuleOperations::restore, true, false, true, false},
                      CloseCase{"removal_switched_off", KrModuleOperations::restore, true, true, false, false},
                      CloseCase{"applied_replica", KrModuleOperations::apply_replica, true, true, true, false},
                      CloseCase{"last_run_of_a_patched_chain_directory", KrModuleOperations::restore, true, false,
                                true, true, true},
                      CloseCase{"earlier_run_of_a_patched_chain_directory", KrModuleOperations::restore, false, false,
                                true, false, true}),
    [](const auto& info) { return info.param.name; });

// The failure path of a restore marks the run as the last one; a directory that the run never
// took as the chain's restore directory (define_restore_directory did not run) survives it.
TEST_F(RestoreRun, FailedRunKeepsADirectoryItNeverTookAsItsRestoreDirectory) {
  // krfd fails, so make_restore returns false before the run takes the directory as its restore
  // directory.
  fake_exits_with(1);
  const fs::path patch_dir = tmp_ / "base.rest";
  fs::create_directories(patch_dir);
  kr_test::write_file((patch_dir / "earlier.txt").string(), "earlier run");

  RestoreProbe module;
  module.options_.operation = KrModuleOperations::restore;
  module.options_.autonomous = true;
  module.options_.archive_name = "a.krfd";
  // The work directory is named after archive_to_patch, like a chain's patch directory. Yet
  // neither ownership flag is set, so close_restore must leave it in place.
  module.options_.archive_to_patch = "base";
  module.options_.tmp_operation_directory = patch_dir.string();

  const auto outcome = captured([&] {
    const bool unpacked = module.make_restore(false);
    // Set by hand to match what the failure path of a restore does, so close_restore runs as if
    // after the last run.
    module.last_file_ = true;
    module.close_restore();
    return unpacked;
  });

  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(kr_test::read_file((patch_dir / "earlier.txt").string()), "earlier run");
}

struct ReferenceCase {
  std::string name;
  // An empty member means no reference directory was ever unpacked.
  std::string member;  // "{tmp}" is the test's directory
  bool create;
  bool removal_logged;
};

void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.name; }

class RemoveReference : public RestoreRun, public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(RemoveReference, RemovesOnlyAnExistingReferenceDirectory) {
  const ReferenceCase& c = GetParam();
  const std::string directory = in(tmp_, c.member);
  if (c.create) {
    // The directory is created with a nested file, so removal must be recursive to pass.
    fs::create_directories(fs::path(directory) / "inner");
    kr_test::write_file(directory + "/inner/ref.meta", "meta");
  }
  RestoreProbe module;
  module.reference_snapshot_directory_ = directory;
  module.options_.tmp_operation_directory = tmp_.path();

  const auto outcome = captured([&] {
    module.remove_reference_snapshot_directory();
    return true;
  });

  // With an empty member there is no path to check, so only the log and the work directory are
  // tested.
  if (!directory.empty()) {
    EXPECT_FALSE(fs::exists(directory));
  }
  EXPECT_TRUE(fs::is_directory(tmp_.path())) << "the work directory must survive";
  // The removal is logged only when the directory existed. An empty name or an already removed
  // directory logs nothing and raises no error.
  EXPECT_EQ(any_contains(outcome.infos, "Remove obsolete snapshot directory: " + directory), c.removal_logged);
  EXPECT_TRUE(outcome.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveReference,
    ::testing::Values(ReferenceCase{"nothing_unpacked", "", false, false},
                      ReferenceCase{"unpacked_directory", "{tmp}/ref.snap_dir", true, true},
                      ReferenceCase{"directory_already_gone", "{tmp}/gone.snap_dir", false, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
