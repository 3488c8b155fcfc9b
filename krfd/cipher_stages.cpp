/*
 * Adapts the cipher streams to pipeline stages; each call first aims the output sink at that
 * call's block output, then feeds the stream.
 */
#include "cipher_stages.h"

namespace krfd {

void Encryptor::take(const Block& input, BlockOutput& output) {
  output_.set(output);
  sealing_.write(input.data(), input.size());
}

void Encryptor::end(BlockOutput& output) {
  output_.set(output);
  // Seals the last chunk; an archive whose end is never reached fails authentication when read.
  sealing_.finish();
}

void Decryptor::take(const Block& input, BlockOutput& output) {
  output_.set(output);
  opening_.take(input.data(), input.size(), output_);
}

void Decryptor::end(BlockOutput& output) {
  output_.set(output);
  opening_.end(output_);
}

}  // namespace krfd
