// The list file that names what a backup packs: a header line "KRFD file list:", then one line
// per record, three blanks, the source path, " : ", the name the record gets in the archive.
#pragma once

#include <string>
#include <vector>

namespace krfd {

struct ListRecord {
  std::string source;  // file or directory to pack
  std::string name;    // its name in the archive and in a restore directory
};

inline constexpr const char* list_file_header = "KRFD file list:";

// True when the file at path starts with the list-file header line.
bool is_list_file(const std::string& path);

// Reads and checks every record. Throws krfd::Error on a missing header, a malformed line, an
// unsafe name (a slash, "." or "..", the reserved ".krfd") or a name given twice.
std::vector<ListRecord> read_list_file(const std::string& path);

}  // namespace krfd
