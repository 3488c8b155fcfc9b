// Option values shared by the modes that write archives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "options.h"
#include "signature.h"

namespace krfd {

// Paths of the comma-separated -x list, absolute and normal; empty items are ignored.
std::vector<std::filesystem::path> exclusion_paths(const std::optional<std::string>& list);

// zstd worker threads for -p: more than one only when asked, never more than the processors.
unsigned worker_threads(const Options& options);

// The options that only go into the meta file, checked for form.
boost::json::object recorded_settings(const Options& options);

// A signing key when -g asks for a signature; throws when -g and --sign do not come together.
std::optional<PkeyPtr> signing_key(const Options& options);

}  // namespace krfd
