// The module of kr_module_docker_image: backs up, restores and in archiving mode removes Docker
// images. A resource is one image, named by its ID (full or the 12-character short form) or by
// repository:tag (a repository alone meaning its tag "latest", as Docker reads it).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kr_module_docker.h"

namespace kr_docker_image {

// One line of the image listing: Docker prints one line per repository and tag of an image.
struct ListedImage {
  std::string id;  // the full ID, "sha256:" + 64 hexadecimal digits
  std::string repository;
  std::string tag;
};

// "/usr/bin/docker images --no-trunc --format '{{.ID}}|{{.Repository}}|{{.Tag}}'"
std::string image_listing_command();

// The lines "ID|REPOSITORY|TAG" of that listing; a line of another form is skipped.
std::vector<ListedImage> parse_image_listing(const std::vector<std::string>& lines);

// True when the resource names the line's repository and tag exactly.
bool names_reference(const ListedImage& image, const std::string& resource);

// Every listed line of the one image that the resource names by whole ID or by repository and
// tag; empty when it names none.
std::vector<ListedImage> image_named_by(const std::vector<ListedImage>& listing, const std::string& resource);

// The settings a restore needs to name the image again: "new_image_name" and "tag" of the line
// the resource named, else of the image's first line that has a repository and a tag; nothing
// for an image without any (Docker's "<none>").
std::map<std::string, std::string> settings_for(const std::vector<ListedImage>& image_lines,
                                                const std::string& resource);

}  // namespace kr_docker_image

class KrModuleDockerImage : public KrModuleDocker {
 public:
  explicit KrModuleDockerImage(KrModuleOptions options);
  ~KrModuleDockerImage() override;

  bool prepare_resource_before_backup(const bool& is_replica) override;
  bool release_resource_after_backup() override;
  bool load_module_config() override;
  bool resource_exists() override;
  bool before_restore() override;
  bool after_restore() override;
  bool after_restore_last_file() override;
  void autonomous_options() override;
  void make_archiving() override;

 protected:
  std::optional<ImageReference> restore_reference() const override;

 private:
  // The lines of the image the resource names; nothing after Error records when the listing
  // failed or names no image.
  std::optional<std::vector<kr_docker_image::ListedImage>> named_image(const std::string& signature) const;
  // Saves the image of that full ID into the export directory and writes the krfd list file
  // naming the saved file.
  bool export_image(const std::string& image_id);

  // Repository and tag found by the preparation, printed for the backup client after the run.
  std::map<std::string, std::string> image_settings_;
};
