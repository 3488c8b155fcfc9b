// What a server-mode backup of the three Docker programs leaves in its work directory W: the
// snapshot file of a backup that succeeded, and nothing of the resource itself. The export
// directory W/N, where the module saves the image or archives the volume for krfd, goes however
// the backup ends: after success, after an encrypted backup (whose plain export would otherwise
// sit beside the encrypted archive), after krfd failed, after a refusal and after SIGTERM while
// the export is still being written.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "../krfd/krfd_test_util.h"                 // run_krfd
#include "../modules_common/running_program.h"
#include "../modules_common/program_hold.h"
#include "harness.h"
#include "kr_paths.h"
#include "server_mode_kit.h"

namespace {

using namespace server_mode_test;
using namespace std::chrono_literals;
using kr_signal_test::RunningProgram;
using kr_test::contains;

enum class Ending { success, encrypted, krfd_fails, key_open_to_others, sigterm_during_export };

std::string ending_name(Ending ending) {
  switch (ending) {
    case Ending::success:
      return "success";
    case Ending::encrypted:
      return "encrypted";
    case Ending::krfd_fails:
      return "krfd_fails";
    case Ending::key_open_to_others:
      return "key_open_to_others";
    case Ending::sigterm_during_export:
      return "sigterm_during_export";
  }
  return {};
}

using ExportCase = std::tuple<Kind, Ending>;

// The process that writes the export, held as it begins: the Docker client that saves the image
// (of the image, or of the image a container was committed to), or tar in the volume's helper
// container.
class HeldExportWriter {
 public:
  HeldExportWriter(Kind kind, const std::string& export_directory, const std::string& name) {
    if (kind == Kind::volume) {
      tar_.emplace("/korvane-archive/" + name + ".tar");
    } else {
      client_.emplace(std::string(korvane::paths::docker), export_directory + "/" + name + ".tar");
    }
  }
  bool wait_held(std::chrono::milliseconds bound) const {
    return tar_ ? tar_->wait_held(bound) : client_->wait_held(bound);
  }

 private:
  std::optional<volume_test::HeldTarInHelper> tar_;
  std::optional<kr_hold::HeldProgram> client_;
};

class ServerModeExport : public ServerModeTest, public ::testing::WithParamInterface<ExportCase> {
 protected:
  void SetUp() override {
    ServerModeTest::SetUp();
    subject_ = subject_of(std::get<0>(GetParam()));
    kr_test::write_file(key, std::string(64, 'a') + "\n");
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  }

  // A backup stopped by SIGTERM while the export is being written, held there.
  kr_test::ProcessResult backup_stopped_during_export(const std::string& resource) {
    std::vector<std::string> argv{subject_->program(), "-b", resource, "-d", work, "-n", name, "-m", store,
                                  "-T", task_id};
    const HeldExportWriter writer(std::get<0>(GetParam()), export_directory, name);
    RunningProgram module(argv, {});
    EXPECT_TRUE(writer.wait_held(180s)) << "the export never started\n" << module.out() << module.err();
    EXPECT_TRUE(fs::is_directory(export_directory)) << "the export is not under way";
    module.send(SIGTERM);
    const auto result = module.finish(180s);
    EXPECT_FALSE(result.timed_out) << "the module did not end\n" << result.out << result.err;
    return result;
  }

  std::unique_ptr<Subject> subject_;
  // A name of this test program alone: the export of another test program's run is not held.
  const std::string name = "full_" + std::to_string(::getpid());
  const std::string export_directory = work + "/" + name;
  const std::string key = scratch / "backup.key";
};

TEST_P(ServerModeExport, TheExportDirectoryGoesHoweverTheBackupEnds) {
  const Ending ending = std::get<1>(GetParam());
  const std::string resource = subject_->make();

  kr_test::ProcessResult result;
  int expected_exit = 0;
  std::vector<std::string> left_in_work;
  switch (ending) {
    case Ending::success:
      result = backup(*subject_, resource, name);
      left_in_work = {name + ".snap"};
      break;
    case Ending::encrypted:
      result = backup(*subject_, resource, name, {"-C", "aes256", "-k", key});
      left_in_work = {name + ".snap"};
      break;
    case Ending::krfd_fails:
      store = store_root + "/missing";
      result = backup(*subject_, resource, name);
      expected_exit = 6;
      EXPECT_TRUE(contains(result.err, "krfd out: ")) << described(result);
      break;
    case Ending::key_open_to_others:
      ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
      result = backup(*subject_, resource, name, {"-C", "aes256", "-k", key});
      expected_exit = 6;
      break;
    case Ending::sigterm_during_export:
      result = backup_stopped_during_export(resource);
      expected_exit = 17;
      break;
  }

  EXPECT_EQ(result.exit_code, expected_exit) << described(result);
  EXPECT_FALSE(fs::exists(fs::symlink_status(export_directory))) << described(result);
  EXPECT_EQ(files_below(work), left_in_work) << described(result);
  if (ending == Ending::success || ending == Ending::encrypted) {
    EXPECT_TRUE(fs::is_regular_file(archive_in_store(name)));
  } else {
    EXPECT_EQ(files_below(store_root), std::vector<std::string>{});
  }
  EXPECT_TRUE(subject_->exists());
}

INSTANTIATE_TEST_SUITE_P(Programs, ServerModeExport,
                         ::testing::Combine(::testing::Values(Kind::image, Kind::container, Kind::volume),
                                            ::testing::Values(Ending::success, Ending::encrypted, Ending::krfd_fails,
                                                              Ending::key_open_to_others,
                                                              Ending::sigterm_during_export)),
                         [](const auto& info) {
                           return kind_name(std::get<0>(info.param)) + "_" + ending_name(std::get<1>(info.param));
                         });

// ------------------------------------------------------------------------------------------
// What krfd would refuse in the backup command is refused before the export, with the message
// krfd gives (or the framework's own, for a key file that is not given or not there), and the
// exit code a failed krfd run gives; a replica whose task a backup is refused for at start is
// refused at start as well. Nothing is exported and krfd never runs.

struct RefusalCase {
  std::string name;
  std::vector<std::string> words;  // the command line after the program; {R} {W} {S} {K} {D} stand in
  int exit_code;
  std::string message;
  bool krfd_says_so;  // krfd itself refuses a backup command with that value with the same message
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ServerModeRefusal : public ServerModeTest, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  void SetUp() override {
    ServerModeTest::SetUp();
    kr_test::write_file(key, std::string(64, 'a') + "\n");
    kr_test::write_file(open_key, std::string(64, 'a') + "\n");
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(open_key.c_str(), 0644), 0);
    fs::create_directories(key_directory);
  }

  std::vector<std::string> filled(const std::vector<std::string>& words, const std::string& resource) const {
    std::vector<std::string> out;
    for (const auto& word : words) {
      if (word == "{R}") {
        out.push_back(resource);
      } else if (word == "{W}") {
        out.push_back(work);
      } else if (word == "{S}") {
        out.push_back(store_root);
      } else if (word == "{K}") {
        out.push_back(key);
      } else if (word == "{O}") {
        out.push_back(open_key);
      } else if (word == "{D}") {
        out.push_back(key_directory);
      } else {
        out.push_back(word);
      }
    }
    return out;
  }

  // What krfd says to a backup into the store with these words in place of the module's.
  std::string krfd_refusal(const std::vector<std::string>& words) const {
    const std::string data = scratch / "data";
    kr_test::write_file(data, "data");
    const std::string list = scratch / "krfd.list";
    kr_test::write_file(list, "KRFD file list:\n   " + data + " : data\n");
    fs::create_directories(scratch / "snap_dir");
    std::vector<std::string> argv{"-a", "sha2", "-2", "-b", "16384", "-c", list, "-z", "None", "-N", "n",
                                  "-s", task_secret, "-m", scratch / "snap_dir/n.meta"};
    // The module's -m is krfd's -M (empty when not given); its -T, -C and -k are krfd's.
    std::string media;
    std::string task;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "-m") media = words[i + 1];
      if (words[i] == "-T") task = words[i + 1];
      if (words[i] == "-C" || words[i] == "-k") argv.insert(argv.end(), {words[i], words[i + 1]});
    }
    argv.insert(argv.end(), {"-M", media, "-T", task});
    const auto result = krfd_test::run_krfd(argv);
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    return result.err;
  }

  const std::string key = scratch / "backup.key";
  const std::string open_key = scratch / "open.key";
  const std::string key_directory = scratch / "key.dir";
};

TEST_P(ServerModeRefusal, IsRefusedBeforeTheExportWithTheMessageOfKrfd) {
  const auto& c = GetParam();
  ImageSubject image;
  const std::string resource = image.make();
  const auto words = filled(c.words, resource);
  const auto log_size = [] { return fs::exists(docker_test::log_file) ? fs::file_size(docker_test::log_file) : 0; };
  const auto logged_before = log_size();

  const auto result = run(image, words);

  EXPECT_EQ(result.exit_code, c.exit_code) << described(result);
  EXPECT_TRUE(contains(result.err, c.message)) << described(result);
  if (c.krfd_says_so) {
    // krfd's own line, word for word, is what the module reported.
    const std::string krfd_says = krfd_refusal(words);
    const std::string prefix = "krfd: error: ";
    ASSERT_TRUE(contains(krfd_says, prefix)) << krfd_says;
    std::string line = krfd_says.substr(krfd_says.find(prefix) + prefix.size());
    line = line.substr(0, line.find('\n'));
    EXPECT_TRUE(contains(line, c.message)) << line;
    EXPECT_TRUE(contains(result.err, line)) << line << "\n" << described(result);
  }
  EXPECT_FALSE(contains(result.out, "KRFD PID: ")) << result.out;
  const std::string log = kr_test::read_file(docker_test::log_file).substr(logged_before);
  EXPECT_FALSE(contains(log, "image save")) << "the image was exported\n" << log;
  EXPECT_EQ(files_below(work), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(work + "/n"));
  EXPECT_EQ(files_below(store_root), std::vector<std::string>{});
}

const std::vector<std::string> backup_words = {"-b", "{R}", "-d", "{W}", "-n", "n"};

std::vector<std::string> backup_with(const std::vector<std::string>& more) {
  std::vector<std::string> words = backup_words;
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

const std::string store_form = "): give an absolute directory or ssh://[user@]host[:port]/absolute/directory";

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerModeRefusal,
    ::testing::Values(
        RefusalCase{"no_task_id", backup_with({"-m", "{S}"}), 6, "the media store needs -T (the task id)", true},
        RefusalCase{"relative_store", backup_with({"-m", "store", "-T", task_id}), 6,
                    "unsupported media store 'store' (not an absolute directory" + store_form, true},
        RefusalCase{"no_store", backup_words, 6, "unsupported media store '' (not an absolute directory" + store_form,
                    true},
        RefusalCase{"other_scheme", backup_with({"-m", "http://host/store", "-T", task_id}), 6,
                    "unsupported media store 'http://host/store' (only ssh:// reaches another host" + store_form, true},
        RefusalCase{"ssh_without_directory", backup_with({"-m", "ssh://host", "-T", task_id}), 6,
                    "unsupported media store 'ssh://host' (no absolute directory after the host" + store_form, true},
        RefusalCase{"unknown_cipher", backup_with({"-m", "{S}", "-T", task_id, "-C", "x", "-k", "{K}"}), 6,
                    "unknown cipher 'x' (-C takes one of: nocrypt, aes256, kuznyechik); nothing was written", true},
        RefusalCase{"cipher_without_key_file", backup_with({"-m", "{S}", "-T", task_id, "-C", "aes256"}), 6,
                    "you must define key file", false},
        RefusalCase{"missing_key_file", backup_with({"-m", "{S}", "-T", task_id, "-C", "aes256", "-k", "/no/key"}),
                    6, "there is no key file: /no/key", false},
        RefusalCase{"key_file_open_to_others", backup_with({"-m", "{S}", "-T", task_id, "-C", "aes256", "-k", "{O}"}),
                    6, "may be read or written by other users; allow its owner alone (chmod 600)", true},
        RefusalCase{"key_file_not_regular", backup_with({"-m", "{S}", "-T", task_id, "-C", "kuznyechik", "-k", "{D}"}),
                    6, "is not a regular file", true},
        RefusalCase{"replica_task_id_naming_no_file",
                    {"-A", "{R}", "-d", "{W}", "-n", "n", "-m", "{S}", "-T", "../T7"}, 14,
                    "Task ID \"../T7\" can't be part of a file name: no task secret file", false},
        RefusalCase{"replica_task_without_secret", {"-A", "{R}", "-d", "{W}", "-n", "n", "-m", "{S}", "-T", "T8"}, 14,
                    "task secret file doesn't exist: /opt/korvane/var/tasks//task_secret_T8", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
