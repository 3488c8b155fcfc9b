/*
 * Maps the -z word to its name and zstd level; with no word given it uses "optimal", level 3.
 */
#include "compression.h"

#include "krfd_error.h"

namespace krfd {

Compression compression_from_option(const std::optional<std::string>& word) {
  const std::string name = word.value_or("optimal");
  // Matching is exact and case-sensitive, so "none" throws.
  if (name == "None") return {name, std::nullopt};
  if (name == "fast") return {name, 1};
  if (name == "optimal") return {name, 3};
  if (name == "best") return {name, 19};
  throw Error("unknown compression '" + name + "' (use None, fast, optimal or best)");
}

}  // namespace krfd
