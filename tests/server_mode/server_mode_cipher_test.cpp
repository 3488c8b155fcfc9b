// Encrypted backups of the three Docker programs in server mode, as the backup client asks for
// them with -C and -k: the archive reaches the store encrypted, the snapshot's meta file names the
// cipher, the key appears in no log, output or meta file, and a restore with the key brings the
// resource back while one with another key or none brings nothing into Docker.
#include <sys/stat.h>

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "server_mode_kit.h"

namespace {

using namespace server_mode_test;
using kr_test::contains;

struct CipherCase {
  Kind kind;
  Backend backend;
  std::string cipher;
  bool thorough;  // also the refused restores (image program only)
};

std::string name_of(const CipherCase& c) {
  return kind_name(c.kind) + "_" + c.cipher + (c.backend == Backend::ssh ? "_over_ssh" : "_in_directory");
}

void PrintTo(const CipherCase& c, std::ostream* os) { *os << name_of(c); }

// Every regular file below a directory that holds `piece`.
std::vector<std::string> files_holding(const std::string& root, const std::string& piece) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file() && contains(kr_test::read_file(it->path().string()), piece)) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// The program of one subject, its key file and the snapshot file that every restore starts from.
class CipherTest : public ServerModeTest {
 protected:
  void start(Kind kind, Backend backend) {
    use(backend);
    subject_ = subject_of(kind);
    write_key(key, key_hex + "\n");
  }

  static void write_key(const std::string& path, const std::string& content) {
    kr_test::write_file(path, content);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }

  // A server-mode restore consumes its snapshot file; every restore gets a fresh copy.
  kr_test::ProcessResult restore_with(const std::string& name, const std::vector<std::string>& cipher_words) {
    fs::copy_file(kept_snapshot, snapshot(name), fs::copy_options::overwrite_existing);
    std::vector<std::string> arguments{"-r", record_of(name), "-M", snapshot(name), "-m", store, "-T", task_id,
                                       "-d", restore_work, "-e", subject_->restore_parameters(true)};
    arguments.insert(arguments.end(), cipher_words.begin(), cipher_words.end());
    return run(*subject_, arguments);
  }

  std::unique_ptr<Subject> subject_;
  const std::string key = scratch / "backup.key";
  const std::string key_hex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::string kept_snapshot = scratch / "kept.snap";
};

class ServerModeCipher : public CipherTest, public ::testing::WithParamInterface<CipherCase> {
 protected:
  void SetUp() override {
    CipherTest::SetUp();
    start(GetParam().kind, GetParam().backend);
    write_key(other_key, std::string(64, '7'));
  }

  void expect_no_key_anywhere(const std::vector<const kr_test::ProcessResult*>& runs) {
    for (const auto* result : runs) EXPECT_FALSE(contains(result->out + result->err, key_hex.substr(0, 20)));
    for (const auto& root : {std::string("/opt/korvane"), work, store_root}) {
      EXPECT_EQ(files_holding(root, key_hex.substr(0, 20)), std::vector<std::string>{}) << root;
    }
  }

  const std::string other_key = scratch / "other.key";
};

TEST_P(ServerModeCipher, EncryptedBackupRestoresOnlyWithItsKey) {
  const auto& c = GetParam();
  const std::string name = "full_enc";
  const std::string resource = subject_->make();

  const auto saved = backup(*subject_, resource, name, {"-C", c.cipher, "-k", key});
  ASSERT_EQ(saved.exit_code, 0) << described(saved);
  EXPECT_EQ(kr_test::read_file(archive_in_store(name)).substr(0, 8), "\x89KRFDENC");
  const auto meta = kr_test::run_shell("tar xzOf " + q(snapshot(name)) + " " + q("./" + name + ".meta"));
  ASSERT_EQ(meta.exit_code, 0) << meta.err;
  EXPECT_TRUE(contains(meta.out, "\"encryption\":\"" + c.cipher + "\"")) << meta.out;
  fs::copy_file(snapshot(name), kept_snapshot);

  subject_->remove();
  ASSERT_FALSE(subject_->exists());

  std::vector<kr_test::ProcessResult> refused;
  if (c.thorough) {
    // Another key, and no cipher at all: the restore fails and nothing reaches Docker.
    for (const auto& words : {std::vector<std::string>{"-C", c.cipher, "-k", other_key}, std::vector<std::string>{}}) {
      refused.push_back(restore_with(name, words));
      EXPECT_EQ(refused.back().exit_code, 7) << described(refused.back());
      EXPECT_TRUE(subject_->nothing_restored());
    }
    // krfd's message reaches the program's log (only the image program is run with these cases).
    const std::string log = kr_test::read_file(docker_test::log_file);
    EXPECT_TRUE(contains(log, "the key file holds another key")) << log;
    // The snapshot's meta file names the cipher before the archive is read.
    EXPECT_TRUE(contains(log, "records the cipher " + c.cipher + ", but the run was given no -C")) << log;
  }

  const auto restored = restore_with(name, {"-C", c.cipher, "-k", key});
  ASSERT_EQ(restored.exit_code, 0) << described(restored);
  subject_->expect_restored();
  EXPECT_EQ(files_below(restore_work), std::vector<std::string>{});

  std::vector<const kr_test::ProcessResult*> runs{&saved, &restored};
  for (const auto& result : refused) runs.push_back(&result);
  expect_no_key_anywhere(runs);
}

INSTANTIATE_TEST_SUITE_P(Programs, ServerModeCipher,
                         ::testing::Values(CipherCase{Kind::image, Backend::directory, "aes256", true},
                                           CipherCase{Kind::image, Backend::ssh, "kuznyechik", true},
                                           CipherCase{Kind::container, Backend::directory, "kuznyechik", false},
                                           CipherCase{Kind::volume, Backend::directory, "aes256", false}),
                         [](const auto& info) { return name_of(info.param); });

// --- A key file without a cipher -------------------------------------------------------------------

class ServerModeKeyWithoutCipher : public CipherTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    CipherTest::SetUp();
    start(GetParam(), Backend::directory);
  }

  const std::string refusal = "(-k) was given without a cipher (-C)";
};

// A key file without -C would give a plain archive that the client takes for an encrypted one
// (krfd alone refuses that too): the backup and the restore end with 6 and 7 before anything is
// exported, stored or restored. "-C nocrypt" with the key file asks for a plain archive on purpose
// and gets one, which such a restore brings back.
TEST_P(ServerModeKeyWithoutCipher, IsRefusedBeforeAnythingIsDoneButNocryptWithTheKeyIsAccepted) {
  const std::string resource = subject_->make();

  const auto refused = backup(*subject_, resource, "key_only", {"-k", key});
  EXPECT_EQ(refused.exit_code, 6) << described(refused);
  EXPECT_TRUE(contains(kr_test::read_file(log_of(*subject_)), refusal)) << described(refused);
  EXPECT_FALSE(contains(refused.out, "MAIN ARCHIVE FILENAME:")) << refused.out;
  EXPECT_TRUE(fs::is_empty(work)) << "the refused backup left files in the work directory";
  EXPECT_EQ(files_below(store_root), std::vector<std::string>{});
  EXPECT_TRUE(subject_->exists());

  const std::string name = "plain";
  const auto saved = backup(*subject_, resource, name, {"-C", "nocrypt", "-k", key});
  ASSERT_EQ(saved.exit_code, 0) << described(saved);
  EXPECT_NE(kr_test::read_file(archive_in_store(name)).substr(0, 8), "\x89KRFDENC");
  fs::copy_file(snapshot(name), kept_snapshot);
  subject_->remove();

  const auto refused_restore = restore_with(name, {"-k", key});
  EXPECT_EQ(refused_restore.exit_code, 7) << described(refused_restore);
  EXPECT_TRUE(contains(kr_test::read_file(log_of(*subject_)), "Restore module: the key file " + key + " " + refusal))
      << described(refused_restore);
  EXPECT_TRUE(subject_->nothing_restored());
  EXPECT_TRUE(fs::is_empty(restore_work)) << "the refused restore left files in its work directory";

  const auto restored = restore_with(name, {"-C", "nocrypt", "-k", key});
  ASSERT_EQ(restored.exit_code, 0) << described(restored);
  subject_->expect_restored();
}

INSTANTIATE_TEST_SUITE_P(Programs, ServerModeKeyWithoutCipher,
                         ::testing::Values(Kind::image, Kind::container, Kind::volume),
                         [](const auto& info) { return kind_name(info.param); });

}  // namespace
