// Command line of a module program and the module parameters given with -e, plus the texts the
// framework prints about itself (usage, module properties, compression level names).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/any.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/program_options.hpp>

#include "kr_logger.h"
#include "kr_modules_common.h"

namespace po = boost::program_options;

namespace {

// Opens every error this file logs about the command line: library messages, caught exceptions and
// the -B failures.
constexpr const char* kParseSignature =
    "bool KrModuleUniversal::parse_module_options(int, char**, KrModuleOptions&)";
// Opens the warnings and errors about single -e pieces.
constexpr const char* kParamSignature = "void KrModuleUniversal::parce_param_string()";

// Replaces any snapshot size below 1; the warning prints it with a percent sign after it.
constexpr std::int32_t kDefaultSnapshotSize = 10;

// An unsigned number option whose text must not start with a minus sign: the library converts
// "-1" to an unsigned type by wrapping it to 4294967295, so the sign is refused before the
// conversion.
template <typename T>
struct NonNegative {
  // Value-initialised, so it holds zero until a word has passed validate().
  T value{};
};

// Boost.Program_options finds this overload through the NonNegative<T>* tag argument and calls it
// for each occurrence of an option declared with non_negative_into. Example: "4" stores 4, while
// "-1", "" and "12abc" each throw invalid_option_value.
template <typename T>
void validate(boost::any& store, const std::vector<std::string>& words, NonNegative<T>*, int) {
  // A second occurrence finds store already filled and throws, so "-p 2 -p 3" refuses the whole
  // command line.
  po::validators::check_first_occurrence(store);
  // Demands exactly one word for the option.
  const std::string& text = po::validators::get_single_string(words);
  if (text.empty() || text.front() == '-') throw po::invalid_option_value(text);
  try {
    store = NonNegative<T>{boost::lexical_cast<T>(text)};
  } catch (const boost::bad_lexical_cast&) {
    // Rethrown as an option error, so the caller's handler for error_with_option_name reports it
    // with the option's name.
    throw po::invalid_option_value(text);
  }
}

// The variables_map holds a NonNegative<T>. The notifier copies the number into `field` only when
// po::notify runs, and only when the option was given, so `field` keeps its earlier value
// otherwise. The lambda holds `field` by reference, so the field must outlive the notify call.
template <typename T>
po::typed_value<NonNegative<T>>* non_negative_into(T& field) {
  return po::value<NonNegative<T>>()->notifier([&field](const NonNegative<T>& number) { field = number.value; });
}

// Like the library's own storer, this writes into `field` only at notify time. Several options
// share one field here: -b, -B and -A fill resource, -r and -R fill record_id, and -n and
// --client-archive fill archive_name.
po::typed_value<std::string>* text_into(std::string& field) { return po::value<std::string>(&field); }

// The options in the order of the help table.
po::options_description declare_options(KrModuleOptions& options) {
  // The caption is printed above the option table when -h is given.
  po::options_description description("Options description");
  // Flags without a value are only tested later through values.count. Each text, number and
  // NonNegative option writes into a field of `options`. The -z value is a plain signed number;
  // rule_compress later maps values outside 1 to 4.
  description.add_options()
      ("help,h", "this message")
      ("version,V", "show version")
      ("update-config,u", text_into(options.update_config),
       "Update configuration file. Format: '<old config>:<new config>:<update config>' (Old config and/or "
       "update config may be empty. New config must be)")
      ("full,1", "Define full backup")
      ("incr,2", "Define inc backup")
      ("diff,3", "Define diff backup")
      ("autonomous", "Autonomous mode")
      ("show-backup-options", "Show special backup options for autonomous mode")
      ("show-module-properties", "Show module properties")
      ("create-replica,A", text_into(options.resource), "Create a replica of resource")
      ("is-archiving-supported,a", "Is archiving supported?")
      ("backup,b", text_into(options.resource), "Backup a resource")
      ("backup_list,B", text_into(options.resource), "Path to a json file containing list of resources to backup")
      ("crypto,C", text_into(options.crypto_algorithm), "Crypto algorithm")
      ("list-headers,c", "List headers, if module is not browsable")
      ("is-dedup-supported,D", "Is deduplication supported?")
      ("tmp-operation-directory,d", text_into(options.tmp_operation_directory), "Temporary operation directory")
      ("module-params,e", text_into(options.module_params), "Module parameters")
      ("archive-to-patch,i", text_into(options.archive_to_patch), "Archive to patch")
      ("local-restrictions,j", "Enable local restrictions")
      ("key-file,k", text_into(options.key_file), "Crypto algorithm")
      ("list-all-resource,l", "List all resource, if module is not browsable")
      ("list-all-resource--with-headers,L", "List all resource with headers, if module is not browsable")
      ("media-server,m", text_into(options.media_server), "Define media server")
      ("archive-name,n", text_into(options.archive_name), "Define created archive name")
      ("meta-file,M", text_into(options.meta_file), "Define meta or snapshot file name")
      ("parallelism,p", non_negative_into(options.parallelism), "Parallelism")
      ("apply-replica,R", text_into(options.record_id), "Apply replica record ID")
      ("restore,r", text_into(options.record_id), "Restore record ID")
      ("reference-snapshot,s", text_into(options.reference_snapshot), "Reference snapshot")
      ("task-id,T", text_into(options.task_id), "Task ID")
      ("check-client,t", "Check whether the module can work on the client")
      ("compress,z", po::value<std::int32_t>(&options.compress), "Compress")
      ("granular-list,f", text_into(options.granular_list), "List of files for granular restore")
      ("granular-entities,g", text_into(options.granular_entities), "List of entities for granular restore")
      ("dgst", "generate signature for backup")
      ("restore-parameters,o", "List restore parameters")
      ("memory-threshold,G", non_negative_into(options.memory_threshold), "Allowed amount of memory")
      ("delete_from_client_defined_storage", text_into(options.client_defined_storage_json),
       "Delete the backup according to the json content from client defined storage")
      ("verify_in_client_defined_storage",
       "Verify the backup according to the json content in client defined storage")
      ("need_esign", "Check if esign info is needed for operation")
      ("sign_hash", text_into(options.sign_hash), "Signature hash")
      ("esign", text_into(options.esign_json), "Signature json")
      ("client-archive", text_into(options.archive_name), "Archive name for client restore.");
  // The returned description refers to fields of `options`, so it must not be used after that
  // object is gone.
  return description;
}

// Parses, stores and notifies: afterwards every value option sits in its field. A superfluous
// word is an error: the library keeps such words as positional options unless told that none
// are expected, which the empty positional description does.
po::variables_map parse_into(int argc, char** argv, const po::options_description& description) {
  const po::positional_options_description no_positional_words;
  po::variables_map values;
  // Unknown options, missing values and refused words throw from here, before any field of
  // `options` is written. A text option given twice also throws, because its default validator
  // refuses a second occurrence.
  po::store(po::command_line_parser(argc, argv).options(description).positional(no_positional_words).run(), values);
  // Only now do the storers and notifiers copy the words into the fields of `options`.
  po::notify(values);
  return values;
}

// Boost fills a message in by replacing each placeholder ("%value%", "%canonical_option%", ...)
// again and again until none is left, so a refused word that holds its own placeholder makes
// what() loop for ever. The words go in with their '%' signs stood in for by a byte they do not
// hold, and come back in the finished text.
// The words (placeholder name -> word) are a protected member of the library's error class.
class OptionErrorWords : public po::error_with_option_name {
 public:
  // A protected member can be named through the derived class, and the resulting pointer-to-member
  // applies to the base object. The returned map is the error's own map, so editing it changes
  // what what() builds.
  static std::map<std::string, std::string>& of(po::error_with_option_name& error) {
    return error.*(&OptionErrorWords::m_substitutions);
  }
};

// A control byte that none of `words` holds; 0 when each of them occurs.
char unused_byte(const std::map<std::string, std::string>& words) {
  // Tries bytes 1 to 31 in order; 0 is skipped because it is the "none free" answer. Example: if
  // one word holds byte 1 but none holds byte 2, the answer is 2.
  for (char candidate = 1; candidate < ' '; ++candidate) {
    const bool used = std::any_of(words.begin(), words.end(), [candidate](const auto& word) {
      return word.second.find(candidate) != std::string::npos;
    });
    if (!used) return candidate;
  }
  // Reached only when every byte from 1 to 31 occurs in some word.
  return 0;
}

// Edits the error's words in place. This is why the caller catches the error by non-const
// reference.
std::string library_message(po::error_with_option_name& error) {
  std::map<std::string, std::string>& words = OptionErrorWords::of(error);
  char stand_in = unused_byte(words);
  // The words hold every control byte: some of those may then show as '%'.
  if (stand_in == 0) stand_in = '\x1a';
  // Once no word holds a '%', the library's replacing loop can end. Example: the refused word
  // "%value%" goes in as "\x01value\x01" and comes back out of the message as "%value%".
  for (auto& word : words) std::replace(word.second.begin(), word.second.end(), '%', stand_in);
  std::string message = error.what();
  std::replace(message.begin(), message.end(), stand_in, '%');
  return message;
}

// ---------------------------------------------------------------------------------------------
// The rules that select the operation and refuse combinations, examined in a fixed order.

using Op = KrModuleOperations;

// Used only to print the operation in the task ID refusal.
int op_number(Op operation) { return static_cast<int>(operation); }

// A linear scan; an empty list accepts nothing.
bool op_in(Op operation, std::initializer_list<Op> accepted) {
  for (const Op candidate : accepted) {
    if (candidate == operation) return true;
  }
  return false;
}

// Operations 9 to 13: the ones that work on a resource or a record.
bool is_resource_operation(Op operation) {
  // Decides whether -d, -z, -m and -T are accepted, and is one of the ways to accept -e.
  return op_in(operation, {Op::backup, Op::backup_list, Op::restore, Op::create_replica, Op::apply_replica});
}

// Logs at error level with no signature added; callers add one where they want it.
void log_error(const std::string& text) { KrLogStream(KrLogLvl::Error) << text << std::endl; }

// "Needs none": the option selects an operation only when none is selected yet.
bool select_operation(KrModuleOptions& options, Op operation) {
  // Example: with -V and -l, the version rule runs first; the list rule then finds Op::version and
  // refuses. Refusals here log nothing.
  if (options.operation != Op::none) return false;
  options.operation = operation;
  return true;
}

// Records the number that the caller gave: -1 passes 1, -2 passes 2 and -3 passes 3. A following
// -b, -B or -A keeps that number.
bool select_backup_type(KrModuleOptions& options, std::int32_t backup_type) {
  if (!select_operation(options, Op::backup_type_query)) return false;
  options.backup_type = backup_type;
  return true;
}

// -b, -B and -A turn an earlier -1, -2 or -3 into the backup of that type.
bool select_resource_operation(KrModuleOptions& options, Op operation) {
  // Example: with -r and -b, restore is already selected, so -b is refused without a log line.
  if (!op_in(options.operation, {Op::none, Op::backup_type_query})) return false;
  options.operation = operation;
  return true;
}

// An explicitly empty word such as -b "" is refused here; the field has already been filled by
// notify.
bool rule_backup(KrModuleOptions& options) {
  if (!select_resource_operation(options, Op::backup)) return false;
  if (options.resource.empty()) {
    log_error("Resource is empty");
    return false;
  }
  return true;
}

// Here resource holds the path of the JSON file. Its contents go into resource_list, and a file
// that does not parse refuses the command line.
bool rule_backup_list(KrModuleOptions& options) {
  if (!select_resource_operation(options, Op::backup_list)) return false;
  if (options.resource.empty()) {
    log_error(std::string(kParseSignature) + ": resource is empty");
    return false;
  }
  if (!options.resource_list.parse_json_file(options.resource)) {
    log_error(std::string(kParseSignature) + ": can't parse json file: " + options.resource);
    return false;
  }
  return true;
}

// Uses select_operation, so -r together with -1, -2 or -3 is refused.
bool rule_restore(KrModuleOptions& options) {
  if (!select_operation(options, Op::restore)) return false;
  if (options.record_id.empty()) {
    log_error("You must define restore object, record ID in server mode or archive file for authonomous mode");
    return false;
  }
  return true;
}

// Same pattern as restore, for -R.
bool rule_apply_replica(KrModuleOptions& options) {
  if (!select_operation(options, Op::apply_replica)) return false;
  if (options.record_id.empty()) {
    log_error("Record ID is empty");
    return false;
  }
  return true;
}

// Like -b, this may follow -1, -2 or -3.
bool rule_create_replica(KrModuleOptions& options) {
  if (!select_resource_operation(options, Op::create_replica)) return false;
  if (options.resource.empty()) {
    log_error("Resource is empty");
    return false;
  }
  return true;
}

// Alone, --autonomous selects the autonomous operation. With -b, -B or -r it only sets the mode
// flag, and any other operation refuses it. Because this rule runs before the media-server rule, a
// non-empty -m is refused here first.
bool rule_autonomous(KrModuleOptions& options) {
  if (options.operation == Op::none) {
    options.operation = Op::autonomous;
    return true;
  }
  if (!op_in(options.operation, {Op::backup, Op::backup_list, Op::restore})) return false;
  if (!options.media_server.empty()) {
    log_error("Can't use media server with autonomous mode");
    return false;
  }
  options.autonomous = true;
  return true;
}

// The directory word is already stored; for -R it also becomes the replica destination.
bool rule_work_directory(KrModuleOptions& options) {
  if (!is_resource_operation(options.operation)) return false;
  if (options.operation == Op::apply_replica) options.replica_destination = options.tmp_operation_directory;
  return true;
}

// Only allows or refuses -e; the parameters themselves are read later by parce_param_string.
bool rule_module_params(KrModuleOptions& options) {
  return is_resource_operation(options.operation) ||
         op_in(options.operation, {Op::delete_from_client_defined_storage, Op::verify_in_client_defined_storage});
}

// Example: -z 7 or -z -2 becomes 1, which compress_mode_str names "None"; -z 3 stays 3, named
// "optimal".
bool rule_compress(KrModuleOptions& options) {
  if (!is_resource_operation(options.operation)) return false;
  if (options.compress < 1 || options.compress > 4) options.compress = 1;
  return true;
}

// Only the backup and create-replica operations accept -j; the flag enables the restriction check.
bool rule_local_restrictions(KrModuleOptions& options) {
  if (!op_in(options.operation, {Op::backup, Op::backup_list, Op::create_replica})) return false;
  options.local_restrictions = true;
  return true;
}

// The name is already stored; this only refuses -n with other operations.
bool rule_archive_name(KrModuleOptions& options) {
  return op_in(options.operation, {Op::backup, Op::backup_list, Op::create_replica});
}

// Alone, -a is the archiving query. With -b or -B it needs backup_type 1: -1 -b x -a turns on
// archiving, while -2 -b x -a is refused. The notice goes to standard output.
bool rule_archiving(KrModuleOptions& options) {
  if (options.operation == Op::none) {
    options.operation = Op::is_archiving_supported;
    return true;
  }
  if (!op_in(options.operation, {Op::backup, Op::backup_list}) || options.backup_type != 1) return false;
  options.archiving = true;
  std::cout << "Archiving mode: the module '" << options.program_path
            << "' will delete the resource after the task is completed" << std::endl;
  return true;
}

// Refused outside backups and for backup_type 1, so -1 -b x -s y fails.
bool rule_reference_snapshot(KrModuleOptions& options) {
  if (!op_in(options.operation, {Op::backup, Op::backup_list})) return false;
  if (options.backup_type == 1) {
    log_error("Reference snapshot cannot be defined for full backup.");
    return false;
  }
  return true;
}

// Runs after the autonomous rule, so options.autonomous is already known. It can still be true
// here only when -m was given an empty word.
bool rule_media_server(KrModuleOptions& options) {
  if (!is_resource_operation(options.operation)) return false;
  if (options.autonomous) {
    log_error("Can't use a media server with autonomous mode");
    return false;
  }
  return true;
}

// Storage operations need nothing more. Resource operations also need autonomous mode or a
// non-empty media server. Both values are set before any rule runs, so their order on the command
// line does not matter.
bool rule_task_id(KrModuleOptions& options) {
  const bool storage_operation =
      op_in(options.operation, {Op::delete_from_client_defined_storage, Op::verify_in_client_defined_storage});
  if (!is_resource_operation(options.operation) && !storage_operation) {
    log_error("Operation " + std::to_string(op_number(options.operation)) + " incompatible with task ID");
    return false;
  }
  if (!storage_operation && !options.autonomous && options.media_server.empty()) {
    log_error("You must define media-server before task ID");
    return false;
  }
  return true;
}

// Allowed only with -r; the refusal message carries an extra line break.
bool rule_granular_list(KrModuleOptions& options) {
  if (options.operation == Op::restore) return true;
  log_error("The '-r' option must also be specified for granular restore\n");
  return false;
}

// Accepted with any operation, but it takes effect only with the backup and create-replica
// operations; elsewhere it is silently ignored.
bool rule_dgst(KrModuleOptions& options) {
  if (op_in(options.operation, {Op::backup, Op::backup_list, Op::create_replica})) options.dgst = true;
  return true;
}

// Accepted with any operation or none.
bool rule_need_esign(KrModuleOptions& options) {
  options.need_esign = true;
  return true;
}

// `option` must match a long name from declare_options exactly; otherwise values.count is always 0
// and the rule never fires.
struct Rule {
  const char* option;  // long name as declared
  std::function<bool(KrModuleOptions&)> apply;
};

// Built once on first use. The order matters: the type selectors come before -b, -b and -r come
// before --autonomous, and --autonomous comes before -m and -T, because each later rule tests what
// the earlier ones set.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = {
      {"version", [](KrModuleOptions& o) { return select_operation(o, Op::version); }},
      {"update-config", [](KrModuleOptions& o) { return select_operation(o, Op::update_config); }},
      {"list-headers", [](KrModuleOptions& o) { return select_operation(o, Op::list_headers); }},
      {"list-all-resource--with-headers",
       [](KrModuleOptions& o) { return select_operation(o, Op::list_all_resources_with_headers); }},
      {"delete_from_client_defined_storage",
       [](KrModuleOptions& o) { return select_operation(o, Op::delete_from_client_defined_storage); }},
      {"verify_in_client_defined_storage",
       [](KrModuleOptions& o) { return select_operation(o, Op::verify_in_client_defined_storage); }},
      {"show-backup-options", [](KrModuleOptions& o) { return select_operation(o, Op::show_backup_options); }},
      {"show-module-properties", [](KrModuleOptions& o) { return select_operation(o, Op::show_module_properties); }},
      {"check-client", [](KrModuleOptions& o) { return select_operation(o, Op::check_client); }},
      {"list-all-resource", [](KrModuleOptions& o) { return select_operation(o, Op::list_all_resources); }},
      {"full", [](KrModuleOptions& o) { return select_backup_type(o, 1); }},
      {"incr", [](KrModuleOptions& o) { return select_backup_type(o, 2); }},
      {"diff", [](KrModuleOptions& o) { return select_backup_type(o, 3); }},
      {"is-dedup-supported", [](KrModuleOptions& o) { return select_operation(o, Op::is_dedup_supported); }},
      {"backup", rule_backup},
      {"backup_list", rule_backup_list},
      {"restore", rule_restore},
      {"apply-replica", rule_apply_replica},
      {"create-replica", rule_create_replica},
      {"autonomous", rule_autonomous},
      {"tmp-operation-directory", rule_work_directory},
      {"module-params", rule_module_params},
      {"compress", rule_compress},
      {"local-restrictions", rule_local_restrictions},
      {"archive-name", rule_archive_name},
      {"is-archiving-supported", rule_archiving},
      {"reference-snapshot", rule_reference_snapshot},
      {"media-server", rule_media_server},
      {"task-id", rule_task_id},
      {"granular-list", rule_granular_list},
      {"dgst", rule_dgst},
      {"restore-parameters", [](KrModuleOptions& o) { return select_operation(o, Op::restore_parameters); }},
      {"need_esign", rule_need_esign},
  };
  return table;
}

// True when every given option is allowed with the others; the first refusal ends the walk.
bool apply_rules(const po::variables_map& values, KrModuleOptions& options) {
  // Rules run in table order, not command-line order: "-b x -1" and "-1 -b x" give the same
  // result.
  for (const Rule& rule : rules()) {
    // No option has a default value, so count is nonzero only for options that were actually
    // given.
    if (values.count(rule.option) != 0 && !rule.apply(options)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Module parameters.

std::vector<std::string> split_params(const std::string& text) {
  // Empty pieces are dropped. Example: "a:1,,b:2," gives "a:1" and "b:2", and an empty text gives
  // no pieces.
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  // The `<=` lets a text that ends in a comma reach its final empty piece, which is then dropped.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string::npos ? text.size() : comma;
    if (end > start) pieces.push_back(text.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pieces;
}

// Case-sensitive: "T" and "True" count as false.
bool is_true_flag(const std::string& value) { return value == "t" || value == "true"; }

// The leading decimal number of a value (blanks and a sign allowed, trailing text ignored); false
// when there is none or it does not fit 32 bits.
bool to_int32(const std::string& value, std::int32_t& number) {
  // Example: "25%" gives 25, " -3" gives -3, and "abc" is refused.
  try {
    number = std::stoi(value);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  } catch (const std::out_of_range&) {
    return false;
  }
}

// The error_code overload never throws; a missing path or a failed test gives false. Symlinks are
// followed, so a link to a regular file passes.
bool names_regular_file(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool KrModuleUniversal::parse_module_options(int argc, char** argv, KrModuleOptions& options) {
  // An empty argv or a null argv[0] leaves the program path empty.
  options.program_path = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  // With no arguments at all, the usage text is printed and the call fails.
  if (argc <= 1) {
    usage(options.program_path);
    return false;
  }
  try {
    const po::options_description description = declare_options(options);
    const po::variables_map values = parse_into(argc, argv, description);
    // Lets key_file_has_cipher tell an explicit "-C nocrypt" apart from the default value.
    options.crypto_algorithm_given = values.count("crypto") != 0;
    // Help is tested only after a successful parse, so a bad option elsewhere still fails. With -h
    // the rules and module parameters are skipped, and the call succeeds.
    if (values.count("help") != 0) {
      usage(options.program_path);
      std::cout << description << std::endl;
      return true;
    }
    // Many refusals come from select_* and log nothing of their own.
    if (!apply_rules(values, options)) return false;
    // A stoi failure inside it throws, and the std::exception handler below turns that into a
    // refused command line.
    parce_param_string();
    return true;
  } catch (po::error_with_option_name& error) {
    KrLogStream(KrLogLvl::Error) << kParseSignature << ": " << library_message(error) << std::endl;
    return false;
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << kParseSignature << ": " << error.what() << std::endl;
    return false;
  }
}

// Each piece is split at its first colon, so the value may hold more colons. Example:
// "tmp_catalog:/a:b" gives the key tmp_catalog and the value "/a:b". A piece with no colon, or
// with nothing after the colon, is warned about and skipped. ":x" gives an empty key, which goes
// to special_params_.
void KrModuleUniversal::parce_param_string() {
  for (const std::string& piece : split_params(options_.module_params)) {
    const auto colon = piece.find(':');
    if (colon == std::string::npos || colon + 1 == piece.size()) {
      KrLogStream(KrLogLvl::Warning) << kParamSignature << ": " << "Separator '" << ":"
                                     << "' is not found in string: " << piece << "\n"
                                     << std::endl;
      continue;
    }
    const std::string key = piece.substr(0, colon);
    const std::string value = piece.substr(colon + 1);

    if (key == "krd_hash_algorithm") {
      // append_some_special passes this shell-quoted with krfd's -a option.
      hash_algorithm_ = value;
    } else if (key == "krd_hash_length") {
      hash_length_ = std::stoi(value);  // an unconvertible value refuses the command line
    } else if (key == "krd_block_size") {
      const int block_size = std::stoi(value);  // an unconvertible value refuses the command line
      // A negative size would wrap to a huge unsigned block size on the krfd command line.
      if (block_size < 0) throw std::out_of_range("krd_block_size must not be negative: " + value);
      block_size_ = static_cast<std::uint32_t>(block_size);
    } else if (std::find(krfd_flag_names_.begin(), krfd_flag_names_.end(), key) != krfd_flag_names_.end()) {
      krfd_flags_[key] = value;
    } else if (key == "file_list") {
      // Set on every occurrence, so any value other than "t" or "true" turns it back off.
      file_list_ = is_true_flag(value);
    } else if (key == "numeric_owner") {
      numeric_owner_ = is_true_flag(value);
    } else if (key == "last") {
      // Only the exact text "true" counts; "t" does not.
      last_file_ = value == "true";
    } else if (key == "tmp_catalog") {
      tmp_catalog_ = value;
    } else if (key == "without_deployment_restore") {
      // Only "yes" changes it; any other value leaves the current setting.
      if (value == "yes") without_deployment_restore_ = true;
    } else if (key == "use_snapshot") {
      // Can only turn snapshots on; lvm_snapshot_size turns them on too.
      if (is_true_flag(value)) use_snapshot_ = true;
    } else if (key == "ignore_errors_snapshot") {
      // Can only turn it off; "f" or "false" are the only values that do.
      if (value == "f" || value == "false") ignore_errors_snapshot_ = false;
    } else if (key == "snapshot_type") {
      // Other types are warned about, and the current type stays.
      if (value == "lvm" || value == "dattobd") {
        snapshot_type_ = value;
      } else {
        KrLogStream(KrLogLvl::Warning) << "Wrong value of " << "snapshot_type" << ", ignore..." << std::endl;
      }
    } else if (key == "snapshot_size" || key == "lvm_snapshot_size") {
      // Example: "25%" gives 25, "0" becomes 10 with a warning, and "x" is logged as an error and
      // skipped with snapshot_size_ untouched.
      std::int32_t size = 0;
      if (!to_int32(value, size)) {
        KrLogStream(KrLogLvl::Error) << kParamSignature << ": can't convert " << value << " to int" << std::endl;
        continue;
      }
      if (size < 1) {
        KrLogStream(KrLogLvl::Warning) << "Wrong OS snaphot size: " << size << ", set to default value: "
                                       << kDefaultSnapshotSize << "%" << std::endl;
        size = kDefaultSnapshotSize;
      }
      snapshot_size_ = size;
      // Piece order matters: lvm_snapshot_size after snapshot_type:dattobd forces lvm, and a later
      // snapshot_type piece overrides that again.
      if (key == "lvm_snapshot_size") {
        use_snapshot_ = true;
        snapshot_type_ = "lvm";
      }
    } else if (key == "script_before_snapshot" || key == "script_after_snapshot" ||
               key == "script_error_snapshot") {
      // The script member is set only when the value names a regular file, but the pair is
      // recorded in special_params_ either way.
      if (names_regular_file(value)) {
        std::string& script = key == "script_before_snapshot"  ? script_before_snapshot_
                              : key == "script_after_snapshot" ? script_after_snapshot_
                                                               : script_error_snapshot_;
        script = value;
      }
      special_params_.emplace(key, value);
    } else {
      special_params_.emplace(key, value);  // the first value of a repeated key stays
    }
  }
  // Runs after all the built-in keys have been applied.
  load_custom_module_parameters();
}

// Prints the framework's lines and then the module's own lines from usage_custom.
void KrModuleUniversal::usage(const std::string& program_path) {
  static constexpr std::string_view kLines[] = {
      "       -V (show version)",
      "       -u path_to_old_config:path_to_new_config:path_to_update_config (Update configuration file)",
      "       -1 (Full backup supported? It returns 0 if yes)",
      "       -2 (Incremental backup supported? It returns 0 if yes)",
      "       -3 (Differential backup supported? It returns 0 if yes)",
      "       -D (Is client-side deduplication supported? It returns 0 if yes",
      "       -a (Does module support archiving? It returns 0 if yes",
      "       -h (this message)",
      "       -c (list header labels if module is not browsable)",
      "       -l (list all resources at this client without headers if module is not browsable)",
      "       -L (list all resources at this client with headers if module is not browsable)",
      "       -1 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory  [ -m media_server "
      "-T task_id | --autonomous ]-n archive_name [ -z compress_type ] [ -j ] [ -p parallelism ] [ -a ] (create "
      "full backup or make archiving with -a option )",
      "       -2 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server "
      "-T task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p "
      "parallelism ] (create incremental backup)",
      "       -3 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server "
      "-T task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p "
      "parallelism ] (create differential backup)",
      "       -r record_id [ -m media_server | --autonomous ] [ -C crypto algorithm -k key_file ] [ -p parallelism "
      "] -d destination_directory [ -i archive_to_patch ] (restore record ID)",
      "       -t (check the ability to run the module on this client)",
      "       --show-backup-options (show supported module special backup options)",
      "       --show-module-properties",
      "       -o (List restore options)",
      "       --autonomous (Autonomous mode supported? It returns 0 if yes)",
      "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best",
      "       Remote replication: ",
      "       -A resource -B max_block_count [ -C crypto algorithm -k key_file ] -d tmp_operation_directory -m "
      "media_server -T task_id -n archive_name [ -p parallelism ] (create replica) ",
      "       -R record_id -B max_block_count [ -C crypto algorithm -k key_file ] -d destination_resource -m "
      "media_server [ -p parallelism ] (apply remote replica)",
  };
  // The version line comes first, then the program path as it was invoked.
  std::cout << "Version: " << get_full_module_version() << '\n';
  std::cout << "Usage: " << program_path << '\n';
  for (const std::string_view line : kLines) std::cout << line << '\n';
  std::cout.flush();
  // The flush before it keeps the framework's lines ahead of whatever usage_custom prints.
  usage_custom();
  std::cout.flush();
}

void KrModuleUniversal::module_properties() {
  // Prints each capability as the literal "true" or "false".
  const auto yes_no = [](bool value) { return value ? "true" : "false"; };
  std::cout << "Module properties:" << "\n\n"
            << "Only one data source backup operation is allowed at one time       : "
            << yes_no(options_.single_data_source) << '\n'
            << "Does the module support working in the client's autonomous mode    : "
            << yes_no(options_.supports_autonomous) << '\n'
            << "Does the module support incremental backup                         : "
            << yes_no(options_.supports_incremental) << '\n'
            << "Does the module support differential backup                        : "
            << yes_no(options_.supports_differential) << '\n'
            << "Does this module support deduplication                             : "
            << yes_no(options_.supports_dedup) << '\n'
            << "Does this module support archiving                                 : "
            << yes_no(options_.supports_archiving) << '\n'
            << "Location of the restriction list                                   : "
            << options_.restriction_list_path;
  // The last line has no line end; the flush pushes it out anyway.
  std::cout.flush();
}

// Example: 3 gives "optimal". Numbers outside 1 to 4 give a sentence instead of a name, and
// append_some_special would pass that sentence to -z.
std::string KrModuleUniversal::compress_mode_str(unsigned int mode) {
  switch (mode) {
    case 1:
      return "None";
    case 2:
      return "fast";
    case 3:
      return "optimal";
    case 4:
      return "best";
    default:
      return "Wrong or deprecated compression type: " + std::to_string(mode);
  }
}
