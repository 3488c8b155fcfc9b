#include "verify.h"

#include "console.h"
#include "digest.h"
#include "file_util.h"
#include "krfd_error.h"
#include "signature.h"

namespace krfd {

int run_verify(const Options& options) {
  if (!options.archive || !options.signature || !options.public_key) {
    throw Error("--verify needs -n FILE, -g SIGNATURE and --public-key KEY");
  }
  const auto key = load_public_key(*options.public_key);
  const std::string signature = read_small_file(*options.signature, 1 << 16);
  const Sha256Value digest = sha256_of_file(*options.archive);
  if (!verify_digest(key.get(), digest, signature)) {
    print_note("signature does not match: " + printable(*options.archive));
    return exit_failure;
  }
  print_line("Verified: " + printable(*options.archive));
  return exit_success;
}

}  // namespace krfd
