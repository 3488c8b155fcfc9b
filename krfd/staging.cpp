#include "staging.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "console.h"
#include "file_util.h"
#include "krfd_error.h"

namespace krfd {
namespace {

namespace fs = std::filesystem;

constexpr const char* staging_prefix = ".krfd-restore.";

enum class Kind { missing, directory, other };

Kind kind_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return S_ISDIR(status.st_mode) ? Kind::directory : Kind::other;
  if (errno == ENOENT) return Kind::missing;
  throw Error("cannot look at '" + printable(path) + "': " + std::strerror(errno));
}

std::vector<std::string> components_of(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto slash = std::min(name.find('/', start), name.size());
    parts.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string parent_of(const std::string& name) {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? "." : name.substr(0, slash);
}

std::string base_of(const std::string& name) { return name.substr(name.rfind('/') + 1); }

// Staging directories of restores that were killed outright and whose process is gone.
void remove_stale_staging(const std::string& parent, const std::string& own_name) {
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name == own_name || name.rfind(staging_prefix, 0) != 0) continue;
    const std::string pid_text = name.substr(std::strlen(staging_prefix));
    if (pid_text.empty() || pid_text.size() > 9 || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored) && process_is_gone(std::stol(pid_text))) {
      fs::remove_all(it->path(), ignored);
    }
  }
}

// A new directory may replace a file or link of its name; a directory of its name that appeared
// meanwhile is not replaced.
void put_directory_in_place(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST && kind_of(to) == Kind::other && ::unlink(to.c_str()) == 0 &&
      ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  throw Error("cannot put '" + printable(to) + "' in place: " + std::strerror(errno));
}

void put_in_place(const std::string& from, const std::string& to) {
  if (kind_of(from) == Kind::directory) return put_directory_in_place(from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw Error("cannot put '" + printable(to) + "' in place: " + std::strerror(errno));
  }
}

}  // namespace

Staging::Staging() : staging_name_(staging_prefix + std::to_string(::getpid())) {}

Staging::~Staging() { remove_staging_directories(true); }

std::optional<std::string> Staging::place(const std::string& name, bool is_directory) {
  const auto parts = components_of(name);
  for (const auto& part : parts) {
    if (part == staging_name_) {
      throw Error("refusing to restore '" + printable(name) + "': its name is that of krfd's staging directory");
    }
  }
  std::string prefix;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    prefix += (i == 0 ? "" : "/") + parts[i];
    if (const auto staged = staged_.find(prefix); staged != staged_.end()) {
      return staged->second + name.substr(prefix.size());  // inside a new directory
    }
    const Kind kind = kind_of(prefix);
    if (kind == Kind::missing) return stage_directory(prefix) + name.substr(prefix.size());
    if (kind == Kind::other) {
      throw Error("cannot restore '" + printable(name) + "': '" + printable(prefix) + "' is in the way, it is not a directory");
    }
  }
  if (const auto staged = staged_.find(name); staged != staged_.end()) return staged->second;  // a name held twice
  if (kind_of(name) == Kind::directory) {
    if (is_directory) return std::nullopt;
    throw Error("cannot restore '" + printable(name) + "': a directory of that name is in the way");
  }
  return stage(name);
}

std::string Staging::written_path(const std::string& name) const {
  std::string prefix;
  const auto parts = components_of(name);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix += (i == 0 ? "" : "/") + parts[i];
    if (const auto staged = staged_.find(prefix); staged != staged_.end()) {
      return staged->second + name.substr(prefix.size());
    }
  }
  throw Error("'" + printable(name) + "' is not restored by this run");
}

std::string Staging::stage(const std::string& name) {
  const std::string path = staging_directory_in(parent_of(name)) + "/" + base_of(name);
  staged_[name] = path;
  order_.push_back(name);
  return path;
}

// A directory the member's path needs and the archive did not hold before it.
std::string Staging::stage_directory(const std::string& name) {
  const std::string path = stage(name);
  if (::mkdir(path.c_str(), 0777) != 0) {
    throw Error("cannot make the directory '" + printable(name) + "': " + std::strerror(errno));
  }
  return path;
}

std::string Staging::staging_directory_in(const std::string& parent) {
  if (const auto found = staging_dirs_.find(parent); found != staging_dirs_.end()) return found->second;
  remove_stale_staging(parent, staging_name_);
  struct stat before {};
  if (::lstat(parent.c_str(), &before) != 0) {
    throw Error("cannot look at '" + printable(parent) + "': " + std::strerror(errno));
  }
  const std::string path = parent == "." ? staging_name_ : parent + "/" + staging_name_;
  if (::mkdir(path.c_str(), 0700) != 0) {
    throw Error("cannot make the staging directory '" + printable(path) + "': " + std::strerror(errno));
  }
  staging_dirs_[parent] = path;
  staging_order_.push_back({path, parent, {before.st_atim, before.st_mtim}});
  return path;
}

void Staging::commit() {
  for (const auto& name : order_) put_in_place(staged_.at(name), name);
  remove_staging_directories(false);
}

void Staging::remove_staging_directories(bool restore_parent_times) noexcept {
  for (auto it = staging_order_.rbegin(); it != staging_order_.rend(); ++it) {
    std::error_code error;
    fs::remove_all(it->path, error);
    if (error) {
      print_note("cannot remove the staging directory '" + printable(it->path) + "': " + error.message());
    } else if (restore_parent_times) {
      ::utimensat(AT_FDCWD, it->parent.c_str(), it->parent_times, AT_SYMLINK_NOFOLLOW);
    }
  }
  staging_order_.clear();
  staging_dirs_.clear();
}

}  // namespace krfd
