/*
 * Backs up and restores one Docker container. The container is found in a `docker ps -a` listing
 * by exact ID, then by exact name, then by whatever kr_docker::id_matches accepts.
 * prepare_resource_before_backup checks the client, the archive name and the restore reference
 * before it touches Docker. It then commits the container under the run's own reference, saves
 * that image by ID into a .tar in the module work directory, removes the committed image and lists
 * the .tar for the framework. make_archiving removes the container afterwards. A restore goes
 * through the base class's deployment, which tags the loaded image with new_image_name and tag, or
 * their defaults.
 */
#include "kr_module_docker_container.h"

#include <exception>
#include <iostream>

#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "kr_docker_common.h"
#include "kr_logger.h"
#include "kr_quoting.h"

namespace kr_docker_container {

namespace {

// One line per container: its full ID, a bar, then its names column, which split_names cuts at
// commas.
constexpr const char* listing_format = "{{.ID}}|{{.Names}}";

// Empty pieces are dropped: "a,,b" gives {"a","b"}, "a," gives {"a"}, and "" gives an empty
// vector. The `<=` lets the loop reach the last piece when no comma follows it.
std::vector<std::string> split_names(const std::string& text) {
  std::vector<std::string> names;
  std::string::size_type start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) names.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

}  // namespace

std::string container_listing_command() {
  return kr_docker::docker_command("ps -a --no-trunc --format " + korvane::shell_quoted(listing_format));
}

std::vector<ListedContainer> parse_container_listing(const std::vector<std::string>& lines) {
  std::vector<ListedContainer> containers;
  for (const auto& line : lines) {
    const auto bar = line.find('|');
    // A line is skipped if it has no bar, an empty ID (bar at 0) or a second bar. "abc|x|y" is
    // dropped, while "abc|" gives ID abc with no names.
    if (bar == std::string::npos || bar == 0 || line.find('|', bar + 1) != std::string::npos) continue;
    containers.push_back({line.substr(0, bar), split_names(line.substr(bar + 1))});
  }
  return containers;
}

// Each pass scans the whole listing before the next pass starts, and the first hit in listing
// order wins. An exact name therefore beats another container whose ID merely passes id_matches.
// An empty resource never matches.
std::optional<std::string> container_named_by(const std::vector<ListedContainer>& listing,
                                              const std::string& resource) {
  if (resource.empty()) return std::nullopt;
  for (const auto& container : listing) {
    if (container.id == resource) return container.id;
  }
  for (const auto& container : listing) {
    for (const auto& name : container.names) {
      if (name == resource) return container.id;
    }
  }
  for (const auto& container : listing) {
    if (kr_docker::id_matches(container.id, resource)) return container.id;
  }
  return std::nullopt;
}

}  // namespace kr_docker_container

namespace {

constexpr const char* build_id = "ca9fd93";
constexpr const char* table_format =
    "{{.ID}}|{{.Image}}|{{.Command}}|{{.Names}}|{{.CreatedAt}}|{{.Status}}|{{.Size}}";
constexpr const char* default_image_name = "new_image";
constexpr const char* default_tag = "latest";

constexpr const char* prepare_signature =
    "virtual bool KrModuleDockerContainer::prepare_resource_before_backup(const bool&)";
constexpr const char* exists_signature = "virtual bool KrModuleDockerContainer::resource_exists()";
constexpr const char* archiving_signature = "virtual void KrModuleDockerContainer::make_archiving()";
// The program's name in the names of the Docker objects it makes.
constexpr const char* program_name = "kr_module_docker_container";

}  // namespace

// The table and the plain listing share one column format, and the listing runs `docker ps -a`.
KrModuleDockerContainer::KrModuleDockerContainer(KrModuleOptions options)
    : KrModuleDocker(options,
                     {"KrModuleDockerContainer", build_id, "ps -a", table_format, table_format, program_name}) {}

KrModuleDockerContainer::~KrModuleDockerContainer() = default;

// Without the special parameter, the restored image is named "new_image".
std::string KrModuleDockerContainer::image_name() const {
  std::string name;
  return find_special_param("new_image_name", name) ? name : default_image_name;
}

std::string KrModuleDockerContainer::image_tag() const {
  std::string tag;
  return find_special_param("tag", tag) ? tag : default_tag;
}

// ---------------------------------------------------------------------------------------------
// Backup

std::optional<std::string> KrModuleDockerContainer::named_container(const std::string& signature) const {
  // When the resource is not listed, the command and the resource are recorded as errors. When the
  // listing itself fails, nullopt comes back without these two records.
  const std::string command = kr_docker_container::container_listing_command();
  const auto lines = kr_docker::listed_lines(signature, command);
  if (!lines) return std::nullopt;
  auto id = kr_docker_container::container_named_by(kr_docker_container::parse_container_listing(*lines),
                                                    options_.resource);
  if (!id) {
    KrLogStream(KrLogLvl::Error) << signature << ": Command: " << command << std::endl;
    KrLogStream(KrLogLvl::Error) << signature << ": not listed: " << korvane::double_quoted(options_.resource)
                                 << std::endl;
  }
  return id;
}

bool KrModuleDockerContainer::resource_exists() { return named_container(exists_signature).has_value(); }

// Given with a value or not, a restored image is always named.
std::optional<KrModuleDocker::ImageReference> KrModuleDockerContainer::restore_reference() const {
  // This always holds a value, so the dereference in prepare_resource_before_backup is valid and a
  // restore always tags.
  return ImageReference{image_name(), image_tag()};
}

bool KrModuleDockerContainer::prepare_resource_before_backup(const bool& is_replica) {
  try {
    const int check = check_client(false);
    if (check != 0) {
      KrLogStream(KrLogLvl::Error) << kr_docker::unable_to_run << check << std::endl;
      return false;
    }
    // All checks run before anything is made in Docker, so a refusal here leaves nothing to
    // remove.
    if (!is_safe_name_component(options_.archive_name)) {
      KrLogStream(KrLogLvl::Error) << prepare_signature << ": refused archive name: "
                                   << korvane::double_quoted(options_.archive_name) << std::endl;
      return false;
    }
    // The name and tag are used by the restore; a backup that a restore could not name fails now.
    if (!reference_accepted(prepare_signature, *restore_reference())) return false;
    const auto container_id = named_container(prepare_signature);
    if (!container_id) return false;
    return export_container(*container_id);
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << prepare_signature << ": " << error.what() << std::endl;
    return false;
  }
}

bool KrModuleDockerContainer::export_container(const std::string& container_id) {
  // Committed under the run's own reference, which no other image carries (the client's name
  // would be taken from an image that has it) and which finds the image again should the run
  // be stopped while Docker still commits it.
  kr_docker::RunObject image = docker_work_.committed_image(prepare_signature, "commit", container_id);
  const std::string commit_command = kr_docker::docker_command(
      "commit -p -- " + korvane::shell_quoted(container_id) + " " + image.docker_options());
  const kr_docker::CommandResult commit = kr_docker::run_reported(prepare_signature, commit_command);
  // This is called whatever the commit's result, so a removal no longer waits for Docker to finish
  // committing.
  image.settled();
  if (!commit.succeeded()) return false;
  // The commit prints the new image's ID; removing newlines and trimming leaves just that ID.
  const std::string image_id = boost::algorithm::trim_copy(boost::algorithm::erase_all_copy(commit.output, "\n"));
  if (image_id.empty()) {
    KrLogStream(KrLogLvl::Error) << prepare_signature << ": the commit printed no image ID" << std::endl;
    return false;
  }

  const std::string export_directory = module_work_directory_path();
  const std::string image_file_name = options_.archive_name + ".tar";
  const std::string image_file = export_directory + "/" + image_file_name;
  // The export directory is emptied and made again before the save writes into it.
  kr_docker::recreate_directory(export_directory);
  // Saved by ID: the archive names no reference, so a restore tags the image as it is asked to.
  const std::string save_command = kr_docker::image_save_command(image_file, image_id);
  const kr_docker::CommandResult save = kr_docker::run_command(save_command);
  if (!save.succeeded()) {
    // The report shows the commit's output in front of the save's.
    kr_docker::report_failed_command(prepare_signature, save_command, commit.output + save.output);
    return false;
  }
  // The image is needed only until the save has written the .tar. A failed removal fails the
  // backup.
  if (!image.remove(prepare_signature)) return false;

  // The list pairs the .tar's path with its file name.
  options_.resource_list_file = export_directory + "/krfd.list";
  return add_to_krfd_list_file(options_.resource_list_file, {{image_file, image_file_name}}, false);
}

// Each key given by the client is printed as a "MODULE SETTING:key:value" line.
bool KrModuleDockerContainer::release_resource_after_backup() {
  // Only what the client gave is handed back; the defaults need no setting.
  for (const char* key : {"new_image_name", "tag"}) {
    std::string value;
    if (find_special_param(key, value)) std::cout << "MODULE SETTING:" << key << ":" << value << std::endl;
  }
  return true;
}

void KrModuleDockerContainer::make_archiving() {
  // The container is looked up again from the resource rather than kept from the backup step.
  const auto container_id = named_container(archiving_signature);
  if (!container_id) {
    archiving_failed_ = true;
    return;
  }
  // A running container is not stopped here: Docker refuses to remove it, and the run fails.
  const std::string command = kr_docker::docker_command("rm -- " + korvane::shell_quoted(*container_id));
  if (!kr_docker::run_reported(archiving_signature, command).succeeded()) archiving_failed_ = true;
}

// ---------------------------------------------------------------------------------------------
// Hooks with nothing to do for containers

bool KrModuleDockerContainer::load_module_config() { return true; }
// These hooks succeed without doing anything.
bool KrModuleDockerContainer::before_restore() { return true; }
bool KrModuleDockerContainer::after_restore() { return true; }
bool KrModuleDockerContainer::after_restore_last_file() { return true; }
void KrModuleDockerContainer::autonomous_options() {}
