// The fields of /proc/<pid>/stat that tests watch processes by.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace kr_test {

// The state letter ('R', 'S', 'T', 'Z', ...), the parent and the process group.
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

// Nothing when the process is gone. The command name may hold blanks and parentheses: the fields
// are read after its last ')'.
inline std::optional<ProcessStat> process_stat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return std::nullopt;
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  ProcessStat read;
  if (!(fields >> read.state >> read.parent >> read.group)) return std::nullopt;
  return read;
}

}  // namespace kr_test
