// Server-mode runs of krfd against a media store, in a directory of this host and over ssh to a
// real sshd on loopback: backup, restore and applied replica by record id, the listing from the
// backup's meta file, special records added to a stored archive, and signatures checked there.
#include "store_test_kit.h"

namespace {

using namespace krfd_store_test;
using krfd_test::describe;
using krfd_test::exists;
using krfd_test::krfd_path;

class StoreRoundTrip : public StoreTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    use(GetParam());
  }
};

std::string last_line(const std::string& text) {
  const auto lines = kr_test::split_lines(text);
  return lines.empty() ? "" : lines.back();
}

TEST_P(StoreRoundTrip, BacksUpRestoresAndAppliesAReplicaByRecordId) {
  const auto backed_up = backup();
  ASSERT_EQ(backed_up.exit_code, 0) << describe(backed_up);
  const auto stored_size = fs::file_size(store_root + "/" + record);
  EXPECT_EQ(backed_up.out.rfind("KRFD PID: ", 0), 0u) << backed_up.out;
  EXPECT_TRUE(kr_test::contains(backed_up.out, "\nPacked: data ")) << backed_up.out;
  // The runner keeps the rest of the last progress line: it names the record id.
  EXPECT_EQ(last_line(backed_up.out), "Transferred: " + record + " " + std::to_string(stored_size) + " bytes");
  EXPECT_FALSE(kr_test::contains(backed_up.out, "\r"));
  EXPECT_EQ(tree_of(store_root), (std::vector<std::string>{"T1", record, record + ".meta"}));

  const std::string meta_text = kr_test::read_file(meta);
  EXPECT_TRUE(kr_test::contains(meta_text, "\"record_id\":\"" + record + "\"")) << meta_text;
  EXPECT_EQ(kr_test::read_file(store_root + "/" + record + ".meta"), meta_text);

  const auto restored = restore(record, dir / "rest/vol_full_1.rest");
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  expect_restored(dir / "rest/vol_full_1.rest");
  EXPECT_TRUE(kr_test::contains(restored.out, "Transferred: " + record + " " + std::to_string(stored_size) + " bytes\n"))
      << restored.out;
  EXPECT_TRUE(kr_test::contains(restored.out, "Unpacked: ")) << restored.out;

  const auto replica = restore(record, dir / "replica", " -E ");
  ASSERT_EQ(replica.exit_code, 0) << describe(replica);
  expect_restored(dir / "replica");

  // The listing after a backup reads the meta file that the backup left in the snapshot.
  const auto listed = krfd_test::run_line(krfd_path + " -l '" + meta + "' -v 1");
  ASSERT_EQ(listed.exit_code, 0) << describe(listed);
  const auto lines = kr_test::split_lines(listed.out);
  ASSERT_EQ(lines.size(), 5u) << listed.out;
  EXPECT_TRUE(kr_test::contains(lines[0], " data")) << lines[0];
  EXPECT_TRUE(kr_test::contains(listed.out, " tree/link -> sub/file\n")) << listed.out;
}

TEST_P(StoreRoundTrip, NeverReplacesAStoredArchive) {
  ASSERT_EQ(backup().exit_code, 0);
  const std::string stored = kr_test::read_file(store_root + "/" + record);
  const std::string meta_text = kr_test::read_file(meta);

  krfd_test::write_random(dir / "src/data", 1 << 20, 12);
  const auto again = backup();
  EXPECT_EQ(again.exit_code, 1) << describe(again);
  EXPECT_TRUE(kr_test::contains(again.out, "already holds " + record)) << again.out;
  EXPECT_EQ(kr_test::read_file(store_root + "/" + record), stored);
  EXPECT_EQ(kr_test::read_file(meta), meta_text);
  EXPECT_EQ(tree_of(store_root), (std::vector<std::string>{"T1", record, record + ".meta"}));
}

// The store's directory is found as its host finds it: `..` after a link goes up from where the
// link leads, not back to the link's own directory.
TEST_P(StoreRoundTrip, DotDotAfterALinkInTheStorePathLeavesTheLinksTarget) {
  for (const auto* path : {"a/deep/x", "a/deep/s2", "a/s2"}) fs::create_directories(dir / path);
  fs::create_directory_symlink("deep/x", dir / "a/lnk");
  store_root = dir / "a/lnk/../s2";
  use(GetParam());
  const auto backed_up = backup();
  ASSERT_EQ(backed_up.exit_code, 0) << describe(backed_up);
  EXPECT_TRUE(exists(dir / ("a/deep/s2/" + record)));
  EXPECT_TRUE(tree_of(dir / "a/s2").empty());
  const auto restored = restore(record, dir / "rest");
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  expect_restored(dir / "rest");
}

// A record sixty directories of thirty characters below its task directory.
TEST_P(StoreRoundTrip, RestoresADeepRecord) {
  ASSERT_EQ(backup().exit_code, 0);
  std::string deep = "T1";
  for (int level = 10; level < 70; ++level) deep += "/" + std::string(28, 'd') + std::to_string(level);
  fs::create_directories(store_root + "/" + deep);
  fs::rename(store_root + "/" + record, store_root + "/" + deep + "/vol_full_1.krfd");
  const auto restored = restore_without_meta(deep + "/vol_full_1.krfd", dir / "rest");
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  expect_restored(dir / "rest");
}

// Keys at the product's key paths: a passphrase and an EC key encrypted with it.
class SignedStoreRoundTrip : public StoreRoundTrip {
 protected:
  void SetUp() override {
    StoreRoundTrip::SetUp();
    kr_test::write_file(std::string(korvane::paths::master_key), "test passphrase\n");
    const auto made = krfd_test::run_line(
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass file:/opt/korvane/keys/master-key"
        " -out /opt/korvane/keys/secret-key.pem && openssl pkey -in /opt/korvane/keys/secret-key.pem"
        " -passin file:/opt/korvane/keys/master-key -pubout -out " + q(public_key), 60);
    ASSERT_EQ(made.exit_code, 0) << describe(made);
  }

  std::string signing() const {
    return " -g " + q(signature) + " --passin /opt/korvane/keys/master-key --sign /opt/korvane/keys/secret-key.pem";
  }

  int verify_stored() const {
    return krfd_test::run_line(krfd_path + " -R " + q(record) + " -M " + q(store) + " -g " + q(signature) +
                               " --verify --public-key " + q(public_key)).exit_code;
  }

  std::string public_key = dir / "public.pem";
  std::string signature = dir / "work/vol_full_1.signature";
};

TEST_P(SignedStoreRoundTrip, AddsSpecialRecordsAndChecksSignaturesInTheStore) {
  const auto backed_up = backup("vol_full_1", signing());
  ASSERT_EQ(backed_up.exit_code, 0) << describe(backed_up);
  const std::vector<std::string> stored{"T1", record, record + ".meta", record + ".signature"};
  EXPECT_EQ(tree_of(store_root), stored);
  EXPECT_EQ(kr_test::read_file(store_root + "/" + record + ".signature"), kr_test::read_file(signature));
  EXPECT_EQ(verify_stored(), 0);
  // The check of an archive in a directory, as the signature verification of the framework runs it.
  EXPECT_EQ(krfd_test::run_line(krfd_path + " -n '" + store_root + "/" + record + "' -g '" + signature +
                                "' --verify --public-key '" + public_key + "'").exit_code, 0);

  // Special records added to the stored archive.
  kr_test::write_file(dir / "special", "special record\n");
  fs::create_directories(dir / "work/vol_full_1");
  krfd_test::write_list(dir / "work/vol_full_1/krfd.list", {{dir / "special", "special"}});
  const auto added = add_records(dir / "work/vol_full_1/krfd.list", signing());
  ASSERT_EQ(added.exit_code, 0) << describe(added);
  EXPECT_EQ(last_line(added.out).rfind("Transferred: " + record + " ", 0), 0u) << added.out;
  EXPECT_EQ(tree_of(store_root), stored);
  EXPECT_EQ(verify_stored(), 0);
  EXPECT_EQ(kr_test::read_file(store_root + "/" + record + ".meta"), kr_test::read_file(meta));

  const auto restored = restore(record, dir / "r");
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  expect_restored(dir / "r");
  EXPECT_EQ(kr_test::read_file(dir / "r/special"), "special record\n");

  // A changed byte in the store: the signature no longer matches, and nothing is restored.
  {
    std::fstream archive(store_root + "/" + record, std::ios::in | std::ios::out | std::ios::binary);
    archive.seekp(100);
    archive.put('\x5a');
  }
  EXPECT_EQ(verify_stored(), 1);
  const auto refused = restore(record, dir / "r2");
  EXPECT_EQ(refused.exit_code, 1) << describe(refused);
  EXPECT_TRUE(tree_of(dir / "r2").empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreRoundTrip, ::testing::Values(Backend::directory, Backend::ssh),
                         [](const auto& info) { return backend_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Stores, SignedStoreRoundTrip, ::testing::Values(Backend::directory, Backend::ssh),
                         [](const auto& info) { return backend_name(info.param); });

}  // namespace
