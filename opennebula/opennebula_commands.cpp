/*
 * Builds the command lines the OpenNebula library starts and runs them. show_document and
 * list_documents form the XML queries of a tool, and through_ssh wraps a command for another host.
 * run executes a line once and keeps its exit status and both output streams apart in a Run, and
 * shows uses run for the exit status alone. The report_shape functions write the Error records of
 * a failed Run, each beginning with the caller's signature text.
 */
#include "opennebula_commands.h"

#include "kr_logger.h"
#include "kr_quoting.h"
#include "kr_utils_common.h"

namespace kr_opennebula_common::commands {

std::string quoted(const std::string& word) { return korvane::shell_quoted(word); }

std::string show_document(std::string_view tool, const std::string& object) {
  return std::string(tool) + " show " + quoted(object) + " -x";
}

std::string list_documents(std::string_view tool) { return std::string(tool) + " list -x"; }

bool is_empty_or_local_host(const std::string& host) {
  return host.empty() || host == kr_utils_common::get_nodename();
}

// Quoting happens twice here: `command`, already built for the remote shell, becomes one word for
// the local one. "root@host" is quoted as well, so the user and host reach ssh as a single
// argument.
std::string through_ssh(const std::string& host, const std::string& command) {
  return std::string(ssh) + " -o BatchMode=yes -o ConnectTimeout=" + std::to_string(ssh_connect_timeout) + " " +
         quoted("root@" + host) + " " + quoted(command);
}

// The command line is kept in the result so that the report_shape functions can record exactly
// what was run.
Run run(std::string command) {
  Run result;
  result.command = std::move(command);
  kr_utils_common::SeparatedCommandResult ran = kr_utils_common::run_command_separated(result.command);
  result.status = ran.status;
  result.out = std::move(ran.output);
  result.err = std::move(ran.errors);
  return result;
}

// There is no -x here, because only the exit status is looked at and the output is dropped.
bool shows(std::string_view tool, const std::string& object) {
  return run(std::string(tool) + " show " + quoted(object)).ok();
}

void report_shape_a(const std::string& signature, const Run& run) {
  KrLogStream(KrLogLvl::Error) << signature << ": command " << run.command << std::endl;
  KrLogStream(KrLogLvl::Error) << run.shown() << std::endl;
}

void report_shape_b(const std::string& signature, const Run& run) {
  KrLogStream(KrLogLvl::Error) << signature << ": command was: " << run.command << std::endl;
  KrLogStream(KrLogLvl::Error) << "Command output: " << run.shown() << std::endl;
}

void report_shape_c(const std::string& signature, const Run& run) {
  KrLogStream(KrLogLvl::Error) << signature << ": the following command produced an error: " << run.command
                               << std::endl;
  KrLogStream(KrLogLvl::Error) << "Command output: " << run.shown() << std::endl;
}

void report_shape_d(const std::string& signature, const std::string& message, const Run& run) {
  KrLogStream(KrLogLvl::Error) << signature << message << std::endl;
  KrLogStream(KrLogLvl::Error) << "Command was: " << run.command << std::endl;
  KrLogStream(KrLogLvl::Error) << "Command output: " << run.shown() << std::endl;
}

}  // namespace kr_opennebula_common::commands
