/*
 * Counter-mode encryption of strings in hexadecimal, keyed by the first characters of a machine
 * fingerprint. encrypt_string pads with zero bytes, and decrypt_string relies on that padding
 * ending every text, to find where the plain text stops.
 */
#include "kr_fingerprint.h"

#include <sys/utsname.h>

#include <fstream>

#include "kr_crypto.h"
#include "kr_utils_common.h"

namespace kr_utils_common::server {

namespace crypto = korvane::crypto;

namespace {

constexpr std::string_view machine_id_file = "/etc/machine-id";

std::string first_line_of_machine_id() {
  std::ifstream file{std::string(machine_id_file)};
  std::string line;
  // A missing or unreadable file adds "" to the fingerprint rather than failing.
  if (file) std::getline(file, line);
  return line;
}

std::string system_name() {
  utsname names{};
  return uname(&names) == 0 ? std::string(names.sysname) : std::string();
}

// The leading 32 characters of the fingerprint are the key bytes as they stand (not decoded).
crypto::Key fingerprint_key() { return crypto::key_from_text(hardware_id().substr(0, crypto::kuznyechik_key_size)); }

std::string ctr_with_fingerprint(std::string_view data) {
  return crypto::ctr_transform(fingerprint_key(), crypto::counter_from_iv_text(crypto::default_iv_text), data);
}

}  // namespace

std::string hardware_id() {
  // The parts are joined without separators.
  const std::string data = get_nodename() + first_line_of_machine_id() + system_name();
  return crypto::to_hex(crypto::hmac_sha256(crypto::default_hmac_key, data));
}

void encrypt_string(std::string& text) {
  // Always at least one zero byte, so that decryption finds where the text ends.
  const std::size_t block = crypto::kuznyechik_block_size;
  // Length 5 pads to 16 with 11 zero bytes; length 16 pads to 32, because a full block still gets
  // a zero block.
  const std::size_t extended_length = (text.size() / block + 1) * block;
  std::string plain = text;
  plain.resize(extended_length, '\0');
  text = crypto::to_hex(ctr_with_fingerprint(plain));
}

bool decrypt_string(std::string& text) {
  const std::optional<std::string> cipher = crypto::from_hex(text);
  const bool whole_blocks =
      cipher && !cipher->empty() && cipher->size() % crypto::kuznyechik_block_size == 0;
  const std::string plain = whole_blocks ? ctr_with_fingerprint(*cipher) : std::string();
  // A wrong key or corrupted input mostly ends in a nonzero byte and is rejected here.
  if (plain.empty() || plain.back() != '\0') {
    text.clear();
    return false;
  }
  // A text that held a zero byte is cut at that byte.
  text = plain.substr(0, plain.find('\0'));
  return true;
}

}  // namespace kr_utils_common::server
