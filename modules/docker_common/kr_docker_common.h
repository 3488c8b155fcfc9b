// What the three Docker modules share: the Docker command-line tool, running its commands and
// reporting their failures, the host check, the listing procedure, exact matching over listings
// and the load-and-tag steps of a restore.
//
// Every word that comes from outside the program (resource names, module parameters, paths)
// goes into a command line through korvane::shell_quoted, with "--" before positional words
// where Docker accepts it. Existence checks compare whole names in C++, never patterns.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kr_utils_common.h"

namespace kr_docker {

// What the Error record of a failed host check begins with; the check's result follows.
inline constexpr const char* unable_to_run = "Unable to run the module on this client. Reason: ";

// ---------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------

// "/usr/bin/docker " + arguments. The arguments are quoted by the caller.
std::string docker_command(const std::string& arguments);

using kr_utils_common::CommandResult;
using kr_utils_common::run_command;

// The two Error records of a failed command: "<signature>: Command: <command>", then the output.
void report_failed_command(const std::string& signature, const std::string& command, const std::string& output);

// Runs a command line and writes the failed-command records when its status is not 0.
CommandResult run_reported(const std::string& signature, const std::string& command);

// ---------------------------------------------------------------------------------------------
// Host check
// ---------------------------------------------------------------------------------------------

// The client version from the third word of the client's version line as awk prints it
// ("20.10.24," and a line end): the line end and the comma after the number are dropped.
// Throws std::length_error when the text is too short to hold them (a version line of fewer
// than three words).
std::string client_version_from(const std::string& third_word);

// The host check of the modules: 0 when the Docker client is installed and its daemon answers,
// 2 otherwise. With `verbose` it prints "Module version: " and "Docker version: " lines and,
// on failure, writes the record "Unable to run the module on this client. Reason: " + result.
// A daemon that does not answer is also reported as a failed command. A standard exception
// gives the Error record "<signature>: <text>" and `exception_result`.
int check_client(const std::string& signature, bool verbose, int exception_result);

// ---------------------------------------------------------------------------------------------
// Listings
// ---------------------------------------------------------------------------------------------

enum class Listing {
  header_labels,                // the header line of the table only
  resources,                    // one line per resource
  resources_with_header_labels  // the table with its header line
};

// "/usr/bin/docker <subcommand> --format '[table ]<format>'".
std::string listing_command(const std::string& subcommand, const std::string& format, Listing listing);

// The procedure of the listing hooks. A host check result other than 0 is written as "Unable to
// run the module on this client. Reason: " + result and returned. Otherwise the command runs: a
// failed command is reported and gives 2, and so does an empty output (nothing to list); any other
// output (for header_labels its first line) goes to standard output unchanged and gives 0.
int print_listing(const std::string& signature, int check_result, const std::string& command, Listing listing);

// ---------------------------------------------------------------------------------------------
// Exact matching over listings
// ---------------------------------------------------------------------------------------------

// The lines of a listing command's output (line ends removed, empty lines dropped); nothing,
// after the failed-command records, when the command failed.
std::optional<std::vector<std::string>> listed_lines(const std::string& signature, const std::string& command);

// True when `name` names the object whose full ID is `full_id` (as --no-trunc prints it, with
// or without the "sha256:" prefix): the whole ID, its hexadecimal part, or the 12-character
// short form that the default listings print. Never a part of another length.
bool id_matches(const std::string& full_id, const std::string& name);

// The existence procedure: true when a line of the listing satisfies `matches`. A failed listing
// gives the failed-command records; a listing without such a line gives the records
// "<signature>: Command: <command>" and "<signature>: not listed: <resource>"; both give false.
bool resource_listed(const std::string& signature, const std::string& command, const std::string& resource,
                     const std::function<bool(const std::string& line)>& matches);

// ---------------------------------------------------------------------------------------------
// Images in a backup and a restore
// ---------------------------------------------------------------------------------------------

// Removes the export directory when it is there and creates it anew, with its parents. The
// directory admits only its owner, and what is created inside it gets no permission for its
// group or other users (where the file system supports ACLs).
void recreate_directory(const std::string& directory);

// "/usr/bin/docker image save --output 'FILE' -- 'REFERENCE'".
std::string image_save_command(const std::string& file, const std::string& reference);

// The file a restore unpacked for a record: directory + "/" + the last path element of the
// record id with its last five characters (the archive extension, ".krfd") replaced by ".tar".
// Nothing when that element is not one safe file name (empty, "..", a control character) or
// is not longer than the five characters.
std::optional<std::string> restore_file_path(const std::string& directory, const std::string& record_id);

// The image ID that an image load of an image saved by ID prints ("Loaded image ID: " + ID, line
// ends removed); nothing for any other output.
std::optional<std::string> loaded_image_id(const std::string& load_output);

// True when a repository name or a tag from the module parameters can name an image: not empty
// and not Docker's "<none>" placeholder of an untagged image.
bool is_usable_reference_part(const std::string& text);

// True when Docker accepts the text as the repository part of an image reference
// ("[host[:port]/]component[/component...]", lower-case components, at most 255 characters).
// The daemon may still refuse a name it reads longer (it counts "docker.io/library/" in front).
bool is_valid_repository(const std::string& name);

// True when Docker accepts the text as a tag: a word character, then up to 127 word
// characters, dots and dashes.
bool is_valid_tag(const std::string& tag);

// True when name:tag can be given to an image (both checks above); otherwise the Error record
// "<signature>: refused image name and tag: "NAME:TAG"" and false.
bool image_reference_accepted(const std::string& signature, const std::string& name, const std::string& tag);

// An image load of a restore.
struct ImageLoad {
  std::string output;  // what the load printed
  // The full IDs of the images Docker held just before the load; nothing when they could not be
  // listed (then no image counts as loaded by this run).
  std::optional<std::set<std::string>> ids_before;

  // True when the load brought in an image of that ID that Docker did not hold before.
  bool brought_in(const std::string& image_id) const;
};

// Loads the image file and deletes it, whatever the load's outcome, after the Info record
// `removal_record` + file. The load when it succeeded; nothing after the failed-command records
// when it failed.
std::optional<ImageLoad> load_image_file(const std::string& signature, const std::string& file,
                                         const std::string& removal_record);

// Gives the image that an image load reported by ID the reference name:tag. When the load names
// no image ID (a file saved under a name) the image keeps the names the file gave it, with a
// Warning record; a name or tag that cannot name an image ("<none>", empty) is skipped with a
// Warning record; both give true. A failed tag command is reported, and the loaded image is
// removed again when the load brought it in, so that a failed restore leaves nothing behind
// that it made; false.
bool tag_loaded_image(const std::string& signature, const ImageLoad& load, const std::string& name,
                      const std::string& tag);

}  // namespace kr_docker
