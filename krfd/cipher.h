// Encrypted krfd archives: the cipher names of -C, the key file of -k, and the chunked,
// authenticated stream format that an archive's bytes take between compression and storage.
//
// Stream format (all numbers big-endian):
//   header, 80 bytes:
//     0  magic "\x89KRFDENC"
//     8  format version (1)
//     9  algorithm id (1 aes256, 2 kuznyechik)
//    10  two zero bytes
//    12  chunk size (4 bytes): plaintext bytes of every chunk but the last
//    16  salt (32 random bytes, new for every archive)
//    48  header tag: HMAC-SHA-256 under the header key over bytes 0 to 47
//   then the chunks, each its ciphertext (as long as its plaintext) followed by its tag.
//
// Every chunk but the last holds exactly the chunk size; the last one holds less (possibly
// nothing) and is sealed as the last. Chunk i is sealed with the 9-byte descriptor i (8 bytes)
// and a last-chunk flag (1 byte): a changed, reordered, dropped or appended chunk, a cut stream
// and bytes after the last chunk all fail authentication.
//
// Keys: HKDF-SHA-256 (OpenSSL) with the key file's 32 bytes as input key material and the
// header's salt derives a fresh key set per archive; the info texts name the purpose.
//   aes256:     AES-256-GCM, 12-byte nonce = 4 zero bytes + i; the descriptor is the additional
//               authenticated data; 16-byte tag.
//   kuznyechik: Kuznyechik in counter mode (GOST R 34.13-2015) with the initial counter i
//               followed by 8 zero bytes, then HMAC-SHA-256 under a separate key over the
//               descriptor and the ciphertext (encrypt-then-MAC); 32-byte tag.
// The header key proves the key file right before any chunk is opened, so a wrong key is told
// apart from a damaged chunk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_sink.h"
#include "byte_source.h"

namespace krfd {

enum class CipherAlgorithm : std::uint8_t { aes256 = 1, kuznyechik = 2 };

inline constexpr std::string_view no_cipher_name = "nocrypt";
inline constexpr std::size_t cipher_key_size = 32;
inline constexpr std::size_t cipher_header_size = 80;
inline constexpr std::size_t cipher_salt_size = 32;
inline constexpr std::size_t default_chunk_size = std::size_t{256} << 10;
inline constexpr std::array<unsigned char, 8> cipher_magic{0x89, 'K', 'R', 'F', 'D', 'E', 'N', 'C'};

std::string cipher_name(CipherAlgorithm algorithm);

// The algorithm a -C name asks for: none for no name or "nocrypt". Another name throws
// krfd::Error listing the names.
std::optional<CipherAlgorithm> cipher_from_name(const std::optional<std::string>& name);

std::size_t tag_size(CipherAlgorithm algorithm);

// 32 key bytes, wiped when the object goes.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::span<const unsigned char> bytes);
  ~SecretKey();
  SecretKey(const SecretKey& other) : SecretKey(other.bytes()) {}
  SecretKey& operator=(const SecretKey& other);

  std::span<const unsigned char, cipher_key_size> bytes() const { return bytes_; }

 private:
  std::array<unsigned char, cipher_key_size> bytes_{};
};

// Reads a key file: exactly 32 bytes, or 64 hexadecimal digits with one optional newline after
// them. A missing file, one of another shape, one that is not a regular file or one that users
// other than its owner may read or write throws krfd::Error; the message names the path, never
// a byte of the content.
SecretKey read_key_file(const std::string& path);

struct CipherRequest {
  CipherAlgorithm algorithm;
  SecretKey key;
};

// What -C and -k ask for, checked in full before anything is written: none without a cipher;
// a cipher without -k, an unknown name or a bad key file throw krfd::Error.
std::optional<CipherRequest> cipher_request(const std::optional<std::string>& name,
                                            const std::optional<std::string>& key_file);

// True when the bytes start like an encrypted archive (the magic).
bool starts_encrypted(std::string_view start);

// The keys of one archive, derived from the key file's key and the header's salt.
struct StreamKeys {
  SecretKey header;  // HMAC-SHA-256 key of the header tag
  SecretKey data;    // AES-256-GCM or Kuznyechik key
  SecretKey mac;     // HMAC-SHA-256 key of the chunk tags (kuznyechik only)
};
StreamKeys derive_stream_keys(const SecretKey& key, CipherAlgorithm algorithm,
                              std::span<const unsigned char, cipher_salt_size> salt);

class ChunkSealer;

// Encrypts the compressed archive and passes the encrypted stream on. The header goes out with
// the first bytes (or at finish()), so that a stage can give the sink its destination late.
// finish() seals the last chunk and must be called once after the last write; a stream that was
// not finished fails authentication when read.
class EncryptingSink : public ByteSink {
 public:
  EncryptingSink(ByteSink& next, const CipherRequest& cipher, std::size_t chunk_size = default_chunk_size);
  ~EncryptingSink() override;
  EncryptingSink(const EncryptingSink&) = delete;
  EncryptingSink& operator=(const EncryptingSink&) = delete;

  void write(const void* data, std::size_t size) override;
  void finish();

 private:
  void write_header_once();
  void seal(bool last);

  ByteSink& next_;
  std::unique_ptr<ChunkSealer> sealer_;
  std::size_t chunk_size_;
  std::array<unsigned char, cipher_header_size> header_{};
  bool header_written_ = false;
  std::vector<unsigned char> chunk_;  // plaintext of the chunk being filled, then its sealed form
  std::size_t filled_ = 0;
  std::uint64_t index_ = 0;
  bool finished_ = false;
};

// Checks and decrypts an encrypted stream as its bytes arrive, in pieces of any size, and passes
// the plaintext of each chunk on only once its tag checked out. A wrong key, another algorithm
// than the request's, a damaged or reordered chunk, a stream cut short or with bytes after its
// last chunk throw krfd::Error.
class DecryptingStream {
 public:
  explicit DecryptingStream(const CipherRequest& cipher);
  ~DecryptingStream();
  DecryptingStream(const DecryptingStream&) = delete;
  DecryptingStream& operator=(const DecryptingStream&) = delete;

  // The next stored bytes; writes the plaintext of every chunk they complete to `plain`.
  void take(const void* data, std::size_t size, ByteSink& plain);
  // The stored stream ended: checks and writes its last chunk.
  void end(ByteSink& plain);

 private:
  std::size_t take_header(const unsigned char* data, std::size_t size);
  void read_header();
  void open_chunk(bool last, ByteSink& plain);
  bool try_open_chunk(bool last, ByteSink& plain);

  CipherRequest cipher_;
  std::array<unsigned char, cipher_header_size> header_{};
  std::size_t header_filled_ = 0;
  std::unique_ptr<ChunkSealer> opener_;  // set once the header checked out
  std::vector<unsigned char> chunk_;     // the stored chunk being filled
  std::size_t filled_ = 0;
  std::uint64_t index_ = 0;
};

// Reads the encrypted stream from `raw` and gives the plaintext (see DecryptingStream).
// `already_read` is what the caller took from `raw` before (to look at the magic); it is the
// stream's start.
class DecryptingSource : public ByteSource {
 public:
  DecryptingSource(ByteSource& raw, const CipherRequest& cipher, std::string_view already_read = {});
  ~DecryptingSource() override;
  DecryptingSource(const DecryptingSource&) = delete;
  DecryptingSource& operator=(const DecryptingSource&) = delete;

  std::size_t read(void* data, std::size_t size) override;

 private:
  // Collects the plaintext that the stream passes on.
  class Plain : public ByteSink {
   public:
    void write(const void* data, std::size_t size) override;
    std::vector<unsigned char> bytes;
  };

  void fill_plain();

  ByteSource& raw_;
  DecryptingStream stream_;
  std::vector<unsigned char> raw_piece_;
  Plain plain_;
  std::size_t given_ = 0;  // of plain_'s bytes, handed out
  bool ended_ = false;
};

}  // namespace krfd
