// Command lines of the OpenNebula library: the tools it starts, commands on another host
// through ssh, and the record shapes of a failed command.
#pragma once

#include <string>
#include <string_view>

#include "kr_paths.h"

namespace kr_opennebula_common::commands {

// The tools at their fixed places (kr_paths.h); rbd and ssh are found through the search path.
using korvane::paths::lvs;
using korvane::paths::md5sum;
using korvane::paths::onedatastore;
using korvane::paths::onehost;
using korvane::paths::oneimage;
using korvane::paths::onetemplate;
using korvane::paths::onevm;
using korvane::paths::qemu_img;
using korvane::paths::readlink;
using korvane::paths::virsh;
inline constexpr std::string_view rbd = "rbd";
inline constexpr std::string_view ssh = "ssh";

// One outside word for the shell.
std::string quoted(const std::string& word);

// "TOOL show OBJECT -x": the document of one object.
std::string show_document(std::string_view tool, const std::string& object);
// "TOOL list -x": the document of the tool's whole pool.
std::string list_documents(std::string_view tool);
// True when "TOOL show OBJECT" succeeds: the existence tests look at the exit status only.
bool shows(std::string_view tool, const std::string& object);

// True when `host` is empty or the local node name.
bool is_empty_or_local_host(const std::string& host);

// How long ssh waits for a node to answer before it gives up, in seconds.
inline constexpr int ssh_connect_timeout = 30;

// `command` to run on `host` through "ssh root@host": the remote shell parses the command once
// more, so the whole command is quoted as one word for the local shell, and every outside word
// inside it must already be quoted for the remote one. ssh never prompts (BatchMode) and gives
// up on a node that does not answer, so that no call waits for ever.
std::string through_ssh(const std::string& host, const std::string& command);

// A command run once: its line, exit status and its two output streams. Only standard output is
// read as the tool's answer: the tools write warnings to standard error also when they succeed
// (Ruby warnings of the OpenNebula tools, ssh's host key notes, qemu-img's warnings).
struct Run {
  std::string command;
  int status = -1;
  std::string out;  // standard output
  std::string err;  // error output
  bool ok() const { return status == 0; }
  // Everything the command wrote, for the records of a failure.
  std::string shown() const { return out + err; }
};
Run run(std::string command);

// The record shapes of a failed command. `signature` is the reporting function's signature text.
// A: signature ": command " line; then the output alone.
void report_shape_a(const std::string& signature, const Run& run);
// B: signature ": command was: " line; then "Command output: " output.
void report_shape_b(const std::string& signature, const Run& run);
// C: signature ": the following command produced an error: " line; then "Command output: " output.
void report_shape_c(const std::string& signature, const Run& run);
// D: signature + message; then "Command was: " line; then "Command output: " output.
void report_shape_d(const std::string& signature, const std::string& message, const Run& run);

}  // namespace kr_opennebula_common::commands
