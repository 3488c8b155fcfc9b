// Restore and replica runs: unpacks the -r archive into the existing -d directory, each member
// under its recorded name. Members are written under temporary names first and get their final
// names only when the whole archive has checked out against its manifest (and, with -m, against
// the size and digest its meta file records); a failed or terminated run leaves the directory as
// it found it.
#pragma once

#include "options.h"

namespace krfd {

// Returns 0, or 100 when the archive records defects of its backup, some metadata (owner,
// extended attributes, ACLs, a directory's mode or times) could not be restored, or a staging
// directory stays in the target. -f selects members (and what lies below them); a hard link it
// selects without the name its data is archived under still gets the data, which may take a
// second reading of the archive when no meta file tells in advance.
int run_restore(const Options& options);

}  // namespace krfd
