/*
 * Parses the list file: is_list_file only compares the first line with the header, while
 * read_list_file checks that header, turns each later line into a ListRecord through parse_record,
 * and throws Error at the first bad line, naming its number.
 */
#include "list_file.h"

#include <fstream>
#include <set>

#include "krfd_error.h"
#include "member_name.h"

namespace krfd {
namespace {

constexpr std::string_view record_indent = "   ";
constexpr std::string_view separator = " : ";

ListRecord parse_record(const std::string& line, std::size_t line_number) {
  const std::string where = "list file line " + std::to_string(line_number) + ": ";
  // Exactly three blanks are taken off; any further blank stays part of the source.
  if (line.compare(0, record_indent.size(), record_indent) != 0) {
    throw Error(where + "a record must start with three blanks");
  }
  // Sources are full paths and may hold " : "; names are bare file names and may not.
  const auto split = line.rfind(separator);
  // rfind takes the last " : ", so "   /a : b : n" gives source "/a : b" and name "n". A separator
  // that starts inside the indent, as in "   : n", counts as none.
  if (split == std::string::npos || split < record_indent.size()) {
    throw Error(where + "no ' : ' between source and name");
  }
  ListRecord record{line.substr(record_indent.size(), split - record_indent.size()),
                    line.substr(split + separator.size())};
  if (record.source.empty()) throw Error(where + "empty source path");
  if (!is_valid_record_name(record.name)) {
    throw Error(where + "the name '" + record.name +
                "' must be one plain file name (no '/', not '.', '..' or '.krfd')");
  }
  return record;
}

}  // namespace

bool is_list_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string first;
  return file && std::getline(file, first) && first == list_file_header;
}

std::vector<ListRecord> read_list_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw Error("cannot read list file: " + path);
  std::string line;
  if (!std::getline(file, line) || line != list_file_header) {
    throw Error("list file does not start with '" + std::string(list_file_header) + "': " + path);
  }
  std::vector<ListRecord> records;
  std::set<std::string> names;
  for (std::size_t number = 2; std::getline(file, line); ++number) {
    auto record = parse_record(line, number);
    // Names must be unique; the same source may be given under two names.
    if (!names.insert(record.name).second) {
      throw Error("list file line " + std::to_string(number) + ": the name '" + record.name +
                  "' is given twice");
    }
    records.push_back(std::move(record));
  }
  // getline also stops at the end of the file; only bad() marks a read that failed.
  if (file.bad()) throw Error("read error in list file: " + path);
  return records;
}

}  // namespace krfd
