// How the name of an extended attribute travels in a pax header. libarchive's writer puts every
// attribute in two records: LIBARCHIVE.xattr.NAME and SCHILY.xattr.NAME, the name percent-encoded
// in both (each byte outside printable ASCII, '%' and '=' as %XX). A reader decodes the first and
// takes the second as it stands (libarchive's and GNU tar's alike; GNU tar reads only %25 and %3D
// back), so a name that the encoding changes came back twice, once encoded. The pack therefore
// writes the plain name into the second record wherever a pax keyword can hold it, and a member
// read from an archive, of this krfd or an earlier one, keeps each of its attributes once.
#pragma once

#include <string>
#include <string_view>

#include "archive_handles.h"

namespace krfd {

// The name as libarchive's writer encodes it in both records.
std::string percent_encoded_name(std::string_view name);

// True when the entry holds an attribute whose SCHILY.xattr record the pack writes plain: one whose
// name the encoding changes, that is UTF-8 (what a pax keyword holds) and without a '=' (which
// would end the keyword). Any other keeps libarchive's encoding.
bool has_attribute_to_name_plainly(archive_entry* entry);

// The headers of one member as libarchive wrote them, with the name in each SCHILY.xattr record
// written plain where it can be. Headers without such a record are given back as they are.
std::string with_plain_attribute_names(std::string_view headers);

// Keeps each extended attribute of an entry read from an archive once: the copy that a header
// read as it stands gave under the encoded name, or the second copy of a name written plain, goes.
void drop_attribute_copies(archive_entry* entry);

}  // namespace krfd
