// The list file that tells krfd what to pack ("KRFD file list:", then one line per record:
// three blanks, the source path, " : ", the name in the archive), and the run that adds a set of
// special records to an archive krfd has already written.
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_paths.h"
#include "kr_quoting.h"
#include "kr_utils_common.h"
#include "nofollow_names.h"

namespace {

constexpr const char* list_file_signature =
    "bool KrModuleUniversal::add_to_krfd_list_file(const std::string&, "
    "const std::map<std::string, std::string>&, bool)";
constexpr const char* special_signature = "bool KrModuleUniversal::append_some_special()";

constexpr const char* list_file_header = "KRFD file list:";
constexpr const char* record_indent = "   ";
constexpr const char* record_separator = " : ";

// A source path may hold anything but a line break; the name must be one plain file name that
// the line cannot be split wrongly at (krfd splits at the last " : ").
bool is_valid_record(const std::string& source, const std::string& name) {
  return !source.empty() && source.find_first_of("\r\n") == std::string::npos && is_safe_name_component(name) &&
         name.find(record_separator) == std::string::npos;
}


}  // namespace

bool KrModuleUniversal::add_to_krfd_list_file(const std::string& path,
                                              const std::map<std::string, std::string>& records, bool append) {
  // Checked before the file is touched: a record that would add or split lines never gets in.
  for (const auto& [source, name] : records) {
    if (!is_valid_record(source, name)) {
      KrLogStream(KrLogLvl::Error) << list_file_signature << ": refused krfd list file record: "
                                   << korvane::double_quoted(source) << record_separator << korvane::double_quoted(name)
                                   << std::endl;
      return false;
    }
  }

  std::string text;
  if (!append) {
    KrLogStream(KrLogLvl::Info) << "Adding record to krfd file list: " << list_file_header << std::endl;
    text += std::string(list_file_header) + '\n';
  }
  for (const auto& [source, name] : records) {
    KrLogStream(KrLogLvl::Info) << "Adding record to krfd file list: " << source << record_separator << name
                                << std::endl;
    text += record_indent + source + record_separator + name + '\n';
  }
  // Never written through a link at that name; a list that did not reach the disk whole would
  // make krfd pack less than asked.
  const auto written = korvane::nofollow::write_file(path, text, append);
  if (!written.opened) {
    KrLogStream(KrLogLvl::Error) << list_file_signature << ": " << "can't create krfd list file" << ": "
                                 << written.error << std::endl;
    return false;
  }
  if (!written.ok()) {
    KrLogStream(KrLogLvl::Error) << list_file_signature << ": can't write krfd list file " << path << ": "
                                 << written.error << std::endl;
    return false;
  }
  return true;
}

bool KrModuleUniversal::append_some_special() {
  if (special_records_.empty()) return true;
  if (options_.resource_list_file.empty()) {
    KrLogStream(KrLogLvl::Debug) << special_signature << ": options_.resource_list_file is empty" << std::endl;
    return false;
  }
  if (!add_to_krfd_list_file(options_.resource_list_file, special_records_, false)) return false;

  using korvane::shell_quoted;
  const std::string archive = archive_filename();
  const std::string directory = boost::filesystem::path(archive).parent_path().string();
  std::string command = "cd " + shell_quoted(directory) + " && " + std::string(korvane::paths::krfd) + " -a " +
                        shell_quoted(hash_algorithm_) + (hash_length_ == 256 ? " -2 " : " -5 ") + " -b " +
                        std::to_string(block_size_);
  if (options_.autonomous) {
    command += " -u " + shell_quoted(archive) + " --add " + shell_quoted(options_.resource_list_file);
  } else {
    const std::string task_secret = get_task_secret();
    if (task_secret.empty()) return false;  // the task id was refused, with its own record
    command += " -U " + shell_quoted(options_.archive_name) + " --add " + shell_quoted(options_.resource_list_file) +
               " -M " + shell_quoted(options_.media_server) + " -T " + shell_quoted(options_.task_id) + " -s " +
               shell_quoted(task_secret) + " -m " + shell_quoted(meta_filename());
  }
  if (options_.dgst) {
    command += " -g " + shell_quoted(archive_sign_filename()) + " --passin " +
               std::string(korvane::paths::master_key) + " --sign " + std::string(korvane::paths::secret_key);
  }
  if (options_.parallelism != 1) command += " -p " + std::to_string(options_.parallelism);
  if (!append_cipher_options(command, "")) return false;
  if (options_.compress != 0) {
    command += " -z " + shell_quoted(compress_mode_str(static_cast<unsigned int>(options_.compress)));
  }
  if (options_.memory_threshold != 0) command += " --memory-threshold " + std::to_string(options_.memory_threshold);

  KrLogStream(KrLogLvl::Info) << special_signature << ": " << "Execute command:" << command << std::endl;
  std::string output;
  if (kr_utils_common::execute_command(command, output) != 0) {
    KrLogStream(KrLogLvl::Error) << "base_backup command: " << command << std::endl;
    KrLogStream(KrLogLvl::Error) << "base_backup command result: " << output << std::endl;
    return false;
  }
  return true;
}
