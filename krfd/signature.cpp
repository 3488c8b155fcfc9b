/*
 * Wraps OpenSSL for archive signatures. PEM keys are read from files of at most 1 MiB and parsed
 * from memory BIOs. A SHA-256 digest computed elsewhere is signed or verified through an EVP_PKEY
 * context set for SHA-256. OpenSSL failures become Error messages taken from its error queue, and
 * the deleter structs free each OpenSSL object when its unique_ptr goes.
 */
#include "signature.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

#include "file_util.h"
#include "krfd_error.h"

namespace krfd {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// 1 << 20 is 1048576 bytes; it caps both key files and passphrase files.
constexpr std::size_t key_file_limit = 1 << 20;

std::string openssl_error() {
  // Only the earliest queued error is shown; the queue is then cleared so a later message does not
  // pick up stale entries.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  // The text is cut to fit 256 bytes, including its terminating NUL.
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::unique_ptr<BIO, BioFree> memory_bio(const std::string& content) {
  // A memory BIO reads `content` in place without copying, so it must not outlive the string.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!bio) throw Error("out of memory");
  return bio;
}

std::string first_line(const std::string& text) {
  // The line ends at CR or LF, so "secret\r\n" gives "secret"; text without a line break is taken
  // whole.
  const auto end = text.find_first_of("\r\n");
  return text.substr(0, end);
}

std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> digest_context(EVP_PKEY* key, bool for_signing) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(EVP_PKEY_CTX_new(key, nullptr));
  if (!context) throw Error("signature: " + openssl_error());
  const int init = for_signing ? EVP_PKEY_sign_init(context.get()) : EVP_PKEY_verify_init(context.get());
  // Setting SHA-256 as the signature digest tells the key that its input is already a 32-byte
  // SHA-256 digest, which is signed without hashing it again.
  if (init != 1 || EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1) {
    throw Error("signature: this key type cannot sign a SHA-256 digest (use RSA, EC or DSA): " +
                openssl_error());
  }
  return context;
}

}  // namespace

PkeyPtr load_private_key(const std::string& key_path, const std::optional<std::string>& passphrase_file) {
  const std::string pem = read_small_file(key_path, key_file_limit);
  std::string passphrase = passphrase_file ? first_line(read_small_file(*passphrase_file, key_file_limit)) : "";
  auto bio = memory_bio(pem);
  // With no callback, OpenSSL's default one takes the last argument as a NUL-terminated
  // passphrase; an empty one serves for keys that are not encrypted.
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, passphrase.data()));
  // The passphrase is wiped before the result is checked, so it is wiped on failure as well.
  OPENSSL_cleanse(passphrase.data(), passphrase.size());
  if (!key) throw Error("cannot load the private key " + key_path + ": " + openssl_error());
  return key;
}

PkeyPtr load_public_key(const std::string& key_path) {
  const std::string pem = read_small_file(key_path, key_file_limit);
  // Each form is tried on a fresh BIO, because a failed read has already consumed the previous
  // one. The order is: a public key, then a certificate, then an unencrypted private key.
  if (PkeyPtr key{PEM_read_bio_PUBKEY(memory_bio(pem).get(), nullptr, nullptr, nullptr)}) return key;
  if (std::unique_ptr<X509, X509Free> certificate{PEM_read_bio_X509(memory_bio(pem).get(), nullptr, nullptr, nullptr)}) {
    if (PkeyPtr key{X509_get_pubkey(certificate.get())}) return key;
  }
  // A non-null empty passphrase keeps the default callback from prompting at the terminal for an
  // encrypted key.
  char no_passphrase[] = "";
  if (PkeyPtr key{PEM_read_bio_PrivateKey(memory_bio(pem).get(), nullptr, nullptr, no_passphrase)}) return key;
  throw Error("cannot load the public key " + key_path + ": " + openssl_error());
}

std::string sign_digest(EVP_PKEY* key, const Sha256Value& digest) {
  const auto context = digest_context(key, true);
  std::size_t size = 0;
  // The first call, with no buffer, only reports the largest size a signature can take.
  if (EVP_PKEY_sign(context.get(), nullptr, &size, digest.data(), digest.size()) != 1) {
    throw Error("signature: " + openssl_error());
  }
  std::vector<unsigned char> signature(size);
  if (EVP_PKEY_sign(context.get(), signature.data(), &size, digest.data(), digest.size()) != 1) {
    throw Error("signature: " + openssl_error());
  }
  // `size` now holds the length the second call actually wrote, which for EC and DSA can be less
  // than the first call's answer.
  return std::string(reinterpret_cast<const char*>(signature.data()), size);
}

bool verify_digest(EVP_PKEY* key, const Sha256Value& digest, const std::string& signature) {
  const auto context = digest_context(key, false);
  const int result = EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                     signature.size(), digest.data(), digest.size());
  // A mismatch (0) and an error (negative) both give false; clearing the queue keeps a failed
  // check from leaving errors for a later message.
  ERR_clear_error();
  return result == 1;
}

}  // namespace krfd
