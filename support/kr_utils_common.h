// Common utilities of the support library. They report their own progress and errors straight
// to standard output and standard error (not through log records); error lines begin with the
// qualified function name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kr_utils_common {

// ---------------------------------------------------------------------------------------------
// Command runner
// ---------------------------------------------------------------------------------------------

// Runs `command` through /bin/sh with " 2>&1" appended, so that its error output is merged into
// its standard output, and appends everything it writes to `output` (never cleared; every byte
// kept). Returns the exit code of a command that ended normally, 128 + the signal number for one
// ended by a signal (as shells report it), 1 when the shell cannot be started and -1 when the run
// fails (an exception, or the status of the command cannot be collected).
int execute_command(std::string command, std::string& output);

// What a command gave: its status as execute_command returns it, and its merged output.
struct CommandResult {
  int status = -1;
  std::string output;
  bool succeeded() const { return status == 0; }
};

// execute_command into a result of its own.
CommandResult run_command(const std::string& command);

// What a command gave with its two output streams kept apart.
struct SeparatedCommandResult {
  int status = -1;
  std::string output;  // standard output
  std::string errors;  // error output
  bool succeeded() const { return status == 0; }
};

// Runs `command` through /bin/sh like execute_command, with the same statuses and the same
// message when the shell cannot be started, but keeps the command's standard output and its error
// output apart: for callers that parse what a tool prints, where a warning on standard error
// must not spoil the document. Both streams are read to their ends, every byte kept.
SeparatedCommandResult run_command_separated(const std::string& command);

// ---------------------------------------------------------------------------------------------
// Process control
//
// Every signal goes through a pidfd opened before the process is checked, so that a process id
// reused by another process in the meantime is never signalled. Where pidfds are missing (Linux
// before 5.3) or forbidden (ENOSYS or EPERM from a seccomp profile), kill() is used instead, right
// after /proc has shown that the id still names the same process (same start time) and, for a
// listed child, that it is still the child of the same parent.
// ---------------------------------------------------------------------------------------------

// Sends `signal` to `pid` after checking that the process exists. True when `pid` is 0 (nothing
// sent) or the signal was sent; false when the process does not exist or cannot be signalled.
bool send_signal(int pid, int signal);

// Sends SIGTERM to `pid` and, when the process has not ended one second later, SIGKILL.
// True when the process ended after SIGTERM or was sent SIGKILL.
bool synchronous_terminate(const int& pid);

// Terminates, with the logic of synchronous_terminate, every leaf of the process tree below
// `pid` (`pid` itself when it has no child). Processes with children are never signalled. Only
// processes that are still children of the parent they were listed under are signalled.
void kill_childs(int pid);

// Every process below `root` (children, their children, ...), from one look at /proc; a process
// that ends meanwhile may or may not be listed.
std::vector<int> descendant_pids(int root);

}  // namespace kr_utils_common

// ---------------------------------------------------------------------------------------------
// Validators, conversions and file checks
// ---------------------------------------------------------------------------------------------

namespace korvane_common::null_ip_addrs {
inline constexpr char NULL_IPV4_ADDR[] = "0.0.0.0";
inline constexpr char NULL_IPV6_ADDR[] = "::";
}  // namespace korvane_common::null_ip_addrs

namespace kr_utils_common {

// Validators: none of them throws. The pattern validators refuse texts longer than the longest
// valid value before matching, because the regular-expression engine recurses per character.

// A decimal unsigned 64-bit number written without sign, blank or leading zero.
bool is_uint(const std::string& text);
// Starts with a valid "%H:%M:%S" time; whatever follows the time is not looked at.
bool is_time(const std::string& text);
bool is_hostname(const std::string& text);
bool is_email(const std::string& text);
bool is_https_url_strict(const std::string& text);
// "https://" followed by a dotted IPv4 address or a full (eight-group) IPv6 address, nothing else.
bool is_https_ip_strict(const std::string& text);
bool is_ip_address(const std::string& text);
// A UUID (32 hex digits, optional dashes and braces) of version 1 to 5.
bool is_valid_uuid(const std::string& text);

// Stores the value of `text` when it is an is_uint number that fits in unsigned int; otherwise
// returns false and leaves `value` unchanged.
bool string_to_uint(const std::string& text, unsigned int& value);

// Base64 with the RFC 4648 alphabet and '=' padding, without line breaks.
std::string base64_encode(const std::string& data);
// Decodes padded or unpadded base64; padding never adds bytes. Throws std::invalid_argument on a
// character outside the alphabet or on '=' anywhere but at the end.
std::string base64_decode(const std::string& text);

// "1.50 kB" style: divides by 1024 up to "YB" ("Unknown" beyond it, or for a non-finite size),
// prints `precision` decimals and drops an all-zero fraction.
std::string size_to_human(float size, unsigned int precision);

// Lower-case hexadecimal of `length` bytes.
std::string digest_as_string(const unsigned char* digest, unsigned int length);
// Writes the first `bits` / 8 bytes to standard output as "xx " each, then a line end.
void print_digest(unsigned char* digest, unsigned int bits);

// True when `password` has at least 12 bytes with an upper-case letter, a punctuation character
// and a digit. Otherwise, or always when `refuse` is true, stores the requirement in `message`.
bool check_password_complexity(const std::string& password, std::string& message, bool refuse);

// Sets `sparse` to whether `path` has holes: it occupies fewer blocks than its size and a hole
// lies before its end. False with the system's error text in `error` when `path` cannot be read.
bool is_sparse_file(const std::string& path, bool& sparse, std::string& error);
// Size of a regular file or a block device; -1 (with a message) on any failure, so that an
// unreadable file is never taken for an empty one.
int64_t get_file_size(const std::string& path);
// Length of a symbolic link's target text; 0 (with a message) when `path` is no symbolic link.
int64_t get_symlink_size(const std::string& path);
// True when the file system of `path` has at least `bytes` free for unprivileged users.
bool check_free_space(const std::string& path, const unsigned long long& bytes);
// True when the file system of `path` has room for a copy of `file`.
bool check_free_space(const std::string& path, const std::string& file);

// The node name reported by uname; empty when uname fails.
std::string get_nodename();
// Appends the manufacturer and product lines of dmidecode to `output`; false (with Error
// records) when the command fails.
bool get_hw_platform(std::string& output);

}  // namespace kr_utils_common
