// Helpers for the tests that run the built krfd as a process inside the sandbox.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "kr_paths.h"
#include "kr_quoting.h"

namespace krfd_test {

inline const std::string krfd_path{korvane::paths::krfd};

inline std::string q(const std::string& word) { return korvane::shell_quoted(word); }

// A list file as the module framework writes it: header, then "   source : name" lines.
inline std::string write_list(const std::string& path, const std::vector<std::pair<std::string, std::string>>& records) {
  std::string text = "KRFD file list:\n";
  for (const auto& [source, name] : records) text += "   " + source + " : " + name + "\n";
  kr_test::write_file(path, text);
  return path;
}

// krfd with `args`; `env` is added to the inherited environment, `cwd` (when given) is where it runs.
inline kr_test::ProcessResult run_krfd(const std::vector<std::string>& args, int timeout_seconds = 120,
                                       const std::map<std::string, std::string>& env = {},
                                       const std::string& cwd = "") {
  std::vector<std::string> argv{krfd_path};
  argv.insert(argv.end(), args.begin(), args.end());
  kr_test::ProcessOptions options;
  options.timeout = std::chrono::seconds(timeout_seconds);
  options.env = env;
  options.cwd = cwd;
  return kr_test::run_process(argv, options);
}

inline kr_test::ProcessResult run_line(const std::string& line, int timeout_seconds = 120) {
  kr_test::ProcessOptions options;
  options.timeout = std::chrono::seconds(timeout_seconds);
  return kr_test::run_shell(line, options);
}

// What runs a command line as the user `user` (its own group, no other), or as root for 0.
inline std::string as_user(uid_t user) {
  if (user == 0) return "";
  const std::string id = std::to_string(user);
  return "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups ";
}

inline void write_random(const std::string& path, std::uint64_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(8192);
  while (size > 0) {
    for (auto& word : block) word = generator();
    const auto piece = std::min<std::uint64_t>(size, block.size() * sizeof(std::uint64_t));
    file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(piece));
    size -= piece;
  }
}

// Byte-for-byte comparison in pieces, so large files need no large memory.
inline bool same_content(const std::string& left, const std::string& right) {
  std::ifstream a(left, std::ios::binary), b(right, std::ios::binary);
  if (!a || !b) return false;
  std::vector<char> x(1 << 20), y(1 << 20);
  while (true) {
    a.read(x.data(), static_cast<std::streamsize>(x.size()));
    b.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (a.gcount() != b.gcount()) return false;
    if (a.gcount() == 0) return true;
    if (!std::equal(x.begin(), x.begin() + a.gcount(), y.begin())) return false;
  }
}

inline struct stat lstat_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// Gives the name itself (never what a link points to) these access and modification times.
inline void set_times(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path << ": " << std::strerror(errno);
}

inline bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The directory and every name below it with its mode, time and content (of a file up to 64 MiB;
// a larger one by its size): equal snapshots mean that nothing was added, removed or changed.
inline std::string snapshot(const std::string& directory) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths{directory};
  for (const auto& item : fs::recursive_directory_iterator(directory)) paths.push_back(item.path().string());
  std::vector<std::string> lines;
  for (const auto& path : paths) {
    const auto status = lstat_of(path);
    std::string line = path.substr(directory.size()) + " mode " + std::to_string(status.st_mode) + " mtime " +
                       std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
    // A huge file (what a sparse member may leave) is told by its size: it is never read whole.
    if (S_ISREG(status.st_mode) && status.st_size > (off_t{64} << 20)) line += " size " + std::to_string(status.st_size);
    else if (S_ISREG(status.st_mode)) line += " content " + std::to_string(std::hash<std::string>{}(kr_test::read_file(path)));
    if (S_ISLNK(status.st_mode)) line += " link " + fs::read_symlink(path).string();
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// True when a line of krfd's output says that a member (any, or the one named) was unpacked.
// Progress lines while it reads ("Unpacked: NAME N bytes so far") do not count.
inline bool announces_unpacked(const std::string& output, const std::string& name = "") {
  const std::string prefix = name.empty() ? "Unpacked: " : "Unpacked: " + name + " ";
  for (const auto& line : kr_test::split_lines(output)) {
    if (line.starts_with(prefix) && !line.ends_with(" bytes so far")) return true;
  }
  return false;
}

inline std::string describe(const kr_test::ProcessResult& result) {
  return "exit " + std::to_string(result.exit_code) + " signal " + std::to_string(result.term_signal) +
         "\nstdout:\n" + result.out + "\nstderr:\n" + result.err;
}

}  // namespace krfd_test
