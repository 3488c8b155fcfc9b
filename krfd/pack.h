// Backup run: packs what the -c list names into the -n archive and writes the -m meta file.
#pragma once

#include "options.h"

namespace krfd {

// Returns 0, or 100 when some listed data was missing, unreadable or changed while read.
int run_pack(const Options& options);

}  // namespace krfd
