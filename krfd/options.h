// Command line of krfd: the option words the module framework passes, and the run mode they select.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace krfd {

enum class Mode { pack, restore, list, add_records, verify, help };

struct Options {
  // Deduplication parameters: recorded in the meta file, no other effect.
  std::optional<std::string> hash_algorithm;     // -a
  bool hash_256 = false;                         // -2
  bool hash_other = false;                       // -5
  std::optional<std::string> block_size;         // -b
  std::optional<std::string> parallelism;        // -p
  std::optional<std::string> flags;              // -e key:value,...
  std::optional<std::string> memory_threshold;   // --memory-threshold

  // Packing.
  std::optional<std::string> content;            // -c list file, or one file or directory
  std::optional<std::string> exclusions;         // -x comma-separated paths
  std::optional<std::string> restriction_list;   // -X
  bool numeric_owner = false;                    // --numeric-owner
  std::optional<std::string> reference_meta;     // -S
  std::optional<std::string> compression;        // -z None|fast|optimal|best
  std::optional<std::string> archive;            // -n archive to write, or file to verify
  std::optional<std::string> meta;               // -m

  // Media store (see store_location.h).
  std::optional<std::string> media_server;       // -M directory or ssh://...
  std::optional<std::string> server_archive;     // -N
  std::optional<std::string> task_id;            // -T
  std::optional<std::string> task_secret;        // -s
  std::optional<std::string> record_id;          // -R
  std::optional<std::string> server_add_archive; // -U

  // Signature.
  std::optional<std::string> signature;          // -g
  std::optional<std::string> passphrase_file;    // --passin
  std::optional<std::string> private_key;        // --sign
  std::optional<std::string> public_key;         // --public-key
  bool verify = false;                           // --verify

  // Cipher.
  std::optional<std::string> cipher;             // -C
  std::optional<std::string> cipher_key;         // -k

  // Restore.
  std::optional<std::string> restore_archive;    // -r
  std::optional<std::string> target_directory;   // -d
  bool replica = false;                          // -E
  std::optional<std::string> granular_list;      // -f
  bool set_to_numeric = false;                   // --set-to-numeric

  // Listing and special records.
  std::optional<std::string> list_meta;          // -l
  std::optional<std::string> verbosity;          // -v
  std::optional<std::string> add_archive;        // -u
  std::optional<std::string> add_list;           // --add

  bool help = false;                             // -h, --help
};

// Reads the arguments that follow the program name. Throws krfd::Error on an unknown option, a
// missing value, a value that is itself an option word (an empty value shifted the words), a
// repeated option or a stray word.
Options parse_command_line(const std::vector<std::string>& args);

// The run the options ask for; throws krfd::Error when they name none.
Mode select_mode(const Options& options);

// A non-negative decimal number, for the numeric options; throws krfd::Error naming the option.
std::uint64_t parse_number(const std::string& text, const std::string& option_name);

std::string usage_text();

}  // namespace krfd
