// What the tests that signal a module in the middle of a real krfd run look at: the krfd process
// the module announced, the processes left of the module's process group, the holder of a
// resource lock and the files a killed krfd may have left in the work directory. Used with
// RunningProgram (running_program.h), which starts every module in a process group of its own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <exception>
#include <string>
#include <vector>

#include "module_resource_lock.h"
#include "running_program.h"

namespace kr_signal_backup {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// krfd writes this while it packs, every few megabytes: krfd is then well into its work.
inline constexpr const char* packing_progress = " bytes so far";
// Compression level "best" (-z 4): slow enough on incompressible data that a test can signal
// the module while krfd still works on a few megabytes.
inline const std::vector<std::string> slow_krfd = {"-z", "4"};

// The process id of "KRFD PID: <pid>" in a module's output, or 0.
inline pid_t announced_krfd_pid(const std::string& out) {
  const std::string prefix = "KRFD PID: ";
  const auto at = out.find(prefix);
  if (at == std::string::npos) return 0;
  try {
    return static_cast<pid_t>(std::stol(out.substr(at + prefix.size())));
  } catch (const std::exception&) {
    return 0;
  }
}

// How often `piece` occurs in `text`.
inline std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

// True when every process in `before` (descendants seen while the module ran) has ended and the
// module's process group is empty within the time.
inline bool no_process_left(const std::vector<pid_t>& before, pid_t group, std::chrono::milliseconds timeout = 10s) {
  for (const pid_t pid : before) {
    if (!kr_signal_test::ends_within(pid, timeout)) return false;
  }
  return kr_signal_test::eventually([&] { return kr_signal_test::processes_in_group(group).empty(); }, timeout);
}

// The lock file of a (module program, resource) pair.
inline std::string lock_file_of(const std::string& program_name, const std::string& resource) {
  using korvane::module::resource_lock_file_handler;
  return resource_lock_file_handler::make_lock_file_path(
             resource_lock_file_handler::make_lock_file_name(program_name, resource))
      .string();
}

// The process holding a record lock on any part of `path`; 0 when nobody does or the file is
// missing (a missing file holds no lock either). The test process itself never locks the file,
// so closing the descriptor here drops nothing.
inline pid_t lock_holder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  query.l_len = 0;
  const int result = ::fcntl(fd, F_GETLK, &query);
  ::close(fd);
  return result == 0 && query.l_type != F_UNLCK ? query.l_pid : 0;
}

// Names in `directory` that a krfd run in progress writes under (its named temporary files).
inline std::vector<std::string> partial_files(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.find("krfd-partial") != std::string::npos) names.push_back(name);
  }
  return names;
}

}  // namespace kr_signal_backup
