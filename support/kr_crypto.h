// The system's small crypto layer: SHA-256, HMAC-SHA-256 and streaming MD5 (through OpenSSL's
// libcrypto), the Kuznyechik block cipher (GOST R 34.12-2015) written here, its counter mode
// (GOST R 34.13-2015), and the few adapters the callers need: keys and counter blocks made from
// texts, and hexadecimal forms of digests and ciphertexts.
//
// Byte order: every block, key and digest is a byte array in the order its bytes are written in
// the standards' hexadecimal examples, which is also their order in memory and in files. Byte 0
// of a Kuznyechik block is its most significant byte (a_15 in the standard's notation); byte 0 of
// a key is k_255..k_248. The counter of the counter mode is a 128-bit big-endian number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::crypto {

// Defaults of the two built-in settings of this layer. Every program reads the values from here
// (through its settings, where these are the defaults), so that all of them derive the same lock
// file names, fingerprints and keystreams.
//
// HMAC key: 93 ASCII decimal digits, used as they stand as the key bytes (machine fingerprint and
// lock file names).
inline constexpr std::string_view default_hmac_key =
    "235557568008801995045695932753628710124901665865895257642567412615398820237267198416283808089";
// Initialisation text: 15 printable ASCII characters; only its first `iv_bytes_used` bytes enter
// the counter block (string encryption and the client-defined-storage file).
inline constexpr std::string_view default_iv_text = "F6p3dgFmmyWhGme";

inline constexpr std::size_t default_hmac_key_length = 93;
inline constexpr std::size_t default_iv_text_length = 15;
inline constexpr std::size_t iv_bytes_used = 2;

// ---- Digests (OpenSSL libcrypto) ----------------------------------------------------------

using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;

Sha256Digest sha256(std::string_view data);

// HMAC-SHA-256 as RFC 2104 defines it: a key longer than the 64-byte block is hashed first.
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// MD5 fed piece by piece. `finish` returns the digest and starts a new, empty digest, so one
// object can hash several inputs in turn. Not copyable (it owns an OpenSSL context); movable.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  Md5Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// ---- Hexadecimal forms ------------------------------------------------------------------

// Two lower-case hexadecimal digits per byte, first byte first ("0f" for 15).
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// Two lower-case hexadecimal digits per byte, last byte first: the form lock file names take
// their leading characters from.
std::string to_hex_reversed(std::span<const std::uint8_t> bytes);

// The bytes written by pairs of hexadecimal digits (either case). No value for a text of odd
// length or with a character that is not a hexadecimal digit.
std::optional<std::string> from_hex(std::string_view hex);

// ---- Kuznyechik (GOST R 34.12-2015) -----------------------------------------------------

inline constexpr std::size_t kuznyechik_block_size = 16;
inline constexpr std::size_t kuznyechik_key_size = 32;
using Block = std::array<std::uint8_t, kuznyechik_block_size>;
using Key = std::array<std::uint8_t, kuznyechik_key_size>;

class Kuznyechik {
 public:
  static constexpr std::size_t round_key_count = 10;
  using RoundKeys = std::array<Block, round_key_count>;

  explicit Kuznyechik(const Key& key);

  Block encrypt_block(const Block& plain) const;
  Block decrypt_block(const Block& cipher) const;
  const RoundKeys& round_keys() const { return round_keys_; }

 private:
  RoundKeys round_keys_;
};

// ---- Counter mode (GOST R 34.13-2015) ---------------------------------------------------

// Combines `data` by exclusive or with the keystream E_K(counter), E_K(counter + 1), ..., the
// counter a 128-bit big-endian number starting at `initial_counter`; a last piece shorter than a
// block uses the first bytes of its keystream block. Encryption and decryption are the same
// operation; the result has the length of `data`, with no padding.
std::string ctr_transform(const Key& key, const Block& initial_counter, std::string_view data);

// ---- Adapters for keys and counters made from texts -------------------------------------

// A key from the bytes of a text: its first 32 bytes, or the text followed by zero bytes when it
// is shorter (a task secret, the leading characters of a machine fingerprint).
Key key_from_text(std::string_view text);

// The initial counter block from an initialisation text: its first `iv_bytes_used` bytes, then
// zero bytes (a shorter text is filled with zero bytes too).
Block counter_from_iv_text(std::string_view iv_text);

}  // namespace korvane::crypto
