// The archive cipher's decrypting side, built with the undefined-behaviour sanitizer, which stops
// the program at the first report: empty views and an ended stream must never hand a null
// pointer to memcpy.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cipher.h"
#include "krfd_error.h"

namespace {

class BytesSource : public krfd::ByteSource {
 public:
  explicit BytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t read(void* data, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size() - at_);
    if (n > 0) std::memcpy(data, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

krfd::CipherRequest request() {
  const unsigned char key[krfd::cipher_key_size] = {1, 2, 3};
  return {krfd::CipherAlgorithm::aes256, krfd::SecretKey(key)};
}

TEST(DecryptingSourceSanitized, NothingReadBeforeAndAFewBytesThatAreNoArchive) {
  BytesSource raw(std::string("\x03\x00\x00\x00", 4));
  krfd::DecryptingSource decrypting(raw, request());
  char buffer[16];
  EXPECT_THROW(decrypting.read(buffer, sizeof buffer), krfd::Error);
}

TEST(DecryptingSourceSanitized, AnEmptyStreamReadsAsNoArchive) {
  BytesSource raw("");
  krfd::DecryptingSource decrypting(raw, request(), std::string_view());
  char buffer[16];
  EXPECT_THROW(decrypting.read(buffer, sizeof buffer), krfd::Error);
}

TEST(DecryptingSourceSanitized, AWholeStreamReadsToItsEnd) {
  class StringSink : public krfd::ByteSink {
   public:
    void write(const void* data, std::size_t size) override { bytes.append(static_cast<const char*>(data), size); }
    std::string bytes;
  } stored;
  {
    krfd::EncryptingSink encrypting(stored, request(), 4096);
    encrypting.finish();  // an empty archive: the header and an empty last chunk
  }
  BytesSource raw(stored.bytes);
  krfd::DecryptingSource decrypting(raw, request());
  char buffer[16];
  EXPECT_EQ(decrypting.read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(decrypting.read(buffer, sizeof buffer), 0u);
}

}  // namespace
