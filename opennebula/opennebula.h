// The OpenNebula library: records, enumerations and functions that query and change an
// OpenNebula cloud from one of its nodes through the OpenNebula command-line tools, qemu-img,
// md5sum, lvs, Ceph's rbd and ssh, reading the XML those tools print with libxml2.
//
// Queries return int 0 on success and 1 on failure and deliver their results through reference
// parameters; existence tests return bool; driver look-ups return TM_MAD_NONE (-1) on failure.
// Failures are logged as Error records that begin with the function's signature text.
// Every outside word (names, ids, paths, sources, host names) reaches a shell only through
// korvane::shell_quoted, also behind ssh, where the remote shell parses the command once more.
// A tool's answer is read from its standard output alone; what it writes to standard error
// (warnings, also on success) shows only in the records of a failure.
#pragma once

#include <cstddef>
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
// or the local node name: a symbolic link gives its canonical target (a link whose target is
// missing is a failure), any other path itself, whether it exists here or not. On another host
// `readlink` runs through ssh (with `canonical`, every link resolved and the file must exist).
int read_file_link(const std::string& path, std::string& out, const std::string& host, bool canonical);

// ---------------------------------------------------------------------------------------------
// Datastores
// ---------------------------------------------------------------------------------------------

// How a Ceph datastore's images are reached: the pool they lie in and the Ceph user OpenNebula
// acts as. The defaults serve where a datastore names neither.
struct ceph_access {
  std::string pool = "one";
  std::string user = "libvirt";
};

bool does_datastore_exist(const std::string& ds);
int get_datastore_type(const std::string& ds, int& type);
TM_MAD_TYPE get_datastore_tm_mad(const std::string& ds);
int get_datastore_capacity_mb(const std::string& ds, int& mb);
int get_safe_dirs_from_datastore(const std::string& ds, std::string& dirs);
// The datastore's TEMPLATE/POOL_NAME and TEMPLATE/CEPH_USER into `access`; what the datastore does
// not name keeps the default.
int get_datastore_ceph_access(const std::string& ds, ceph_access& access);
// The ID of the first datastore of `type` with more than `mb` MiB free (and, for a system
// datastore, the driver `tm_mad`). `id` is empty unless a datastore was chosen.
int get_any_datastore_by_type(int type, TM_MAD_TYPE tm_mad, const unsigned int& mb, std::string& id);
int get_any_image_datastore(const unsigned int& mb, std::string& id);
int get_any_system_datastore_by_tm_mad(TM_MAD_TYPE tm_mad, const unsigned int& mb, std::string& id);

// ---------------------------------------------------------------------------------------------
// Image signatures and checksums
// ---------------------------------------------------------------------------------------------

// Fills image.unique_signature from where the image's data lies; may replace image.source by the
// canonical path of a linked file or device. A Ceph image is looked up with the pool and user of
// its datastore (image.datastore_id; the defaults when that is empty).
bool calculate_unique_signature(oneimage& image, TM_MAD_TYPE tm_mad, bool want_md5);
// MD5 of a regular file, read in the process (an empty file has the MD5 of no bytes).
int calc_md5sum(const std::string& file, std::string& md5);
// MD5 of a device through md5sum.
int calc_md5sum_for_block_device(const std::string& device, std::string& md5);
// UUID of the logical volume named by the last path component of `source`.
int get_image_uuid(const std::string& source, std::string& uuid);
// Ceph image id of the image named by `source`, through `rbd info` as `access.user`: in the pool
// the source names ("pool/name"), or in `access.pool` for a bare name.
int get_ceph_image_id(const std::string& source, const ceph_access& access, std::string& id);
// The same with the default pool and user.
int get_ceph_image_id(const std::string& source, std::string& id);
// The same with the pool and user of the datastore `datastore_id` (the defaults when it is empty).
int get_ceph_image_id_of_datastore(const std::string& datastore_id, const std::string& source, std::string& id);

// ---------------------------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------------------------

int get_image_attributes(const std::string& image, oneimage& record, bool want_md5);
int get_image_name(const std::string& id, std::string& name);
// The image's NAME and the user name of its owner (UNAME), from one query.
int get_image_name_and_owner(const std::string& id, std::string& name, std::string& owner);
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

// ---------------------------------------------------------------------------------------------
// Virtual machines and hosts
//
// `vm` is the VM's ID as text where it is compared with IDs (get_VM_host, get_VM_workplace) or
// becomes part of a path (get_real_vm_path); elsewhere its ID or name as onevm accepts it.
// ---------------------------------------------------------------------------------------------

// STATE and LCM_STATE of the VM (both -1 until found). A missing LCM_STATE is logged but is no
// failure.
int get_VM_state(const std::string& vm, opennebula_vm_state& vm_state);
// The host the VM runs on and its hypervisor domain (DEPLOY_ID).
int get_VM_workplace(const std::string& vm, std::string& host, std::string& domain);
// The NAME of the host whose VMS list holds the VM's ID.
int get_VM_host(const std::string& vm, std::string& host);
int get_vm_id_by_name(const std::string& vm, std::string& id);
// The DISK_ID of the VM's disk with this TARGET.
int get_VM_diskID(const std::string& vm, const std::string& target, int& disk_id);
int get_disk_id_and_source(const std::string& vm, const std::string& target, int& disk_id, std::string& source);
int get_eth0_mac_addr(const std::string& vm, std::string& mac);
// Appends the name of every VM of the pool (the list is not cleared).
int get_vm_name_list(std::vector<std::string>& names);
bool does_VM_id_exist(const std::string& vm);
bool does_VM_name_exist(const std::string& name);
// The ID of the OpenNebula host whose HOSTNAME is the local node name; empty when there is none.
int get_node_id_for_current_host(std::string& id);
// The VM's directory on a system datastore, as it exists on the VM's host.
int get_real_vm_path(const std::string& vm, std::string& path);
// Hard power-off; a VM that is already powered off is no failure.
int shutdown_hard(const std::string& vm);
int terminate_vm(const std::string& vm);

// Readers of a saved VM description (root TEMPLATE). The two lists are cleared first.
int get_VM_image_ID_list_from_xml(const std::string& file, std::vector<std::string>& ids);
int get_VM_image_list_from_xml(const std::string& file, std::vector<oneimage>& images);
// The sum of the SIZE (MiB) of the disks that are neither temporary nor CD-ROMs.
int get_total_vm_disks_size_mb(const std::string& file, unsigned int& mb);
// The system datastore's driver named by TM_MAD_SYSTEM; TM_MAD_NONE when there is none.
TM_MAD_TYPE get_vm_tm_mad_type(const std::string& file);

// ---------------------------------------------------------------------------------------------
// Saved VM descriptions: the VM's TEMPLATE freed of what ties it to the running VM, with the
// name it is to come back under. Every write replaces the file atomically.
// ---------------------------------------------------------------------------------------------

// Writes the saved description of `vm`; an empty new name keeps the VM's name.
int create_vm_xml(const std::string& vm, const std::string& file, const std::string& new_name);
int change_name_in_VM_xml(const std::string& file, const std::string& new_name);
// Removes every CD-ROM disk (TYPE CDROM or RBD_CDROM).
int remove_cdrom_from_VM_xml(const std::string& file);
// In every DISK, IMAGE old_name becomes new_name and IMAGE_ID old_id becomes new_id.
int change_image_in_VM_xml(const std::string& file, const std::string& old_name, const std::string& new_name,
                           const std::string& old_id, const std::string& new_id);
int get_VM_name_from_file(const std::string& file, std::string& name);

// ---------------------------------------------------------------------------------------------
// VM disks and backing chains
// ---------------------------------------------------------------------------------------------

// Appends one record per disk of the VM (not cleared first): offline the disk files of the VM's
// directory on its system datastore (temporary disks left out), live the files libvirt uses on
// the VM's host. `force_share` lets qemu-img read images a running VM holds; `rbd_ok` allows Ceph.
int load_VM_devices(const std::string& vm, std::vector<opennebula_device_info>& devices, bool force_share,
                    bool live, bool rbd_ok);
// The file libvirt uses for the device's target, in device.device_file; `host` is local only when
// it is the local node name.
int get_target_device_path(const std::string& host, const std::string& domain, opennebula_device_info& device);
// Appends the image file and each of its backing files, canonical paths, to `chain`; qemu-img
// runs locally when `host` is empty, else through ssh. A chain that loops, runs deeper than
// max_backing_chain_length images or cannot be read to its end is a failure.
inline constexpr std::size_t max_backing_chain_length = 128;
int fill_backing_image_chain(const std::string& path, std::vector<std::string>& chain, bool force_share,
                             const std::string& host);
// DISK_ID, SIZE and TARGET of a temporary disk's DISK element.
int get_temporary_disk_info(xmlDoc* const& doc, xmlNode* const& disk, opennebula_device_info& device);

// ---------------------------------------------------------------------------------------------
// Ceph RBD disks of a VM
// ---------------------------------------------------------------------------------------------

// Appends one record per Ceph disk (not a Ceph CD-ROM) of the VM.
int get_vm_rbd_disks(const std::string& vm, std::vector<RBD_disk>& disks);
// The record of an RBD image named "one-IMAGE-VM-DISK". Throws std::out_of_range for a name of
// fewer than 4 characters.
RBD_disk fill_rbd_disk_struct_from_target(const std::string& name, const std::string& target);
// `name` = the last component of `path`, after its first dot when it has one; 1 when a dot was
// found, 0 when not.
int parse_rbd_disk_name(const std::string& path, std::string& name);

// ---------------------------------------------------------------------------------------------
// Templates and saved template files (root TEMPLATE, disks naming their images by name and
// owner). Every write replaces the file atomically.
// ---------------------------------------------------------------------------------------------

// Writes the saved template of `templ`; an empty new name keeps the template's name.
int create_template_xml(const std::string& templ, const std::string& file, const std::string& new_name);
int change_name_in_template_xml(const std::string& file, const std::string& new_name);
// Every DISK/IMAGE gets the new_name of the image of that name.
int change_image_name_in_template_xml(const std::string& file, const std::vector<oneimage>& images);
int get_template_name(const std::string& templ, std::string& name);
int get_template_name_from_file(const std::string& file, std::string& name);
bool does_template_name_exist(const std::string& templ);
// Appends the ID of the image of every disk of the template, in disk order.
int get_simple_template_image_list(const std::string& templ, std::vector<std::string>& ids);
// Appends the full record of each of those images.
int get_template_image_list(const std::string& templ, std::vector<oneimage>& images);
// Deletes a template clone together with its images.
int delete_template(const std::string& templ);

}  // namespace kr_opennebula_common

#include "opennebula_vm_lock.h"
