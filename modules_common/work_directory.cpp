// The names of the files of one run inside its work directory (T) after the archive name (N),
// the packing and unpacking of snapshot files, and the choice of the restore directory.
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>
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
#include "nofollow_names.h"

namespace fs = boost::filesystem;

namespace {

constexpr const char* reference_directory_signature =
    "std::string KrModuleUniversal::reference_snapshot_directory_path() const";
constexpr const char* unpack_signature = "int KrModuleUniversal::unpack_snapshot_file(const std::string&)";
constexpr const char* pack_signature = "int KrModuleUniversal::pack_snapshot_file() const";
constexpr const char* restore_directory_signature = "virtual int KrModuleUniversal::define_restore_directory()";
constexpr const char* snapshot_directories_signature = "bool KrModuleUniversal::make_snapshot_directories()";
constexpr const char* module_work_directory_signature = "void KrModuleUniversal::remove_module_work_directory()";

constexpr int snapshot_failure = 12;
constexpr const char* tar = "/bin/tar";
// Snapshot directories hold meta files, which name every member of a backup with its owner, size
// and digest: only their owner may enter them.
constexpr mode_t snapshot_directory_mode = 0700;

// The 27 characters that get a backslash in front.
constexpr std::string_view shell_special_characters = " \\'\"^*?[]{}><|;&$!()`~#:@.%";


// Removes `directory` with everything in it, when there is anything at that name, with an Info
// record before and an Error record under `signature` when it fails. A link at that name goes
// itself; remove_all never follows one.
void remove_tree_logged(const std::string& directory, const char* announcement, const char* signature) {
  boost::system::error_code error;
  if (!fs::exists(fs::symlink_status(directory, error))) return;
  KrLogStream(KrLogLvl::Info) << announcement << directory << std::endl;
  fs::remove_all(directory, error);
  if (error) {
    KrLogStream(KrLogLvl::Error) << signature << ": can't remove " << directory << ": " << error.message()
                                 << std::endl;
  }
}

// A directory of this run's own that goes with everything in it when the scope ends.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(std::string path) : path_(std::move(path)) {}
  ~ScratchDirectory() {
    boost::system::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

 private:
  std::string path_;
};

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

// The components of a relative name: "T/N.krfd" gives "T" and "N.krfd".
std::vector<std::string> components_of(const std::string& name) {
  std::vector<std::string> components;
  boost::algorithm::split(components, name, boost::algorithm::is_any_of("/"));
  return components;
}

// A record id of the media store names its archive relative to the store root ("T/N.krfd"): it
// may hold directories, but each of its components must stay one name inside T, so an absolute
// id, "..", "." and empty or control-character components are refused.
bool is_safe_relative_name(const std::string& name) {
  const auto components = components_of(name);
  return std::all_of(components.begin(), components.end(), is_safe_name_component);
}

bool every_component_fits(const std::string& name) {
  const auto components = components_of(name);
  return std::all_of(components.begin(), components.end(),
                     [](const std::string& component) { return fits_file_name(component, 0); });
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

bool fits_file_name(const std::string& name, std::size_t room) { return name.size() + room <= NAME_MAX; }

std::string unusable_work_directory(const std::string& directory, std::size_t room) {
  // Every name of a run would lie directly in the root, and T + "/" + name would begin with "//",
  // which names a network root rather than a directory.
  boost::system::error_code ignored;
  if (fs::path(directory).lexically_normal() == "/" || fs::equivalent(directory, "/", ignored)) {
    return "it is the root directory";
  }
  for (const auto& component : fs::path(directory)) {
    if (component.size() > NAME_MAX) return "a name in it is longer than " + std::to_string(NAME_MAX) + " bytes";
  }
  if (directory.size() + 1 + room >= PATH_MAX) return "the paths of the files inside it would be too long";
  return {};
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
// The snapshot directory of a backup
// ---------------------------------------------------------------------------------------------

// T with its missing parents (the client's own path, taken as given), then a new snapshot
// directory with its leveldb directory inside. Whatever an earlier run left at that name, or a
// link someone put there, is replaced, so that krfd writes its meta file only into a directory
// of this run and nothing else is packed with it.
bool KrModuleUniversal::make_snapshot_directories() {
  boost::system::error_code error;
  fs::create_directories(options_.tmp_operation_directory, error);
  if (error) {
    KrLogStream(KrLogLvl::Error) << snapshot_directories_signature << ": can't create the work directory "
                                 << options_.tmp_operation_directory << ": " << error.message() << std::endl;
    return false;
  }
  for (const std::string& directory : {snapshot_directory_path(), leveldb_directory_path()}) {
    const auto made = korvane::nofollow::make_fresh_directory(directory, snapshot_directory_mode);
    if (made.existed) {
      KrLogStream(KrLogLvl::Warning) << snapshot_directories_signature << ": Removing already existing "
                                     << directory << std::endl;
    }
    if (!made.ok()) {
      KrLogStream(KrLogLvl::Error) << snapshot_directories_signature << ": " << made.error << std::endl;
      return false;
    }
  }
  snapshot_directory_made_ = true;
  return true;
}

void KrModuleUniversal::remove_snapshot_directory() noexcept {
  try {
    remove_tree_logged(snapshot_directory_path(), "Remove the snapshot directory of the unfinished backup: ",
                       snapshot_directories_signature);
  } catch (...) {
    // Runs while a failed backup unwinds: nothing may leave it.
  }
}

std::string KrModuleUniversal::module_work_directory_path() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name;
}

void KrModuleUniversal::remove_module_work_directory() noexcept {
  if (!module_work_directory_claimed_.exchange(false)) return;
  try {
    remove_tree_logged(module_work_directory_path(), "Remove the export of the resource: ",
                       module_work_directory_signature);
  } catch (...) {
    // Runs while a backup unwinds and from the shutdown handling: nothing may leave it.
  }
}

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
  boost::system::error_code error;
  fs::create_directories(options_.tmp_operation_directory, error);
  if (error) {
    KrLogStream(KrLogLvl::Error) << unpack_signature << ": filesystem error: " << error.message() << ": "
                                 << options_.tmp_operation_directory << std::endl;
    return snapshot_failure;
  }
  // A link found at that name is replaced itself: the snapshot is never unpacked through it.
  const auto made = korvane::nofollow::make_fresh_directory(directory, snapshot_directory_mode);
  if (made.existed) {
    KrLogStream(KrLogLvl::Warning) << unpack_signature << ": Removing already existing directory " << directory
                                   << std::endl;
  }
  if (!made.ok()) {
    KrLogStream(KrLogLvl::Error) << unpack_signature << ": " << made.error << std::endl;
    return snapshot_failure;
  }

  // The directory keeps its own mode: the snapshot's "./" member does not widen it.
  const std::string command = std::string(tar) + " xzf " + korvane::shell_quoted(file) + " --no-overwrite-dir -C " +
                              korvane::shell_quoted(directory);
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

// The snapshot file holds the content of the snapshot directory relative to it. tar writes it
// into a private directory of this run first; a rename then gives it its name in T, replacing
// whatever file or link is there instead of writing through a link, and never leaving half a
// snapshot under that name. Its name is resolved before the "cd", so that a relative work
// directory still names the right place.
int KrModuleUniversal::pack_snapshot_file() const {
  const fs::path target = fs::absolute(snapshot_filename());
  const std::string name = target.filename().string();
  std::string scratch = target.parent_path().string() + "/." + name + ".XXXXXX";
  const auto made = korvane::nofollow::make_unique_directory(scratch);
  if (!made.ok()) {
    KrLogStream(KrLogLvl::Error) << "Unable to pack snapshot file: " << made.error << std::endl;
    return snapshot_failure;
  }
  const ScratchDirectory remove_scratch(scratch);
  const std::string packed = scratch + "/" + name;

  const std::string command = "cd " + korvane::shell_quoted(snapshot_directory_path()) + " && " + tar + " czf " +
                              korvane::shell_quoted(packed) + " .";
  std::string output;
  const int status = kr_utils_common::execute_command(command, output);
  if (status != 0) {
    KrLogStream(KrLogLvl::Debug) << pack_signature << ": command: '" << command << "' returned code: " << status
                                 << " result: " << output << std::endl;
    KrLogStream(KrLogLvl::Error) << "Unable to pack snapshot file: " << output << std::endl;
    return snapshot_failure;
  }
  if (std::rename(packed.c_str(), target.c_str()) != 0) {
    KrLogStream(KrLogLvl::Error) << "Unable to pack snapshot file: can't name it " << target.string() << ": "
                                 << std::strerror(errno) << std::endl;
    return snapshot_failure;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Restore directory
// ---------------------------------------------------------------------------------------------

// The restore name of the run (the restore directory without ".rest"): the archive to patch
// when one is given, else the text in the autonomous archive name or the record id. Nothing,
// after the Error record, for a name that would not stay one name inside T.
std::optional<std::string> KrModuleUniversal::restore_name() const {
  const std::string& to_patch = options_.archive_to_patch;
  if (!to_patch.empty()) {
    // The restore directory of an earlier run of the chain, named by the same kind of id.
    if (is_safe_relative_name(to_patch)) return to_patch;
    KrLogStream(KrLogLvl::Error) << restore_directory_signature << ": refused name of the archive to patch: "
                                 << korvane::double_quoted(to_patch) << std::endl;
    return std::nullopt;
  }
  if (options_.autonomous && client_defined_storages_.empty()) {
    const std::string name = restore_name_from_archive_name(options_.archive_name);
    // An empty name still gives the directory ".rest" inside T.
    if (name.empty() || is_safe_name_component(name)) return name;
    KrLogStream(KrLogLvl::Error) << restore_directory_signature
                                 << ": refused restore name taken from the archive name: "
                                 << korvane::double_quoted(name) << std::endl;
    return std::nullopt;
  }
  if (is_safe_relative_name(options_.record_id)) return options_.record_id;
  KrLogStream(KrLogLvl::Error) << restore_directory_signature << ": refused record id as a restore name: "
                               << korvane::double_quoted(options_.record_id) << std::endl;
  return std::nullopt;
}

// Moves T to the directory the restore unpacks into, below the current T: one level down, or as
// many as the record id of a media store has components ("T1/5.krfd" gives T/T1/5.krfd.rest). A
// symbolic link at any of those names is refused: krfd and the module would write and delete
// files wherever it points.
int KrModuleUniversal::define_restore_directory() {
  try {
    const auto name = restore_name();
    if (!name) return 1;
    const std::string leaf = *name + ".rest";
    std::string& directory = options_.tmp_operation_directory;
    // Room below the restore directory for one file name of any length.
    const std::string problem = every_component_fits(leaf)
                                    ? unusable_work_directory(directory, leaf.size() + 1 + NAME_MAX)
                                    : "the name of the restore directory is too long";
    if (!problem.empty()) {
      KrLogStream(KrLogLvl::Error) << restore_directory_signature << ": the work directory "
                                   << korvane::double_quoted(directory) << " can't hold a restore directory: "
                                   << problem << std::endl;
      return 1;
    }

    if (!options_.archive_to_patch.empty()) {
      // Every component must be a directory itself, so that the directory lies below T whatever
      // links someone planted there.
      std::string found_path = directory;
      directory += "/" + leaf;
      for (const auto& component : components_of(leaf)) {
        found_path += "/" + component;
        const auto found = korvane::nofollow::existing_directory(found_path);
        if (found.ok()) continue;
        if (!found.existed) {
          KrLogStream(KrLogLvl::Error) << restore_directory_signature
                                       << ": catalog 'archive to patch' doesn't exist: " << directory << std::endl;
        } else {
          KrLogStream(KrLogLvl::Error) << restore_directory_signature << ": refused catalog 'archive to patch': "
                                       << found.error << std::endl;
        }
        return 1;
      }
      // The restore directory an earlier run of the chain made below T: the chain's own, which
      // its last run removes.
      patched_restore_directory_own_ = true;
      return 0;
    }

    boost::system::error_code error;
    fs::create_directories(directory, error);
    if (error) {
      KrLogStream(KrLogLvl::Error) << restore_directory_signature << ": filesystem error: " << error.message()
                                   << ": " << directory << std::endl;
      return 1;
    }
    // One component at a time, so that a link planted at any of them is refused, never followed.
    std::string made_path = directory;
    for (const auto& component : components_of(leaf)) {
      made_path += "/" + component;
      const auto made = korvane::nofollow::make_or_reuse_directory(made_path);
      if (!made.ok()) {
        KrLogStream(KrLogLvl::Error) << restore_directory_signature << ": refused restore directory: " << made.error
                                     << std::endl;
        directory += "/" + leaf;
        return 1;
      }
    }
    directory = made_path;
    // Made (now or by an earlier run of the task) from the task's own names: the last run may
    // remove it. The client's work directory it lies in never goes.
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
