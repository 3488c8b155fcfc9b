// The three Docker programs in server mode as the backup client runs them, against a media store
// in a directory and over ssh: a backup puts the archive into the store under the record id that
// krfd prints, the resource is removed, a restore from that record brings it back as it was;
// create replica and apply replica do the same; archiving mode removes the resource once the
// archive is stored.
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "server_mode_kit.h"

namespace {

using namespace server_mode_test;
using kr_test::contains;

using RoundTripCase = std::tuple<Kind, Backend>;

// krfd's transfer lines reached the client, and every one names the record.
void expect_transferred(const std::string& out, const std::string& record) {
  const auto records = transferred_records(out);
  EXPECT_FALSE(records.empty()) << out;
  for (const auto& named : records) EXPECT_EQ(named, record) << out;
}

class ServerModeRoundTrip : public ServerModeTest, public ::testing::WithParamInterface<RoundTripCase> {
 protected:
  void SetUp() override {
    ServerModeTest::SetUp();
    use(std::get<1>(GetParam()));
    subject_ = subject_of(std::get<0>(GetParam()));
  }

  std::unique_ptr<Subject> subject_;
};

TEST_P(ServerModeRoundTrip, BackupRemoveRestoreGivesTheResourceBack) {
  const std::string name = "full_1";
  const std::string resource = subject_->make();

  const auto saved = backup(*subject_, resource, name);
  ASSERT_EQ(saved.exit_code, 0) << described(saved);
  // The client finds the record id in krfd's lines and in the meta file of the snapshot.
  const std::string record = record_of(name);
  expect_transferred(saved.out, record);
  EXPECT_TRUE(contains(saved.out, "MAIN ARCHIVE FILENAME:" + snapshot(name) + "\nMAIN SNAPSHOT FILENAME:" +
                                      snapshot(name) + "\n"))
      << saved.out;
  const auto meta = kr_test::run_shell("tar xzOf " + q(snapshot(name)) + " " + q("./" + name + ".meta"));
  ASSERT_EQ(meta.exit_code, 0) << meta.err;
  EXPECT_TRUE(contains(meta.out, record));
  EXPECT_EQ(files_below(store_root), (std::vector<std::string>{record, record + ".meta"}));
  EXPECT_FALSE(fs::exists(work + "/" + name + ".krfd")) << "server mode keeps no archive in the work directory";

  subject_->remove();
  ASSERT_FALSE(subject_->exists());

  const auto restored = restore(*subject_, record, name, subject_->restore_parameters(true));
  ASSERT_EQ(restored.exit_code, 0) << described(restored);
  EXPECT_TRUE(contains(restored.out, "Transferred: " + record + " ")) << restored.out;
  subject_->expect_restored();
  // The last run took its restore directory along; the store keeps the archive.
  EXPECT_EQ(files_below(restore_work), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_regular_file(archive_in_store(name)));
}

TEST_P(ServerModeRoundTrip, CreateReplicaAndApplyReplicaGiveTheResourceBack) {
  const std::string name = "replica_1";
  const std::string resource = subject_->make();

  const auto created =
      run(*subject_, {"-A", resource, "-d", work, "-n", name, "-m", store, "-T", task_id});
  ASSERT_EQ(created.exit_code, 0) << described(created);
  const std::string record = record_of(name);
  expect_transferred(created.out, record);

  subject_->remove();
  const std::string destination = scratch / "replica";
  fs::create_directories(destination);
  const auto applied = run(*subject_, {"-R", record, "-d", destination, "-M", snapshot(name), "-m", store, "-T",
                                       task_id, "-e", subject_->restore_parameters(false)});
  ASSERT_EQ(applied.exit_code, 0) << described(applied);
  subject_->expect_restored();
}

TEST_P(ServerModeRoundTrip, ArchivingRemovesTheResourceOnlyOnceTheArchiveIsStored) {
  const std::string resource = subject_->make();

  // The store cannot take the archive: the resource stays.
  const std::string stored_store = store;
  store = std::get<1>(GetParam()) == Backend::ssh ? ssh_server().url(store_root + "/missing") : store_root + "/missing";
  const auto failed = backup(*subject_, resource, "kept", {"-a"});
  EXPECT_EQ(failed.exit_code, 6) << described(failed);
  EXPECT_TRUE(subject_->exists());

  store = stored_store;
  const auto saved = backup(*subject_, resource, "archived", {"-a"});
  ASSERT_EQ(saved.exit_code, 0) << described(saved);
  EXPECT_TRUE(fs::is_regular_file(archive_in_store("archived")));
  EXPECT_FALSE(subject_->exists());
}

INSTANTIATE_TEST_SUITE_P(Programs, ServerModeRoundTrip,
                         ::testing::Combine(::testing::Values(Kind::image, Kind::container, Kind::volume),
                                            ::testing::Values(Backend::directory, Backend::ssh)),
                         [](const auto& info) {
                           return kind_name(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == Backend::ssh ? "_over_ssh" : "_in_directory");
                         });

}  // namespace
