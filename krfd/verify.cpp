/*
 * Checks a detached signature over the SHA-256 digest of an archive, read either from a local file
 * or streamed from a media store record, against a public key. It prints the result and returns
 * the exit code; a missing option or a failed read throws.
 */
#include "verify.h"

#include "console.h"
#include "digest.h"
#include "file_util.h"
#include "krfd_error.h"
#include "server_mode.h"
#include "signature.h"
#include "termination.h"

namespace krfd {
namespace {

// The digest of a stored record, read as a stream; a transfer that fails is an error.
Sha256Value stored_digest(const Options& options, std::string& name) {
  const StoreRun run = store_run_for_verify(options);
  name = run.record;
  // Set before the transfer, so that a termination signal during the read throws Terminated.
  defer_termination_signals();
  const auto stream = run.store->read(run.record);
  const FileDescriptor data = stream->data();
  const Sha256Value digest = sha256_of_descriptor(data.get(), run.record);
  // A failed transfer may still yield a digest of partial data, so its failure is checked after
  // digesting.
  if (const std::string why = stream->transfer_failure(); !why.empty()) throw Error(why);
  return digest;
}

}  // namespace

int run_verify(const Options& options) {
  // The signature and the key are always needed, together with either a local archive or a store.
  if (!options.signature || !options.public_key || (!options.archive && !options.media_server)) {
    throw Error("--verify needs -n FILE (or -M STORE -R RECORD), -g SIGNATURE and --public-key KEY");
  }
  refuse_mixed_targets(options, options.archive, "-n");
  const auto key = load_public_key(*options.public_key);
  // The signature file is read only up to 1 << 16 bytes, that is 65536.
  const std::string signature = read_small_file(*options.signature, 1 << 16);
  // For a store, stored_digest replaces this name with the record id.
  std::string name = options.archive.value_or("");
  const Sha256Value digest = options.media_server ? stored_digest(options, name) : sha256_of_file(name);
  if (!verify_digest(key.get(), digest, signature)) {
    print_note("signature does not match: " + printable(name));
    return exit_failure;
  }
  print_line("Verified: " + printable(name));
  return exit_success;
}

}  // namespace krfd
