// The file listing of a backup, read from its meta file (-l META -v LEVEL).
#pragma once

#include <string>

#include "manifest.h"
#include "options.h"

namespace krfd {

// Level 0: one name a line. Level 1 and more: type and permissions, owner/group, size, UTC
// modification time, name (and a link's target), like a verbose tar listing.
std::string listing_text(const Manifest& manifest, unsigned level);

int run_list(const Options& options);

}  // namespace krfd
