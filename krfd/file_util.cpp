/*
 * Wraps the POSIX calls krfd needs for files and directories: writes and small reads that fail as
 * Error, text of paths and modes, listings and name limits taken by descriptor, a huge-page hint,
 * a walk down directories that never follows a link, and scoped changes of working directory. The
 * descriptor calls take directories the caller already holds open, so a caller can chain
 * open_directory_beneath with directory_names, read_directory_entries or name_limit_of without
 * naming paths again.
 */
#include "file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "krfd_error.h"
#include "termination.h"

namespace krfd {
namespace {

// Taken when fpathconf fails or tells no limit, that is whenever its result is not above 0.
constexpr long default_name_limit = 255;

}  // namespace

void write_all(int fd, const void* data, std::size_t size, const std::string& what) {
  // korvane::write_all gives 0 on success and otherwise an errno value, which becomes the message.
  if (const int error = korvane::write_all(fd, data, size); error != 0) {
    throw Error("cannot write " + what + ": " + std::strerror(error));
  }
}

// The open of a FIFO waits for its writer, and its read for data: a termination signal ends the
// wait (the run then ends by it), any other signal does not.
std::string read_small_file(const std::string& path, std::size_t limit) {
  int opened = -1;
  while ((opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) stop_if_terminated();
  if (opened < 0) throw Error("cannot open " + path + ": " + std::strerror(errno));
  const FileDescriptor file(opened);
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      stop_if_terminated();
      continue;
    }
    if (got < 0) throw Error("cannot read " + path + ": " + std::strerror(errno));
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    // Checked after each append, so a file of exactly limit bytes is taken and one of limit + 1
    // fails, after at most one buffer past the limit was read.
    if (content.size() > limit) throw Error("file is too large: " + path);
  }
  return content;
}

// With no slash rfind gives npos, and npos + 1 wraps to 0, so "name" comes back whole; "a/b/"
// gives "".
std::string file_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string parent_directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string partial_name(const std::string& name, const std::string& suffix) {
  return "." + name + ".krfd-partial." + suffix;
}

std::string mode_text(char type_letter, unsigned mode) {
  std::string text(1, type_letter);
  static constexpr char letters[] = "rwxrwxrwx";
  // The owner's read bit 0400 gives the first letter, each later letter one bit lower.
  for (int bit = 0; bit < 9; ++bit) text += (mode & (0400u >> bit)) != 0 ? letters[bit] : '-';
  // A set-id or sticky bit replaces the execute letter of its class, upper case where that execute
  // bit is clear: 04755 gives "-rwsr-xr-x", 04644 gives "-rwSr--r--".
  if ((mode & 04000u) != 0) text[3] = text[3] == 'x' ? 's' : 'S';
  if ((mode & 02000u) != 0) text[6] = text[6] == 'x' ? 's' : 'S';
  if ((mode & 01000u) != 0) text[9] = text[9] == 'x' ? 't' : 'T';
  return text;
}

std::size_t name_limit_of(int directory) {
  // A negative descriptor skips fpathconf, and its -1 falls back to the default like a failing
  // call.
  const long found = directory >= 0 ? ::fpathconf(directory, _PC_NAME_MAX) : -1;
  return static_cast<std::size_t>(found > 0 ? found : default_name_limit);
}

std::optional<std::vector<std::string>> directory_names(int directory) {
  // A fresh descriptor of the same directory: the stream reads from its start, and closing the
  // stream leaves the caller's descriptor open.
  FileDescriptor listed(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return std::nullopt;
  // When fdopendir fails, `listed` still owns the descriptor and closes it on return.
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(listed.get()), &::closedir);
  if (!stream) return std::nullopt;
  listed.release();  // the stream owns it now
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; errno, cleared first, tells them apart.
  errno = 0;
  while (const dirent* item = ::readdir(stream.get())) {
    std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  if (errno != 0) return std::nullopt;
  return names;
}

std::vector<std::string> names_in(int directory) {
  auto names = directory_names(directory);
  return names ? std::move(*names) : std::vector<std::string>{};
}

std::optional<std::vector<DirectoryEntry>> read_directory_entries(int directory) {
  std::vector<DirectoryEntry> entries;
  // Aligned for dirent64 so that each record read through the cast below is aligned.
  alignas(dirent64) char buffer[32768];
  while (true) {
    const ssize_t got = ::getdents64(directory, buffer, sizeof buffer);
    if (got < 0) return std::nullopt;
    if (got == 0) return entries;
    // Each record's d_reclen is the offset of the next one within the bytes getdents64 returned.
    for (ssize_t at = 0; at < got;) {
      const auto* item = reinterpret_cast<const dirent64*>(buffer + at);
      at += item->d_reclen;
      const std::string_view name = item->d_name;
      if (name != "." && name != "..") entries.push_back({std::string(name), item->d_type});
    }
  }
}

void prefer_huge_pages(const void* data, std::size_t size) {
  constexpr std::uintptr_t huge_page = huge_page_size;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // The start rounds up and the end rounds down to 2 MiB boundaries: data at 0x201000 of size
  // 0x400000 gives first 0x400000 and last 0x600000, one huge page; a span holding no whole huge
  // page leaves last <= first and nothing is asked.
  const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
  const std::uintptr_t last = (begin + size) & ~(huge_page - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

FileDescriptor open_directory_beneath(int base, const std::string& relative, int flags, Missing missing) {
  std::vector<std::string> components;
  // Splits on '/', dropping empty and "." parts: "a//b/./c" gives a, b, c, while "", "." and "./"
  // give none. The bound start <= size lets the part after the last slash be taken.
  for (std::size_t start = 0; start <= relative.size();) {
    const auto slash = std::min(relative.find('/', start), relative.size());
    if (const std::string part = relative.substr(start, slash - start); !part.empty() && part != ".") {
      components.push_back(part);
    }
    start = slash + 1;
  }
  constexpr int always = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // With no components, base itself is opened again with the caller's flags.
  if (components.empty()) return FileDescriptor(::openat(base, ".", flags | always));
  FileDescriptor current;
  for (std::size_t i = 0; i < components.size(); ++i) {
    // Each step opens from the step before; the previous descriptor is closed when `current` is
    // replaced.
    const int from = current ? current.get() : base;
    const int mode = i + 1 == components.size() ? flags : O_PATH;
    // O_PATH with O_NOFOLLOW would open a link itself; O_DIRECTORY refuses it (ENOTDIR).
    const char* component = components[i].c_str();
    FileDescriptor next(::openat(from, component, mode | always));
    // Only a component missing with ENOENT is made, and only under Missing::make; the open is then
    // tried once more.
    if (!next && errno == ENOENT && missing == Missing::make && ::mkdirat(from, component, 0777) == 0) {
      next.reset(::openat(from, component, mode | always));
    }
    // The invalid descriptor goes back with errno from the last call that failed.
    if (!next) return next;
    current = std::move(next);
  }
  return current;
}

WorkingDirectory::WorkingDirectory(int inside, int back) : back_(back) {
  // Throwing here means the object never exists, so no destructor tries to go back.
  if (::fchdir(inside) != 0) throw Error(std::string("cannot enter a directory of the restore: ") + std::strerror(errno));
}

// Going back to a directory still open cannot fail but for a lack of memory, and then nothing
// relative may be done any more.
WorkingDirectory::~WorkingDirectory() {
  if (::fchdir(back_) != 0) std::abort();
}

// Signal 0 checks for the process without sending anything; EPERM means it exists under another
// user, so only ESRCH counts. A pid of 0 or less is never gone, since kill would then aim at
// process groups.
bool process_is_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace krfd
