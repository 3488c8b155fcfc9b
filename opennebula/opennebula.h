// The OpenNebula library: records, enumerations and functions that query and change an
// OpenNebula cloud from one of its nodes through the OpenNebula command-line tools, qemu-img,
// md5sum, lvs, Ceph's rbd and ssh, reading the XML those tools print with libxml2.
//
// Queries return int 0 on success and 1 on failure and deliver their results through reference
// parameters; existence tests return bool; driver look-ups return TM_MAD_NONE (-1) on failure.
// Failures are logged as Error records that begin with the function's signature text.
// Every outside word (names, ids, paths, sources, host names) reaches a shell only through
// korvane::shell_quoted, also behind ssh, where the remote shell parses the command once more.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <libxml/tree.h>

namespace kr_opennebula_common {

// ---------------------------------------------------------------------------------------------
// Enumerations: the numbers the OpenNebula tools print
// ---------------------------------------------------------------------------------------------

// Transfer-manager driver of a datastore or disk.
enum TM_MAD_TYPE : std::int32_t {
  TM_MAD_NONE = -1,
  TM_MAD_QCOW2 = 0,
  TM_MAD_CEPH = 1,
  TM_MAD_FS_LVM = 2,
  TM_MAD_LVM_LVM = 3,
  TM_MAD_LVM_THIN = 4,
  TM_MAD_SHARED = 5,
  TM_MAD_SSH = 6,
  TM_MAD_DEV = 7,
  TM_MAD_ISCSI = 8,
};

// DISK_TYPE of an image.
enum opennebula_disk_type : std::int32_t {
  DISK_TYPE_FILE = 0,
  DISK_TYPE_CDROM = 1,
  DISK_TYPE_BLOCK = 2,
  DISK_TYPE_RBD = 3,
  DISK_TYPE_RBD_CDROM = 4,
  DISK_TYPE_GLUSTER = 5,
  DISK_TYPE_GLUSTER_CDROM = 6,
  DISK_TYPE_SHEEPDOG = 7,
  DISK_TYPE_SHEEPDOG_CDROM = 8,
  DISK_TYPE_ISCSI = 9,
  DISK_TYPE_NONE = 255,
};

// TYPE of an image.
enum opennebula_image_type : std::int32_t {
  IMAGE_TYPE_OS = 0,
  IMAGE_TYPE_CDROM = 1,
  IMAGE_TYPE_DATABLOCK = 2,
  IMAGE_TYPE_KERNEL = 3,
  IMAGE_TYPE_RAMDISK = 4,
  IMAGE_TYPE_CONTEXT = 5,
};

// Datastore TYPE values as OpenNebula prints them.
inline constexpr int DATASTORE_TYPE_IMAGE = 0;
inline constexpr int DATASTORE_TYPE_SYSTEM = 1;
inline constexpr int DATASTORE_TYPE_FILE = 2;

// Number of hex digits of an MD5 signature: a signature of this length is taken to be an MD5.
inline constexpr std::string::size_type MD5SUM_LENGHT = 32;

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

// One OpenNebula image, as get_image_attributes fills it.
struct oneimage {
  std::string id;
  std::string name;
  std::string new_name;  // the name to give the image on restore; set by callers only
  std::string datastore_id;
  std::string dev_prefix;
  std::string driver;
  opennebula_image_type type = IMAGE_TYPE_OS;
  opennebula_disk_type disk_type = DISK_TYPE_NONE;
  std::string persistent;
  std::string unique_signature;  // MD5 hex digits, LV UUID or Ceph image id
  std::uint64_t size = 0;        // bytes (SIZE is printed in MiB)
  std::string source;
};

// One disk of a KVM domain as the hypervisor sees it.
struct kvm_device_info {
  int source_type = 1;  // 1 FILE and CDROM, 2 BLOCK, 4 RBD
  int device_type = 2;  // 2 FILE, BLOCK and RBD; 3 CDROM and RBD_CDROM; 5 fs
  std::string target;
  std::string source;
  std::vector<std::string> backing_chain;  // the disk's own file first, then its backing files
  int reserved = 1;
};

// One disk of a VM with what OpenNebula knows of it.
struct opennebula_device_info : kvm_device_info {
  bool persistent = false;
  TM_MAD_TYPE tm_mad = TM_MAD_NONE;
  std::uint64_t size = 0;  // bytes
  std::string image_id;
  std::string device_file;
  std::string disk_id;
};

// One Ceph RBD disk of a VM, from an image name "one-IMAGE-VM-DISK".
struct RBD_disk {
  std::string image_id;
  std::string vm_id;
  std::string disk_id;
  std::string target;
};

// OpenNebula's numeric VM state and life-cycle state; -1 until read.
struct opennebula_vm_state {
  int state = -1;
  int lcm_state = -1;
};

// ---------------------------------------------------------------------------------------------
// Records, enumerations and XML reading
// ---------------------------------------------------------------------------------------------

// Parses a command's output. 0: `doc` holds a document with a root element, which the caller
// owns and frees with xmlFreeDoc. 1: the text is no document or has no root; `doc` is null.
int parse_xml_document(const std::string& text, xmlDoc*& doc);

// Texts of the enumerations; an unknown value (255 included) gives "".
std::string disk_type_to_str(const opennebula_disk_type& type);
std::string type_to_str(const opennebula_image_type& type);

// The TM_MAD text of a driver ("" for TM_MAD_NONE), and the driver of a text (TM_MAD_NONE when
// no driver has exactly that text).
const std::string& tm_mad_to_str(TM_MAD_TYPE tm_mad);
TM_MAD_TYPE tm_mad_from_str(const std::string& text);

// The file that `path` points to, in `out` (cleared first). The host is local when it is empty
// or the local node name: a symbolic link gives its canonical target, any other existing path
// itself; a path that does not exist is a failure. On another host `readlink` runs through ssh
// (with `canonical`, every link resolved and the file must exist).
int read_file_link(const std::string& path, std::string& out, const std::string& host, bool canonical);

// ---------------------------------------------------------------------------------------------
// Datastores
// ---------------------------------------------------------------------------------------------

bool does_datastore_exist(const std::string& ds);
int get_datastore_type(const std::string& ds, int& type);
TM_MAD_TYPE get_datastore_tm_mad(const std::string& ds);
int get_datastore_capacity_mb(const std::string& ds, int& mb);
int get_safe_dirs_from_datastore(const std::string& ds, std::string& dirs);
// The ID of the first datastore of `type` with more than `mb` MiB free (and, for a system
// datastore, the driver `tm_mad`). `id` is empty unless a datastore was chosen.
int get_any_datastore_by_type(int type, TM_MAD_TYPE tm_mad, const unsigned int& mb, std::string& id);
int get_any_image_datastore(const unsigned int& mb, std::string& id);
int get_any_system_datastore_by_tm_mad(TM_MAD_TYPE tm_mad, const unsigned int& mb, std::string& id);

// ---------------------------------------------------------------------------------------------
// Image signatures and checksums
// ---------------------------------------------------------------------------------------------

// Fills image.unique_signature from where the image's data lies; may replace image.source by the
// canonical path of a linked file or device.
bool calculate_unique_signature(oneimage& image, TM_MAD_TYPE tm_mad, bool want_md5);
// MD5 of a regular file, read in the process (an empty file has the MD5 of no bytes).
int calc_md5sum(const std::string& file, std::string& md5);
// MD5 of a device through md5sum.
int calc_md5sum_for_block_device(const std::string& device, std::string& md5);
// UUID of the logical volume named by the last path component of `source`.
int get_image_uuid(const std::string& source, std::string& uuid);
// Ceph image id of the image named by `source` (pool/name or name), through `rbd info`.
int get_ceph_image_id(const std::string& source, std::string& id);

// ---------------------------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------------------------

int get_image_attributes(const std::string& image, oneimage& record, bool want_md5);
int get_image_name(const std::string& id, std::string& name);
int get_image_id(const std::string& image, std::string& id);
int get_image_state(const std::string& image, int& state);
int get_image_source(const std::string& image, std::string& source);
// The pool lists are appended to, not cleared.
int get_image_list(std::vector<std::string>& ids);
int get_available_image_names(std::vector<std::string>& names);
bool does_image_name_exist(const std::string& name);
bool does_image_exist_by_id(const std::string& id);
// Whether the recorded image still exists and its data still has the recorded signature.
bool does_image_exist(const oneimage& record, bool allow_uuid);
// The first image of the pool whose signature equals `signature`; images that cannot be
// examined are passed over.
int find_image_by_unique_signature(const std::string& signature, oneimage& record);
// Virtual size in bytes of an image file as qemu-img reports it, on `host` (local when empty or
// the local node name).
int get_image_virtual_size(const std::string& file, bool force_share, const std::string& host, std::uint64_t& size);
// 0 when the image was deleted, 1 when the deletion failed.
int delete_image(const std::string& image);
// Removes the VMS element from a saved image description; the file is replaced atomically.
int convert_image_xml(const std::string& file);

}  // namespace kr_opennebula_common
