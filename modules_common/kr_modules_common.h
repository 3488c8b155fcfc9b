// The abstract module class: owns the options and the run-time state of the one operation a
// module program performs, implements the operation flow and calls the module through the
// virtual operations below.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "kr_module_options.h"

class KrModuleUniversal {
 public:
  explicit KrModuleUniversal(const KrModuleOptions& options);
  virtual ~KrModuleUniversal();

  KrModuleUniversal(const KrModuleUniversal&) = delete;
  KrModuleUniversal& operator=(const KrModuleUniversal&) = delete;

  // Prepares the one run of the process; false when the command line is refused.
  bool init(int argc, char** argv);
  // Performs the selected operation; the result is the process exit code. Throws nothing.
  unsigned int run();

  bool find_special_param(const std::string& name, std::string& value) const;
  bool has_special_param_passed_from_client(const std::string& name) const;

  const KrModuleOptions& options() const { return options_; }

  // Hooks every module implements.
  virtual bool prepare_resource_before_backup(const bool& is_replica) = 0;
  virtual bool release_resource_after_backup() = 0;
  virtual bool load_module_config() = 0;
  virtual void usage_custom() = 0;
  virtual int check_client(const bool& verbose) = 0;
  virtual std::string get_full_module_version() = 0;
  virtual int list_header_labels() = 0;
  virtual int list_all_resources() = 0;
  virtual int list_all_resources_with_header_labels() = 0;
  virtual bool resource_exists() = 0;
  virtual bool before_restore() = 0;
  virtual bool after_restore() = 0;
  virtual bool after_restore_last_file() = 0;
  virtual bool deployment(const bool& is_replica) = 0;
  virtual void autonomous_options() = 0;
  virtual void make_archiving() = 0;

  // Operations with framework bodies that a module may override.
  virtual void list_restore_parameters();
  virtual void load_custom_module_parameters();
  virtual bool need_esign_for_operation(KrModuleOperations operation);
  virtual int get_config_option_presence_type(const std::string& name);
  virtual std::string resolve_config_option_merge_conflict(const std::string& name,
                                                           const std::string& old_value);

 protected:
  // Command line and module parameters.
  bool parse_module_options(int argc, char** argv, KrModuleOptions& options);
  void parce_param_string();
  void usage(const std::string& program_path);
  void module_properties();
  std::string compress_mode_str(unsigned int mode);

  // Local restrictions. The list is read afresh on every call; no value means that the list
  // exists but could not be read, which must never pass for "nothing is restricted".
  std::optional<std::vector<std::string>> read_local_restrictions() const;
  // False when the resource of the run is on the list, or when the list cannot be read.
  bool check_local_restrictions() const;

  void init_krfd_flags();

 private:
  // Steps of run().
  unsigned int dispatch_operation();
  unsigned int answer_backup_type_query() const;
  unsigned int run_operation_not_in_build() const;

 protected:

  KrModuleOptions options_;
  std::map<std::string, std::string> special_records_;
  bool allow_incremental_without_reference_ = false;
  bool remove_tmp_directory_ = true;
  std::string hash_algorithm_ = "sha2";
  std::int32_t hash_length_ = 256;
  std::uint32_t block_size_ = 16384;
  bool file_list_ = false;
  bool numeric_owner_ = false;
  bool ignore_errors_snapshot_ = true;
  std::vector<std::string> krfd_flag_names_;
  std::map<std::string, std::string> krfd_flags_;
  bool last_file_ = false;
  std::string tmp_catalog_;
  bool without_deployment_restore_ = false;
  pid_t krfd_pid_ = 0;
  bool paused_ = false;
  std::string reference_snapshot_directory_;
  std::map<std::string, std::string> special_params_;
  bool shutdown_requested_ = false;
  bool backup_done_ = false;
  bool defect_ = false;
  std::int32_t current_cds_type_ = 0;
  std::int32_t current_cds_id_ = 0;
  bool use_snapshot_ = false;
  std::string snapshot_type_;
  std::int32_t snapshot_size_ = 10;
  std::string script_before_snapshot_;
  std::string script_after_snapshot_;
  std::string script_error_snapshot_;
};
