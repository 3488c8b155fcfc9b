#include "file_util.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "krfd_error.h"

namespace krfd {

void write_all(int fd, const void* data, std::size_t size, const std::string& what) {
  if (const int error = korvane::write_all(fd, data, size); error != 0) {
    throw Error("cannot write " + what + ": " + std::strerror(error));
  }
}

std::string read_small_file(const std::string& path, std::size_t limit) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw Error("cannot open " + path + ": " + std::strerror(errno));
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error("cannot read " + path + ": " + std::strerror(errno));
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > limit) throw Error("file is too large: " + path);
  }
  return content;
}

bool process_is_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace krfd
