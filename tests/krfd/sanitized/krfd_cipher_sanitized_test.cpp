// The archive cipher's decrypting side, built with the undefined-behaviour sanitizer, which stops
// the program at the first report: empty views and an ended stream must never hand a null
// pointer to memcpy.
#include <string>

#include <gtest/gtest.h>

#include "../string_streams.h"
#include "cipher.h"
#include "krfd_error.h"

namespace {

using krfd_test::StringSink;
using krfd_test::StringSource;

krfd::CipherRequest request() {
  const unsigned char key[krfd::cipher_key_size] = {1, 2, 3};
  return {krfd::CipherAlgorithm::aes256, krfd::SecretKey(key)};
}

TEST(DecryptingSourceSanitized, NothingReadBeforeAndAFewBytesThatAreNoArchive) {
  StringSource raw(std::string("\x03\x00\x00\x00", 4));
  krfd::DecryptingSource decrypting(raw, request());
  char buffer[16];
  EXPECT_THROW(decrypting.read(buffer, sizeof buffer), krfd::Error);
}

TEST(DecryptingSourceSanitized, AnEmptyStreamReadsAsNoArchive) {
  StringSource raw("");
  krfd::DecryptingSource decrypting(raw, request(), std::string_view());
  char buffer[16];
  EXPECT_THROW(decrypting.read(buffer, sizeof buffer), krfd::Error);
}

TEST(DecryptingSourceSanitized, AWholeStreamReadsToItsEnd) {
  StringSink stored;
  {
    krfd::EncryptingSink encrypting(stored, request(), 4096);
    encrypting.finish();  // an empty archive: the header and an empty last chunk
  }
  StringSource raw(stored.bytes);
  krfd::DecryptingSource decrypting(raw, request());
  char buffer[16];
  EXPECT_EQ(decrypting.read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(decrypting.read(buffer, sizeof buffer), 0u);
}

}  // namespace
