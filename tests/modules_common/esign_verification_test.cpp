// Electronic-signature verification (operation 20): the signature JSON, the signature files, the
// two checks with the real krfd and openssl, and the operation as kr_module_test runs it.
#include <sys/mount.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_defined_storage_files.h"
#include "command_line_probe.h"
#include "harness.h"
#include "module_program.h"

namespace {

namespace fs = std::filesystem;
using kr_test::contains;

// Task id "77" in verification_options puts the signature files at these two paths. The tests
// check that no verification leaves either of them behind.
constexpr const char* archive_esign = "/opt/korvane/var/tasks/task_77.archive.sign";
constexpr const char* snapshot_esign = "/opt/korvane/var/tasks/task_77.snapshot.sign";
// The exact stdout lines the verification prints. The trusted line appears only when both the
// archive check and the snapshot check pass; any other outcome of a completed verification prints
// the wrong-status line.
constexpr const char* trusted = "VERIFICATION RESULT:Trusted\n";
constexpr const char* wrong = "VERIFICATION RESULT:Wrong status\n";

// The using-declarations make these KrModuleUniversal members callable from the tests. The
// inherited constructors let verify() build the probe from a KrModuleOptions object.
class EsignProbe : public kr_cmdline_test::ProbeModule {
 public:
  using ProbeModule::ProbeModule;
  using KrModuleUniversal::check_filename_by_esing;
  using KrModuleUniversal::parse_esign_json;
  using KrModuleUniversal::run_verify_in_client_defined_storage;
  using KrModuleUniversal::verify_in_client_defined_storage;
  using KrModuleUniversal::write_esign;
};

std::string lower_hex(const std::string& bytes) { return kr_test::hex_of(bytes); }

// Each character is upper-cased in place; the unsigned char cast keeps toupper defined for bytes
// above 127. Digits stay as they are, so "0a" becomes "0A".
std::string upper_hex(std::string hex) {
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// The ASSERT inside a void helper returns only from this helper, so the caller goes on after a
// failure. The failure message carries the command and both outputs.
void run_or_fail(const std::string& command) {
  const auto result = kr_test::run_shell(command);
  ASSERT_EQ(result.exit_code, 0) << command << "\n" << result.out << result.err;
}

// A key pair, an archive, a snapshot file and their SHA-256 signatures, made with openssl.
class SignedFiles {
 public:
  // A single && chain, so the first failing step stops the rest. The snapshot is a gzip tar
  // holding s.meta, which lets the module program unpack it in EsignOperation. Both files are
  // signed with SHA-256 by private.pem and checked later with public.pem.
  SignedFiles() {
    run_or_fail("cd " + dir_.path() +
                " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out private.pem 2>/dev/null"
                " && openssl pkey -in private.pem -pubout -out public.pem"
                " && printf 'archive content' > archive.krfd"
                " && mkdir snap && printf 'meta' > snap/s.meta && tar czf snapshot.snap -C snap s.meta"
                " && openssl dgst -sha256 -sign private.pem -out archive.sig archive.krfd"
                " && openssl dgst -sha256 -sign private.pem -out snapshot.sig snapshot.snap");
  }
  // Every path lies in the object's own temporary directory, so the files live exactly as long as
  // this SignedFiles.
  std::string path(const std::string& name) const { return dir_ / name; }
  std::string archive_hex() const { return lower_hex(kr_test::read_file(path("archive.sig"))); }
  std::string snapshot_hex() const { return lower_hex(kr_test::read_file(path("snapshot.sig"))); }
  // Uses the local-directory storage kind that the verification accepts; the refusal cases show
  // that default and s3 names are rejected.
  std::string archive_name() const { return "local-directory:5@" + path("archive.krfd"); }

 private:
  kr_test::TempDir dir_;
};

// Built by plain concatenation with no escaping. Values holding a double quote or a backslash
// would break the JSON; the odd-path test uses none.
std::string esign_json(const std::string& name, const std::string& archive_sign, const std::string& snapshot_sign) {
  return R"({"archive_name":")" + name + R"(","archive_sign":")" + archive_sign + R"(","snapshot_sign":")" +
         snapshot_sign + R"("})";
}

// The same options every verification test starts from. Cases change single fields, such as
// sign_hash or task_id, on the returned copy.
KrModuleOptions verification_options(const SignedFiles& files, const std::string& json) {
  KrModuleOptions options;
  options.operation = KrModuleOperations::verify_in_client_defined_storage;
  options.esign_json = json;
  options.sign_hash = "sha256";
  options.key_file = files.path("public.pem");
  options.meta_file = files.path("snapshot.snap");
  options.task_id = "77";
  return options;
}

struct Verification {
  bool result = false;
  std::string out;
  std::vector<std::string> errors;
};

// The record sink is set up before the stdout capture. The capture's scope ends before the Error
// records are read, so printed text and records are collected separately.
Verification verify(const KrModuleOptions& options) {
  EsignProbe probe(options);
  const kr_cmdline_test::RecordSink sink;
  Verification verification;
  {
    const kr_cmdline_test::StdoutCapture capture;
    verification.result = probe.verify_in_client_defined_storage();
    verification.out = capture.text();
  }
  verification.errors = sink.of_level("Error");
  return verification;
}

// The program's log file, empty when it wrote none.
std::string program_log() {
  // Only std::runtime_error becomes an empty text; any other exception still propagates to the
  // test.
  try {
    return kr_test::read_file(kr_module_program::log_file);
  } catch (const std::runtime_error&) {
    return {};
  }
}

// Joins the lines with no separator, so contains() searches one text. A piece can therefore match
// across two neighbouring records.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line;
  return text;
}

// ---------------------------------------------------------------------------------------------
// The signature JSON
// ---------------------------------------------------------------------------------------------

struct JsonCase {
  std::string name;
  std::string json;
  // The expected return value of parse_esign_json. When it is false, only the error field is
  // compared.
  bool parsed;
  std::string archive_name, archive_sign, snapshot_sign;  // expected when parsed
  std::string error;                                      // expected Error text otherwise
};

void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class EsignJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(EsignJson, FillsTheThreeValues) {
  const JsonCase& c = GetParam();
  EsignProbe probe;
  const kr_cmdline_test::RecordSink sink;
  // The outputs start as "old" so untouched ones show. In later_member_wins, name and snapshot
  // keep "old" because the JSON never names them.
  std::string name = "old", archive = "old", snapshot = "old";
  ASSERT_EQ(probe.parse_esign_json(c.json, name, archive, snapshot), c.parsed) << joined(sink.records());
  if (c.parsed) {
    EXPECT_EQ(name, c.archive_name);
    EXPECT_EQ(archive, c.archive_sign);
    EXPECT_EQ(snapshot, c.snapshot_sign);
  } else {
    EXPECT_TRUE(contains(joined(sink.of_level("Error")), c.error)) << joined(sink.records());
  }
}

// Traces of these cases: a repeated archive_sign keeps the later "02" and the unknown "x" is
// ignored. Non-string values come back as their JSON text with quotes removed, so {"a":"b"} gives
// "{a:b}". The syntax error is matched only by the function-name prefix of its record.
const std::vector<JsonCase> json_cases = {
    {"all_three", R"({"archive_name":"local-directory:1@/a","archive_sign":"0a","snapshot_sign":"0b"})", true,
     "local-directory:1@/a", "0a", "0b", ""},
    {"later_member_wins", R"({"archive_sign":"01","archive_sign":"02","x":"y"})", true, "old", "02", "old", ""},
    {"values_as_json_text_without_quotes", R"({"archive_name":12,"archive_sign":{"a":"b"},"snapshot_sign":true})",
     true, "12", "{a:b}", "true", ""},
    {"not_an_object", R"(["archive_sign"])", false, "", "", "", ": json value is not an object"},
    {"empty_object", "{}", false, "", "", "", ": json object value is empty"},
    {"syntax_error", R"({"archive_sign":)", false, "", "", "", "parse_esign_json("},
};

INSTANTIATE_TEST_SUITE_P(Cases, EsignJson, ::testing::ValuesIn(json_cases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Signature files
// ---------------------------------------------------------------------------------------------

struct HexCase {
  std::string name;
  std::string hex;
  std::string bytes;
};

void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }

class EsignFileWriting : public kr_test::SandboxTest, public ::testing::WithParamInterface<HexCase> {};

TEST_P(EsignFileWriting, WritesTheBytesTheTextSpells) {
  const HexCase& c = GetParam();
  // The longer earlier content checks that the file is truncated. For "00ff7f" exactly three bytes
  // must remain, not those bytes followed by the rest of the old text.
  kr_test::write_file(archive_esign, "previous longer content");
  EsignProbe probe;
  ASSERT_TRUE(probe.write_esign(c.hex, archive_esign));
  EXPECT_EQ(kr_test::read_file(archive_esign), c.bytes);
}

// Hex digits are read in pairs. "41424" gives 0x41 and 0x42, "AB", and the lone last "4" is
// dropped. "zz41" skips "zz" and keeps "A". "4g" reads only the 4, giving byte 0x04.
const std::vector<HexCase> hex_cases = {
    {"lower_case", "00ff7f", std::string("\x00\xff\x7f", 3)},
    {"upper_case", "0AFF", "\x0a\xff"},
    {"odd_length_drops_the_last_digit", "41424", "AB"},
    {"pair_without_a_number_is_skipped", "zz41", "A"},
    {"number_stops_at_a_non_digit", "4g", "\x04"},
    {"leading_blank_skipped", " 5", "\x05"},
    {"empty_text_empty_file", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, EsignFileWriting, ::testing::ValuesIn(hex_cases),
                         [](const auto& info) { return info.param.name; });

class EsignFileSafety : public kr_test::SandboxTest {};

// A link placed in the tasks directory beforehand is not followed.
TEST_F(EsignFileSafety, SymbolicLinkIsNotFollowed) {
  const kr_test::TempDir elsewhere;
  kr_test::write_file(elsewhere / "target", "untouched");
  // The link sits where the archive signature file would be created. write_esign must fail with
  // "can't create" instead of writing through it into the target.
  fs::create_symlink(elsewhere / "target", archive_esign);
  EsignProbe probe;
  const kr_cmdline_test::RecordSink sink;
  EXPECT_FALSE(probe.write_esign("41", archive_esign));
  EXPECT_EQ(kr_test::read_file(elsewhere / "target"), "untouched");
  EXPECT_TRUE(contains(joined(sink.of_level("Error")), std::string(": can't create: ") + archive_esign));
}

// ---------------------------------------------------------------------------------------------
// The verification with the real krfd and openssl
// ---------------------------------------------------------------------------------------------

class EsignVerification : public kr_test::SandboxTest {
 protected:
  // One key pair and one set of signatures serve the whole suite, because generating RSA keys is
  // slow. The static pointer is released in TearDownTestSuite.
  static void SetUpTestSuite() { files_ = std::make_unique<SignedFiles>(); }
  static void TearDownTestSuite() { files_.reset(); }

  static void expect_no_esign_files() {
    // symlink_status also counts a dangling link left at the path as present; plain exists() would
    // follow the link and miss it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(archive_esign)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(snapshot_esign)));
  }

  static std::unique_ptr<SignedFiles> files_;
};

std::unique_ptr<SignedFiles> EsignVerification::files_;

struct ResultCase {
  std::string name;
  bool archive_good, snapshot_good;
  bool upper_case = false;
  std::string extra_digit;  // appended to both hex texts
  bool empty_snapshot_sign = false;
};

TEST_F(EsignVerification, ResultLineAndCleanUp) {
  // Each case shapes the hex texts. An odd-length text gains a final "f" that write_esign drops,
  // so the signature still passes. An empty snapshot sign fails only the snapshot check.
  const std::vector<ResultCase> cases = {
      {"both_good", true, true, false, "", false},
      {"archive_bad", false, true, false, "", false},
      {"snapshot_bad", true, false, false, "", false},
      {"both_bad", false, false, false, "", false},
      {"upper_case_hex", true, true, true, "", false},
      {"odd_length", true, true, false, "f", false},
      {"empty_snapshot_sign", true, false, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A signature of the other file is a well-formed but wrong signature.
    std::string archive_sign = c.archive_good ? files_->archive_hex() : files_->snapshot_hex();
    // Swapping in the other file's signature keeps the hex well formed, so the failure comes from
    // openssl's check and not from the parsing.
    std::string snapshot_sign = c.snapshot_good ? files_->snapshot_hex() : files_->archive_hex();
    if (c.upper_case) {
      archive_sign = upper_hex(archive_sign);
      snapshot_sign = upper_hex(snapshot_sign);
    }
    archive_sign += c.extra_digit;
    snapshot_sign += c.extra_digit;
    if (c.empty_snapshot_sign) snapshot_sign.clear();

    const Verification v =
        verify(verification_options(*files_, esign_json(files_->archive_name(), archive_sign, snapshot_sign)));
    // The result stays true even for a failed check. A completed verification reports through its
    // stdout line, and false is kept for the refusals below.
    EXPECT_TRUE(v.result);
    EXPECT_EQ(v.out, c.archive_good && c.snapshot_good ? trusted : wrong);
    // Both checks run, whatever the first one found.
    const std::string errors = joined(v.errors);
    EXPECT_EQ(contains(errors, ": Verification of: '" + files_->path("archive.krfd") + "': [ failed ]"),
              !c.archive_good);
    EXPECT_EQ(contains(errors, ": Verification of: '" + files_->path("snapshot.snap") + "': [ failed ]"),
              !c.snapshot_good);
    expect_no_esign_files();
  }
}

struct RefusalCase {
  std::string name;
  std::string json;  // "" takes a good signature JSON
  std::string sign_hash = "sha256";
  std::string task_id = "77";
  std::string error;
};

// Refused before any signature file is written, and before any command runs.
TEST_F(EsignVerification, RefusalsWriteNoFile) {
  const kr_test::TempDir witness;
  const std::string injected = witness / "injected";
  const std::string good_signs = R"(,"archive_sign":"00","snapshot_sign":"00"})";
  // Each case leaves the good JSON and changes one input. A missing archive_name shows an empty
  // name after "here: ". The two hash cases put shell words or an option where the hash name goes.
  const std::vector<RefusalCase> cases = {
      {"not_json", "not json", "sha256", "77", "verify_in_client_defined_storage(): can't parse json: not json"},
      {"default_storage", R"({"archive_name":"default:3@x")" + good_signs, "sha256", "77",
       ": unsupported client defined storage here: default:3@x"},
      {"s3_storage", R"({"archive_name":"s3:3@x")" + good_signs, "sha256", "77",
       ": unsupported client defined storage here: s3:3@x"},
      {"missing_archive_name", R"({"archive_sign":"00"})", "sha256", "77",
       ": unsupported client defined storage here: "},
      {"hash_with_shell_words", "", "sha256 -out /dev/null; touch " + injected + ";", "77",
       ": invalid sign hash name: "},
      {"hash_as_option", "", "-engine", "77", ": invalid sign hash name: "},
      {"empty_hash", "", "", "77", ": invalid sign hash name: "},
      {"task_id_leaving_the_directory", "", "sha256", "../../x", "can't be part of a file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty json field takes the good signature JSON, so only the hash name or the task id
    // causes the refusal.
    const std::string json =
        c.json.empty() ? esign_json(files_->archive_name(), files_->archive_hex(), files_->snapshot_hex()) : c.json;
    KrModuleOptions options = verification_options(*files_, json);
    options.sign_hash = c.sign_hash;
    options.task_id = c.task_id;
    const Verification v = verify(options);
    EXPECT_FALSE(v.result);
    EXPECT_EQ(v.out, "");
    EXPECT_TRUE(contains(joined(v.errors), c.error)) << joined(v.errors);
    // An empty tasks directory shows that no signature file of any name was created. The check on
    // the injected witness shows that no shell command from the hash text ran.
    EXPECT_TRUE(fs::is_empty("/opt/korvane/var/tasks"));
    EXPECT_FALSE(fs::exists("/opt/korvane/x.archive.sign"));
    EXPECT_FALSE(fs::exists(injected));
  }
}

// Paths go to the commands as single shell words, whatever they hold.
TEST_F(EsignVerification, PathsWithShellCharactersStayOneWord) {
  const kr_test::TempDir dir;
  // The directory name holds a quote, $(...) and backticks. If any path were split or expanded by
  // the shell, a file "x" would appear in the working directory, which the test checks at the end.
  const std::string odd = dir / "it's $(touch x) `here`";
  fs::create_directories(odd);
  fs::copy_file(files_->path("archive.krfd"), odd + "/archive.krfd");
  fs::copy_file(files_->path("snapshot.snap"), odd + "/snap'shot.snap");
  fs::copy_file(files_->path("public.pem"), odd + "/pub'.pem");
  KrModuleOptions options = verification_options(
      *files_, esign_json("local-directory:5@" + odd + "/archive.krfd", files_->archive_hex(), files_->snapshot_hex()));
  options.meta_file = odd + "/snap'shot.snap";
  options.key_file = odd + "/pub'.pem";
  const Verification v = verify(options);
  EXPECT_TRUE(v.result);
  EXPECT_EQ(v.out, trusted) << joined(v.errors);
  EXPECT_FALSE(fs::exists("x"));
}

// The snapshot signature file cannot be created: the archive one is removed again.
TEST_F(EsignVerification, SecondFileFailureRemovesTheFirst) {
  // A directory at the snapshot path makes its creation fail after the archive signature file has
  // been written. The archive file must then be gone.
  fs::create_directory(snapshot_esign);
  const Verification v =
      verify(verification_options(*files_, esign_json(files_->archive_name(), files_->archive_hex(), "00")));
  EXPECT_FALSE(v.result);
  EXPECT_EQ(v.out, "");
  EXPECT_TRUE(contains(joined(v.errors), std::string(": can't create: ") + snapshot_esign));
  EXPECT_FALSE(fs::exists(archive_esign));
}

// A verifier that ends by a signal has checked nothing.
TEST_F(EsignVerification, VerifierEndedBySignalIsNotTrusted) {
  const kr_test::TempDir dir;
  const std::string fake = dir / "krfd";
  // The fake verifier kills itself with SIGKILL. It is bind-mounted over the real krfd for one
  // verification only, so the openssl snapshot check still runs and the result is the wrong-status
  // line.
  kr_test::write_file(fake, "#!/bin/sh\nkill -KILL $$\n");
  fs::permissions(fake, fs::perms::owner_all);
  ASSERT_EQ(::mount(fake.c_str(), "/opt/korvane/bin/krfd", nullptr, MS_BIND, nullptr), 0);
  const Verification v = verify(verification_options(
      *files_, esign_json(files_->archive_name(), files_->archive_hex(), files_->snapshot_hex())));
  ASSERT_EQ(::umount("/opt/korvane/bin/krfd"), 0);
  EXPECT_TRUE(v.result);
  EXPECT_EQ(v.out, wrong);
  expect_no_esign_files();
}

// ---------------------------------------------------------------------------------------------
// Operation 20 as the module program runs it
// ---------------------------------------------------------------------------------------------

class EsignOperation : public EsignVerification {
 protected:
  // The task needs its secret file; without a storage file no storage is selected.
  void SetUp() override {
    // The base SetUp runs first. The task's secret file is then written for task 77, which every
    // run() call names with -T.
    EsignVerification::SetUp();
    kr_test::write_file(kr_cds_test::secret_file("77"), "secret-77\n");
  }

  // -M is passed only when a meta file is given. TMPDIR points at a test directory, so the tests
  // can check that unpacking the snapshot leaves nothing there. KR_TEST_MODULE is set to an empty
  // value, and the run may take up to 60 seconds.
  kr_test::ProcessResult run(const std::string& json, const std::string& meta_file, const std::string& tmp) {
    std::vector<std::string> argv{kr_module_program::program, "--verify_in_client_defined_storage", "--esign", json,
                                  "--sign_hash", "sha256", "-k", files_->path("public.pem"), "-T", "77"};
    if (!meta_file.empty()) argv.insert(argv.end(), {"-M", meta_file});
    kr_test::ProcessOptions options;
    options.env["KR_TEST_MODULE"] = "";
    options.env["TMPDIR"] = tmp;
    options.timeout = std::chrono::seconds(60);
    return kr_test::run_process(argv, options);
  }
};

// The snapshot file is the file whose signature is checked: the unpack keeps it, and leaves
// nothing behind.
TEST_F(EsignOperation, SignedSnapshotIsTrustedAndKept) {
  const kr_test::TempDir tmp;
  const kr_test::TempDir client;
  const std::string snapshot = client / "snapshot.snap";
  fs::copy_file(files_->path("snapshot.snap"), snapshot);
  const auto result =
      run(esign_json(files_->archive_name(), files_->archive_hex(), files_->snapshot_hex()), snapshot, tmp.path());
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, trusted)) << result.out;
  EXPECT_TRUE(fs::exists(snapshot));
  // An empty TMPDIR and no snapshot_dir at the root show that the unpack removed its working files
  // while leaving the client's snapshot file in place.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_FALSE(fs::exists("/snapshot.snap_dir"));
  expect_no_esign_files();
}

TEST_F(EsignOperation, ExitCodes) {
  const kr_test::TempDir tmp;
  const kr_test::TempDir client;
  kr_test::write_file(client / "broken.snap", "not a tar");
  struct Case {
    std::string name;
    std::string json;
    std::string meta_file;
    int exit_code;
    std::string out, err;
  };
  const std::string good = esign_json(files_->archive_name(), files_->archive_hex(), files_->snapshot_hex());
  // A wrong signature still ends with 0 and prints the wrong-status line. A JSON array is refused
  // with exit code 12, and a snapshot that is not a tar ends with 2 before any result line.
  const std::vector<Case> cases = {
      {"wrong_signature_still_succeeds", esign_json(files_->archive_name(), files_->snapshot_hex(), "00"),
       files_->path("snapshot.snap"), 0, wrong, ""},
      {"refused_json", "[]", files_->path("snapshot.snap"), 12, "", ": can't parse json: []"},
      {"snapshot_not_unpacked", good, client / "broken.snap", 2, "",
       "Unable to unpack snapshot file: \"" + client / "broken.snap" + "\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run(c.json, c.meta_file, tmp.path());
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, c.out)) << result.out;
    // The expected text may go to stderr or to the program's log file, so both are searched
    // together.
    EXPECT_TRUE(contains(result.err + program_log(), c.err)) << result.err;
    if (c.out.empty()) {
      EXPECT_FALSE(contains(result.out, "VERIFICATION RESULT:"));
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    expect_no_esign_files();
  }
}

TEST_F(EsignOperation, NeedEsignAnswersWithoutVerifying) {
  // --need_esign with verification answers 0. With deletion or an autonomous backup it answers 14.
  // None of the three prints a result line or a module PID, and no operation hook runs.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"--verify_in_client_defined_storage", "--need_esign", "-T", "77"}, 0},
      {{"--delete_from_client_defined_storage", "{}", "--need_esign", "-T", "77"}, 14},
      {{"-b", "R", "--autonomous", "-n", "N", "--need_esign"}, 14},
  };
  for (const auto& [arguments, exit_code] : cases) {
    SCOPED_TRACE(arguments.front());
    const auto outcome = kr_module_program::run(arguments, "autonomous=1");
    EXPECT_EQ(outcome.process.exit_code, exit_code) << outcome.process.out << outcome.process.err;
    EXPECT_FALSE(contains(outcome.process.out, "VERIFICATION RESULT:"));
    EXPECT_FALSE(contains(outcome.process.out, "MODULE PID:"));
    EXPECT_TRUE(kr_module_program::operation_hooks(outcome).empty());
  }
}

}  // namespace
