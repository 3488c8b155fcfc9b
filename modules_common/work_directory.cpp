// The names of the files of one run inside its work directory (T) after the archive name (N),
// the packing and unpacking of snapshot files, and the choice of the restore directory.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/compare.hpp>
#include <boost/algorithm/string/finder.hpp>
#include <boost/algorithm/string/iter_find.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_quoting.h"
#include "kr_utils_common.h"

namespace fs = boost::filesystem;

namespace {

constexpr const char* reference_directory_signature =
    "std::string KrModuleUniversal::reference_snapshot_directory_path() const";
constexpr const char* unpack_signature = "int KrModuleUniversal::unpack_snapshot_file(const std::string&)";
constexpr const char* pack_signature = "int KrModuleUniversal::pack_snapshot_file() const";
constexpr const char* restore_directory_signature = "virtual int KrModuleUniversal::define_restore_directory()";

constexpr int snapshot_failure = 12;
constexpr const char* tar = "/bin/tar";

// The 27 characters that get a backslash in front.
constexpr std::string_view shell_special_characters = " \\'\"^*?[]{}><|;&$!()`~#:@.%";


// The first entry directly inside `directory` whose name ends in ".meta", in listing order.
std::string find_meta_file(const std::string& directory) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() == ".meta") return directory + "/" + entry.path().filename().string();
  }
  return {};
}

// The restore name an autonomous archive name gives: the text after the first "_full_" (any
// letter case) up to the next one or the end, else the whole stem of the file name.
std::string restore_name_from_archive_name(const std::string& archive_name) {
  const std::string stem = fs::path(archive_name).filename().stem().string();
  std::vector<std::string> pieces;
  boost::algorithm::iter_split(pieces, stem, boost::algorithm::first_finder("_full_", boost::algorithm::is_iequal()));
  return pieces.size() >= 2 ? pieces[1] : stem;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free functions
// ---------------------------------------------------------------------------------------------

void shield_string_for_command(std::string& text) {
  std::string shielded;
  shielded.reserve(text.size() * 2);
  for (const char c : text) {
    if (shell_special_characters.find(c) != std::string_view::npos) shielded += '\\';
    shielded += c;
  }
  text = std::move(shielded);
}

int split_full_version(const std::string& full, std::string& main_version, std::string& third,
                       std::string& fourth) {
  try {
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, full, boost::algorithm::is_any_of("."));
    pieces.resize(std::max<std::size_t>(pieces.size(), 4));
    // Assigned only when everything above went through.
    main_version = pieces[0] + "." + pieces[1];
    third = pieces[2];
    fourth = pieces[3];
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

bool is_safe_name_component(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Names in the work directory: T and N as they stand, nothing normalised.
// ---------------------------------------------------------------------------------------------

std::string KrModuleUniversal::archive_filename() const {
  std::string name = options_.tmp_operation_directory + "/" + options_.archive_name;
  if (options_.autonomous) name += ".krfd";
  return name;
}

std::string KrModuleUniversal::meta_filename() const {
  return snapshot_directory_path() + "/" + options_.archive_name + ".meta";
}

std::string KrModuleUniversal::snapshot_filename() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap";
}

std::string KrModuleUniversal::snapshot_directory_path() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap_dir";
}

std::string KrModuleUniversal::leveldb_directory_path() const { return snapshot_directory_path() + "/leveldb"; }

std::string KrModuleUniversal::reference_snapshot_directory_path() const {
  KrLogStream(KrLogLvl::Debug) << reference_directory_signature << " : " << reference_snapshot_directory_
                               << std::endl;
  return reference_snapshot_directory_;
}

std::string KrModuleUniversal::archive_sign_filename() { return archive_filename() + ".signature"; }

// ---------------------------------------------------------------------------------------------
// Snapshot files
// ---------------------------------------------------------------------------------------------

// A ".snap" reference is unpacked into T/<stem>.snap_dir and its meta file adopted; a ".meta"
// reference is adopted as it is. File-system errors while preparing or listing the directory
// reach the caller.
int KrModuleUniversal::unpack_snapshot_file(const std::string& file) {
  KrLogStream(KrLogLvl::Debug) << unpack_signature << " : unpacking: " << file << std::endl;
  const fs::path file_path(file);
  const std::string extension = file_path.extension().string();

  if (extension == ".meta") {
    options_.reference_meta_file = file;
    return 0;
  }
  if (extension != ".snap") {
    KrLogStream(KrLogLvl::Error) << "Invalid snapshot file extension: " << korvane::double_quoted(file) << std::endl;
    return snapshot_failure;
  }

  const std::string directory =
      options_.tmp_operation_directory + "/" + file_path.filename().stem().string() + ".snap_dir";
  reference_snapshot_directory_ = directory;
  if (fs::exists(directory)) {
    KrLogStream(KrLogLvl::Warning) << unpack_signature << ": Removing already existing directory " << directory
                                   << std::endl;
    fs::remove_all(directory);
  }
  fs::create_directories(directory);

  const std::string command =
      std::string(tar) + " xzf " + korvane::shell_quoted(file) + " -C " + korvane::shell_quoted(directory);
  std::string output;
  const int status = kr_utils_common::execute_command(command, output);
  if (status != 0) {
    KrLogStream(KrLogLvl::Error) << unpack_signature << ": command: '" << command << "' returned code: " << status
                                 << " result: " << output << std::endl;
    return snapshot_failure;
  }

  const std::string meta = find_meta_file(directory);
  if (meta.empty()) {
    // The reference file stays: without its meta file it is still the only copy of the snapshot.
    KrLogStream(KrLogLvl::Debug) << unpack_signature << ": command: '" << command << "' returned code: " << status
                                 << " result: " << output << std::endl;
    KrLogStream(KrLogLvl::Error) << unpack_signature << "Snapshot doesn't contain any metafile!" << std::endl;
    return snapshot_failure;
  }

  if (!options_.autonomous) {
    KrLogStream(KrLogLvl::Info) << "Removing obsolete snapshot file: " << file << std::endl;
    try {
      fs::remove(file_path);
    } catch (const fs::filesystem_error& error) {
      KrLogStream(KrLogLvl::Error) << unpack_signature << ": filesystem error: " << error.what() << std::endl;
      return snapshot_failure;
    }
  }
  options_.reference_meta_file = meta;
  return 0;
}

// The snapshot file holds the content of the snapshot directory relative to it. Its own name is
// resolved before the "cd", so that a relative work directory still names the right place.
int KrModuleUniversal::pack_snapshot_file() const {
  const std::string target = fs::absolute(snapshot_filename()).string();
  const std::string command = "cd " + korvane::shell_quoted(snapshot_directory_path()) + " && " + tar + " czf " +
                              korvane::shell_quoted(target) + " .";
  std::string output;
  const int status = kr_utils_common::execute_command(command, output);
  if (status == 0) return 0;
  KrLogStream(KrLogLvl::Debug) << pack_signature << ": command: '" << command << "' returned code: " << status
                               << " result: " << output << std::endl;
  KrLogStream(KrLogLvl::Error) << "Unable to pack snapshot file: " << output << std::endl;
  return snapshot_failure;
}

// ---------------------------------------------------------------------------------------------
// Restore directory
// ---------------------------------------------------------------------------------------------

// Moves T to the directory the restore unpacks into, always one level below the current T.
int KrModuleUniversal::define_restore_directory() {
  try {
    std::string& directory = options_.tmp_operation_directory;
    const std::string& to_patch = options_.archive_to_patch;
    if (!to_patch.empty()) {
      if (!is_safe_name_component(to_patch)) {
        KrLogStream(KrLogLvl::Error) << restore_directory_signature << ": refused name of the archive to patch: "
                                     << korvane::double_quoted(to_patch) << std::endl;
        return 1;
      }
      directory += "/" + to_patch + ".rest";
      if (!fs::is_directory(directory)) {
        KrLogStream(KrLogLvl::Error) << restore_directory_signature
                                     << ": catalog 'archive to patch' doesn't exist: " << directory << std::endl;
        return 1;
      }
      return 0;
    }

    std::string name;
    if (options_.autonomous && client_defined_storages_.empty()) {
      name = restore_name_from_archive_name(options_.archive_name);
      // An empty name still gives the directory ".rest" inside T.
      if (!name.empty() && !is_safe_name_component(name)) {
        KrLogStream(KrLogLvl::Error) << restore_directory_signature
                                     << ": refused restore name taken from the archive name: "
                                     << korvane::double_quoted(name) << std::endl;
        return 1;
      }
    } else {
      name = options_.record_id;
      if (!is_safe_name_component(name)) {
        KrLogStream(KrLogLvl::Error) << restore_directory_signature
                                     << ": refused record id as a restore name: " << korvane::double_quoted(name)
                                     << std::endl;
        return 1;
      }
    }

    directory += "/" + name + ".rest";
    if (!fs::is_directory(directory)) fs::create_directories(directory);
    // Made (now or by an earlier run of the task) from the task's own names: the last run may
    // remove it. The archive-to-patch directory above belongs to the client and never is.
    restore_directory_owned_ = true;
    return 0;
  } catch (const fs::filesystem_error& error) {
    KrLogStream(KrLogLvl::Error) << restore_directory_signature << ": filesystem error: " << error.what()
                                 << std::endl;
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << restore_directory_signature << ": exception: " << error.what() << std::endl;
  }
  return 1;
}
