/*
 * Builds Docker command lines from `docker_command` and runs them, with `run_reported` and
 * `report_failed_command` writing the Error records of a failed command. `check_client` checks
 * three things in order: the client binary exists, the client prints a version, and the daemon
 * answers. Listing commands are either printed as they are (`print_listing`) or split into lines
 * (`listed_lines`), which exact comparisons such as `id_matches` then search. A restore calls
 * `load_image_file` first: it records the image IDs present before the load and deletes the file.
 * `tag_loaded_image` then uses that `ImageLoad` to tag the image, or to remove it only when
 * `brought_in` shows that this load added it.
 */
#include "kr_docker_common.h"

#include <endian.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <regex>
#include <stdexcept>

#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_paths.h"
#include "kr_quoting.h"
#include "kr_utils_common.h"
#include "kr_version.h"
#include "nofollow_names.h"

namespace kr_docker {

namespace fs = boost::filesystem;

namespace {

constexpr std::string_view loaded_id_prefix = "Loaded image ID: ";
constexpr std::string_view sha256_prefix = "sha256:";
// The length of the short IDs that default listings print; id_matches accepts only this prefix or
// the whole hexadecimal part.
constexpr std::size_t short_id_length = 12;
// Cut from a record id's last element by restore_file_path: "app.krfd" keeps "app" and becomes
// "app.tar".
constexpr std::size_t archive_extension_length = 5;
constexpr std::size_t max_repository_length = 255;
// The result of a failed host check or listing, returned by check_client and print_listing.
constexpr int unusable = 2;

std::string docker_path() { return std::string(korvane::paths::docker); }

// The third word of the client's version line; the client answers without its daemon.
std::string client_version_command() {
  return docker_path() + " -v | " + std::string(korvane::paths::awk) + " '{print $3}'";
}

// Asks the daemon itself: fails when it is down or its socket cannot be reached.
std::string server_version_command() {
  return docker_command("version --format " + korvane::shell_quoted("{{.Server.Version}}"));
}

bool daemon_answers(const std::string& signature) {
  const std::string command = server_version_command();
  const CommandResult result = run_command(command);
  // A zero status alone is not an answer: a version that is blank after trimming also counts as
  // none, and both cases get the failed-command records.
  if (result.succeeded() && !boost::algorithm::trim_copy(result.output).empty()) return true;
  report_failed_command(signature, command, result.output);
  return false;
}

std::string without_line_ends(std::string text) {
  // Every line end goes, not just the last, so "Loaded image ID: sha256:ab\n" becomes one line to
  // compare.
  boost::algorithm::erase_all(text, "\n");
  return text;
}

std::string first_line(const std::string& text) {
  const auto end = text.find('\n');
  // The line end is kept, or added when missing, so the printed header always ends its line:
  // "A\nB" gives "A\n" and "A" gives "A\n".
  return end == std::string::npos ? text + "\n" : text.substr(0, end + 1);
}

bool is_hex(const std::string& text) {
  // Only digits and lower-case a to f pass; an empty text also passes, but id_matches rules it out
  // by length first.
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The grammar Docker reads image references with.
const std::regex& repository_pattern() {
  // Built once on the first call and reused: an optional domain followed by a slash, then
  // lower-case components joined by slashes.
  static const std::regex pattern = [] {
    const std::string alphanumeric = "[a-z0-9]+";
    // One dot or underscore, two underscores, or any run of dashes, each between alphanumeric
    // runs: "a__b" and "a--b" match, "a..b" does not.
    const std::string separator = "(?:[._]|__|-+)";
    const std::string component = alphanumeric + "(?:" + separator + alphanumeric + ")*";
    const std::string domain_component = "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])";
    // Domain components allow upper case and inner dashes, and an optional ":port" may end the
    // domain, as in "localhost:5000/app".
    const std::string domain = domain_component + "(?:\\." + domain_component + ")*(?::[0-9]+)?";
    return std::regex("(?:" + domain + "/)?" + component + "(?:/" + component + ")*");
  }();
  return pattern;
}

// Gives the directory the default ACL "user::rwx,group::---,other::---", so that whatever is
// created inside it gets no permission for its group or other users, whoever creates it
// (Docker's client or daemon, tar in a helper container, this program) and whatever its umask.
// A file system without ACLs leaves the files as their makers create them: the directory's own
// mode still keeps other users out.
void keep_new_entries_private(const std::string& directory) {
  // Laid out as the kernel's ACL xattr value, a version header and three entries, handed whole to
  // lsetxattr with sizeof acl.
  struct Acl {
    posix_acl_xattr_header header;
    posix_acl_xattr_entry entries[3];
  };
  const auto entry = [](std::uint16_t tag, std::uint16_t permissions) {
    // The xattr format is little-endian, hence the htole calls; owner, group and other entries
    // carry no ID, so ACL_UNDEFINED_ID.
    return posix_acl_xattr_entry{htole16(tag), htole16(permissions), htole32(ACL_UNDEFINED_ID)};
  };
  const Acl acl{{htole32(POSIX_ACL_XATTR_VERSION)},
                {entry(ACL_USER_OBJ, ACL_READ | ACL_WRITE | ACL_EXECUTE), entry(ACL_GROUP_OBJ, 0),
                 entry(ACL_OTHER, 0)}};
  if (::lsetxattr(directory.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) == 0) return;
  // No ACL support on this file system: nothing is logged, because the directory's own mode still
  // applies.
  if (errno == ENOTSUP) return;
  // Any other error is only a warning; the directory stays in use.
  KrLogStream(KrLogLvl::Warning) << "The files in " << directory
                                 << " keep the permissions their makers give them (no default ACL: "
                                 << std::strerror(errno) << "); the directory admits only its owner" << std::endl;
}

// "/usr/bin/docker images -a -q --no-trunc": the full ID of every image, intermediate ones included.
std::string image_ids_command() { return docker_command("images -a -q --no-trunc"); }

// The text on one line, for a record: line ends become "; ", blanks around it are dropped.
std::string as_one_line(const std::string& text) {
  // Trimming first keeps a final line end from becoming a trailing "; ": "a\nb\n" gives "a; b".
  std::string line = boost::algorithm::trim_copy(text);
  boost::algorithm::replace_all(line, "\n", "; ");
  return line;
}

// Removes the image of a failed restore when the load brought it in; an image that was there
// before the restore is left as it is.
void remove_loaded_image(const std::string& signature, const ImageLoad& load, const std::string& image_id) {
  // brought_in is also false when the IDs before the load could not be listed, so an image is
  // removed only when it is known to be new.
  if (!load.brought_in(image_id)) {
    KrLogStream(KrLogLvl::Info) << signature << ": the image " << image_id
                                << " was in Docker before this restore and stays as it was" << std::endl;
    return;
  }
  const std::string command = docker_command("rmi -- " + korvane::shell_quoted(image_id));
  // A failed rmi is reported by run_reported and otherwise ignored; the restore has failed either
  // way.
  if (run_reported(signature, command).succeeded()) {
    KrLogStream(KrLogLvl::Info) << signature << ": removed the image " << image_id
                                << " that this restore loaded" << std::endl;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Commands

std::string docker_command(const std::string& arguments) { return docker_path() + " " + arguments; }

void report_failed_command(const std::string& signature, const std::string& command, const std::string& output) {
  KrLogStream(KrLogLvl::Error) << signature << ": Command: " << command << std::endl;
  KrLogStream(KrLogLvl::Error) << output << std::endl;
}

CommandResult run_reported(const std::string& signature, const std::string& command) {
  CommandResult result = run_command(command);
  // The result goes back whole whether or not it succeeded, so callers can read its output.
  if (!result.succeeded()) report_failed_command(signature, command, result.output);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Host check

std::string client_version_from(const std::string& third_word) {
  // Awk printing only a line end gives "\n", one character, which cannot hold a version.
  if (third_word.size() < 2) {
    throw std::length_error("the Docker client's version line has fewer than three words");
  }
  std::string version = third_word;
  // The line end goes first, then the comma: "20.10.24,\n" gives "20.10.24".
  if (version.back() == '\n') version.pop_back();
  if (!version.empty() && version.back() == ',') version.pop_back();
  return version;
}

int check_client(const std::string& signature, bool verbose, int exception_result) {
  try {
    int result = 0;
    if (verbose) std::cout << "Module version: " << korvane::version_current_string << std::endl;
    // Boost's exists throws on a stat error other than a missing file; the catch below turns that
    // into exception_result.
    if (!fs::exists(docker_path())) {
      result = unusable;
    } else {
      const CommandResult version = run_command(client_version_command());
      if (version.output.empty()) {
        result = unusable;
      } else {
        // May throw length_error, which the catch below also handles.
        const std::string number = client_version_from(version.output);
        if (verbose) std::cout << "Docker version: " << number << std::endl;
        // The client answers its version without any daemon; only the daemon's answer shows
        // that the modules can work.
        if (!daemon_answers(signature)) result = unusable;
      }
    }
    // Only a verbose run records the reason; a quiet failure just returns it.
    if (result != 0 && verbose) KrLogStream(KrLogLvl::Error) << unable_to_run << result << std::endl;
    return result;
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << signature << ": " << error.what() << std::endl;
    return exception_result;
  }
}

// ---------------------------------------------------------------------------------------------
// Listings

std::string listing_command(const std::string& subcommand, const std::string& format, Listing listing) {
  // Only the two table forms get "table" and with it a header line, so format "{{.Names}}" becomes
  // "table {{.Names}}" for them.
  const std::string template_text = listing == Listing::resources ? format : "table " + format;
  return docker_command(subcommand + " --format " + korvane::shell_quoted(template_text));
}

int print_listing(const std::string& signature, int check_result, const std::string& command, Listing listing) {
  if (check_result != 0) {
    KrLogStream(KrLogLvl::Error) << unable_to_run << check_result << std::endl;
    return check_result;
  }
  const CommandResult result = run_reported(signature, command);
  if (!result.succeeded()) return unusable;
  // Nothing listed is no listing for the client either.
  if (result.output.empty()) return unusable;
  std::cout << (listing == Listing::header_labels ? first_line(result.output) : result.output);
  // Flushed at once, since the listing is written without a line end of its own.
  std::cout.flush();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Exact matching

std::optional<std::vector<std::string>> listed_lines(const std::string& signature, const std::string& command) {
  const CommandResult result = run_reported(signature, command);
  if (!result.succeeded()) return std::nullopt;
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  // Splits by hand: a last line with no line end is kept, the carriage return of CRLF output
  // dropped and blank lines skipped, so "a\r\n\nb" gives "a" and "b".
  while (start < result.output.size()) {
    auto end = result.output.find('\n', start);
    if (end == std::string::npos) end = result.output.size();
    std::string line = result.output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool id_matches(const std::string& full_id, const std::string& name) {
  if (name.empty()) return false;
  if (name == full_id) return true;
  const std::string hex = full_id.starts_with(sha256_prefix) ? full_id.substr(sha256_prefix.size()) : full_id;
  // An ID of 12 characters or fewer, or one that is not hexadecimal, matches only whole, so a
  // prefix never stands for it.
  if (hex.size() <= short_id_length || !is_hex(hex)) return false;
  // For the hex part "0123456789abcdef…", "0123456789ab" matches and "0123456" does not.
  return name == hex || name == hex.substr(0, short_id_length);
}

bool resource_listed(const std::string& signature, const std::string& command, const std::string& resource,
                     const std::function<bool(const std::string& line)>& matches) {
  const auto lines = listed_lines(signature, command);
  // listed_lines has already written the failed-command records.
  if (!lines) return false;
  for (const auto& line : *lines) {
    if (matches(line)) return true;
  }
  // The command succeeded, so run_reported wrote no record of it; it is repeated here as context.
  KrLogStream(KrLogLvl::Error) << signature << ": Command: " << command << std::endl;
  KrLogStream(KrLogLvl::Error) << signature << ": not listed: " << korvane::double_quoted(resource)
                               << std::endl;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Images in a backup and a restore

void recreate_directory(const std::string& directory) {
  const fs::path path(directory);
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // The files hold the whole resource, also what its owner let nobody else read: only the
  // directory's owner may enter it. A link planted at the name is replaced, never followed.
  const auto made = korvane::nofollow::make_fresh_directory(directory, S_IRWXU);
  if (!made.ok()) {
    // The helper's error text becomes the message, with io_error as the code whatever the cause.
    throw fs::filesystem_error(made.error, path, boost::system::errc::make_error_code(boost::system::errc::io_error));
  }
  // Set right after creation, before anything is written inside; a failure here only logs.
  keep_new_entries_private(directory);
}

std::string image_save_command(const std::string& file, const std::string& reference) {
  return docker_command("image save --output " + korvane::shell_quoted(file) + " -- " +
                        korvane::shell_quoted(reference));
}

std::optional<std::string> restore_file_path(const std::string& directory, const std::string& record_id) {
  const auto slash = record_id.rfind('/');
  // Only the last element counts: "x/y/app.krfd" gives "<directory>/app.tar".
  const std::string element = slash == std::string::npos ? record_id : record_id.substr(slash + 1);
  // Five characters or fewer would leave no name before ".tar".
  if (!is_safe_name_component(element) || element.size() <= archive_extension_length) return std::nullopt;
  return directory + "/" + element.substr(0, element.size() - archive_extension_length) + ".tar";
}

std::optional<std::string> loaded_image_id(const std::string& load_output) {
  const std::string text = without_line_ends(load_output);
  // Any text before the prefix, such as a "Loaded image:" line of a named image, gives nothing.
  if (!text.starts_with(loaded_id_prefix)) return std::nullopt;
  std::string id = text.substr(loaded_id_prefix.size());
  if (id.empty()) return std::nullopt;
  return id;
}

bool is_usable_reference_part(const std::string& text) { return !text.empty() && text != "<none>"; }

bool is_valid_repository(const std::string& name) {
  // The length limit is checked before the regex runs.
  return !name.empty() && name.size() <= max_repository_length && std::regex_match(name, repository_pattern());
}

bool is_valid_tag(const std::string& tag) {
  // The whole tag must match: at most 128 characters, the first of them neither a dot nor a dash.
  static const std::regex pattern("[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}");
  return std::regex_match(tag, pattern);
}

bool image_reference_accepted(const std::string& signature, const std::string& name, const std::string& tag) {
  if (is_valid_repository(name) && is_valid_tag(tag)) return true;
  KrLogStream(KrLogLvl::Error) << signature << ": refused image name and tag: "
                               << korvane::double_quoted(name + ":" + tag) << std::endl;
  return false;
}

bool ImageLoad::brought_in(const std::string& image_id) const {
  // With no list from before the load, every ID gives false, so nothing is removed as this run's.
  return ids_before.has_value() && !ids_before->contains(image_id);
}

std::optional<ImageLoad> load_image_file(const std::string& signature, const std::string& file,
                                         const std::string& removal_record) {
  ImageLoad load;
  // A failed listing leaves ids_before empty; the load still goes ahead.
  if (const auto ids = listed_lines(signature, image_ids_command())) {
    load.ids_before = std::set<std::string>(ids->begin(), ids->end());
  }
  const std::string command = docker_command("image load -i " + korvane::shell_quoted(file));
  const CommandResult result = run_command(command);
  // The record and the deletion come before the result is checked, so the file goes on success and
  // failure alike; fs::remove throws on errors other than a missing file.
  KrLogStream(KrLogLvl::Info) << removal_record << file << std::endl;
  fs::remove(file);
  if (!result.succeeded()) {
    report_failed_command(signature, command, result.output);
    return std::nullopt;
  }
  load.output = result.output;
  return load;
}

bool tag_loaded_image(const std::string& signature, const ImageLoad& load, const std::string& name,
                      const std::string& tag) {
  const bool named = is_usable_reference_part(name) && is_usable_reference_part(tag);
  const auto image_id = loaded_image_id(load.output);
  // No ID means the file named its own image; that is success, and `named` only decides whether a
  // warning is written.
  if (!image_id) {
    if (named) {
      KrLogStream(KrLogLvl::Warning) << signature << ": the image file names its image itself ("
                                     << as_one_line(load.output) << "); it keeps that name and is not named "
                                     << name << ":" << tag << std::endl;
    }
    return true;
  }
  if (!named) {
    KrLogStream(KrLogLvl::Warning) << signature << ": the loaded image " << *image_id
                                   << " stays untagged: no usable name and tag" << std::endl;
    return true;
  }
  // Name and tag are joined into one quoted word: name "app" and tag "1" give 'app:1'.
  const std::string command =
      docker_command("tag -- " + korvane::shell_quoted(*image_id) + " " + korvane::shell_quoted(name + ":" + tag));
  const CommandResult result = run_command(command);
  if (result.succeeded()) return true;
  // The load output is recorded first as context for the failed tag.
  KrLogStream(KrLogLvl::Info) << signature << ": " << as_one_line(load.output) << std::endl;
  report_failed_command(signature, command, result.output);
  // Only an image that this load brought in is removed; the result is false either way.
  remove_loaded_image(signature, load, *image_id);
  return false;
}

}  // namespace kr_docker
