/*
 * Backs up one Docker volume by running a short-lived helper container that mounts the volume
 * read-only beside the export directory and writes a tar archive with a snapshot file, and
 * restores an archive into a newly created volume the same way in reverse. Each helper and each
 * created volume is a RunObject from docker_work_: it is named before Docker runs, marked settled
 * after the command, then removed or kept, so a stopped module can clean up.
 * prepare_resource_before_backup checks the names and calls export_volume;
 * release_resource_after_backup prints the restore name; deployment checks the client and calls
 * deploy_volume, which refuses a target volume that already exists.
 */
#include "kr_module_docker_volume.h"

#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "kr_docker_common.h"
#include "kr_logger.h"
#include "kr_quoting.h"

namespace kr_docker_volume {

namespace {

// Fixed paths inside the helper container where the volume, the export directory and the restore
// directory are mounted.
constexpr const char* volume_target = "/korvane-volume-data";
constexpr const char* archive_target = "/korvane-archive";
constexpr const char* restore_target = "/korvane-restore";
constexpr const char* helper_image = "ubuntu";

// The first character must be a letter or digit; later ones may also be '_', '.' or '-', so "a.b"
// passes and ".ab" does not.
bool is_name_character(char c, bool first) {
  const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alphanumeric || (!first && (c == '_' || c == '.' || c == '-'));
}

// Joins the fields with commas after quoting each one, then shell-quotes the whole option as a
// single argument.
std::string mount_option(const std::vector<std::string>& fields) {
  std::string option;
  for (const auto& field : fields) {
    if (!option.empty()) option += ",";
    option += mount_field(field);
  }
  return "--mount " + korvane::shell_quoted(option);
}

std::string volume_mount(const std::string& volume, bool read_only) {
  // For volume "data" read-only the option text is
  // "type=volume,source=data,target=/korvane-volume-data,readonly" before shell quoting.
  std::vector<std::string> fields{"type=volume", "source=" + volume, std::string("target=") + volume_target};
  if (read_only) fields.emplace_back("readonly");
  return mount_option(fields);
}

std::string bind_mount(const std::string& directory, const char* target, bool read_only) {
  std::vector<std::string> fields{"type=bind", "source=" + directory, std::string("target=") + target};
  if (read_only) fields.emplace_back("readonly");
  return mount_option(fields);
}

// "/usr/bin/docker run --rm --init OPTIONS MOUNTS ubuntu ": tini as the container's first process
// passes a stop signal on to tar; the options name and label the container, so that a module
// stopped while Docker makes or runs it can remove it.
std::string helper_container(const std::string& container_options, const std::string& mounts) {
  // Ends with a blank so the caller can append the command the helper runs.
  return kr_docker::docker_command("run --rm --init " + container_options + " " + mounts + " " + helper_image + " ");
}

}  // namespace

bool is_valid_volume_name(const std::string& name) {
  // At least two characters: "a" is refused, "ab" accepted.
  if (name.size() < 2) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!is_name_character(name[i], i == 0)) return false;
  }
  return true;
}

std::string mount_field(const std::string& field) {
  // A field with a comma, double quote, CR or LF is wrapped in double quotes with inner quotes
  // doubled: x"y,z becomes "x""y,z"; any other field is returned unchanged.
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (const char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// "-q" prints only the names, one per line, which resource_exists compares whole.
std::string volume_names_command() { return kr_docker::docker_command("volume ls -q"); }

std::string archive_command(const std::string& volume, const std::string& export_directory,
                            const std::string& archive_name, const std::string& container_options) {
  // Archive name "vol1" gives "/korvane-archive/vol1.tar" and "/korvane-archive/vol1.snap" inside
  // the helper, which the bind mount places in the export directory.
  const std::string archive = std::string(archive_target) + "/" + archive_name;
  // No --verbose: the listing of every path would reach the output through another stream than
  // tar's messages and could cut them apart, and those name the files that changed.
  return helper_container(container_options,
                          volume_mount(volume, true) + " " + bind_mount(export_directory, archive_target, false) +
                          " -w " + volume_target) +
         "tar cf " + korvane::shell_quoted(archive + ".tar") + " --force-local --sparse --xattrs --acls -g " +
         korvane::shell_quoted(archive + ".snap") + " .";
}

// Exit 0 is consistent; exit 1 with the archive file present is inconsistent; exit 1 without the
// file, or any other status, is a failure.
ArchiveOutcome archive_outcome(int status, bool archive_written) {
  constexpr int tar_files_differ = 1;
  if (status == 0) return ArchiveOutcome::consistent;
  if (status == tar_files_differ && archive_written) return ArchiveOutcome::inconsistent;
  return ArchiveOutcome::failed;
}

std::vector<std::string> tar_messages(const std::string& output) {
  // Keeps lines beginning "tar: " without that prefix: "tar: ./a: file changed as we read it"
  // yields "./a: file changed as we read it".
  constexpr std::string_view prefix = "tar: ";
  std::vector<std::string> messages;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) messages.push_back(line.substr(prefix.size()));
  }
  return messages;
}

std::string extract_command(const std::string& volume, const std::string& restore_directory,
                            const std::string& archive_file_name, const std::string& container_options) {
  // --numeric-owner: the owners a volume's users know are numbers, whatever the helper image's
  // user database says; --xattrs-include: without it tar restores only the user.* attributes.
  // Sparse members come back with their holes without an option.
  return helper_container(container_options,
                          volume_mount(volume, false) + " " + bind_mount(restore_directory, restore_target, true)) +
         "tar xf " + korvane::shell_quoted(std::string(restore_target) + "/" + archive_file_name) +
         " --force-local --xattrs " + korvane::shell_quoted("--xattrs-include=*") + " --acls --numeric-owner -C " +
         volume_target;
}

}  // namespace kr_docker_volume

namespace {

namespace fs = boost::filesystem;

constexpr const char* build_id = "270eac9";
constexpr const char* table_format = "{{.Name}}|{{.Driver}}|{{.Mountpoint}}";
// Serves both as the parameter key and, in target_volume, as the default name of the restored
// volume.
constexpr const char* new_volume_name = "new_volume_name";

constexpr const char* prepare_signature =
    "virtual bool KrModuleDockerVolume::prepare_resource_before_backup(const bool&)";
constexpr const char* exists_signature = "virtual bool KrModuleDockerVolume::resource_exists()";
constexpr const char* deployment_signature = "virtual bool KrModuleDockerVolume::deployment(const bool&)";
constexpr const char* archiving_signature = "virtual void KrModuleDockerVolume::make_archiving()";
// The program's name in the names of the Docker objects it makes.
constexpr const char* program_name = "kr_module_docker_volume";

// True for a name Docker accepts as a volume; an Error record naming `what` otherwise.
bool accepted_volume_name(const char* signature, const std::string& name, const std::string& what) {
  // A passing name also cannot carry commas or quotes into the mount option.
  if (kr_docker_volume::is_valid_volume_name(name)) return true;
  KrLogStream(KrLogLvl::Error) << signature << ": refused " << what << ": " << korvane::double_quoted(name)
                               << " is not a Docker volume name (a letter or digit, then letters, digits, "
                                  "'_', '.' or '-')"
                               << std::endl;
  return false;
}

// The Warning of a volume that changed while tar read it: tar's messages name the files.
void warn_of_changed_files(const std::string& volume, const std::string& output) {
  auto messages = kr_docker_volume::tar_messages(output);
  // With no "tar: " lines the whole output stands in the Warning, so it is never empty of detail.
  if (messages.empty()) messages.push_back(output);
  std::string named;
  // Messages are joined with "; " to keep the Warning on one record.
  for (const auto& message : messages) named += (named.empty() ? "" : "; ") + message;
  KrLogStream(KrLogLvl::Warning) << prepare_signature << ": the volume " << volume
                                 << " changed while it was archived; the archive is complete, but these files may "
                                    "be inconsistent in it: "
                                 << named << std::endl;
}

std::string volume_command(const std::string& action, const std::string& volume) {
  // "--" ends Docker's options, so the volume name is always read as an argument.
  return kr_docker::docker_command("volume " + action + " -- " + korvane::shell_quoted(volume));
}

}  // namespace

// The plain listing's format begins with a blank (Docker trims it from every line).
KrModuleDockerVolume::KrModuleDockerVolume(KrModuleOptions options)
    : KrModuleDocker(options, {"KrModuleDockerVolume", build_id, "volume ls", table_format,
                               std::string(" ") + table_format, program_name}) {}

KrModuleDockerVolume::~KrModuleDockerVolume() = default;

// ---------------------------------------------------------------------------------------------
// Backup

bool KrModuleDockerVolume::resource_exists() {
  // Docker creates a missing volume that a container mounts: only a whole listed name may pass,
  // or a backup would archive a new, empty volume.
  if (!accepted_volume_name(exists_signature, options_.resource, "volume")) return false;
  // Only an exact whole-line match passes: "data" does not match the listed "data2".
  return kr_docker::resource_listed(exists_signature, kr_docker_volume::volume_names_command(), options_.resource,
                                    [this](const std::string& line) { return line == options_.resource; });
}

bool KrModuleDockerVolume::prepare_resource_before_backup(const bool& is_replica) {
  try {
    if (!accepted_volume_name(prepare_signature, options_.resource, "volume")) return false;
    // A restore name given at backup time is checked now, so a bad name fails the backup instead
    // of a later restore.
    std::string restore_name;
    if (find_special_param(new_volume_name, restore_name) &&
        !accepted_volume_name(prepare_signature, restore_name, "module parameter new_volume_name")) {
      return false;
    }
    if (!is_safe_name_component(options_.archive_name)) {
      KrLogStream(KrLogLvl::Error) << prepare_signature << ": refused archive name: "
                                   << korvane::double_quoted(options_.archive_name) << std::endl;
      return false;
    }
    return export_volume();
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << prepare_signature << ": " << error.what() << std::endl;
    return false;
  }
}

bool KrModuleDockerVolume::export_volume() {
  // Docker requires an absolute source path for a bind mount, hence fs::absolute.
  const std::string export_directory = fs::absolute(module_work_directory_path()).string();
  const std::string archive_file = export_directory + "/" + options_.archive_name + ".tar";
  const std::string snapshot_file = export_directory + "/" + options_.archive_name + ".snap";
  // A fresh directory: tar always starts a new snapshot file, so the archive holds the whole volume.
  kr_docker::recreate_directory(export_directory);
  // The helper is named and registered before the command runs, so a stop during the run can find
  // and remove it.
  kr_docker::RunObject helper =
      docker_work_.helper_container(prepare_signature, "archive", kr_docker_volume::helper_image);
  const std::string command = kr_docker_volume::archive_command(options_.resource, export_directory,
                                                                options_.archive_name, helper.docker_options());
  const bool archived = archive_volume(command, archive_file);
  helper.settled();
  // A helper that cannot be removed fails the backup even when tar succeeded.
  if (!helper.remove(prepare_signature) || !archived) return false;
  if (options_.backup_type != 1) {
    // Type 2 is reported as incremental and any other type except 1 as differential; the archive
    // is full either way.
    const char* kind = options_.backup_type == 2 ? "incremental" : "differential";
    KrLogStream(KrLogLvl::Info) << "The archive of this " << kind << " backup is a full copy of the volume "
                                << options_.resource
                                << ", as every volume archive is: a restore needs this archive alone" << std::endl;
  }

  options_.resource_list_file = export_directory + "/krfd.list";
  // Both the archive and its snapshot file are listed for the backup.
  return add_to_krfd_list_file(options_.resource_list_file,
                               {{archive_file, options_.archive_name + ".tar"},
                                {snapshot_file, options_.archive_name + ".snap"}},
                               false);
}

bool KrModuleDockerVolume::archive_volume(const std::string& command, const std::string& archive_file) {
  using kr_docker_volume::ArchiveOutcome;
  const auto result = kr_docker::run_command(command);
  // The archive file is checked after the run, since exit 1 counts as usable only when the archive
  // was written.
  switch (kr_docker_volume::archive_outcome(result.status, fs::is_regular_file(archive_file))) {
    case ArchiveOutcome::consistent:
      return true;
    case ArchiveOutcome::inconsistent:
      warn_of_changed_files(options_.resource, result.output);
      // A changed volume still yields a usable backup: logged as a Warning and marked
      // inconsistent, not failed.
      mark_export_inconsistent();
      return true;
    case ArchiveOutcome::failed:
      break;
  }
  // Reached only for failures; it reports the command and its output.
  kr_docker::report_failed_command(prepare_signature, command, result.output);
  return false;
}

bool KrModuleDockerVolume::release_resource_after_backup() {
  std::string restore_name;
  // Without the parameter the volume's own name is printed: "data" gives "MODULE
  // SETTING:new_volume_name:data".
  if (!find_special_param(new_volume_name, restore_name)) restore_name = options_.resource;
  std::cout << "MODULE SETTING:" << new_volume_name << ":" << restore_name << std::endl;
  return true;
}

void KrModuleDockerVolume::make_archiving() {
  // A failed "docker volume rm" only sets archiving_failed_; nothing is retried.
  if (!kr_docker::run_reported(archiving_signature, volume_command("rm", options_.resource)).succeeded()) {
    archiving_failed_ = true;
  }
}

// ---------------------------------------------------------------------------------------------
// Restore

bool KrModuleDockerVolume::deployment(const bool& is_replica) {
  try {
    // Unlike the backup's preparation, a failing client check stops the restore here.
    const int check = check_client(false);
    if (check != 0) {
      KrLogStream(KrLogLvl::Error) << deployment_signature << ": " << kr_docker::unable_to_run << check << std::endl;
      return false;
    }
    return deploy_volume();
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << deployment_signature << ": " << error.what() << std::endl;
    return false;
  }
}

std::string KrModuleDockerVolume::target_volume() const {
  std::string volume = new_volume_name;
  // Only a parameter passed from the client counts; otherwise the volume is literally named
  // "new_volume_name".
  if (has_special_param_passed_from_client(new_volume_name)) find_special_param(new_volume_name, volume);
  return volume;
}

bool KrModuleDockerVolume::deploy_volume() {
  const std::string volume = target_volume();
  if (!accepted_volume_name(deployment_signature, volume, "target volume")) return false;

  const std::string restore_directory = fs::absolute(options_.tmp_operation_directory).string();
  // Builds the archive's path from the record id; nothing comes back when the id is refused as a
  // file name.
  const auto archive_file = kr_docker::restore_file_path(restore_directory, options_.record_id);
  if (!archive_file) {
    KrLogStream(KrLogLvl::Error) << deployment_signature << ": refused record id as a file name: "
                                 << korvane::double_quoted(options_.record_id) << std::endl;
    return false;
  }
  if (!fs::exists(*archive_file)) {
    KrLogStream(KrLogLvl::Error) << deployment_signature << ": Resource doesn't exist: " << *archive_file
                                 << std::endl;
    return false;
  }

  // Output is discarded; only the exit status matters, and success means the volume already
  // exists.
  const std::string inspect = volume_command("inspect", volume) + " >/dev/null 2>&1";
  if (kr_docker::run_command(inspect).succeeded()) {
    // Restoring over a volume in use would mix two states; the restore directory goes with the
    // task, so reporting success here would lose the archive's contents without a trace.
    KrLogStream(KrLogLvl::Error) << "Docker volume " << volume
                                 << " exists and is left unchanged: nothing was restored. Restore into a volume "
                                    "that does not exist (module parameter new_volume_name)."
                                 << std::endl;
    return false;
  }
  if (!create_and_fill_volume(volume, *archive_file)) return false;
  KrLogStream(KrLogLvl::Info) << "Docker volume: " << volume << " restored." << std::endl;
  return true;
}

bool KrModuleDockerVolume::create_and_fill_volume(const std::string& volume, const std::string& archive_file) {
  // Registered before "volume create", so a stop between creating and filling can still remove the
  // volume.
  kr_docker::RunObject created = docker_work_.created_volume(deployment_signature, volume);
  const std::string create = kr_docker::docker_command("volume create " + created.docker_options() + " -- " +
                                                       korvane::shell_quoted(volume));
  const bool made = kr_docker::run_reported(deployment_signature, create).succeeded();
  created.settled();
  if (!made) return false;

  const fs::path archive(archive_file);
  kr_docker::RunObject helper =
      docker_work_.helper_container(deployment_signature, "extract", kr_docker_volume::helper_image);
  // The archive's own directory is bind-mounted, and tar reads the file by its name there.
  const std::string extract = kr_docker_volume::extract_command(volume, archive.parent_path().string(),
                                                                archive.filename().string(), helper.docker_options());
  const bool extracted = kr_docker::run_reported(deployment_signature, extract).succeeded();
  helper.settled();
  // The new volume is kept only when extraction succeeded and the helper was removed; any other
  // outcome removes it below.
  if (helper.remove(deployment_signature) && extracted) {
    created.keep();
    return true;
  }
  // A half-filled volume would count as existing and block the next attempt.
  created.remove(deployment_signature);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Hooks with nothing to do for volumes

bool KrModuleDockerVolume::load_module_config() { return true; }
bool KrModuleDockerVolume::before_restore() { return true; }
bool KrModuleDockerVolume::after_restore() { return true; }
bool KrModuleDockerVolume::after_restore_last_file() { return true; }
void KrModuleDockerVolume::autonomous_options() {}
