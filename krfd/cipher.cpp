/*
 * Encrypts an archive stream in authenticated chunks and decrypts it back. The stream is a header
 * (magic, version, cipher id, chunk size, random salt, then an HMAC of bytes 0 to 47 under a
 * header key), followed by chunks of chunk-size plaintext plus a tag; the last chunk is shorter
 * and may be empty. Per-archive keys come from the user's 32-byte key through HKDF over the salt.
 * A ChunkSealer seals each chunk bound to its index and a last flag. EncryptingSink writes this
 * format into a ByteSink, DecryptingStream checks it piece by piece, and DecryptingSource offers
 * that as a ByteSource.
 */
#include "cipher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "file_util.h"
#include "kr_crypto.h"
#include "krfd_error.h"

namespace krfd {
namespace {

// The value of header byte 8. read_header refuses every other value.
constexpr unsigned char format_version = 1;
// Eight bytes of big-endian chunk index, then one byte that is 1 only for the last chunk.
constexpr std::size_t descriptor_size = 9;
// The header's HMAC covers bytes 0 to 47 and is stored from offset 48, after the salt that starts
// at 16.
constexpr std::size_t header_tag_offset = 48;
constexpr std::size_t gcm_tag_size = 16;
constexpr std::size_t hmac_tag_size = 32;
// Chunk sizes outside 4 KiB to 16 MiB are refused by both the writer and the reader. The upper
// bound also keeps a chunk's length within the int that OpenSSL's update calls take.
constexpr std::size_t smallest_chunk = std::size_t{4} << 10;
constexpr std::size_t largest_chunk = std::size_t{16} << 20;
constexpr std::string_view names_text = "nocrypt, aes256, kuznyechik";

using Descriptor = std::array<unsigned char, descriptor_size>;

// Big-endian: the last byte gets the lowest eight bits, so 258 gives 00 00 00 00 00 00 01 02.
void put_u64(unsigned char* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<unsigned char>(value);
}

void put_u32(unsigned char* out, std::uint32_t value) {
  for (int i = 3; i >= 0; --i, value >>= 8) out[i] = static_cast<unsigned char>(value);
}

// Reads back what put_u32 wrote: the header's chunk size at bytes 12 to 15.
std::uint32_t get_u32(const unsigned char* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

// Authenticated with each chunk but never stored. The reader rebuilds it from its own count and
// from whether the chunk ends the stream, so a chunk that is moved, dropped or wrongly taken for
// the last one fails its tag.
Descriptor descriptor_of(std::uint64_t index, bool last) {
  Descriptor descriptor{};
  put_u64(descriptor.data(), index);
  descriptor[8] = last ? 1 : 0;
  return descriptor;
}

[[noreturn]] void openssl_failure(const std::string& what) { throw Error("OpenSSL failed: " + what); }

// ---- HMAC-SHA-256 over several pieces --------------------------------------------------------

struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

class Hmac {
 public:
  // Fetches HMAC, selects SHA-256 and sets the key once. Any failure throws.
  explicit Hmac(const SecretKey& key) : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
    if (!mac_) openssl_failure("HMAC");
    context_.reset(EVP_MAC_CTX_new(mac_.get()));
    if (!context_) openssl_failure("HMAC");
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(context_.get(), key.bytes().data(), key.bytes().size(), params) != 1) openssl_failure("HMAC");
  }

  // The tag of the pieces; the key stays set for the next tag.
  std::array<unsigned char, hmac_tag_size> tag(std::initializer_list<std::span<const unsigned char>> pieces) {
    // A null key restarts the MAC with the key set in the constructor, so one Hmac can tag any
    // number of chunks.
    if (EVP_MAC_init(context_.get(), nullptr, 0, nullptr) != 1) openssl_failure("HMAC");
    for (const auto piece : pieces) {
      if (EVP_MAC_update(context_.get(), piece.data(), piece.size()) != 1) openssl_failure("HMAC");
    }
    std::array<unsigned char, hmac_tag_size> out{};
    std::size_t length = 0;
    // A tag of any length other than 32 bytes counts as a failure too.
    if (EVP_MAC_final(context_.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
      openssl_failure("HMAC");
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MAC, MacFree> mac_;
  std::unique_ptr<EVP_MAC_CTX, MacFree> context_;
};

// CRYPTO_memcmp takes the same time wherever the bytes first differ. It gives 0 only when all of
// them are equal.
bool same_tag(const unsigned char* left, const unsigned char* right, std::size_t size) {
  return CRYPTO_memcmp(left, right, size) == 0;
}

// ---- Key derivation ------------------------------------------------------------------------

struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

// Derives cipher_key_size bytes with HKDF-SHA-256. `key` is the input key material, together with
// the header's salt and an `info` text naming the key's use. Distinct info texts give distinct
// keys from one secret and one salt.
SecretKey hkdf_sha256(const SecretKey& key, std::span<const unsigned char> salt, std::string info) {
  const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) openssl_failure("HKDF");
  const std::unique_ptr<EVP_KDF_CTX, KdfFree> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) openssl_failure("HKDF");
  char digest[] = "SHA256";
  auto* key_bytes = const_cast<unsigned char*>(key.bytes().data());
  auto* salt_bytes = const_cast<unsigned char*>(salt.data());
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key_bytes, key.bytes().size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_bytes, salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  std::array<unsigned char, cipher_key_size> out{};
  if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) openssl_failure("HKDF");
  SecretKey derived(out);
  // The stack copy is wiped, and the SecretKey returned wipes its own bytes when destroyed.
  OPENSSL_cleanse(out.data(), out.size());
  return derived;
}

}  // namespace

// ---- Sealing and opening one chunk -----------------------------------------------------------

// Encrypts and authenticates chunks in place, or checks and decrypts them, under one archive's keys.
class ChunkSealer {
 public:
  virtual ~ChunkSealer() = default;
  // The bytes that follow each chunk's data: 16 for GCM, 32 for the HMAC.
  virtual std::size_t tag_size() const = 0;
  // Encrypts `size` bytes in place and writes tag_size() bytes at `tag`. The descriptor is
  // authenticated but not encrypted, and `index` picks the nonce or counter.
  virtual void seal(const Descriptor& descriptor, std::uint64_t index, unsigned char* data, std::size_t size,
                    unsigned char* tag) = 0;
  // False when the tag does not match; `data` is then left in an unspecified state.
  virtual bool open(const Descriptor& descriptor, std::uint64_t index, unsigned char* data, std::size_t size,
                    const unsigned char* tag) = 0;
};

namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// AES-256-GCM with one encryption and one decryption context, each keyed once. A chunk only sets a
// new nonce in them.
class GcmSealer : public ChunkSealer {
 public:
  explicit GcmSealer(const SecretKey& key) : encrypt_(EVP_CIPHER_CTX_new()), decrypt_(EVP_CIPHER_CTX_new()) {
    if (!encrypt_ || !decrypt_ ||
        EVP_EncryptInit_ex(encrypt_.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(decrypt_.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr) != 1) {
      openssl_failure("AES-256-GCM");
    }
  }

  std::size_t tag_size() const override { return gcm_tag_size; }

  void seal(const Descriptor& descriptor, std::uint64_t index, unsigned char* data, std::size_t size,
            unsigned char* tag) override {
    EVP_CIPHER_CTX* context = encrypt_.get();
    const auto nonce = nonce_of(index);
    int length = 0;
    // The descriptor goes in as additional data, with a null output. An empty chunk skips the data
    // update, so its tag covers the descriptor alone.
    if (EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(context, nullptr, &length, descriptor.data(), descriptor.size()) != 1 ||
        (size > 0 && EVP_EncryptUpdate(context, data, &length, data, static_cast<int>(size)) != 1) ||
        EVP_EncryptFinal_ex(context, data + size, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, gcm_tag_size, tag) != 1) {
      openssl_failure("AES-256-GCM encryption");
    }
  }

  bool open(const Descriptor& descriptor, std::uint64_t index, unsigned char* data, std::size_t size,
            const unsigned char* tag) override {
    EVP_CIPHER_CTX* context = decrypt_.get();
    const auto nonce = nonce_of(index);
    int length = 0;
    // A failure while setting up throws. A wrong tag only shows in DecryptFinal, which then makes
    // open() return false.
    if (EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_DecryptUpdate(context, nullptr, &length, descriptor.data(), descriptor.size()) != 1 ||
        (size > 0 && EVP_DecryptUpdate(context, data, &length, data, static_cast<int>(size)) != 1) ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, gcm_tag_size, const_cast<unsigned char*>(tag)) != 1) {
      openssl_failure("AES-256-GCM decryption");
    }
    return EVP_DecryptFinal_ex(context, data + size, &length) == 1;
  }

 private:
  // Twelve bytes: four zero bytes, then the chunk index in big-endian order, so index 5 ends in 00
  // 00 00 05. Each archive's data key comes from its own random salt, so one index recurs only
  // under different keys.
  static std::array<unsigned char, 12> nonce_of(std::uint64_t index) {
    std::array<unsigned char, 12> nonce{};
    put_u64(nonce.data() + 4, index);
    return nonce;
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> encrypt_;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> decrypt_;
};

// Copies the data key's bytes into the support library's key type.
korvane::crypto::Key kuznyechik_key(const SecretKey& key) {
  korvane::crypto::Key out{};
  std::copy(key.bytes().begin(), key.bytes().end(), out.begin());
  return out;
}

// Kuznyechik in counter mode, then HMAC-SHA-256 of the descriptor and the ciphertext.
class KuznyechikSealer : public ChunkSealer {
 public:
  KuznyechikSealer(const SecretKey& data_key, const SecretKey& mac_key)
      : key_(kuznyechik_key(data_key)), mac_(mac_key) {}
  // The copied key is wiped with the sealer. Copies are deleted, so no second object holds it
  // unwiped.
  ~KuznyechikSealer() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  KuznyechikSealer(const KuznyechikSealer&) = delete;
  KuznyechikSealer& operator=(const KuznyechikSealer&) = delete;

  std::size_t tag_size() const override { return hmac_tag_size; }

  void seal(const Descriptor& descriptor, std::uint64_t index, unsigned char* data, std::size_t size,
            unsigned char* tag) override {
    // Encrypt, then MAC the descriptor with the ciphertext, as open() expects.
    apply_keystream(index, data, size);
    const auto computed = mac_.tag({descriptor, {data, size}});
    std::copy(computed.begin(), computed.end(), tag);
  }

  bool open(const Descriptor& descriptor, std::uint64_t index, unsigned char* data, std::size_t size,
            const unsigned char* tag) override {
    // The tag is checked on the ciphertext before anything is decrypted, so on a failure `data`
    // stays as it came.
    const auto computed = mac_.tag({descriptor, {data, size}});
    if (!same_tag(computed.data(), tag, computed.size())) return false;
    apply_keystream(index, data, size);
    return true;
  }

 private:
  // Chunk i uses the counters (i, 0), (i, 1), ...: 64 bits of chunk index, 64 of block index. The
  // support library's counter mode works on several blocks at once, far faster than block by block.
  void apply_keystream(std::uint64_t index, unsigned char* data, std::size_t size) const {
    korvane::crypto::Block counter{};
    // The first eight bytes hold the chunk index in big-endian order. The last eight start at zero
    // as the block counter, so chunk 3 starts at (3, 0).
    put_u64(counter.data(), index);
    const std::string combined =
        korvane::crypto::ctr_transform(key_, counter, {reinterpret_cast<const char*>(data), size});
    // The transform returns a new string. Its bytes are copied back in place, having the same
    // length.
    std::memcpy(data, combined.data(), size);
  }

  korvane::crypto::Key key_;
  Hmac mac_;
};

// Any algorithm other than aes256 gets the Kuznyechik sealer, the only one that uses keys.mac.
std::unique_ptr<ChunkSealer> make_sealer(CipherAlgorithm algorithm, const StreamKeys& keys) {
  if (algorithm == CipherAlgorithm::aes256) return std::make_unique<GcmSealer>(keys.data);
  return std::make_unique<KuznyechikSealer>(keys.data, keys.mac);
}

// The HMAC-SHA-256 of header bytes 0 to 47 under the header key. The writer stores it at offset
// 48, and the reader compares it there.
std::array<unsigned char, hmac_tag_size> header_tag(const StreamKeys& keys, const unsigned char* header) {
  return Hmac(keys.header).tag({{header, header_tag_offset}});
}

// Ids are the enum's values. Any other byte, such as one from a damaged header, gives nothing.
std::optional<CipherAlgorithm> algorithm_of_id(unsigned char id) {
  if (id == static_cast<unsigned char>(CipherAlgorithm::aes256)) return CipherAlgorithm::aes256;
  if (id == static_cast<unsigned char>(CipherAlgorithm::kuznyechik)) return CipherAlgorithm::kuznyechik;
  return std::nullopt;
}

}  // namespace

// ---- Names and keys ----------------------------------------------------------------------

std::string cipher_name(CipherAlgorithm algorithm) {
  // Every algorithm other than aes256 is named kuznyechik.
  return algorithm == CipherAlgorithm::aes256 ? "aes256" : "kuznyechik";
}

// An absent name and no_cipher_name both mean no encryption. An unknown name throws before
// anything is written.
std::optional<CipherAlgorithm> cipher_from_name(const std::optional<std::string>& name) {
  if (!name || *name == no_cipher_name) return std::nullopt;
  if (*name == "aes256") return CipherAlgorithm::aes256;
  if (*name == "kuznyechik") return CipherAlgorithm::kuznyechik;
  throw Error("unknown cipher '" + *name + "' (-C takes one of: " + std::string(names_text) + "); nothing was written");
}

std::size_t tag_size(CipherAlgorithm algorithm) {
  return algorithm == CipherAlgorithm::aes256 ? gcm_tag_size : hmac_tag_size;
}

// Exactly as many bytes as the key holds; any other length throws.
SecretKey::SecretKey(std::span<const unsigned char> bytes) {
  if (bytes.size() != bytes_.size()) throw Error("a cipher key has 32 bytes");
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// The key bytes are wiped when the key goes.
SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Overwrites this key's bytes with the other's, so no old key material stays behind.
SecretKey& SecretKey::operator=(const SecretKey& other) {
  bytes_ = other.bytes_;
  return *this;
}

namespace {

// Wipes a buffer that held key material when it goes.
struct WipedText {
  std::string text;
  // Wipes the string's current contents. Bytes left from an earlier, larger buffer are not
  // covered.
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// O_NONBLOCK keeps open from waiting on a FIFO before the type check rejects it. O_NOCTTY keeps a
// terminal from becoming the controlling one.
std::string read_key_bytes(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) throw Error("cannot open the key file " + path + ": " + std::strerror(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw Error("cannot read the key file " + path + ": " + std::strerror(errno));
  if (!S_ISREG(status.st_mode)) throw Error("the key file " + path + " is not a regular file");
  // Any group or other permission bit, execute included, refuses the file before its content is
  // read.
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw Error("the key file " + path + " may be read or written by other users; allow its owner alone (chmod 600)");
  }
  // A file of 67 bytes or more reads as 67, which read_key_file then rejects without reading
  // further.
  constexpr std::size_t longest = 66;  // 64 digits and a newline; one more byte tells a longer file
  std::string bytes(longest + 1, '\0');
  std::size_t got = 0;
  // Reads until the buffer is full or the file ends, retrying on EINTR. On a read error the buffer
  // is wiped before throwing.
  while (got < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      throw Error("cannot read the key file " + path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

// A 32-byte file is taken as the raw key, and this is tested first, so 32 characters are raw bytes
// even when they look like hex. Otherwise 64 hex digits, or 65 bytes ending in a newline, are
// decoded. Anything else throws. Each buffer that held key material is wiped on leaving.
SecretKey read_key_file(const std::string& path) {
  const WipedText content{read_key_bytes(path)};
  const std::string& bytes = content.text;
  const auto as_key = [](std::string_view raw) {
    return SecretKey({reinterpret_cast<const unsigned char*>(raw.data()), raw.size()});
  };
  if (bytes.size() == cipher_key_size) return as_key(bytes);
  std::string_view digits(bytes);
  if (digits.size() == 2 * cipher_key_size + 1 && digits.back() == '\n') digits.remove_suffix(1);
  if (digits.size() == 2 * cipher_key_size) {
    if (auto raw = korvane::crypto::from_hex(digits)) {
      const WipedText decoded{std::move(*raw)};
      return as_key(decoded.text);
    }
  }
  throw Error("the key file " + path +
              " holds no key: it must hold exactly 32 bytes, or 64 hexadecimal digits and at most one newline");
}

// Gives nothing when no cipher is asked for. A cipher without a key file, or with an empty path,
// throws before the key is read.
std::optional<CipherRequest> cipher_request(const std::optional<std::string>& name,
                                            const std::optional<std::string>& key_file) {
  const auto algorithm = cipher_from_name(name);
  if (!algorithm) return std::nullopt;
  if (!key_file || key_file->empty()) throw Error("-C " + *name + " needs -k, the key file");
  return CipherRequest{*algorithm, read_key_file(*key_file)};
}

// True when `start` begins with the magic; anything shorter than the magic gives false.
bool starts_encrypted(std::string_view start) {
  return start.size() >= cipher_magic.size() && std::equal(cipher_magic.begin(), cipher_magic.end(), start.begin(),
                                                          [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
}

// Each key has its own info text: "krfd archive v1 header", then "... aes256 data", or "...
// kuznyechik data" and "... kuznyechik mac". A data key therefore never serves both ciphers. For
// aes256, mac is left empty.
StreamKeys derive_stream_keys(const SecretKey& key, CipherAlgorithm algorithm,
                              std::span<const unsigned char, cipher_salt_size> salt) {
  const std::string prefix = "krfd archive v1 ";
  const std::string name = cipher_name(algorithm);
  StreamKeys keys{hkdf_sha256(key, salt, prefix + "header"), hkdf_sha256(key, salt, prefix + name + " data"), {}};
  if (algorithm == CipherAlgorithm::kuznyechik) keys.mac = hkdf_sha256(key, salt, prefix + name + " mac");
  return keys;
}

// ---- Encrypting stage ----------------------------------------------------------------------

EncryptingSink::EncryptingSink(ByteSink& next, const CipherRequest& cipher, std::size_t chunk_size)
    : next_(next), chunk_size_(chunk_size) {
  // The same bounds that read_header enforces, so whatever is written can be read back.
  if (chunk_size < smallest_chunk || chunk_size > largest_chunk) throw Error("unsupported cipher chunk size");
  std::copy(cipher_magic.begin(), cipher_magic.end(), header_.begin());
  header_[8] = format_version;
  header_[9] = static_cast<unsigned char>(cipher.algorithm);
  // Big-endian at bytes 12 to 15. Bytes 10 and 11 are left as header_ holds them; the reader
  // requires them to be zero.
  put_u32(header_.data() + 12, static_cast<std::uint32_t>(chunk_size));
  std::span<unsigned char, cipher_salt_size> salt(header_.data() + 16, cipher_salt_size);
  // A fresh salt for each archive, so each archive gets its own keys.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) openssl_failure("random salt");
  const StreamKeys keys = derive_stream_keys(cipher.key, cipher.algorithm, salt);
  // The tag covers bytes 0 to 47 and is written at 48, the last header field to be set.
  const auto tag = header_tag(keys, header_.data());
  std::copy(tag.begin(), tag.end(), header_.begin() + header_tag_offset);
  sealer_ = make_sealer(cipher.algorithm, keys);
  // Room for one chunk and its tag, so seal() can put the tag right after the data and send both
  // in a single write.
  chunk_.resize(chunk_size_ + sealer_->tag_size());
}

// The buffer held plaintext and is wiped.
EncryptingSink::~EncryptingSink() { OPENSSL_cleanse(chunk_.data(), chunk_.size()); }

// The header is sent at the first write or at finish, whichever comes first, so even an empty
// archive gets a header.
void EncryptingSink::write_header_once() {
  if (header_written_) return;
  next_.write(header_.data(), header_.size());
  header_written_ = true;
}

// With chunk size 4096, writes of 3000 and then 3000 bytes go as follows. The first only buffers.
// The second adds 1096 bytes, sealing chunk 0, and leaves 1904 bytes buffered.
void EncryptingSink::write(const void* data, std::size_t size) {
  if (finished_) throw Error("internal error: encrypted stream written after its end");
  write_header_once();
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const std::size_t piece = std::min(size, chunk_size_ - filled_);
    std::memcpy(chunk_.data() + filled_, bytes, piece);
    filled_ += piece;
    bytes += piece;
    size -= piece;
    // A full chunk is never the last one: the last always holds less than the chunk size.
    if (filled_ == chunk_size_) seal(false);
  }
}

// Seals what is buffered as the last chunk, even when nothing is. 8192 bytes at chunk size 4096
// give two full chunks and a last chunk of only its tag. Later calls do nothing, and writes after
// this throw.
void EncryptingSink::finish() {
  if (finished_) return;
  write_header_once();
  seal(true);
  finished_ = true;
}

// Index and last flag go into the descriptor. The chunk then goes out with its tag, and the buffer
// starts over for the next index.
void EncryptingSink::seal(bool last) {
  sealer_->seal(descriptor_of(index_, last), index_, chunk_.data(), filled_, chunk_.data() + filled_);
  next_.write(chunk_.data(), filled_ + sealer_->tag_size());
  ++index_;
  filled_ = 0;
}

// ---- Decrypting stage ----------------------------------------------------------------------

DecryptingStream::DecryptingStream(const CipherRequest& cipher) : cipher_(cipher) {}

DecryptingStream::~DecryptingStream() { OPENSSL_cleanse(chunk_.data(), chunk_.size()); }

// Bytes may arrive in pieces of any size, split anywhere. The header is filled first, then chunk_
// collects each stored chunk with its tag.
void DecryptingStream::take(const void* data, std::size_t size, ByteSink& plain) {
  if (size == 0) return;  // also no pointer to look at: an empty view may hold none
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Returns 0 once the header has been read, so every later byte goes to the chunks.
  const std::size_t used = take_header(bytes, size);
  bytes += used;
  size -= used;
  while (size > 0) {
    const std::size_t piece = std::min(size, chunk_.size() - filled_);
    std::memcpy(chunk_.data() + filled_, bytes, piece);
    filled_ += piece;
    bytes += piece;
    size -= piece;
    // Only the last chunk is shorter than a full one, so a full one is never the last.
    if (filled_ == chunk_.size()) open_chunk(false, plain);
  }
}

// Called once the raw stream has ended. What is still buffered must be a short last chunk; any
// other ending throws.
void DecryptingStream::end(ByteSink& plain) {
  if (!opener_) {
    // A partial header that does not begin with the magic is reported as an unencrypted archive,
    // including one shorter than the magic. Only a header that began correctly counts as
    // truncated.
    if (!starts_encrypted({reinterpret_cast<const char*>(header_.data()), header_filled_})) read_header();
    throw Error("the archive is truncated: it ends inside its encryption header");
  }
  // Nothing is buffered, so the stream stopped right after a full chunk. A writer always ends with
  // a short last chunk, if only a tag.
  if (filled_ == 0) {
    throw Error("the archive is truncated: its encrypted stream ends after chunk " + std::to_string(index_) +
                " without its last chunk");
  }
  // Fewer bytes than a tag cannot be a chunk: with a 16-byte GCM tag, 10 bytes are cut.
  if (filled_ < opener_->tag_size()) {
    throw Error("the archive is truncated: its encrypted stream ends inside chunk " + std::to_string(index_));
  }
  // The stream ends with a short chunk. Sealed as the last, it opens; one that does not is most
  // likely cut short, though no tag tells that apart from a last chunk changed or extended.
  if (!try_open_chunk(true, plain)) {
    throw Error("the archive is truncated, or damaged at its end: its encrypted stream ends inside chunk " +
                std::to_string(index_) + ", which fails authentication");
  }
}

// Fills the header from the stream's first bytes and checks it once whole; returns the bytes used.
std::size_t DecryptingStream::take_header(const unsigned char* data, std::size_t size) {
  // After the header, every byte belongs to the chunks.
  if (opener_) return 0;
  const std::size_t piece = std::min(size, header_.size() - header_filled_);
  std::memcpy(header_.data() + header_filled_, data, piece);
  header_filled_ += piece;
  if (header_filled_ == header_.size()) read_header();
  return piece;
}

// Checks run from what needs no key to what does: magic, version, cipher id and the cipher asked
// for, then the header tag under the derived key. Only after that come the chunk size and the zero
// bytes 10 and 11.
void DecryptingStream::read_header() {
  if (!starts_encrypted({reinterpret_cast<const char*>(header_.data()), header_filled_})) {
    throw Error("the archive is not encrypted, but -C " + cipher_name(cipher_.algorithm) +
                " was given: it is refused, since its content could not be authenticated");
  }
  if (header_[8] != format_version) {
    throw Error("the archive is encrypted in an unknown format (version " + std::to_string(header_[8]) + ")");
  }
  const auto algorithm = algorithm_of_id(header_[9]);
  if (!algorithm) throw Error("the archive is damaged: its encryption header names no known cipher");
  if (*algorithm != cipher_.algorithm) {
    throw Error("the archive is encrypted with " + cipher_name(*algorithm) + ", not with " +
                cipher_name(cipher_.algorithm) + " as -C asks");
  }
  const std::span<const unsigned char, cipher_salt_size> salt(header_.data() + 16, cipher_salt_size);
  const StreamKeys keys = derive_stream_keys(cipher_.key, *algorithm, salt);
  const auto expected = header_tag(keys, header_.data());
  if (!same_tag(expected.data(), header_.data() + header_tag_offset, expected.size())) {
    throw Error("cannot decrypt the archive: the key file holds another key than the one it was encrypted with "
                "(or the archive's encryption header is damaged)");
  }
  const std::size_t chunk_size = get_u32(header_.data() + 12);
  if (chunk_size < smallest_chunk || chunk_size > largest_chunk || header_[10] != 0 || header_[11] != 0) {
    throw Error("the archive is damaged: its encryption header is malformed");
  }
  opener_ = make_sealer(*algorithm, keys);
  // The buffer holds exactly one stored chunk of the writer's size with its tag, so filling it
  // marks a chunk boundary.
  chunk_.resize(chunk_size + opener_->tag_size());
}

// Checks and decrypts the chunk that was filled and passes its plaintext on.
void DecryptingStream::open_chunk(bool last, ByteSink& plain) {
  if (!try_open_chunk(last, plain)) {
    throw Error("the archive is damaged: its encrypted chunk " + std::to_string(index_) +
                " fails authentication (changed, reordered, cut short or extended)");
  }
}

// False, with nothing passed on, when the chunk fails authentication.
bool DecryptingStream::try_open_chunk(bool last, ByteSink& plain) {
  // The tag follows the data directly, as seal() put it. filled_ is at least a tag here.
  const std::size_t size = filled_ - opener_->tag_size();
  // On failure nothing is passed on and the index stays, so a caller's error names the chunk that
  // failed.
  if (!opener_->open(descriptor_of(index_, last), index_, chunk_.data(), size, chunk_.data() + size)) return false;
  plain.write(chunk_.data(), size);
  ++index_;
  filled_ = 0;
  return true;
}

// `already_read` holds bytes of this stream already taken from `raw`. They are fed first, so the
// header is read from its start. Later raw reads go in pieces of 64 KiB.
DecryptingSource::DecryptingSource(ByteSource& raw, const CipherRequest& cipher, std::string_view already_read)
    : raw_(raw), stream_(cipher), raw_piece_(std::size_t{64} << 10) {
  stream_.take(already_read.data(), already_read.size(), plain_);
}

DecryptingSource::~DecryptingSource() = default;

// An empty write is skipped, since its pointer may be null.
void DecryptingSource::Plain::write(const void* data, std::size_t size) {
  if (size == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  this->bytes.insert(this->bytes.end(), bytes, bytes + size);
}

// Feeds the stream until it gave plaintext or ended.
void DecryptingSource::fill_plain() {
  // A raw piece may complete only the header or part of a chunk and give no plaintext, so reading
  // goes on until some arrives or `raw` ends. At the end, stream_.end() opens the last chunk or
  // throws.
  plain_.bytes.clear();
  given_ = 0;
  while (plain_.bytes.empty() && !ended_) {
    const std::size_t got = raw_.read(raw_piece_.data(), raw_piece_.size());
    if (got == 0) {
      ended_ = true;
      stream_.end(plain_);
    } else {
      stream_.take(raw_piece_.data(), got, plain_);
    }
  }
}

// After the end the buffer stays empty, so this and every later call return 0.
std::size_t DecryptingSource::read(void* data, std::size_t size) {
  if (given_ == plain_.bytes.size()) fill_plain();
  const std::size_t piece = std::min(size, plain_.bytes.size() - given_);
  if (piece == 0) return 0;  // the end: the plaintext buffer may hold no memory at all
  std::memcpy(data, plain_.bytes.data() + given_, piece);
  given_ += piece;
  return piece;
}

}  // namespace krfd
