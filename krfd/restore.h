// Restore and replica runs: unpacks the -r archive into the existing -d directory, each member
// under its recorded name, and checks every restored file against the archive's manifest.
#pragma once

#include "options.h"

namespace krfd {

// Returns 0, or 100 when the archive records defects of its backup or some metadata (owner,
// extended attributes, ACLs) could not be restored.
int run_restore(const Options& options);

}  // namespace krfd
