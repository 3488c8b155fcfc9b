/*
 * Turns the options of archive-writing modes into usable values. It splits the -x list into
 * absolute, normalized paths and caps the -p thread count at the processor count. It builds the
 * JSON object of settings the meta file records, and loads the signing key only when -g and --sign
 * come together.
 */
#include "settings.h"

#include <algorithm>
#include <thread>

#include "krfd_error.h"

namespace krfd {

namespace fs = std::filesystem;
namespace json = boost::json;

std::vector<fs::path> exclusion_paths(const std::optional<std::string>& list) {
  std::vector<fs::path> paths;
  if (!list) return paths;
  std::size_t start = 0;
  // The `<=` bound lets a trailing comma yield a final empty item. npos from find is capped at the
  // size. For example, "a,,b," yields "a", "", "b", "", and only "a" and "b" are kept. Relative
  // items are made absolute against the current directory.
  while (start <= list->size()) {
    const auto comma = std::min(list->find(',', start), list->size());
    const std::string item = list->substr(start, comma - start);
    if (!item.empty()) paths.push_back(fs::absolute(item).lexically_normal());
    start = comma + 1;
  }
  return paths;
}

unsigned worker_threads(const Options& options) {
  if (!options.parallelism) return 1;
  const auto asked = parse_number(*options.parallelism, "-p");
  // hardware_concurrency may return 0 when unknown, so at least one processor is assumed.
  const auto processors = std::max(1u, std::thread::hardware_concurrency());
  // For example, -p 64 on 8 processors gives 8, and -p 0 gives 1.
  return static_cast<unsigned>(std::clamp<std::uint64_t>(asked, 1, processors));
}

json::object recorded_settings(const Options& options) {
  json::object settings;
  // The hash defaults are recorded even when no option names them.
  settings["hash_algorithm"] = options.hash_algorithm.value_or("sha2");
  settings["hash_length"] = options.hash_other ? "other" : "256";
  // Numeric options are parsed here, so they are stored as JSON numbers; the text-valued ones
  // below are stored as given.
  if (options.block_size) settings["block_size"] = parse_number(*options.block_size, "-b");
  if (options.parallelism) settings["parallelism"] = parse_number(*options.parallelism, "-p");
  if (options.memory_threshold) {
    settings["memory_threshold"] = parse_number(*options.memory_threshold, "--memory-threshold");
  }
  if (options.flags) settings["flags"] = *options.flags;
  if (options.exclusions) settings["exclusions"] = *options.exclusions;
  if (options.restriction_list) settings["restriction_list"] = *options.restriction_list;
  settings["numeric_owner"] = options.numeric_owner;
  return settings;
}

std::optional<PkeyPtr> signing_key(const Options& options) {
  // Neither option means no signature; one without the other is an error.
  if (!options.signature && !options.private_key) return std::nullopt;
  if (!options.signature) throw Error("--sign needs -g, the signature file to write");
  if (!options.private_key) throw Error("-g needs --sign, the private key to sign with");
  return load_private_key(*options.private_key, options.passphrase_file);
}

}  // namespace krfd
