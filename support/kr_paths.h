// Fixed locations of the product on a client host and of the system tools the programs start.
// Every path of the system is spelled here once; nothing moves them at run time. Tests run the
// programs inside a private mount namespace with a fresh tree mounted over /opt/korvane.
#pragma once

#include <string_view>

namespace korvane::paths {

inline constexpr std::string_view root = "/opt/korvane";
inline constexpr std::string_view bin_dir = "/opt/korvane/bin";
inline constexpr std::string_view etc_dir = "/opt/korvane/etc";
inline constexpr std::string_view log_dir = "/opt/korvane/log/";
inline constexpr std::string_view var_dir = "/opt/korvane/var";
inline constexpr std::string_view tasks_dir = "/opt/korvane/var/tasks";
inline constexpr std::string_view lock_dir = "/opt/korvane/var/korvane-modules";
inline constexpr std::string_view keys_dir = "/opt/korvane/keys";
inline constexpr std::string_view scripts_dir = "/opt/korvane/scripts";

inline constexpr std::string_view krfd = "/opt/korvane/bin/krfd";
inline constexpr std::string_view logger_config = "/opt/korvane/etc/kr_logger.config";
inline constexpr std::string_view client_config = "/opt/korvane/etc/config.file";
inline constexpr std::string_view master_key = "/opt/korvane/keys/master-key";
inline constexpr std::string_view secret_key = "/opt/korvane/keys/secret-key.pem";

inline constexpr std::string_view restriction_list_docker_image =
    "/opt/korvane/etc/korvane_restriction.list.docker_image";
inline constexpr std::string_view restriction_list_docker_container =
    "/opt/korvane/etc/korvane_restriction.list.docker_container";
inline constexpr std::string_view restriction_list_docker_volume =
    "/opt/korvane/etc/korvane_restriction.list.docker_volume";

inline constexpr std::string_view docker = "/usr/bin/docker";
inline constexpr std::string_view grep = "/bin/grep";
inline constexpr std::string_view awk = "/usr/bin/awk";

// The tools of the OpenNebula library.
inline constexpr std::string_view oneimage = "/usr/bin/oneimage";
inline constexpr std::string_view onedatastore = "/usr/bin/onedatastore";
inline constexpr std::string_view onevm = "/usr/bin/onevm";
inline constexpr std::string_view onehost = "/usr/bin/onehost";
inline constexpr std::string_view onetemplate = "/usr/bin/onetemplate";
inline constexpr std::string_view virsh = "/usr/bin/virsh";
inline constexpr std::string_view qemu_img = "/usr/bin/qemu-img";
inline constexpr std::string_view md5sum = "/usr/bin/md5sum";
inline constexpr std::string_view lvs = "/usr/sbin/lvs";
inline constexpr std::string_view readlink = "/bin/readlink";

// The tools and the state file of OS snapshots.
inline constexpr std::string_view lvcreate = "/sbin/lvcreate";
inline constexpr std::string_view lvremove = "/sbin/lvremove";
inline constexpr std::string_view lsmod = "/sbin/lsmod";
inline constexpr std::string_view datto_info = "/proc/datto-info";

}  // namespace korvane::paths
