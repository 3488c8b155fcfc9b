#include "kr_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace korvane::crypto {

namespace {

// ---- OpenSSL helpers ------------------------------------------------------------------------

[[noreturn]] void throw_openssl_failure(const char* what) {
  throw std::runtime_error(std::string("OpenSSL: ") + what + " failed");
}

struct EvpMdCtxDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;

EvpMdCtxPtr new_digest_context(const EVP_MD* type) {
  EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), type, nullptr) != 1) {
    throw_openssl_failure("digest initialisation");
  }
  return context;
}

// ---- Kuznyechik building blocks -------------------------------------------------------------
//
// The non-linear bijection pi of GOST R 34.12-2015 (RFC 7801, section 4.1).
constexpr std::array<std::uint8_t, 256> pi = {
    252, 238, 221, 17,  207, 110, 49,  22,  251, 196, 250, 218, 35,  197, 4,   77,
    233, 119, 240, 219, 147, 46,  153, 186, 23,  54,  241, 187, 20,  205, 95,  193,
    249, 24,  101, 90,  226, 92,  239, 33,  129, 28,  60,  66,  139, 1,   142, 79,
    5,   132, 2,   174, 227, 106, 143, 160, 6,   11,  237, 152, 127, 212, 211, 31,
    235, 52,  44,  81,  234, 200, 72,  171, 242, 42,  104, 162, 253, 58,  206, 204,
    181, 112, 14,  86,  8,   12,  118, 18,  191, 114, 19,  71,  156, 183, 93,  135,
    21,  161, 150, 41,  16,  123, 154, 199, 243, 145, 120, 111, 157, 158, 178, 177,
    50,  117, 25,  61,  255, 53,  138, 126, 109, 84,  198, 128, 195, 189, 13,  87,
    223, 245, 36,  169, 62,  168, 67,  201, 215, 121, 214, 246, 124, 34,  185, 3,
    224, 15,  236, 222, 122, 148, 176, 188, 220, 232, 40,  80,  78,  51,  10,  74,
    167, 151, 96,  115, 30,  0,   98,  68,  26,  184, 56,  130, 100, 159, 38,  65,
    173, 69,  70,  146, 39,  94,  85,  47,  140, 163, 165, 125, 105, 213, 149, 59,
    7,   88,  179, 64,  134, 172, 29,  247, 48,  55,  107, 228, 136, 217, 231, 137,
    225, 27,  131, 73,  76,  63,  248, 254, 141, 83,  170, 144, 202, 216, 133, 97,
    32,  113, 103, 164, 45,  43,  9,   91,  203, 155, 37,  208, 190, 229, 108, 82,
    89,  166, 116, 210, 230, 244, 180, 192, 209, 102, 175, 194, 57,  75,  99,  182,
};

constexpr std::array<std::uint8_t, 256> invert(const std::array<std::uint8_t, 256>& table) {
  std::array<std::uint8_t, 256> inverse{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    inverse[table[i]] = static_cast<std::uint8_t>(i);
  }
  return inverse;
}

constexpr bool is_permutation(const std::array<std::uint8_t, 256>& table) {
  std::array<bool, 256> seen{};
  for (const std::uint8_t value : table) {
    if (seen[value]) return false;
    seen[value] = true;
  }
  return true;
}
static_assert(is_permutation(pi), "pi must be a bijection");

constexpr std::array<std::uint8_t, 256> pi_inverse = invert(pi);

// Multiplication in GF(2^8) modulo p(x) = x^8 + x^7 + x^6 + x + 1.
constexpr std::uint8_t gf_multiply(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    const bool carry = (a & 0x80) != 0;
    a = static_cast<std::uint8_t>(a << 1);
    if (carry) a ^= 0xC3;  // x^8 = x^7 + x^6 + x + 1
    b >>= 1;
  }
  return product;
}

// Coefficients of the linear function l, applied to a_15 .. a_0, that is to block bytes 0 .. 15.
constexpr std::array<std::uint8_t, 16> l_coefficients = {148, 32, 133, 16, 194, 192, 1, 251,
                                                         1,   192, 194, 16, 133, 32, 148, 1};

std::uint8_t linear_l(const Block& block) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < block.size(); ++i) sum ^= gf_multiply(block[i], l_coefficients[i]);
  return sum;
}

// R(a_15 || .. || a_0) = l(a_15, .., a_0) || a_15 || .. || a_1: bytes move one place towards the
// end and l of the old block becomes byte 0.
Block transform_r(const Block& block) {
  Block shifted{};
  shifted[0] = linear_l(block);
  for (std::size_t i = 1; i < block.size(); ++i) shifted[i] = block[i - 1];
  return shifted;
}

// The inverse of R: bytes move one place towards the front and byte 15 is recovered through l.
Block transform_r_inverse(const Block& block) {
  Block shifted{};
  for (std::size_t i = 0; i + 1 < block.size(); ++i) shifted[i] = block[i + 1];
  shifted[15] = block[0];
  shifted[15] = linear_l(shifted);  // l(a_14, .., a_0, a_15)
  return shifted;
}

Block transform_l(Block block) {
  for (std::size_t round = 0; round < 16; ++round) block = transform_r(block);
  return block;
}

Block transform_l_inverse(Block block) {
  for (std::size_t round = 0; round < 16; ++round) block = transform_r_inverse(block);
  return block;
}

Block transform_s_inverse(Block block) {
  for (auto& byte : block) byte = pi_inverse[byte];
  return block;
}

void xor_into(Block& target, const Block& other) {
  for (std::size_t i = 0; i < target.size(); ++i) target[i] ^= other[i];
}

// ---- Fast L(S(x)) -------------------------------------------------------------------------
//
// A block as two 64-bit words holding its bytes 0..7 and 8..15 as they lie in memory. Exclusive
// or of words is exclusive or of the bytes, whatever the machine's byte order; only picking one
// byte out of a word depends on it (see `block_position`).
struct alignas(16) Words {
  std::uint64_t half[2];
};

Words words_of(const Block& block) {
  Words words;
  std::memcpy(words.half, block.data(), sizeof words.half);
  return words;
}

Block block_of(const Words& words) {
  Block block;
  std::memcpy(block.data(), words.half, sizeof words.half);
  return block;
}

void xor_into(Words& target, const Words& other) {
  target.half[0] ^= other.half[0];
  target.half[1] ^= other.half[1];
}

// A lane is one byte of the word form: lane 8 * h + k is bits 8k..8k+7 of half h. Its place in
// the block follows the machine's byte order.
constexpr std::size_t block_position(std::size_t lane) {
  const std::size_t shift_index = lane % 8;
  const std::size_t in_half = std::endian::native == std::endian::little ? shift_index : 7 - shift_index;
  return lane - shift_index + in_half;
}

// L(S(x)) is linear in the bytes of x after pi, so it is the exclusive or of 16 table rows:
// row `lane`, entry v holds L of the block whose byte at that lane is pi(v) and whose other
// bytes are zero. 16 rows of 256 entries of 16 bytes: 64 KiB, built once from the plain L.
using LsTable = std::array<std::array<Words, 256>, 16>;

std::unique_ptr<const LsTable> make_ls_table() {
  auto table = std::make_unique<LsTable>();
  for (std::size_t lane = 0; lane < 16; ++lane) {
    for (std::size_t value = 0; value < 256; ++value) {
      Block unit{};
      unit[block_position(lane)] = pi[value];
      (*table)[lane][value] = words_of(transform_l(unit));
    }
  }
  return table;
}

const LsTable& ls_table() {
  static const std::unique_ptr<const LsTable> table = make_ls_table();
  return *table;
}

// Plain 64-bit shifts pick the bytes; on x86-64 this measured faster than taking them out of an
// SSE2 register (pextrw).
Words transform_ls(const LsTable& table, const Words& block) {
  Words result{};
#pragma GCC unroll 16
  for (std::size_t lane = 0; lane < 16; ++lane) {
    const std::uint64_t word = block.half[lane / 8];
    const auto value = static_cast<std::uint8_t>(word >> (8 * (lane % 8)));
    xor_into(result, table[lane][value]);
  }
  return result;
}

Block transform_ls(const Block& block) {
  return block_of(transform_ls(ls_table(), words_of(block)));
}

// The round keys in word form, with the table, for enciphering many blocks under one key.
class BlockEncryptor {
 public:
  explicit BlockEncryptor(const Kuznyechik::RoundKeys& round_keys) : table_(ls_table()) {
    for (std::size_t i = 0; i < round_keys.size(); ++i) round_keys_[i] = words_of(round_keys[i]);
  }

  // E = X[K_10] LSX[K_9] .. LSX[K_1], on several blocks at once: one block's rounds form a chain
  // of dependent table loads, and working round by round across independent blocks lets the
  // processor overlap those chains.
  template <std::size_t Count>
  void encrypt(std::array<Words, Count>& states) const {
    for (std::size_t round = 0; round + 1 < round_keys_.size(); ++round) {
      for (Words& state : states) {
        xor_into(state, round_keys_[round]);
        state = transform_ls(table_, state);
      }
    }
    for (Words& state : states) xor_into(state, round_keys_.back());
  }

  Words encrypt(const Words& block) const {
    std::array<Words, 1> states{block};
    encrypt(states);
    return states[0];
  }

 private:
  const LsTable& table_;
  std::array<Words, Kuznyechik::round_key_count> round_keys_;
};

// The iteration constants C_i = L(Vec128(i)), i = 1..32; Vec128(i) has i in its last byte.
Block iteration_constant(std::uint8_t index) {
  Block vector{};
  vector[15] = index;
  return transform_l(vector);
}

// ---- Counter -----------------------------------------------------------------------------

void increment_big_endian(Block& counter) {
  for (std::size_t i = counter.size(); i-- > 0;) {
    if (++counter[i] != 0) return;
  }
}

}  // namespace

// ---- Digests -------------------------------------------------------------------------------

Sha256Digest sha256(std::string_view data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw_openssl_failure("SHA-256");
  }
  return digest;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  const auto* result = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                            digest.data(), &length);
  if (result == nullptr || length != digest.size()) throw_openssl_failure("HMAC-SHA-256");
  return digest;
}

struct Md5::Context {
  EvpMdCtxPtr evp = new_digest_context(EVP_md5());
};

Md5::Md5() : context_(std::make_unique<Context>()) {}
Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(context_->evp.get(), data, size) != 1) throw_openssl_failure("MD5 update");
}

Md5Digest Md5::finish() {
  Md5Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->evp.get(), digest.data(), &length) != 1 ||
      length != digest.size() || EVP_DigestInit_ex(context_->evp.get(), EVP_md5(), nullptr) != 1) {
    throw_openssl_failure("MD5 finish");
  }
  return digest;
}

// ---- Hexadecimal forms -------------------------------------------------------------------

namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

void append_hex(std::string& out, std::uint8_t byte) {
  out += hex_digits[byte >> 4];
  out += hex_digits[byte & 0x0F];
}

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) append_hex(out, byte);
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string to_hex_reversed(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) append_hex(out, *it);
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

// ---- Kuznyechik --------------------------------------------------------------------------

// Key schedule: K_1 and K_2 are the two halves of the key; each further pair comes from the
// previous one through eight Feistel steps F[C](a_1, a_0) = (LSX[C](a_1) xor a_0, a_1).
Kuznyechik::Kuznyechik(const Key& key) : round_keys_{} {
  Block left{};
  Block right{};
  std::copy(key.begin(), key.begin() + 16, left.begin());
  std::copy(key.begin() + 16, key.end(), right.begin());
  round_keys_[0] = left;
  round_keys_[1] = right;
  for (std::size_t pair = 1; pair < round_key_count / 2; ++pair) {
    for (std::size_t step = 1; step <= 8; ++step) {
      Block mixed = left;
      xor_into(mixed, iteration_constant(static_cast<std::uint8_t>(8 * (pair - 1) + step)));
      mixed = transform_ls(mixed);
      xor_into(mixed, right);
      right = left;
      left = mixed;
    }
    round_keys_[2 * pair] = left;
    round_keys_[2 * pair + 1] = right;
  }
}

Block Kuznyechik::encrypt_block(const Block& plain) const {
  return block_of(BlockEncryptor(round_keys_).encrypt(words_of(plain)));
}

// D = X[K_1] S^-1 L^-1 X[K_2] .. S^-1 L^-1 X[K_10]
Block Kuznyechik::decrypt_block(const Block& cipher) const {
  Block state = cipher;
  xor_into(state, round_keys_[round_key_count - 1]);
  for (std::size_t round = round_key_count - 1; round-- > 0;) {
    state = transform_s_inverse(transform_l_inverse(state));
    xor_into(state, round_keys_[round]);
  }
  return state;
}

// ---- Counter mode -----------------------------------------------------------------------

namespace {

// Combines `Count` whole blocks at `bytes` with the keystream from `counter` on, and moves the
// counter past them.
template <std::size_t Count>
void xor_keystream_blocks(const BlockEncryptor& cipher, Block& counter, char* bytes) {
  std::array<Words, Count> keystream;
  for (Words& block : keystream) {
    block = words_of(counter);
    increment_big_endian(counter);
  }
  cipher.encrypt(keystream);
  for (const Words& block : keystream) {
    Words piece;
    std::memcpy(piece.half, bytes, sizeof piece.half);
    xor_into(piece, block);
    std::memcpy(bytes, piece.half, sizeof piece.half);
    bytes += kuznyechik_block_size;
  }
}

}  // namespace

std::string ctr_transform(const Key& key, const Block& initial_counter, std::string_view data) {
  constexpr std::size_t batch_blocks = 8;
  constexpr std::size_t batch_size = batch_blocks * kuznyechik_block_size;
  const BlockEncryptor cipher(Kuznyechik(key).round_keys());
  Block counter = initial_counter;
  std::string out(data);
  char* const bytes = out.data();
  std::size_t offset = 0;
  for (; out.size() - offset >= batch_size; offset += batch_size) {
    xor_keystream_blocks<batch_blocks>(cipher, counter, bytes + offset);
  }
  for (; out.size() - offset >= kuznyechik_block_size; offset += kuznyechik_block_size) {
    xor_keystream_blocks<1>(cipher, counter, bytes + offset);
  }
  if (offset < out.size()) {
    const Block keystream = block_of(cipher.encrypt(words_of(counter)));
    for (std::size_t i = 0; offset + i < out.size(); ++i) {
      bytes[offset + i] = static_cast<char>(static_cast<std::uint8_t>(bytes[offset + i]) ^ keystream[i]);
    }
  }
  return out;
}

// ---- Adapters ---------------------------------------------------------------------------

Key key_from_text(std::string_view text) {
  Key key{};
  const std::size_t used = std::min(text.size(), key.size());
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(used), key.begin());
  return key;
}

Block counter_from_iv_text(std::string_view iv_text) {
  Block counter{};
  const std::size_t used = std::min(iv_text.size(), iv_bytes_used);
  std::copy(iv_text.begin(), iv_text.begin() + static_cast<std::ptrdiff_t>(used), counter.begin());
  return counter;
}

}  // namespace korvane::crypto
