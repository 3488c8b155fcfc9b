/*
 * Resolves the resource to one Docker image through the "docker images" listing, saves that image
 * by its full ID into the module's work directory and names the saved file in the krfd list, then
 * prints the image's repository and tag for the client. The lines of the listing are parsed into
 * ListedImage records, gathered per image ID and reduced to one repository and tag.
 * prepare_resource_before_backup fills image_settings_, which release_resource_after_backup prints
 * afterwards; restore_reference reads the same two settings back on restore. make_archiving
 * removes the image with "docker rmi".
 */
#include "kr_module_docker_image.h"

#include <exception>
#include <iostream>

#include <boost/algorithm/string/trim.hpp>

#include "kr_docker_common.h"
#include "kr_logger.h"
#include "kr_quoting.h"

namespace kr_docker_image {

namespace {

// The parser splits on '|', so this format must keep exactly three fields with two separators.
constexpr const char* listing_format = "{{.ID}}|{{.Repository}}|{{.Tag}}";
constexpr const char* none = "<none>";

// Both parts must pass the shared check before a line can match a name or supply restore settings,
// so an untagged line never yields a reference.
bool has_reference(const ListedImage& image) {
  return kr_docker::is_usable_reference_part(image.repository) && kr_docker::is_usable_reference_part(image.tag);
}

}  // namespace

std::string image_listing_command() {
  return kr_docker::docker_command("images --no-trunc --format " + korvane::shell_quoted(listing_format));
}

// Keeps only lines with exactly two '|': "sha256:ab|app|v1" gives id "sha256:ab", repository
// "app", tag "v1"; lines with one or three separators are dropped.
std::vector<ListedImage> parse_image_listing(const std::vector<std::string>& lines) {
  std::vector<ListedImage> images;
  for (const auto& line : lines) {
    const auto first = line.find('|');
    if (first == std::string::npos) continue;
    const auto second = line.find('|', first + 1);
    // A third '|' would make the tag field ambiguous, so such a line is skipped rather than split
    // wrongly.
    if (second == std::string::npos || line.find('|', second + 1) != std::string::npos) continue;
    images.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return images;
}

// "app:v1" matches the line app|v1, and a bare "app" matches only the line app|latest, never
// app|v1.
bool names_reference(const ListedImage& image, const std::string& resource) {
  if (!has_reference(image)) return false;
  if (resource == image.repository + ":" + image.tag) return true;
  return image.tag == "latest" && resource == image.repository;
}

// The first pass takes the ID of the first line matched by ID or by reference; the second gathers
// every line of that ID, because Docker prints one line per repository and tag of the same image.
std::vector<ListedImage> image_named_by(const std::vector<ListedImage>& listing, const std::string& resource) {
  std::string id;
  for (const auto& image : listing) {
    if (kr_docker::id_matches(image.id, resource) || names_reference(image, resource)) {
      id = image.id;
      break;
    }
  }
  std::vector<ListedImage> lines;
  if (id.empty()) return lines;
  for (const auto& image : listing) {
    if (image.id == id) lines.push_back(image);
  }
  return lines;
}

std::map<std::string, std::string> settings_for(const std::vector<ListedImage>& image_lines,
                                                const std::string& resource) {
  const ListedImage* chosen = nullptr;
  for (const auto& image : image_lines) {
    if (names_reference(image, resource)) {
      chosen = &image;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const auto& image : image_lines) {
      if (has_reference(image)) {
        chosen = &image;
        break;
      }
    }
  }
  if (chosen == nullptr) return {};
  return {{"new_image_name", chosen->repository}, {"tag", chosen->tag}};
}

}  // namespace kr_docker_image

namespace {

constexpr const char* build_id = "7b2cdad";
// Both listing formats handed to the base are this same text here; the volume module's second
// format begins with a blank.
constexpr const char* table_format = "{{.ID}}|{{.Repository}}|{{.Tag}}|{{.CreatedAt}}|{{.Size}}";

constexpr const char* prepare_signature =
    "virtual bool KrModuleDockerImage::prepare_resource_before_backup(const bool&)";
constexpr const char* exists_signature = "virtual bool KrModuleDockerImage::resource_exists()";
constexpr const char* archiving_signature = "virtual void KrModuleDockerImage::make_archiving()";
// The program's name in the names of the Docker objects it makes.
constexpr const char* program_name = "kr_module_docker_image";

}  // namespace

KrModuleDockerImage::KrModuleDockerImage(KrModuleOptions options)
    : KrModuleDocker(options,
                     {"KrModuleDockerImage", build_id, "images", table_format, table_format, program_name}) {}

KrModuleDockerImage::~KrModuleDockerImage() = default;

// ---------------------------------------------------------------------------------------------
// Backup

std::optional<std::vector<kr_docker_image::ListedImage>> KrModuleDockerImage::named_image(
    const std::string& signature) const {
  // A failed listing returns nothing at once; only a listing that names no image adds the two
  // Error records below.
  const std::string command = kr_docker_image::image_listing_command();
  const auto lines = kr_docker::listed_lines(signature, command);
  if (!lines) return std::nullopt;
  auto image = kr_docker_image::image_named_by(kr_docker_image::parse_image_listing(*lines), options_.resource);
  if (image.empty()) {
    KrLogStream(KrLogLvl::Error) << signature << ": Command: " << command << std::endl;
    KrLogStream(KrLogLvl::Error) << signature << ": not listed: " << korvane::double_quoted(options_.resource)
                                 << std::endl;
    return std::nullopt;
  }
  return image;
}

bool KrModuleDockerImage::resource_exists() { return named_image(exists_signature).has_value(); }

bool KrModuleDockerImage::prepare_resource_before_backup(const bool& is_replica) {
  try {
    // A nonzero client check is logged but does not stop the backup here; the listing below still
    // decides.
    const int check = check_client(false);
    if (check != 0) KrLogStream(KrLogLvl::Error) << kr_docker::unable_to_run << check << std::endl;

    const auto image = named_image(prepare_signature);
    if (!image) return false;
    // The archive name becomes a file name in export_image, so it is checked before anything is
    // written.
    if (!is_safe_name_component(options_.archive_name)) {
      KrLogStream(KrLogLvl::Error) << prepare_signature << ": refused archive name: "
                                   << korvane::double_quoted(options_.archive_name) << std::endl;
      return false;
    }
    const auto settings = kr_docker_image::settings_for(*image, options_.resource);
    if (settings.empty()) {
      KrLogStream(KrLogLvl::Info) << "The image " << image->front().id
                                  << " has no repository and tag; a restore loads it untagged" << std::endl;
    }
    // Kept until release_resource_after_backup prints them; an empty map prints nothing there.
    image_settings_.insert(settings.begin(), settings.end());

    // Saved by its full ID whatever named it: the saved file then names no repository or tag, so
    // a load gives back exactly this one image, untagged, and the restore names it as asked
    // without moving a tag that another image carries by then. (A name would save every image
    // of its repository when it has no tag, and a load would set that name again.)
    return export_image(image->front().id);
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << prepare_signature << ": " << error.what() << std::endl;
    return false;
  }
}

// With archive name "daily" the image is saved to "<work dir>/daily.tar" and listed as
// "daily.tar"; the directory is emptied and recreated first, and a failed save leaves
// resource_list_file unset.
bool KrModuleDockerImage::export_image(const std::string& image_id) {
  const std::string export_directory = module_work_directory_path();
  const std::string image_file_name = options_.archive_name + ".tar";
  const std::string image_file = export_directory + "/" + image_file_name;
  kr_docker::recreate_directory(export_directory);
  if (!kr_docker::run_reported(prepare_signature, kr_docker::image_save_command(image_file, image_id))
           .succeeded()) {
    return false;
  }
  options_.resource_list_file = export_directory + "/krfd.list";
  return add_to_krfd_list_file(options_.resource_list_file, {{image_file, image_file_name}}, false);
}

// Prints each setting as "MODULE SETTING:key:value", e.g. "MODULE SETTING:tag:v1".
bool KrModuleDockerImage::release_resource_after_backup() {
  for (const auto& [key, value] : image_settings_) {
    std::cout << "MODULE SETTING:" << key << ":" << value << std::endl;
  }
  return true;
}

void KrModuleDockerImage::make_archiving() {
  // Removes the image by the resource text as given; "--" keeps a resource beginning with '-' from
  // being read as an option.
  const std::string command = kr_docker::docker_command("rmi -- " + korvane::shell_quoted(options_.resource));
  if (!kr_docker::run_reported(archiving_signature, command).succeeded()) archiving_failed_ = true;
}

// ---------------------------------------------------------------------------------------------
// Restore

// The repository and tag the backup printed, when the client passes both back; an image restored
// without them stays untagged.
std::optional<KrModuleDocker::ImageReference> KrModuleDockerImage::restore_reference() const {
  ImageReference reference;
  // Both parameters must be present; with either missing the image stays untagged rather than
  // receiving half a reference.
  if (!find_special_param("new_image_name", reference.name) || !find_special_param("tag", reference.tag)) {
    return std::nullopt;
  }
  // Settings printed by an older backup carried a blank after the tag.
  boost::algorithm::trim(reference.name);
  boost::algorithm::trim(reference.tag);
  return reference;
}

// ---------------------------------------------------------------------------------------------
// Hooks with nothing to do for images

bool KrModuleDockerImage::load_module_config() { return true; }
// Each restore hook succeeds without work.
bool KrModuleDockerImage::before_restore() { return true; }
bool KrModuleDockerImage::after_restore() { return true; }
bool KrModuleDockerImage::after_restore_last_file() { return true; }
void KrModuleDockerImage::autonomous_options() {}
