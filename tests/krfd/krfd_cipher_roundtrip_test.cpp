// Encrypted archives through the built krfd as a process: a round trip per cipher and compression
// level in autonomous mode and through a media store in a directory, the meta file, the listing,
// signatures and added records of an encrypted archive, and every refusal (wrong key, missing
// cipher, tampered archive, bad key file, unknown cipher) with nothing left in the target.
#include <sys/stat.h>

#include <filesystem>

#include "krfd_test_util.h"
#include "store_test_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace krfd_test;

// The tampering cases assume the encrypted archive opens with an 80-byte header, which comes
// before chunk 0.
constexpr std::size_t header_size = 80;
// Each chunk holds 262144 bytes of ciphertext. The cipher's tag follows it in the file, so chunk
// offsets move by chunk_size plus the tag size.
constexpr std::size_t chunk_size = 256 << 10;
const std::string known_text = "a line that must never be stored in the clear\n";

// aes256 chunks carry a 16-byte tag. Any other name gets 32, which here only ever means
// kuznyechik.
std::size_t tag_of(const std::string& cipher) { return cipher == "aes256" ? 16 : 32; }

// Files are chmodded to 0600 by default, because a backup refuses modes such as 0640 or 0602.
// EXPECT rather than ASSERT lets a failed chmod still run the test. The path is returned so a
// fixture member can be set in one line.
std::string write_key(const std::string& path, const std::string& content, mode_t mode = 0600) {
  kr_test::write_file(path, content);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

// An empty result means the target directory holds no entries at all.
std::vector<std::string> entries_of(const std::string& directory) { return krfd_store_test::tree_of(directory); }

// Data of several chunks (random, so that compression keeps it large), a text, a tree and a link.
class CipherTest : public kr_test::SandboxTest {
 protected:
  // 1 MiB of random data is exactly four chunks before any overhead. With the roughly 92000-byte
  // text added, an uncompressed archive needs at least a fifth chunk, which the refusal cases
  // assert.
  void SetUp() override {
    kr_test::SandboxTest::SetUp();
    fs::create_directories(dir / "src/tree/sub");
    write_random(dir / "src/data", 1 << 20, 5);
    std::string text;
    for (int i = 0; i < 2000; ++i) text += known_text;
    kr_test::write_file(dir / "src/tree/sub/text", text);
    fs::create_symlink("sub/text", dir / "src/tree/link");
    write_list(dir / "list", {{dir / "src/data", "data"}, {dir / "src/tree", "tree"}});
    // The key bytes are 0xa0 through 0xbf. archive.key stores them as hex with a trailing newline,
    // while other.key holds 32 raw characters, and restores read that file as a different key.
    key_bytes = std::string(32, '\0');
    for (std::size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = static_cast<char>(0xa0 + i);
    key = write_key(dir / "archive.key", kr_test::hex_of(key_bytes) + "\n");
    other_key = write_key(dir / "other.key", std::string(32, 'k'));
  }

  // The process runs from /, so nothing depends on the test's working directory. The extra words
  // go before -C, and 2>&1 merges stderr into out so that error messages can be matched.
  kr_test::ProcessResult pack(const std::string& cipher, const std::string& level, const std::string& key_file,
                              const std::string& extra = "") {
    return run_line("cd / && " + krfd_path + " -a sha2 -2  -b 16384 -c " + q(dir / "list") + " -z " + level +
                    " -n " + q(archive) + " -m " + q(meta) + extra + " -C " + q(cipher) + " -k " + q(key_file) +
                    " 2>&1");
  }

  // The target is created before the run, so a refused restore leaves an existing but empty
  // directory for entries_of to inspect. An empty from means the fixture's archive.
  kr_test::ProcessResult restore(const std::string& target, const std::string& cipher_words,
                                 const std::string& from = "") {
    fs::create_directories(target);
    return run_line(krfd_path + " -a sha2 -2  -b 16384 -r " + q(from.empty() ? archive : from) + " -d " + q(target) +
                    cipher_words + " 2>&1");
  }

  // The link must come back as a link with its relative target "sub/text", not as a copy of the
  // file it points to.
  void expect_restored(const std::string& target) {
    EXPECT_TRUE(same_content(dir / "src/data", target + "/data"));
    EXPECT_EQ(kr_test::read_file(target + "/tree/sub/text"), kr_test::read_file(dir / "src/tree/sub/text"));
    EXPECT_EQ(fs::read_symlink(target + "/tree/link"), "sub/text");
  }

  // The key appears nowhere: neither as bytes nor as text.
  void expect_no_key_in(const std::string& text, const std::string& what) {
    EXPECT_EQ(text.find(key_bytes), std::string::npos) << what;
    EXPECT_EQ(text.find(kr_test::hex_of(key_bytes).substr(0, 16)), std::string::npos) << what;
  }

  kr_test::TempDir dir;
  // These initializers use dir, so dir has to stay declared above them for it to be constructed
  // first.
  std::string archive = dir / "a.krfd";
  std::string meta = dir / "a.meta";
  std::string key_bytes;
  std::string key;
  std::string other_key;
};

// ---- Round trips ---------------------------------------------------------------------------

struct RoundTrip {
  std::string cipher;
  std::string level;
};

class KrfdCipherRoundTrip : public CipherTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(KrfdCipherRoundTrip, RestoresListsAndNeverStoresPlaintextOrKey) {
  const auto& c = GetParam();
  const auto packed = pack(c.cipher, c.level, key);
  ASSERT_EQ(packed.exit_code, 0) << describe(packed);
  const std::string stored = kr_test::read_file(archive);
  // Eight bytes are compared: a 0x89 byte followed by "KRFDENC".
  EXPECT_EQ(stored.substr(0, 8), "\x89KRFDENC");
  EXPECT_EQ(stored.find(known_text), std::string::npos);
  // Finding no plain member path shows that names are encrypted along with contents.
  EXPECT_EQ(stored.find("tree/sub/text"), std::string::npos);  // member names are encrypted too
  const std::string meta_text = kr_test::read_file(meta);
  EXPECT_TRUE(kr_test::contains(meta_text, "\"encryption\":\"" + c.cipher + "\"")) << meta_text;
  // The key is searched for in the meta file, the archive bytes and the pack output. Each pair
  // gives the text and a label for the failure message.
  for (const auto& [text, what] : {std::pair{meta_text, "meta file"}, {stored, "archive"}, {packed.out, "output"}}) {
    expect_no_key_in(text, what);
  }

  // The listing comes from the meta file and needs no key.
  const auto listed = run_line(krfd_path + " -l " + q(meta) + " -v 1");
  ASSERT_EQ(listed.exit_code, 0) << describe(listed);
  EXPECT_TRUE(kr_test::contains(listed.out, " tree/sub/text")) << listed.out;
  EXPECT_TRUE(kr_test::contains(listed.out, " tree/link -> sub/text")) << listed.out;

  // Restoring an encrypted archive here passes the meta file, the cipher name and the key file
  // together.
  const auto restored = restore(dir / "r", " -m " + q(meta) + " -C " + c.cipher + " -k " + q(key));
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  expect_restored(dir / "r");
}

// Two ciphers times three levels gives six cases, named for example "aes256_None".
INSTANTIATE_TEST_SUITE_P(Levels, KrfdCipherRoundTrip,
                         ::testing::Values(RoundTrip{"aes256", "None"}, RoundTrip{"aes256", "fast"},
                                           RoundTrip{"aes256", "best"}, RoundTrip{"kuznyechik", "None"},
                                           RoundTrip{"kuznyechik", "fast"}, RoundTrip{"kuznyechik", "best"}),
                         [](const auto& info) { return info.param.cipher + "_" + info.param.level; });

// The signature is of the archive as stored: the encrypted bytes.
TEST_F(CipherTest, SignatureSignsTheEncryptedArchive) {
  // A fresh 2048-bit RSA pair is made with openssl. The private key signs in pack, and the public
  // key is used by both verifiers.
  ASSERT_EQ(run_line("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + q(dir / "sign.pem") +
                     " && openssl pkey -in " + q(dir / "sign.pem") + " -pubout -out " + q(dir / "sign.pub"))
                .exit_code,
            0);
  const auto packed = pack("aes256", "fast", key, " -g " + q(dir / "a.sig") + " --sign " + q(dir / "sign.pem"));
  ASSERT_EQ(packed.exit_code, 0) << describe(packed);
  // openssl checks the signature against the archive file exactly as stored, so a pass proves the
  // encrypted bytes were signed. krfd's own --verify must agree.
  const auto checked = run_line("openssl dgst -sha256 -verify " + q(dir / "sign.pub") + " -signature " +
                                q(dir / "a.sig") + " " + q(archive));
  EXPECT_EQ(checked.exit_code, 0) << describe(checked);
  const auto verified = run_line(krfd_path + " -n " + q(archive) + " -g " + q(dir / "a.sig") +
                                 " --verify --public-key " + q(dir / "sign.pub"));
  EXPECT_EQ(verified.exit_code, 0) << describe(verified);
}

TEST_F(CipherTest, RecordsAddedToAnEncryptedArchiveStayEncrypted) {
  ASSERT_EQ(pack("kuznyechik", "fast", key).exit_code, 0);
  kr_test::write_file(dir / "special", "special record\n");
  write_list(dir / "special.list", {{dir / "special", "special"}});
  const std::string add = krfd_path + " -u " + q(archive) + " --add " + q(dir / "special.list") + " -z fast";
  // Without -m, -C and -k, an update of an encrypted archive must exit 1 and name the reason.
  const auto refused = run_line(add + " 2>&1");
  EXPECT_EQ(refused.exit_code, 1) << describe(refused);
  EXPECT_TRUE(kr_test::contains(refused.out, "the archive is encrypted")) << refused.out;

  // With the cipher words the record is added. It must not appear in the clear, the meta must
  // still name kuznyechik, and a restore must return both the old and the new records.
  const auto added = run_line(add + " -m " + q(meta) + " -C kuznyechik -k " + q(key) + " 2>&1");
  ASSERT_EQ(added.exit_code, 0) << describe(added);
  EXPECT_EQ(kr_test::read_file(archive).find("special record"), std::string::npos);
  EXPECT_TRUE(kr_test::contains(kr_test::read_file(meta), "\"encryption\":\"kuznyechik\""));
  const auto restored = restore(dir / "r", " -m " + q(meta) + " -C kuznyechik -k " + q(key));
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  expect_restored(dir / "r");
  EXPECT_EQ(kr_test::read_file(dir / "r/special"), "special record\n");
}

// ---- Refused restores: nothing reaches the target ------------------------------------------

struct RestoreRefusal {
  std::string label;
  std::string cipher;                                               // of the backup
  // Receives the archive bytes and the tag size of the backup's cipher, and returns the bytes to
  // write back.
  std::function<std::string(const std::string& stored, std::size_t tag)> change;  // of the archive file
  // Each mark is replaced once, by the quoted key path.
  std::string words;  // cipher words of the restore; "@key" and "@other" name the key files
  std::string message;
  // When set, " -m <meta>" is appended to the restore words, which changes some of the expected
  // messages.
  bool with_meta = false;
};

// XOR with 0x40 flips one bit. at() throws out_of_range if an offset lies beyond the file, so a
// wrong offset fails loudly.
std::string flip(std::string bytes, std::size_t at) {
  bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x40);
  return bytes;
}

// For example, chunk 2 with aes256 starts at 80 + 2 * (262144 + 16) = 524400.
std::size_t chunk_at(std::size_t index, std::size_t tag) { return header_size + index * (chunk_size + tag); }

// Leaves the archive unchanged, for cases where only the key or cipher words differ.
std::string same(const std::string& stored, std::size_t) { return stored; }

// Header byte 30 lies within the 80-byte header, and flipping it is reported as "another key". A
// cut at the start of chunk 3 keeps chunks 0 to 2 whole, while a cut 1000 bytes into chunk 2 is
// reported as truncation. Appending "more" is an authentication failure without the meta file and
// "data after its end" with it.
const std::vector<RestoreRefusal> restore_refusals{
    {"wrong_key", "aes256", same, " -C aes256 -k @other", "another key"},
    {"wrong_key_kuznyechik", "kuznyechik", same, " -C kuznyechik -k @other", "another key"},
    {"no_cipher_given", "aes256", same, "", "the archive is encrypted: give -C"},
    {"other_cipher_given", "aes256", same, " -C kuznyechik -k @key", "encrypted with aes256, not with kuznyechik"},
    {"flipped_byte_in_header", "aes256", [](const std::string& s, std::size_t) { return flip(s, 30); }, " -C aes256 -k @key",
     "another key"},
    {"flipped_byte_in_chunk", "aes256", [](const std::string& s, std::size_t t) { return flip(s, chunk_at(2, t) + 99); },
     " -C aes256 -k @key", "chunk 2 fails authentication"},
    {"flipped_byte_in_tag", "kuznyechik",
     [](const std::string& s, std::size_t t) { return flip(s, chunk_at(1, t) + chunk_size + 3); }, " -C kuznyechik -k @key",
     "chunk 1 fails authentication"},
    {"flipped_byte_with_meta", "kuznyechik",
     [](const std::string& s, std::size_t t) { return flip(s, chunk_at(3, t) + 7); }, " -C kuznyechik -k @key",
     "chunk 3 fails authentication", true},
    {"cut_at_chunk_boundary", "aes256", [](const std::string& s, std::size_t t) { return s.substr(0, chunk_at(3, t)); },
     " -C aes256 -k @key", "without its last chunk"},
    {"cut_inside_chunk", "kuznyechik",
     [](const std::string& s, std::size_t t) { return s.substr(0, chunk_at(2, t) + 1000); }, " -C kuznyechik -k @key",
     "the archive is truncated"},
    {"cut_inside_last_chunk", "aes256", [](const std::string& s, std::size_t) { return s.substr(0, s.size() - 100); },
     " -C aes256 -k @key", "the archive is truncated"},
    {"reordered_chunks", "aes256",
     [](std::string s, std::size_t t) {
       // Chunk 1 with its tag is copied first, because the next replace overwrites it.
       const std::string first = s.substr(chunk_at(1, t), chunk_size + t);
       // Both spans are chunk_size plus the tag long, so swapping them moves no later offset. The
       // first chunk checked, chunk 1, is the one named.
       s.replace(chunk_at(1, t), chunk_size + t, s.substr(chunk_at(2, t), chunk_size + t));
       s.replace(chunk_at(2, t), chunk_size + t, first);
       return s;
     },
     " -C aes256 -k @key", "chunk 1 fails authentication"},
    {"appended_bytes", "aes256", [](const std::string& s, std::size_t) { return s + "more"; }, " -C aes256 -k @key",
     "fails authentication"},
    {"appended_bytes_with_meta", "aes256", [](const std::string& s, std::size_t) { return s + "more"; },
     " -C aes256 -k @key", "data after its end", true},
};

class KrfdCipherRefusesRestore : public CipherTest, public ::testing::WithParamInterface<RestoreRefusal> {};

TEST_P(KrfdCipherRefusesRestore, WithExit1AndNothingInTheTarget) {
  const auto& c = GetParam();
  // The archive is packed at level None so that chunk offsets follow the uncompressed size the
  // cases rely on.
  ASSERT_EQ(pack(c.cipher, "None", key).exit_code, 0);
  const std::string stored = kr_test::read_file(archive);
  // The cases write into chunk 3, and the boundary cut at chunk 3 must leave something to cut off.
  ASSERT_GT(stored.size(), chunk_at(4, tag_of(c.cipher)));  // the cases need five chunks
  kr_test::write_file(archive, c.change(stored, tag_of(c.cipher)));
  std::string words = c.words;
  // find and replace touch only the first occurrence of each mark, and each case's words hold at
  // most one.
  for (const auto& [mark, path] : {std::pair{std::string("@key"), key}, {std::string("@other"), other_key}}) {
    if (const auto at = words.find(mark); at != std::string::npos) words.replace(at, mark.size(), q(path));
  }
  if (c.with_meta) words += " -m " + q(meta);
  const auto restored = restore(dir / "r", words);
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.out, c.message)) << restored.out;
  // restore created the directory, so an empty vector means it exists but nothing was written into
  // it.
  EXPECT_EQ(entries_of(dir / "r"), std::vector<std::string>{}) << restored.out;
  // Refusal messages must not echo the key either.
  expect_no_key_in(restored.out, "restore output");
}

INSTANTIATE_TEST_SUITE_P(Cases, KrfdCipherRefusesRestore, ::testing::ValuesIn(restore_refusals),
                         [](const auto& info) { return info.param.label; });

TEST_F(CipherTest, APlainArchiveIsRefusedWhenACipherIsAsked) {
  // This archive is made without -C, so it is plain.
  ASSERT_EQ(run_line(krfd_path + " -c " + q(dir / "list") + " -z fast -n " + q(archive)).exit_code, 0);
  const auto restored = restore(dir / "r", " -C aes256 -k " + q(key));
  EXPECT_EQ(restored.exit_code, 1) << describe(restored);
  EXPECT_TRUE(kr_test::contains(restored.out, "the archive is not encrypted")) << restored.out;
  EXPECT_EQ(entries_of(dir / "r"), std::vector<std::string>{});
}

// ---- Refused backups: nothing is written -----------------------------------------------------

struct BackupRefusal {
  std::string label;
  std::string cipher;
  // No key file is written, so the path passed to -k does not exist.
  std::string key_content;  // empty: no key file at all
  mode_t mode;
  std::string message;
};

// Each case runs in the same fixture. archive and meta must stay absent after every refusal, and
// every case is expected to fail, so no earlier case can leave them behind.
TEST_F(CipherTest, BackupRefusesBadKeyFilesAndUnknownCiphersWritingNothing) {
  const std::string hex_key = kr_test::hex_of(key_bytes);
  const std::vector<BackupRefusal> cases{
      {"unknown_cipher", "des", hex_key, 0600, "unknown cipher 'des' (-C takes one of: nocrypt, aes256, kuznyechik)"},
      {"missing_key_file", "aes256", "", 0600, "cannot open the key file"},
      {"group_readable_key", "aes256", hex_key, 0640, "may be read or written by other users"},
      {"others_writable_key", "kuznyechik", hex_key, 0602, "may be read or written by other users"},
      {"short_key", "aes256", hex_key.substr(0, 62), 0600, "holds no key"},
      {"key_with_blank", "kuznyechik", hex_key + " \n", 0600, "holds no key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string key_file = dir / ("key-" + c.label);
    if (!c.key_content.empty()) write_key(key_file, c.key_content, c.mode);
    const auto packed = pack(c.cipher, "fast", key_file);
    EXPECT_EQ(packed.exit_code, 1) << describe(packed);
    EXPECT_TRUE(kr_test::contains(packed.out, c.message)) << packed.out;
    expect_no_key_in(packed.out, "output");
    EXPECT_FALSE(exists(archive));
    EXPECT_FALSE(exists(meta));
  }
  // -C is given without any -k at all.
  const auto without_key = run_line(krfd_path + " -c " + q(dir / "list") + " -n " + q(archive) + " -C aes256 2>&1");
  EXPECT_EQ(without_key.exit_code, 1);
  EXPECT_TRUE(kr_test::contains(without_key.out, "-C aes256 needs -k")) << without_key.out;
  EXPECT_FALSE(exists(archive));
}

// ---- Through a media store in a directory ---------------------------------------------------

class KrfdCipherStore : public krfd_store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    use(krfd_store_test::Backend::directory);
    // Both store keys are 32 raw characters.
    key = write_key(dir / "store.key", std::string(32, 's'));
    other_key = write_key(dir / "other.key", std::string(32, 'o'));
  }

  std::string key;
  std::string other_key;
};

TEST_F(KrfdCipherStore, RoundTripsEachCipherAndRefusesWrongKeyAndTamperingLeavingNothing) {
  for (const std::string cipher : {"aes256", "kuznyechik"}) {
    SCOPED_TRACE(cipher);
    const std::string name = "vol_" + cipher;
    // The stored record sits at T1/<name>.krfd under store_root, so each cipher has its own file.
    const std::string stored_record = "T1/" + name + ".krfd";
    const auto backed_up = backup(name, " -C " + cipher + " -k " + q(key));
    ASSERT_EQ(backed_up.exit_code, 0) << krfd_test::describe(backed_up);
    const std::string stored = kr_test::read_file(store_root + "/" + stored_record);
    EXPECT_EQ(stored.substr(0, 8), "\x89KRFDENC");
    EXPECT_TRUE(kr_test::contains(kr_test::read_file(meta), "\"encryption\":\"" + cipher + "\""));

    const auto restored = restore(stored_record, dir / ("r-" + cipher), " -C " + cipher + " -k " + q(key));
    ASSERT_EQ(restored.exit_code, 0) << krfd_test::describe(restored);
    expect_restored(dir / ("r-" + cipher));

    // Each attempt restores into its own directory, so any entries found there came from that
    // attempt alone.
    const auto wrong = restore(stored_record, dir / ("wrong-" + cipher), " -C " + cipher + " -k " + q(other_key));
    EXPECT_EQ(wrong.exit_code, 1) << krfd_test::describe(wrong);
    EXPECT_TRUE(kr_test::contains(wrong.out, "another key")) << wrong.out;
    EXPECT_EQ(entries_of(dir / ("wrong-" + cipher)), std::vector<std::string>{});

    // Flipping the middle byte of the stored record lands inside some chunk, whose check must
    // fail.
    kr_test::write_file(store_root + "/" + stored_record, flip(stored, stored.size() / 2));
    const auto tampered = restore(stored_record, dir / ("tampered-" + cipher), " -C " + cipher + " -k " + q(key));
    EXPECT_EQ(tampered.exit_code, 1) << krfd_test::describe(tampered);
    EXPECT_TRUE(kr_test::contains(tampered.out, "fails authentication")) << tampered.out;
    EXPECT_EQ(entries_of(dir / ("tampered-" + cipher)), std::vector<std::string>{});
  }
}

TEST_F(KrfdCipherStore, AddsRecordsToAnEncryptedStoredArchive) {
  ASSERT_EQ(backup("vol_full_1", " -C aes256 -k " + q(key)).exit_code, 0);
  kr_test::write_file(dir / "special", "special record\n");
  krfd_test::write_list(dir / "special.list", {{dir / "special", "special"}});
  // -U updates the stored volume vol_full_1 through the media store, using the task T1 and its
  // secret, with the same cipher and key as the backup.
  const auto added = krfd_test::run_line(krfd_test::krfd_path + " -a sha2 -2  -b 16384 -U vol_full_1 --add " +
                                         q(dir / "special.list") + " -M " + q(store) + " -T T1 -s " +
                                         q(krfd_store_test::task_secret) + " -m " + q(meta) + " -C aes256 -k " +
                                         q(key) + " -z fast 2>&1");
  ASSERT_EQ(added.exit_code, 0) << krfd_test::describe(added);
  const std::string stored = kr_test::read_file(store_root + "/" + record);
  EXPECT_EQ(stored.substr(0, 8), "\x89KRFDENC");
  EXPECT_EQ(stored.find("special record"), std::string::npos);
  const auto restored = restore(record, dir / "r", " -C aes256 -k " + q(key));
  ASSERT_EQ(restored.exit_code, 0) << krfd_test::describe(restored);
  expect_restored(dir / "r");
  EXPECT_EQ(kr_test::read_file(dir / "r/special"), "special record\n");
}

TEST_F(KrfdCipherStore, ABadKeyFileOrUnknownCipherLeavesTheStoreUntouched) {
  // Mode 0644 leaves the key readable by other users, which the backup refuses.
  const std::string loose_key = write_key(dir / "loose.key", std::string(32, 'l'), 0644);
  for (const std::string& words : {" -C aes256 -k " + q(loose_key), " -C serpent -k " + q(key),
                                  " -C kuznyechik -k " + q(dir / "absent.key")}) {
    SCOPED_TRACE(words);
    const auto backed_up = backup("vol_refused", words);
    EXPECT_EQ(backed_up.exit_code, 1) << krfd_test::describe(backed_up);
    // The store root must stay empty after every refusal, and no meta file may be written.
    EXPECT_EQ(entries_of(store_root), std::vector<std::string>{});
    EXPECT_FALSE(krfd_test::exists(meta));
  }
}

}  // namespace
