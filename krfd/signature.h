// Archive signatures: a SHA-256 digest of the archive bytes signed with a PEM private key (RSA,
// EC or DSA), stored as the raw signature bytes. It is the form that
// "openssl dgst -sha256 -sign KEY" writes and "openssl dgst -sha256 -verify PUB -signature SIG"
// checks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <openssl/evp.h>

#include "digest.h"

namespace krfd {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Loads a private key; an encrypted key is opened with the first line of passphrase_file.
PkeyPtr load_private_key(const std::string& key_path, const std::optional<std::string>& passphrase_file);

// Loads a public key, or the public half of a certificate or of a private key.
PkeyPtr load_public_key(const std::string& key_path);

std::string sign_digest(EVP_PKEY* key, const Sha256Value& digest);
bool verify_digest(EVP_PKEY* key, const Sha256Value& digest, const std::string& signature);

}  // namespace krfd
