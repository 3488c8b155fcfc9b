// Machine fingerprint and string encryption, checked against independent computations by the
// openssl command line (HMAC-SHA-256, and Kuznyechik-CTR through the gostprov provider).
#include "kr_fingerprint.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "kr_crypto.h"

namespace {

namespace crypto = korvane::crypto;
using kr_utils_common::server::decrypt_string;
using kr_utils_common::server::encrypt_string;
using kr_utils_common::server::hardware_id;

// What a machine with other names would see: a host name in a new UTS namespace and, when given,
// another machine-id file bind-mounted in a new mount namespace.
struct OtherMachine {
  std::string node_name;
  std::optional<std::string> machine_id_content;
};

using kr_test::read_all;

// Switches this process to its own host name and, when asked, its own machine-id. The steps run in
// order and it returns false at the first one that fails. Both namespaces are created before
// anything changes, so the new host name and the bind mount are seen only by this process.
// Creating namespaces needs the matching privilege.
bool become(const OtherMachine& machine, const std::string& scratch_file) {
  if (unshare(CLONE_NEWUTS | CLONE_NEWNS) != 0) return false;
  if (sethostname(machine.node_name.data(), machine.node_name.size()) != 0) return false;
  if (!machine.machine_id_content) return true;
  // Mount propagation under / is made private, recursively, before the bind mount. Otherwise,
  // where / is a shared mount, the bind over /etc/machine-id could spread to the parent's
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  kr_test::write_file(scratch_file, *machine.machine_id_content);
  return mount(scratch_file.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr) == 0;
}

// Runs `body` in a child process that sees `machine`; returns what the body returned.
std::string on_other_machine(const OtherMachine& machine, const std::function<std::string()>& body) {
  // The directory is created before the fork, so the child can write its machine-id file there.
  // The child ends with _exit, which runs no destructors, so only the parent removes the
  // directory.
  const kr_test::TempDir dir;
  int result_pipe[2];
  if (pipe(result_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    close(result_pipe[0]);
    // Exit code 2 means the machine could not be set up, and 1 means a short write. Either code
    // makes the parent's status check below fail.
    if (!become(machine, dir / "machine-id")) _exit(2);
    const std::string result = body();
    const ssize_t written = write(result_pipe[1], result.data(), result.size());
    _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  // The parent closes its copy of the write end so that read_all sees end of file once the child
  // exits. It reads before waitpid, so a child blocked on a full pipe cannot deadlock the wait.
  close(result_pipe[1]);
  std::string result = read_all(result_pipe[0]);
  close(result_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return result;
}

// HMAC-SHA-256 of `data` under the built-in key, computed by the openssl command line.
std::string openssl_hmac(const std::string& data) {
  // With -r, openssl prints the digest, a space and the input name. Cutting at the first space
  // leaves only the lowercase hex digest.
  kr_test::ProcessOptions options;
  options.stdin_text = data;
  const auto result = kr_test::run_process(
      {"openssl", "dgst", "-sha256", "-r", "-hmac", std::string(crypto::default_hmac_key)}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out.substr(0, result.out.find(' '));
}

std::string shell_output(const std::string& command) {
  const auto result = kr_test::run_shell(command);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

// tr deletes the line ends, so the three values join with nothing between them, as the
// fingerprint's input does. Only the first machine-id line is read.
std::string first_machine_id_line() { return shell_output("head -n 1 /etc/machine-id | tr -d '\\n'"); }
std::string system_name() { return shell_output("uname -s | tr -d '\\n'"); }
std::string node_name() { return shell_output("uname -n | tr -d '\\n'"); }

// Uppercase digits are rejected, and an empty text passes.
bool is_lower_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); });
}

// ---- Fingerprint ---------------------------------------------------------------------------

TEST(HardwareIdTest, IsTheHmacOfNodeNameMachineIdAndSystemName) {
  const std::string id = hardware_id();
  // Sixty-four hex digits are the 32 bytes of a SHA-256 HMAC.
  EXPECT_EQ(id.size(), 64u);
  EXPECT_TRUE(is_lower_hex(id)) << id;
  EXPECT_EQ(id, openssl_hmac(node_name() + first_machine_id_line() + system_name()));
  // A second call gives the same value.
  EXPECT_EQ(hardware_id(), id);
}

TEST(HardwareIdTest, FollowsTheHostNameAndTheFirstLineOfTheMachineId) {
  const std::string id = hardware_id();
  const std::string os = system_name();
  // The first case keeps the real machine-id. The second uses only the first line of a two-line
  // file. The third uses an empty machine-id file, so the input is just the host name followed by
  // the system name.
  const std::vector<std::pair<OtherMachine, std::string>> cases = {
      {{"kr-other-host", std::nullopt}, "kr-other-host" + first_machine_id_line() + os},
      {{"kr-other-host", "0123456789abcdef\nsecond line\n"}, "kr-other-host0123456789abcdef" + os},
      {{"kr-third", ""}, "kr-third" + os},
  };
  for (const auto& [machine, data] : cases) {
    SCOPED_TRACE("host " + machine.node_name);
    const std::string other = on_other_machine(machine, [] { return hardware_id(); });
    // This expects the current host not to be named kr-other-host already.
    EXPECT_NE(other, id);
    EXPECT_EQ(other, openssl_hmac(data));
  }
}

// ---- Encryption ---------------------------------------------------------------------------

class StringEncryptionTest : public ::testing::Test {
 protected:
  // Kuznyechik-CTR by the gostprov provider, keyed as the fingerprint encryption is.
  std::string oracle_encrypt(const std::string& padded) {
    const std::string in = dir_ / "in.bin";
    const std::string out = dir_ / "out.bin";
    kr_test::write_file(in, padded);
    // The key is the first 32 characters of the hex fingerprint, taken as bytes. Hex-encoding them
    // gives the 64 digits of a 32-byte key.
    const std::string key_hex = crypto::to_hex(std::string_view(hardware_id()).substr(0, 32));
    // Two bytes of the built-in IV text make 4 hex digits. Twelve zeros then complete the 16
    // digits of an 8-byte IV.
    const std::string iv_hex = crypto::to_hex(crypto::default_iv_text.substr(0, 2)) + "000000000000";
    const auto result =
        kr_test::run_process({"openssl", "enc", "-provider", "gostprov", "-provider", "default",
                              "-kuznyechik-ctr", "-K", key_hex, "-iv", iv_hex, "-in", in, "-out", out});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return crypto::to_hex(kr_test::read_file(out));
  }

  kr_test::TempDir dir_;
};

TEST_F(StringEncryptionTest, PadsWithOneToSixteenZeroBytesAndMatchesTheOracle) {
  struct Case {
    std::size_t length;
    std::size_t padded_length;
  };
  // The padded length is (length / 16 + 1) * 16, so a full block still gains 16 zero bytes. For
  // example, 16 gives 32, and 100 gives 6 * 16 + 16 = 112.
  const std::vector<Case> cases = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {100, 112}};
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    std::string plain;
    // Cycling letters a to z contain no zero byte, so every zero in the padded text comes from
    // padding.
    for (std::size_t i = 0; i < c.length; ++i) plain += static_cast<char>('a' + i % 26);
    std::string text = plain;
    encrypt_string(text);
    // Two hex digits stand for each cipher byte.
    EXPECT_EQ(text.size(), 2 * c.padded_length);
    EXPECT_TRUE(is_lower_hex(text)) << text;
    std::string padded = plain;
    padded.resize(c.padded_length, '\0');
    EXPECT_EQ(text, oracle_encrypt(padded));
  }
}

TEST_F(StringEncryptionTest, DecryptGivesThePlainTextBack) {
  const std::vector<std::string> texts = {"",
                                          "p",
                                          "fifteen chars!!",
                                          "exactly sixteen.",
                                          "with\nline ends\tand tabs",
                                          "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
                                          std::string(1000, 'x') + "end"};
  for (const std::string& plain : texts) {
    SCOPED_TRACE("plain \"" + plain.substr(0, 40) + "\"");
    std::string text = plain;
    encrypt_string(text);
    // This copy is the same cipher text with every digit in uppercase.
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    EXPECT_TRUE(decrypt_string(text));
    EXPECT_EQ(text, plain);
    EXPECT_TRUE(decrypt_string(upper));  // digits of either case, as a hexadecimal stream reads them
    EXPECT_EQ(upper, plain);
  }
}

TEST_F(StringEncryptionTest, DecryptStopsAtTheFirstZeroByteOfThePlainText) {
  // The explicit length of 12 keeps the zero byte inside the string. Decryption cuts there, so
  // "after" is lost.
  std::string text("before\0after", 12);
  encrypt_string(text);
  EXPECT_TRUE(decrypt_string(text));
  EXPECT_EQ(text, "before");
}

TEST_F(StringEncryptionTest, DecryptRefusesTextsThatNoEncryptionMakes) {
  std::string valid = "some secret";
  encrypt_string(valid);
  std::string last_byte_changed = valid;  // the plain text's closing zero byte turns into 0x01
  // In CTR mode a changed cipher byte changes only the same plain byte. The closing padding byte
  // of "some secret" (11 bytes padded to 16) therefore stops being zero.
  last_byte_changed.back() = last_byte_changed.back() == '0' ? '1' : '0';
  // Cases: 63 digits; 32 digits ending in non-hex; a blank or a sign, which a lenient number
  // parser could accept; 30 digits, which are 15 bytes and not a whole block; and a valid length
  // with a nonzero final byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty text", ""},
      {"odd number of digits", valid.substr(0, valid.size() - 1)},
      {"not hexadecimal", std::string(30, '0') + "zz"},
      {"blank inside", valid.substr(0, 10) + " " + valid.substr(11)},
      {"sign inside", "+" + valid.substr(1)},
      {"part of a block", valid.substr(0, 30)},
      {"no closing zero byte", last_byte_changed},
  };
  for (const auto& [description, cipher] : cases) {
    SCOPED_TRACE(description);
    std::string text = cipher;
    EXPECT_FALSE(decrypt_string(text));
    // A refused text is left empty.
    EXPECT_EQ(text, "");
  }
}

TEST_F(StringEncryptionTest, AnotherFingerprintDoesNotGiveThePlainTextBack) {
  const std::string plain = "secret of this machine";
  // The child has another host name, so its fingerprint, and the key taken from it, differ. Its 22
  // bytes pad to 32, which is 64 hex digits.
  const std::string cipher =
      on_other_machine({"kr-other-host", std::nullopt}, [&] {
        std::string text = plain;
        encrypt_string(text);
        return text;
      });
  ASSERT_EQ(cipher.size(), 64u);
  std::string text = cipher;
  const bool decrypted = decrypt_string(text);
  // Decryption may either fail or yield other bytes. Only getting the plain text back fails the
  // test.
  EXPECT_FALSE(decrypted && text == plain);
}

}  // namespace
