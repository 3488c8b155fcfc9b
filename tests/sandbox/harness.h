// Test harness shared by every test program: runs real processes and inspects the private
// /opt/korvane tree that tests/sandbox/sandbox.sh mounts for each test program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kr_test {

struct ProcessResult {
  int exit_code = -1;    // exit status when the process exited normally, else -1
  int term_signal = 0;   // signal that ended the process, 0 when it exited
  bool timed_out = false;
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
};

struct ProcessOptions {
  std::string stdin_text;
  std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
  std::string cwd;
  std::chrono::seconds timeout{120};
};

// Starts argv[0] (looked up in PATH when it holds no '/') with the given arguments and waits.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs a line through /bin/sh -c.
ProcessResult run_shell(const std::string& command_line, const ProcessOptions& options = {});

// True when /opt/korvane is the sandbox's private tmpfs.
bool in_sandbox();

// Empties the sandbox tree but for bin/, and lays out its standard folders again.
void reset_korvane_tree();

std::string read_file(const std::string& path);
// Everything that can still be read from a descriptor, up to its end.
std::string read_all(int fd);
void write_file(const std::string& path, const std::string& content);
std::vector<std::string> split_lines(const std::string& text);
// The words of a file written as NUL-terminated words (how the stand-in programs record argv).
std::vector<std::string> read_nul_terminated_words(const std::string& path);
// Every call the stand-ins recorded in the folder (one file each, named in the order of the calls),
// oldest first; none when the folder does not exist.
std::vector<std::vector<std::string>> read_recorded_calls(const std::string& folder);
// Lower-case hexadecimal of the bytes.
std::string hex_of(const std::string& bytes);
bool contains(const std::string& text, const std::string& piece);

// Who owns a file and its permission bits, set-id bits included: what a file saved over an
// existing one must keep.
struct FileState {
  uid_t owner;
  gid_t group;
  mode_t mode;
  bool operator==(const FileState&) const = default;
};
std::ostream& operator<<(std::ostream& os, const FileState& state);
// The state of `path` (of the file a link names); a path that cannot be looked at fails the test.
FileState state_of(const std::string& path);
// Gives `path` this state, the owner first: a change of owner clears the set-id bits.
void give_state(const std::string& path, const FileState& state);

// The extended attributes of a file, by name; its access ACL is "system.posix_acl_access".
using Attributes = std::map<std::string, std::string>;
// Those of `path` (of the file a link names); a path that cannot be read fails the test.
Attributes attributes_of(const std::string& path);
// Sets each of `attributes` on `path`. Call it after give_state: a change of owner clears the file
// capabilities ("security.capability").
void give_attributes(const std::string& path, const Attributes& attributes);
// Adds ACL entries ("u:1000:rw,g:1000:r", "d:u:1000:rwx" for a directory's default ACL) to
// `path`, with setfacl.
void add_acl(const std::string& path, const std::string& entries);
// The access ACL of `path` as getfacl prints it: one entry a line, ids as numbers, no header.
std::string acl_of(const std::string& path);
// File capabilities (revision 2, cap_net_bind_service permitted): an attribute only root may give,
// and one that a write to the file takes away.
inline const Attributes file_capabilities = {
    {"security.capability", std::string("\0\0\0\x02\0\x04\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20)}};

// A fresh, empty directory under /tmp, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Fixture for tests that touch /opt/korvane: refuses to run outside the sandbox and starts every
// test from a clean tree.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace kr_test
