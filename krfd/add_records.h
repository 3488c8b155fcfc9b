// Adding special records to an existing archive (-u ARCHIVE --add LIST, or the stored record
// -U NAME of task -T in the media store -M): the archive is rewritten with its members, the
// records of the list (a record replaces a member of the same name) and a new manifest, then put
// in place of the old one.
#pragma once

#include "options.h"

namespace krfd {

int run_add_records(const Options& options);

}  // namespace krfd
