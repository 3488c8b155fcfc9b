// Adding special records to an existing archive (-u ARCHIVE --add LIST): the archive is rewritten
// with its members, the records of the list (a record replaces a member of the same name) and a
// new manifest, then put in place of the old one.
#pragma once

#include "options.h"

namespace krfd {

int run_add_records(const Options& options);

}  // namespace krfd
