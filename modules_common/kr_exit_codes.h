// Exit codes of a module run, shared by the operation driver and the operation sequences.
#pragma once

namespace kr_exit {

inline constexpr unsigned int success = 0;
inline constexpr unsigned int no_operation = 1;
// The configuration did not load, the resource lock is busy or cannot be set up, the resource
// does not exist, or a snapshot or meta file could not be unpacked.
inline constexpr unsigned int not_available = 2;
inline constexpr unsigned int backup_type_unsupported = 3;
inline constexpr unsigned int no_work_directory = 4;
inline constexpr unsigned int no_archive_name = 5;
inline constexpr unsigned int backup_failed = 6;
inline constexpr unsigned int restore_failed = 7;
inline constexpr unsigned int local_restriction = 11;
inline constexpr unsigned int storage_operation_failed = 12;
inline constexpr unsigned int exception = 13;
inline constexpr unsigned int no = 14;
inline constexpr unsigned int dedup_unsupported = 15;
inline constexpr unsigned int archiving_unsupported = 16;
inline constexpr unsigned int shutdown = 17;
inline constexpr unsigned int defect = 100;

}  // namespace kr_exit
