// The record that describes one run of a module program: the parsed command line, what the
// module declares about itself and the paths later steps of the run fill in.
#pragma once

#include <cstdint>
#include <string>

#include "resource_list.h"

// The operation a run performs; exactly one per process. The values are fixed: records print them.
enum class KrModuleOperations : int {
  none = 0,
  check_client = 1,
  update_config = 2,
  list_all_resources = 3,
  list_all_resources_with_headers = 4,
  list_headers = 5,
  backup_type_query = 6,
  is_dedup_supported = 7,
  is_archiving_supported = 8,
  backup = 9,
  backup_list = 10,
  restore = 11,
  create_replica = 12,
  apply_replica = 13,
  version = 14,
  show_backup_options = 15,
  autonomous = 16,
  show_module_properties = 17,
  restore_parameters = 18,
  delete_from_client_defined_storage = 19,
  verify_in_client_defined_storage = 20,
};

struct KrModuleOptions {
  KrModuleOptions() = default;
  KrModuleOptions(const KrModuleOptions&) = default;
  KrModuleOptions& operator=(const KrModuleOptions&) = default;
  ~KrModuleOptions() = default;

  std::string program_path;
  KrModuleOperations operation = KrModuleOperations::none;
  std::int32_t backup_type = 1;
  std::string resource;
  ResourceList resource_list;
  std::string resource_list_file;
  std::string tmp_operation_directory;
  std::string archive_name;
  std::string reference_snapshot;
  std::string archive_to_patch;
  std::int32_t compress = 1;
  bool local_restrictions = false;
  std::string module_params;
  std::string crypto_algorithm = "nocrypt";
  // -C was on the command line: the default cipher above does not tell.
  bool crypto_algorithm_given = false;
  std::string key_file;
  std::string replica_destination;
  std::string media_server;
  std::string task_id;
  std::string record_id;
  std::string meta_file;
  std::string reference_meta_file;
  std::uint32_t parallelism = 1;
  bool archiving = false;
  bool dgst = false;
  bool autonomous = false;
  std::string restriction_list_path;
  std::string granular_list;
  std::string granular_entities;
  std::string client_defined_storage_json;
  // What the module declares about itself; set once by the entry point.
  bool supports_incremental = false;
  bool supports_differential = false;
  bool supports_dedup = false;
  bool supports_archiving = false;
  bool supports_autonomous = false;
  bool single_data_source = false;
  bool set_to_numeric = false;
  std::string remote_backup_host;
  std::string remote_user = "root";
  std::uint32_t memory_threshold = 0;
  std::string update_config;
  bool need_esign = false;
  std::string sign_hash;
  std::string esign_json;
};
