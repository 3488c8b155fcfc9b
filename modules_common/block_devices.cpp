// Where a resource lies: the mount point of the file system that holds a path, the block device
// mounted there and what lsblk says about that device. Every outside word reaches the shell
// quoted; /proc/mounts is read with its octal escapes decoded.
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <vector>
#include <string>
#include <system_error>

#include <boost/json.hpp>

#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_quoting.h"
#include "kr_utils_common.h"

namespace {

namespace json = boost::json;

constexpr const char* mountpoint_signature = "std::string KrModuleUniversal::get_mountpoint(const string&) const";
constexpr const char* block_device_signature =
    "std::string KrModuleUniversal::get_block_device(const string&, bool) const";
constexpr const char* device_info_signature =
    "bool KrModuleUniversal::get_block_device_info(const string&, KrModuleUniversal::block_device_info&) const";
constexpr const char* mounts_file = "/proc/mounts";

// The one line a lookup prints, without its line end; a newline inside a name stays.
std::string without_line_end(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Runs a command; on failure writes the two Error records of the lookups and gives nothing.
std::optional<std::string> lookup_output(const char* signature, const std::string& command) {
  std::string output;
  if (kr_utils_common::execute_command(command, output) == 0) return without_line_end(output);
  KrLogStream(KrLogLvl::Error) << signature << ": command: " << command << std::endl;
  KrLogStream(KrLogLvl::Error) << output << std::endl;
  return std::nullopt;
}

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// The kernel writes a blank, tab, newline and backslash in the fields of /proc/mounts as a
// backslash and three octal digits.
std::string decode_mounts_field(const std::string& field) {
  std::string decoded;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const bool escape = field[i] == '\\' && i + 3 < field.size() && is_octal_digit(field[i + 1]) &&
                        is_octal_digit(field[i + 2]) && is_octal_digit(field[i + 3]);
    if (escape) {
      decoded += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      decoded += field[i];
    }
  }
  return decoded;
}

// The first two fields of a /proc/mounts line, split at single blanks.
bool split_mounts_line(const std::string& line, std::string& device, std::string& directory) {
  const auto first = line.find(' ');
  if (first == std::string::npos) return false;
  const auto second = line.find(' ', first + 1);
  device = line.substr(0, first);
  directory = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  return true;
}

// A member's value as text: its JSON text without any double quote.
std::string value_text(const json::value& value) {
  std::string text = json::serialize(value);
  std::erase(text, '"');
  return text;
}

// An unsigned decimal number, the whole text; `number` keeps its value otherwise.
bool to_uintmax(const std::string& text, std::uint64_t& number) {
  const char* end = text.data() + text.size();
  std::uint64_t value = 0;
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return false;
  number = value;
  return true;
}

void log_device_info_error(const std::string& reason) {
  KrLogStream(KrLogLvl::Error) << device_info_signature << reason << std::endl;
}

// The first element of "blockdevices" in the output of an lsblk query. Null with the Error
// records when the query fails or its document has the wrong shape; `found` tells whether the
// document had a "blockdevices" member at all.
std::optional<json::object> first_block_device(const std::string& command, bool& found) {
  found = false;
  std::string output;
  if (kr_utils_common::execute_command(command, output) != 0) {
    log_device_info_error(": command: " + command);
    KrLogStream(KrLogLvl::Error) << output << std::endl;
    return std::nullopt;
  }
  boost::system::error_code parse_error;
  const json::value document = json::parse(output, parse_error);
  if (parse_error) {
    log_device_info_error(": json parsing failed: " + parse_error.message());
    return std::nullopt;
  }
  if (!document.is_object()) {
    log_device_info_error(": json value is not an object");
    return std::nullopt;
  }
  if (document.as_object().empty()) {
    log_device_info_error(": json object value is empty");
    return std::nullopt;
  }
  for (const auto& member : document.as_object()) {
    if (member.key() != "blockdevices") continue;
    found = true;
    if (!member.value().is_array()) {
      log_device_info_error(": json value is not an array");
      return std::nullopt;
    }
    const json::array& devices = member.value().as_array();
    if (devices.empty()) {
      log_device_info_error(": array is empty");
      return std::nullopt;
    }
    if (!devices.front().is_object()) {
      log_device_info_error(": json value is not an object");
      return std::nullopt;
    }
    if (devices.front().as_object().empty()) {
      log_device_info_error(": json object value is empty");
      return std::nullopt;
    }
    return devices.front().as_object();
  }
  return json::object();
}

// Fills name, size, ro and type; false when "size" is not a number.
bool take_device_members(const json::object& device, KrModuleUniversal::block_device_info& info) {
  for (const auto& member : device) {
    const std::string text = value_text(member.value());
    if (member.key() == "type") {
      info.type = text;
    } else if (member.key() == "name") {
      info.name = text;
    } else if (member.key() == "size") {
      if (!to_uintmax(text, info.size)) {
        log_device_info_error(": can't convert " + text + " to uintmax_t");
        return false;
      }
    } else if (member.key() == "ro") {
      info.ro = text == "true";
    }
  }
  return true;
}

// The mount points as lsblk lists them, each as its JSON text (a path keeps its quotes). An
// lsblk that writes one value instead of an array gives that one value.
void append_mountpoints(const json::value& value, std::vector<std::string>& mountpoints) {
  if (!value.is_array()) {
    mountpoints.push_back(json::serialize(value));
    return;
  }
  for (const auto& element : value.as_array()) mountpoints.push_back(json::serialize(element));
}

void take_file_system_members(const json::object& device, KrModuleUniversal::block_device_info& info) {
  for (const auto& member : device) {
    const std::string text = value_text(member.value());
    if (member.key() == "fstype") {
      info.fstype = text;
    } else if (member.key() == "fsver") {
      info.fsver = text;
    } else if (member.key() == "label") {
      info.label = text;
    } else if (member.key() == "uuid") {
      info.uuid = text;
    } else if (member.key() == "fsavail") {
      // Null for a file system that is not mounted: the field keeps its value.
      if (!to_uintmax(text, info.fsavail)) log_device_info_error(": can't convert " + text + " to uintmax_t");
    } else if (member.key() == "mountpoints") {
      append_mountpoints(member.value(), info.mountpoints);
    }
  }
}

}  // namespace

std::string KrModuleUniversal::get_mountpoint(const std::string& path) const {
  return lookup_output(mountpoint_signature, "stat -c %m -- " + korvane::shell_quoted(path)).value_or("");
}

std::string KrModuleUniversal::get_block_device(const std::string& mount_point, bool resolve) const {
  std::ifstream mounts(mounts_file);
  if (!mounts) {
    KrLogStream(KrLogLvl::Error) << block_device_signature << ": can't open " << mounts_file << std::endl;
    return "";
  }
  // Later lines are later mounts: the last one for a directory is the one that is visible there.
  std::optional<std::string> device;
  std::string line;
  while (std::getline(mounts, line)) {
    std::string line_device;
    std::string directory;
    if (!split_mounts_line(line, line_device, directory)) continue;
    if (decode_mounts_field(directory) == mount_point) device = decode_mounts_field(line_device);
  }
  if (!device) {
    KrLogStream(KrLogLvl::Error) << "Mount point " << mount_point << " not found in '" << mounts_file << "'"
                                 << std::endl;
    return "";
  }
  if (!resolve) return *device;
  return lookup_output(block_device_signature, "realpath -- " + korvane::shell_quoted(*device)).value_or("");
}

bool KrModuleUniversal::get_block_device_info(const std::string& device, block_device_info& info) const {
  const std::string quoted = korvane::shell_quoted(device);
  bool found = false;
  const auto block_device = first_block_device("lsblk -bJ -- " + quoted, found);
  if (!block_device || !take_device_members(*block_device, info)) return false;
  const auto file_system = first_block_device("lsblk -bfJ -- " + quoted, found);
  if (!file_system) return false;
  take_file_system_members(*file_system, info);
  return true;
}
