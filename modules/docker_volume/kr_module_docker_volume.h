// The module of kr_module_docker_volume: backs up, restores and in archiving mode removes Docker
// volumes. A resource is one volume, named by its whole name.
//
// A backup runs GNU tar in a short-lived "ubuntu" container that mounts the volume (read-only)
// and the export directory; tar writes the volume's contents, with extended attributes and
// access control lists, and its listed-incremental snapshot file. Every archive holds the whole
// volume, also that of an incremental or differential backup, so that a restore of one archive
// alone gives the whole volume back. Files that change while tar reads them (a volume in use)
// still give an archive; the backup then ends as one without a guarantee of consistency.
// A restore creates the target volume and extracts the archive straight into it in another
// short-lived container, so that the volume's top directory, dot files, owners, modes, extended
// attributes, ACLs and the holes of sparse files come back as they were.
// The helper containers and the volume a restore creates carry this run's name and label (see
// kr_docker_run_objects.h) and are removed on every way out, a shutdown signal included; only a
// volume the restore filled completely stays.
#pragma once

#include <string>
#include <vector>

#include "kr_module_docker.h"

namespace kr_docker_volume {

// Docker's rule for volume names: a letter or digit, then at least one letter, digit, '_', '.'
// or '-'. Only such a name may reach a command line: inside --mount a comma would add mount
// options of its own choosing.
bool is_valid_volume_name(const std::string& name);

// One key=value field of Docker's --mount option, which Docker reads as a CSV record: a field
// holding a comma, a double quote or a line end is put in double quotes, inner ones doubled.
std::string mount_field(const std::string& field);

// "/usr/bin/docker volume ls -q": one volume name per line.
std::string volume_names_command();

// The backup container: tar of the volume's top directory into EXPORT_DIR/N.tar, with the
// snapshot file EXPORT_DIR/N.snap. Sparse files keep their holes. `container_options` name and
// label the container (RunObject::docker_options).
std::string archive_command(const std::string& volume, const std::string& export_directory,
                            const std::string& archive_name, const std::string& container_options);

// How a backup container's run ended. GNU tar exits with 1 when it wrote the whole archive but
// some files changed while it read them (a volume that a running service writes), with 2 on a
// fatal error.
enum class ArchiveOutcome { consistent, inconsistent, failed };
ArchiveOutcome archive_outcome(int status, bool archive_written);

// tar's own messages in a backup container's output, without their "tar: " prefix, e.g.
// "./db/live.log: file changed as we read it".
std::vector<std::string> tar_messages(const std::string& output);

// The restore container: extracts RESTORE_DIR/ARCHIVE_FILE into the volume's top directory.
std::string extract_command(const std::string& volume, const std::string& restore_directory,
                            const std::string& archive_file_name, const std::string& container_options);

}  // namespace kr_docker_volume

class KrModuleDockerVolume : public KrModuleDocker {
 public:
  explicit KrModuleDockerVolume(KrModuleOptions options);
  ~KrModuleDockerVolume() override;

  bool prepare_resource_before_backup(const bool& is_replica) override;
  bool release_resource_after_backup() override;
  bool load_module_config() override;
  bool resource_exists() override;
  bool before_restore() override;
  bool after_restore() override;
  bool after_restore_last_file() override;
  bool deployment(const bool& is_replica) override;
  void autonomous_options() override;
  void make_archiving() override;

 private:
  // Archives the volume into the export directory and writes the krfd list file naming the
  // archive and tar's snapshot file.
  bool export_volume();
  // Runs the backup container; true when it wrote the archive, consistent or not.
  bool archive_volume(const std::string& command, const std::string& archive_file);
  // The volume a restore fills: the module parameter "new_volume_name" when it is given at all,
  // else the volume literally named "new_volume_name".
  std::string target_volume() const;
  bool deploy_volume();
  // Creates the volume and extracts the archive into it; a volume left half-filled by a failed
  // extraction is removed again, so that a later attempt starts afresh.
  bool create_and_fill_volume(const std::string& volume, const std::string& archive_file);
};
