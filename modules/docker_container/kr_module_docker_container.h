// The module of kr_module_docker_container: backs up a Docker container as an image of its
// file system, restores that image and in archiving mode removes the container. A resource is
// one container, running or stopped, named by its ID (full or the 12-character short form) or
// by its name.
//
// A backup commits the container to an image under this run's own reference (see
// kr_docker_run_objects.h), saves that image by its ID into the export directory and removes it
// again, on every way out including a shutdown signal; the image name and tag
// ("new_image_name", "tag") are given to the image only when it is restored, so that a backup
// never moves a tag away from an image that already carries it. Data in volumes mounted into
// the container is not part of a commit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kr_module_docker.h"

namespace kr_docker_container {

// One line of the container listing.
struct ListedContainer {
  std::string id;                  // the full ID, 64 hexadecimal digits
  std::vector<std::string> names;  // Docker prints several names joined by ","
};

// "/usr/bin/docker ps -a --no-trunc --format '{{.ID}}|{{.Names}}'": running and stopped containers.
std::string container_listing_command();

// The lines "ID|NAME[,NAME...]" of that listing; a line of another form is skipped.
std::vector<ListedContainer> parse_container_listing(const std::vector<std::string>& lines);

// The full ID of the one container the resource names, resolved as Docker resolves it: a whole
// ID first, then a whole name, then the 12-character short ID. Nothing when it names none; a
// part of an ID or a name never names a container.
std::optional<std::string> container_named_by(const std::vector<ListedContainer>& listing,
                                              const std::string& resource);

}  // namespace kr_docker_container

class KrModuleDockerContainer : public KrModuleDocker {
 public:
  explicit KrModuleDockerContainer(KrModuleOptions options);
  ~KrModuleDockerContainer() override;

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
  // The image name and tag of a restore: the module parameters "new_image_name" and "tag" when
  // given with a value, else "new_image" and "latest".
  std::string image_name() const;
  std::string image_tag() const;
  std::optional<ImageReference> restore_reference() const override;

 private:
  // The full ID of the container the resource names; nothing after Error records when the
  // listing failed or names no container.
  std::optional<std::string> named_container(const std::string& signature) const;
  // Commits the container, saves the image into the export directory, removes the image again
  // and writes the krfd list file naming the saved file.
  bool export_container(const std::string& container_id);
};
