// krfd: packs the files a backup names into one archive, restores them, lists a backup, adds
// records to an archive and checks archive signatures. Exit status 0 for success, 100 for success
// with defects in the data, 1 for every failure.
#include <sys/resource.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "add_records.h"
#include "console.h"
#include "krfd_error.h"
#include "listing.h"
#include "options.h"
#include "pack.h"
#include "restore.h"
#include "termination.h"
#include "verify.h"

namespace {

// A pack and a restore hold the directories on their way, a few for each level of depth: a deep
// tree may need more descriptors than the soft limit a service is often started with (1024). krfd
// waits with poll(), never select(), so it may use all that the hard limit allows.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int run(const std::vector<std::string>& args) {
  using krfd::Mode;
  const krfd::Options options = krfd::parse_command_line(args);
  switch (krfd::select_mode(options)) {
    case Mode::help:
      std::fputs(krfd::usage_text().c_str(), stdout);
      return krfd::exit_success;
    case Mode::pack:
      krfd::announce_pid();
      return krfd::run_pack(options);
    case Mode::restore:
      krfd::announce_pid();
      return krfd::run_restore(options);
    case Mode::list:
      return krfd::run_list(options);
    case Mode::add_records:
      return krfd::run_add_records(options);
    case Mode::verify:
      return krfd::run_verify(options);
  }
  return krfd::exit_failure;
}

}  // namespace

int main(int argc, char** argv) {
  // Names are bytes: with a UTF-8 character type libarchive stores UTF-8 names as they are and
  // marks any other name as binary, whatever locale the caller runs in.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  // A caller that stopped reading is a write error to handle (remove what was written, exit 1),
  // not a death halfway through.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const krfd::Terminated& stopped) {
    // Everything the run wrote was removed on the way out; now end as the signal asked.
    krfd::print_note(std::string("error: ") + stopped.what());
    krfd::end_by_signal(stopped.signal_number());
  } catch (const std::exception& error) {
    krfd::print_note(std::string("error: ") + error.what());
  } catch (...) {
    krfd::print_note("error: unexpected failure");
  }
  return krfd::exit_failure;
}
