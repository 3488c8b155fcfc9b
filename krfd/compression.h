// Compression levels of the -z option.
#pragma once

#include <optional>
#include <string>

namespace krfd {

struct Compression {
  std::string name;               // the -z word, kept in the manifest
  std::optional<int> zstd_level;  // none for "None"
};

// "None" (no filter), "fast" (zstd 1), "optimal" (zstd 3), "best" (zstd 19); without -z
// "optimal". Throws krfd::Error on any other word.
Compression compression_from_option(const std::optional<std::string>& word);

}  // namespace krfd
