// Signatures (the backup's -g/--passin/--sign and the --verify check), the file listing read from
// the meta file, special records added to an existing archive, and the modes of the files a
// signed backup or an addition writes.
#include <filesystem>
#include <string>
#include <vector>

#include <boost/algorithm/string/replace.hpp>

#include "krfd_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace krfd_test;

// SetUp writes the test keys at these product paths, while the command lines below spell the key
// paths out literally instead of using these constants.
const std::string master_key{korvane::paths::master_key};
const std::string secret_key{korvane::paths::secret_key};
// The store case passes this file with -s together with -T T1, so it sits under the tasks
// directory with the name for task T1.
const std::string task_secret = std::string(korvane::paths::tasks_dir) + "/task_secret_T1";

// Test keys at the product's key paths: a passphrase file and an RSA key encrypted with it.
class KrfdKeys : public kr_test::SandboxTest {
 protected:
  // The sandbox comes up before anything is written, and the passphrase file is written before
  // make_key, because make_key reads it to encrypt the signing key.
  void SetUp() override {
    kr_test::SandboxTest::SetUp();
    kr_test::write_file(master_key, "test passphrase\n");
    make_key(secret_key, public_key, master_key);
    // This second key has no passphrase and is used only through its public half, which the "other
    // key" check must reject.
    make_key(dir / "other.pem", other_public_key, "");
    kr_test::write_file(dir / "payload", "payload of the archive");
    // Each list entry pairs a source path with its name in the archive; by default the archive
    // holds only the file named "payload".
    write_list(dir / "list", {{dir / "payload", "payload"}});
  }

  static void make_key(const std::string& private_path, const std::string& public_path, const std::string& pass) {
    // With an empty pass both fragments are empty, so the key is written unencrypted and read back
    // without a passphrase. Otherwise genpkey encrypts it with AES-256 under the passphrase file,
    // and pkey needs the same file to write out the public half.
    const std::string encryption = pass.empty() ? "" : " -aes256 -pass file:" + q(pass);
    const std::string passin = pass.empty() ? "" : " -passin file:" + q(pass);
    // The two commands are joined with &&, so a failed generation skips the extraction and its
    // nonzero exit fails the assertion.
    ASSERT_EQ(run_line("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048" + encryption + " -out " +
                       q(private_path) + " && openssl pkey -in " + q(private_path) + passin + " -pubout -out " +
                       q(public_path), 60).exit_code, 0);
  }

  // The run starts in /, leaves out both key files with -x, and writes the archive, a.meta and the
  // signature. 2>&1 puts errors into out, which the wrong-passphrase test searches.
  kr_test::ProcessResult signed_backup() {
    return run_line("cd / && " + krfd_path + " -a sha2 -2  -b 16384 -c " + q(dir / "list") +
                        " -x /opt/korvane/keys/master-key,/opt/korvane/keys/secret-key.pem -z optimal -n " +
                        q(archive) + " -m " + q(dir / "a.meta") + " -g " + q(signature) +
                        " --passin /opt/korvane/keys/master-key --sign /opt/korvane/keys/secret-key.pem 2>&1", 60);
  }

  // The signature check exactly as the verification command line gives it.
  int verify(const std::string& file, const std::string& sig, const std::string& key) {
    // Only the exit code is returned: 0 for a valid signature, and 1 for every failure in the
    // table below.
    return run_line(krfd_path + " -n " + q(file) + " -g " + q(sig) + " --verify --public-key " + q(key), 60).exit_code;
  }

  kr_test::TempDir dir;
  std::string archive = dir / "a.krfd";
  std::string signature = dir / "a.krfd.signature";
  std::string public_key = dir / "public.pem";
  std::string other_public_key = dir / "other-public.pem";
};

TEST_F(KrfdKeys, SignsTheArchiveSoThatKrfdAndOpensslBothVerifyIt) {
  const auto packed = signed_backup();
  ASSERT_EQ(packed.exit_code, 0) << describe(packed);
  ASSERT_TRUE(exists(signature));
  // openssl accepting the signature with -sha256 shows it is a plain SHA-256 signature over the
  // archive's bytes, made with the key whose public half is public_key.
  EXPECT_EQ(run_line("/usr/bin/openssl dgst -signature " + q(signature) + " -sha256 -verify " + q(public_key) + " " +
                     q(archive)).exit_code, 0);

  std::string tampered = kr_test::read_file(archive);
  // Flipping the low bit of the middle byte changes the content but not the size, so only the
  // signature check can catch it.
  tampered[tampered.size() / 2] ^= 0x01;
  kr_test::write_file(dir / "tampered.krfd", tampered);
  std::string bad_signature = kr_test::read_file(signature);
  bad_signature[10] ^= 0x01;
  kr_test::write_file(dir / "bad.signature", bad_signature);
  kr_test::write_file(dir / "empty.signature", "");

  struct Check {
    std::string label, file, sig, key;
    int exit_code;
  };
  // Every failure, including a missing archive or a missing key, expects exit 1, so the exit code
  // does not tell the causes apart.
  const std::vector<Check> checks{
      {"good", archive, signature, public_key, 0},
      {"tampered archive", dir / "tampered.krfd", signature, public_key, 1},
      {"tampered signature", archive, dir / "bad.signature", public_key, 1},
      {"empty signature", archive, dir / "empty.signature", public_key, 1},
      {"other key", archive, signature, other_public_key, 1},
      {"missing archive", dir / "absent", signature, public_key, 1},
      {"missing key", archive, signature, dir / "absent.pem", 1},
  };
  // The label is printed with a failing row so that the row can be identified.
  for (const auto& check : checks) EXPECT_EQ(verify(check.file, check.sig, check.key), check.exit_code) << check.label;
}

TEST_F(KrfdKeys, RefusesToSignWithAWrongPassphraseAndWritesNothing) {
  // The secret key stays encrypted under the passphrase from SetUp, so overwriting the file here
  // makes loading the key fail.
  kr_test::write_file(master_key, "wrong passphrase\n");
  const auto packed = signed_backup();
  EXPECT_EQ(packed.exit_code, 1) << describe(packed);
  EXPECT_TRUE(kr_test::contains(packed.out, "cannot load the private key"));
  // A key that cannot be loaded must leave neither an archive nor a signature behind.
  EXPECT_FALSE(exists(archive));
  EXPECT_FALSE(exists(signature));
}

TEST_F(KrfdKeys, ListsTheBackupFromItsMeta) {
  fs::create_directories(dir / "tree/sub");
  kr_test::write_file(dir / "tree/sub/file", "12345");
  // The newline in this name is listed as a backslash followed by n, so each member still takes
  // exactly one line.
  kr_test::write_file(dir / "tree/new\nline", "");
  // The link target is relative, and the verbose listing shows it as stored ("-> sub/file")
  // without resolving it.
  fs::create_symlink("sub/file", dir / "tree/link");
  write_list(dir / "list", {{dir / "tree", "tree"}, {dir / "payload", "payload"}});
  ASSERT_EQ(signed_backup().exit_code, 0);

  const auto names = run_line(krfd_path + " -l " + q(dir / "a.meta"), 60);
  ASSERT_EQ(names.exit_code, 0) << describe(names);
  // The tree's members come before payload, as in the list file; within the tree the expected
  // order is link, new\nline, sub, sub/file.
  EXPECT_EQ(names.out, "tree\ntree/link\ntree/new\\nline\ntree/sub\ntree/sub/file\npayload\n");

  // This line uses the full program path and single quotes instead of q(); -v 1 adds a mode column
  // and a size column in front of each name.
  const auto verbose = run_line("/opt/korvane/bin/krfd -l '" + dir / "a.meta" + "' -v 1", 60);
  ASSERT_EQ(verbose.exit_code, 0) << describe(verbose);
  const auto lines = kr_test::split_lines(verbose.out);
  // There are six lines, one per member, in the same order as the plain listing, so lines[4] is
  // tree/sub/file.
  ASSERT_EQ(lines.size(), 6u) << verbose.out;
  EXPECT_EQ(lines[0].rfind("drwx", 0), 0u) << lines[0];
  EXPECT_TRUE(kr_test::contains(lines[1], " tree/link -> sub/file")) << lines[1];
  EXPECT_EQ(lines[4].rfind("-rw", 0), 0u) << lines[4];
  // " 5 " is the size of "12345".
  EXPECT_TRUE(kr_test::contains(lines[4], " 5 ")) << lines[4];
  EXPECT_TRUE(kr_test::contains(lines[4], " tree/sub/file")) << lines[4];

  EXPECT_EQ(run_line(krfd_path + " -l " + q(dir / "absent.meta") + " -v 1").exit_code, 1);
  // A list file given in place of a meta file is refused with 1, just like a meta file that does
  // not exist.
  EXPECT_EQ(run_line(krfd_path + " -l " + q(dir / "list") + " -v 1").exit_code, 1);
}

TEST_F(KrfdKeys, AddsSpecialRecordsReplacingSameNamesAndSignsAgain) {
  ASSERT_EQ(signed_backup().exit_code, 0);
  kr_test::write_file(dir / "special", "special record");
  kr_test::write_file(dir / "payload2", "replaced payload");
  // The name "payload" is reused, so the addition must replace the existing member rather than add
  // a second one with the same name.
  write_list(dir / "special.list", {{dir / "special", "special"}, {dir / "payload2", "payload"}});
  // The command as it comes from the framework: run in the archive's directory, no 2>&1.
  const auto added = run_line("cd '" + dir.path() + "' && /opt/korvane/bin/krfd -a sha2 -2  -b 16384 -u " + q(archive) +
                              " --add " + q(dir / "special.list") + " -g " + q(signature) +
                              " --passin /opt/korvane/keys/master-key --sign /opt/korvane/keys/secret-key.pem -z fast", 60);
  ASSERT_EQ(added.exit_code, 0) << describe(added);
  // The signature is rewritten at the same path, so it must now verify against the changed
  // archive.
  EXPECT_EQ(verify(archive, signature, public_key), 0);

  fs::create_directory(dir / "r");
  const auto restored = run_krfd({"-r", archive, "-d", dir / "r"}, 60);
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  EXPECT_EQ(kr_test::read_file(dir / "r/special"), "special record");
  EXPECT_EQ(kr_test::read_file(dir / "r/payload"), "replaced payload");
  // Exactly two entries are restored, with no duplicate payload.
  EXPECT_EQ(run_line("ls -A " + q(dir / "r")).out, "payload\nspecial\n");
}

// What a run writes admits only its owner under the usual umask 022: an archive holds whole images
// and volumes, its meta file every member's name and owner. The files of the archive a record is
// added to are widened first, as an earlier version left them: the rewritten ones are new files.
struct ModeCase {
  std::string name;
  bool adds_to_a_backup;          // -u on the files of a signed backup
  std::string arguments;          // of krfd, after the common ones; "{dir}" is the test directory
  std::vector<std::string> files; // below the test directory
};

// gtest prints each case by its name instead of dumping its bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class KrfdOutputModes : public KrfdKeys, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(KrfdOutputModes, AreTheOwnersAloneUnderUmask022) {
  const auto& c = GetParam();
  // The secret is written for every case but is read only by the store case, through -s.
  kr_test::write_file(task_secret, "the task secret\n");
  fs::create_directories(dir / "store");
  write_list(dir / "special.list", {{dir / "payload", "special"}});
  if (c.adds_to_a_backup) {
    ASSERT_EQ(signed_backup().exit_code, 0);
    // The files are widened to 0644 before the run, so a mode of 0600 afterwards shows that the
    // run set it rather than kept the earlier mode.
    for (const auto& file : c.files) fs::permissions(dir / file, fs::perms(0644));
  }
  std::string arguments = c.arguments;
  boost::algorithm::replace_all(arguments, "{dir}", dir.path());

  // Under umask 022 a new file would otherwise get 0644, so only a mode the run sets explicitly
  // passes.
  const auto ran = run_line("umask 022 && cd / && " + krfd_path + " -a sha2 -2  -b 16384 -z fast " + arguments +
                                " --passin " + q(master_key) + " --sign " + q(secret_key) + " 2>&1",
                            60);

  ASSERT_EQ(ran.exit_code, 0) << describe(ran);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type; lstat does not follow links.
  for (const auto& file : c.files) EXPECT_EQ(lstat_of(dir / file).st_mode & 07777, 0600u) << file;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KrfdOutputModes,
    ::testing::Values(
        ModeCase{"backup_to_a_file", false, "-c {dir}/list -n {dir}/a.krfd -m {dir}/a.meta -g {dir}/a.krfd.signature",
                 {"a.krfd", "a.meta", "a.krfd.signature"}},
        ModeCase{"records_added", true, "-u {dir}/a.krfd --add {dir}/special.list -m {dir}/a.meta -g {dir}/a.krfd.signature",
                 {"a.krfd", "a.meta", "a.krfd.signature"}},
        ModeCase{"backup_to_a_store", false,
                 "-c {dir}/list -M {dir}/store -N vol_full_1 -T T1 -s " + task_secret +
                     " -m {dir}/s.meta -g {dir}/s.signature",
                 {"s.meta", "s.signature", "store/T1/vol_full_1.krfd", "store/T1/vol_full_1.krfd.meta",
                  "store/T1/vol_full_1.krfd.signature"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
