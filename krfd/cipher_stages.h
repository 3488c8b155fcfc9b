// Encryption and decryption as stages of a pipeline: encryption right after compression, so that
// the archive's digest and size are those of the bytes as stored; decryption right after the
// digest of the bytes read, before the tar stream is decoded.
#pragma once

#include "byte_sink.h"
#include "cipher.h"
#include "pipeline.h"

namespace krfd {

// The stage's output block of the moment, as the byte sink that the cipher writes to.
class BlockOutputSink : public ByteSink {
 public:
  void write(const void* data, std::size_t size) override { output_->write(data, size); }
  void set(BlockOutput& output) { output_ = &output; }

 private:
  BlockOutput* output_ = nullptr;
};

class Encryptor : public BlockTransform {
 public:
  explicit Encryptor(const CipherRequest& cipher) : sealing_(output_, cipher) {}
  void take(const Block& input, BlockOutput& output) override;
  void end(BlockOutput& output) override;

 private:
  BlockOutputSink output_;  // before sealing_, which writes to it
  EncryptingSink sealing_;
};

// A failed check stops the pipeline with the cipher's message: nothing of an archive that does
// not authenticate is unpacked past the chunk that failed.
class Decryptor : public BlockTransform {
 public:
  explicit Decryptor(const CipherRequest& cipher) : opening_(cipher) {}
  void take(const Block& input, BlockOutput& output) override;
  void end(BlockOutput& output) override;

 private:
  BlockOutputSink output_;
  DecryptingStream opening_;
};

}  // namespace krfd
