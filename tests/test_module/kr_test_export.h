// The test module's export: the files a backup of the test module packs, made from a short text
// so that a test chooses their names, sizes and shapes.
//
//   NAME:SIZE          SIZE bytes of pseudo-random data (SIZE in bytes, or ending in K or M)
//   NAME:SIZE:sparse   a file of SIZE bytes that is one hole but for a few 4 KiB data blocks
//   NAME:missing       named in the list, never created (krfd then finds it missing)
//
// Entries are joined by ';' (a module parameter value cannot hold ','), e.g.
// "tiny:7;random:20M;holes:300M:sparse;gone:missing".
#pragma once

#include <map>
#include <string>

namespace kr_test_module {

// Creates the files of `spec` in `directory` (which must exist) and returns the list-file
// records, source path -> name in the archive. Throws std::invalid_argument on a malformed spec
// and std::runtime_error when a file cannot be written.
std::map<std::string, std::string> make_export_files(const std::string& directory, const std::string& spec);

}  // namespace kr_test_module
