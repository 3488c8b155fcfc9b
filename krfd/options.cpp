/*
 * Turns the argument words into an Options value and picks the run they ask for. Two constant
 * tables pair each option word with a member pointer into Options: one for words that take the
 * next word as their value, one for flags. parse_command_line looks every word up in both, sets
 * the field through its pointer, and refuses repeats, missing values and unknown words.
 * select_mode then reads the filled fields in a fixed order, and parse_number converts numeric
 * values on request.
 */
#include "options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <string_view>

#include "krfd_error.h"

namespace krfd {
namespace {

// Pairs an option word with the Options field its value goes into, so one loop can fill any of
// them.
struct ValueOption {
  std::string_view word;
  std::optional<std::string> Options::*field;
};

// The same for a word without a value: the bool it sets to true.
struct FlagOption {
  std::string_view word;
  bool Options::*field;
};

// Flags are looked up first, so a word listed in both tables would be read as a flag.
constexpr std::array value_options{
    ValueOption{"-a", &Options::hash_algorithm},
    ValueOption{"-b", &Options::block_size},
    ValueOption{"-p", &Options::parallelism},
    ValueOption{"-e", &Options::flags},
    ValueOption{"--memory-threshold", &Options::memory_threshold},
    ValueOption{"-c", &Options::content},
    ValueOption{"-x", &Options::exclusions},
    ValueOption{"-X", &Options::restriction_list},
    ValueOption{"-S", &Options::reference_meta},
    ValueOption{"-z", &Options::compression},
    ValueOption{"-n", &Options::archive},
    ValueOption{"-m", &Options::meta},
    ValueOption{"-M", &Options::media_server},
    ValueOption{"-N", &Options::server_archive},
    ValueOption{"-T", &Options::task_id},
    ValueOption{"-s", &Options::task_secret},
    ValueOption{"-R", &Options::record_id},
    ValueOption{"-U", &Options::server_add_archive},
    ValueOption{"-g", &Options::signature},
    ValueOption{"--passin", &Options::passphrase_file},
    ValueOption{"--sign", &Options::private_key},
    ValueOption{"--public-key", &Options::public_key},
    ValueOption{"-C", &Options::cipher},
    ValueOption{"-k", &Options::cipher_key},
    ValueOption{"-r", &Options::restore_archive},
    ValueOption{"-d", &Options::target_directory},
    ValueOption{"-f", &Options::granular_list},
    ValueOption{"-l", &Options::list_meta},
    ValueOption{"-v", &Options::verbosity},
    ValueOption{"-u", &Options::add_archive},
    ValueOption{"--add", &Options::add_list},
};

constexpr std::array flag_options{
    FlagOption{"-2", &Options::hash_256},
    FlagOption{"-5", &Options::hash_other},
    FlagOption{"--numeric-owner", &Options::numeric_owner},
    FlagOption{"--verify", &Options::verify},
    FlagOption{"-E", &Options::replica},
    FlagOption{"--set-to-numeric", &Options::set_to_numeric},
    FlagOption{"-h", &Options::help},
    FlagOption{"--help", &Options::help},
};

// A linear search over a few dozen words; null when the word is no value option.
const ValueOption* find_value_option(std::string_view word) {
  const auto it = std::find_if(value_options.begin(), value_options.end(),
                               [&](const ValueOption& option) { return option.word == word; });
  return it == value_options.end() ? nullptr : &*it;
}

const FlagOption* find_flag_option(std::string_view word) {
  const auto it = std::find_if(flag_options.begin(), flag_options.end(),
                               [&](const FlagOption& option) { return option.word == word; });
  return it == flag_options.end() ? nullptr : &*it;
}

bool is_option_word(std::string_view word) {
  return find_value_option(word) != nullptr || find_flag_option(word) != nullptr;
}

}  // namespace

// Walks the words left to right; a value option consumes the next word, so that value is never
// looked up or recorded as seen.
Options parse_command_line(const std::vector<std::string>& args) {
  Options options;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Every word reached here is remembered, but only a repeated option word is an error; a
    // repeated stray word falls through to the stray-word error. For example, "-c a -c b" throws
    // at the second -c.
    if (!seen.insert(word).second && is_option_word(word)) {
      throw Error("option given twice: " + word);
    }
    if (const auto* flag = find_flag_option(word)) {
      options.*(flag->field) = true;
      continue;
    }
    if (const auto* option = find_value_option(word)) {
      // A value option as the last word, such as a trailing -n, has nothing to take.
      if (i + 1 >= args.size()) throw Error("option " + word + " needs a value");
      const std::string& value = args[++i];
      // An empty value that the shell dropped would make the next option word the value.
      if (is_option_word(value)) throw Error("option " + word + " needs a value, got the option " + value);
      options.*(option->field) = value;
      continue;
    }
    // A dashed word in neither table is an unknown option; anything else, the empty word included,
    // is a stray word.
    if (!word.empty() && word[0] == '-') throw Error("unknown option: " + word);
    throw Error("unexpected word on the command line: " + word);
  }
  // A key file alone would leave the archive plain while its owner believes it encrypted.
  if (options.cipher_key && !options.cipher) {
    throw Error("-k (a key file) needs -C, the cipher to use it with: without -C nothing is encrypted");
  }
  return options;
}

// The first set field wins: help, then verify, so -R with --verify checks a signature instead of
// restoring, then list, adding records, restore and pack.
Mode select_mode(const Options& options) {
  if (options.help) return Mode::help;
  if (options.verify) return Mode::verify;
  if (options.list_meta) return Mode::list;
  if (options.add_list) return Mode::add_records;
  if (options.restore_archive || options.record_id) return Mode::restore;
  if (options.content) return Mode::pack;
  throw Error("nothing to do: give -c (pack), -r (restore), -l (list), --add or --verify");
}

// std::from_chars takes only decimal digits: a sign, a space or a unit as in "4k" stops it early,
// and a value above 2^64-1 is out of range; both throw. "4096" gives 4096.
std::uint64_t parse_number(const std::string& text, const std::string& option_name) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    throw Error("option " + option_name + " needs a non-negative decimal number, got '" + text + "'");
  }
  return value;
}

// A literal text, kept apart from the option tables above.
std::string usage_text() {
  return "usage:\n"
         "  krfd -c LIST -n ARCHIVE [-m META] [-z None|fast|optimal|best] [-g SIG --sign KEY [--passin FILE]]\n"
         "       [-x PATH,...] [--numeric-owner] [-S REFERENCE_META] [-a ALG -2|-5 -b N -p N -e FLAGS\n"
         "       --memory-threshold N -X FILE]   pack the files of LIST into ARCHIVE\n"
         "       [-C aes256|kuznyechik -k KEYFILE]   encrypt the archive (any command that reads or writes one)\n"
         "  krfd -c LIST -M STORE -N NAME -T TASK -s SECRET -m META [...]\n"
         "       pack into the media store as the record TASK/NAME.krfd\n"
         "  krfd -r ARCHIVE -d DIR [-m META] [-f NAME,...] [--set-to-numeric] [-E]\n"
         "       restore into DIR; with -m the archive must have the size and digest META records\n"
         "  krfd -R RECORD -M STORE -s SECRET [-T TASK] [-m META] -d DIR [...]   restore a stored record\n"
         "  krfd -l META [-v 0|1]                                        list the archive of META\n"
         "  krfd -u ARCHIVE --add LIST [-z LEVEL] [-g SIG --sign KEY [--passin FILE]]   add records\n"
         "  krfd -U NAME --add LIST -M STORE -T TASK -s SECRET -m META [...]   add records to a stored record\n"
         "  krfd -n FILE -g SIG --verify --public-key PUB                check a signature\n"
         "  krfd -R RECORD -M STORE -g SIG --verify --public-key PUB     check a stored record's signature\n"
         "STORE: an absolute directory, or ssh://[user@]host[:port]/absolute/directory\n";
}

}  // namespace krfd
