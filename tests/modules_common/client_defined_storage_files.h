// Task files of client-defined storages for the tests: the task secret file and the storage file,
// the latter enciphered by an implementation independent of ours, the OpenSSL provider
// "gostprov" (Debian's libengine-gost-openssl) through the openssl command line.
//
// Our counter block is the first two bytes of the initialisation text followed by 14 zero bytes.
// The provider's Kuznyechik-CTR takes an 8-byte IV as the upper half of its counter, so the IV
// handed to it is those two bytes and six zero bytes.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "kr_crypto.h"

namespace kr_cds_test {

inline constexpr const char* tasks_dir = "/opt/korvane/var/tasks";

inline std::string secret_file(const std::string& task_id) {
  return std::string(tasks_dir) + "/task_secret_" + task_id;
}

inline std::string storage_file(const std::string& task_id) {
  return std::string(tasks_dir) + "/" + task_id + ".client_defined_storages";
}

// The key the client derives from a secret: its first 32 bytes, or the secret filled with zero
// bytes up to 32.
inline std::string key_hex_of_secret(const std::string& secret) {
  std::string key = secret.substr(0, 32);
  key.resize(32, '\0');
  return kr_test::hex_of(key);
}

// Enciphers `plain` with Kuznyechik-CTR under the secret's key through the provider.
inline std::string oracle_encipher(const std::string& secret, const std::string& plain) {
  const kr_test::TempDir dir;
  const std::string in = dir / "plain";
  const std::string out = dir / "cipher";
  kr_test::write_file(in, plain);
  const std::string iv = kr_test::hex_of(std::string(korvane::crypto::default_iv_text.substr(0, 2))) + "000000000000";
  const auto result = kr_test::run_process({"openssl", "enc", "-provider", "gostprov", "-provider", "default",
                                            "-kuznyechik-ctr", "-K", key_hex_of_secret(secret), "-iv", iv, "-in", in,
                                            "-out", out});
  EXPECT_EQ(result.exit_code, 0) << "the test oracle failed (install libengine-gost-openssl)\n" << result.err;
  return kr_test::read_file(out);
}

// Writes the secret file with `secret_line` as its whole content (the secret and whatever
// follows it) and, unless `plain` is empty, the storage file holding `plain` enciphered under
// `secret`.
inline void write_task_files(const std::string& task_id, const std::string& secret_line, const std::string& secret,
                             const std::string& plain) {
  kr_test::write_file(secret_file(task_id), secret_line);
  if (!plain.empty()) kr_test::write_file(storage_file(task_id), oracle_encipher(secret, plain));
}

// One storage record line as the client writes it.
inline std::string local_directory_record(long long id, const std::string& directory) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":{\"local-directory\":\"" + directory + "\"}}";
}

inline std::string default_record(long long id) { return "{\"id\":" + std::to_string(id) + ",\"method\":{}}"; }

}  // namespace kr_cds_test
