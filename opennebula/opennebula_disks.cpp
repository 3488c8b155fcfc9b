// The disks of an OpenNebula VM and the files that hold them: offline from the VM's directory on
// its system datastore, live from libvirt on the VM's host; and the backing chain of a qcow2
// image as qemu-img reports it.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <boost/json.hpp>

#include "kr_logger.h"
#include "kr_quoting.h"
#include "kr_utils_common.h"
#include "opennebula.h"
#include "opennebula_commands.h"
#include "opennebula_xml.h"

namespace kr_opennebula_common {

namespace {

// Unlike the datastore texts, the empty and wrong-type messages here end in ": ".
constexpr xml::ParseMessages vm_parse = {": document not parsed successfully", ": empty document: ",
                                         ": document of the wrong type, root node != VM: "};

// device_type values.
constexpr int device_disk = 2;
// TYPE CDROM and RBD_CDROM map to this code.
constexpr int device_cdrom = 3;
// Temporary disks (TYPE fs): load_disk leaves them out offline and asks libvirt for them in live
// mode.
constexpr int device_temporary = 5;

// SIZE is printed in MiB.
std::uint64_t mib_to_bytes(const std::string& text) { return std::stoull(text, nullptr, 0) << 20; }

// What every disk of one load_VM_devices call shares.
struct VmContext {
  // The caller's __PRETTY_FUNCTION__, which begins every Error record.
  std::string signature;
  std::string vm;
  // Filled by load_devices from get_VM_host before any disk is read.
  std::string host;
  // The VM's DEPLOY_ID, used as the domain name for virsh; empty when the document has none.
  std::string domain;
  // Passed on to qemu-img info as --force-share.
  bool force_share = false;
  // Live mode takes disk files from libvirt on the host; offline mode takes them from the VM's
  // directory on its system datastore.
  bool live = false;
  // When false, any ceph TM_MAD fails the disk.
  bool rbd_ok = false;
};

void report(const VmContext& vm, const std::string& message) {
  KrLogStream(KrLogLvl::Error) << vm.signature << message << std::endl;
}

// The disk's driver from its TM_MAD children (the last one counts); false after an Error record
// for a driver this module cannot back up.
bool read_tm_mad(const VmContext& vm, xmlDoc* doc, const xmlNode* disk, opennebula_device_info& record) {
  // Each TM_MAD child is checked. A supported one overwrites record.tm_mad, but any unsupported
  // one fails the whole disk even if a later one is supported. With no TM_MAD child, tm_mad keeps
  // its initial value, and the DISK_ID, SOURCE and TARGET readers reject TM_MAD_NONE.
  for (const xmlNode* element : xml::children_named(disk, "TM_MAD")) {
    const std::string text = xml::text_of(doc, element);
    const TM_MAD_TYPE tm_mad = tm_mad_from_str(text);
    switch (tm_mad) {
      case TM_MAD_QCOW2:
      case TM_MAD_FS_LVM:
      case TM_MAD_LVM_LVM:
      case TM_MAD_SHARED: record.tm_mad = tm_mad; break;
      case TM_MAD_CEPH:
        if (!vm.rbd_ok) {
          report(vm, ": module doesn't support Ceph RADOS block devices: required qemu version at least 2.11");
          return false;
        }
        record.tm_mad = tm_mad;
        break;
      case TM_MAD_LVM_THIN:
      case TM_MAD_SSH:
      case TM_MAD_DEV:
      case TM_MAD_ISCSI: report(vm, ": kr_module_vorsk_vm does not yet support TM_MAD: " + text); return false;
      case TM_MAD_NONE: report(vm, ": unsupported TM_MAD value: " + text); return false;
    }
  }
  return true;
}

bool read_device_type(const VmContext& vm, xmlDoc* doc, const xmlNode* disk, opennebula_device_info& record) {
  // As with TM_MAD, the last TYPE counts and any unknown one fails the disk; a DISK without TYPE
  // keeps the record's initial device_type.
  for (const xmlNode* element : xml::children_named(disk, "TYPE")) {
    const std::string text = xml::text_of(doc, element);
    if (text == "FILE" || text == "BLOCK" || text == "RBD") {
      record.device_type = device_disk;
    } else if (text == "CDROM" || text == "RBD_CDROM") {
      record.device_type = device_cdrom;
    } else if (text == "fs") {
      record.device_type = device_temporary;
    } else {
      report(vm, ": unsupported type: " + text);
      return false;
    }
  }
  return true;
}

bool read_persistence(xmlDoc* doc, const xmlNode* disk) {
  for (const xmlNode* element : xml::children_named(disk, "PERSISTENT")) {
    // Any PERSISTENT child equal to "YES", compared case-sensitively, makes the disk persistent.
    if (xml::text_of(doc, element) == "YES") return true;
  }
  return false;
}

// These drivers keep their disk as an image file, whose backing chain is walked with qemu-img.
bool is_file_driver(TM_MAD_TYPE tm_mad) { return tm_mad == TM_MAD_QCOW2 || tm_mad == TM_MAD_SHARED; }
// These drivers give their chain as the single target of the disk's link.
bool is_lvm_driver(TM_MAD_TYPE tm_mad) { return tm_mad == TM_MAD_FS_LVM || tm_mad == TM_MAD_LVM_LVM; }

// "disk." + DISK_ID in the VM's directory on its system datastore; 1 after the records of a failure.
int disk_file_in_vm_directory(const VmContext& vm, const std::string& disk_id, std::string& file) {
  // With directory D and DISK_ID "1", the disk file is "D/disk.1".
  std::string dir;
  if (get_real_vm_path(vm.vm, dir) != 0) {
    report(vm, ": can't get real VM disk path: " + vm.vm);
    return 1;
  }
  KrLogStream(KrLogLvl::Info) << "VM disk path: " << dir << std::endl;
  file = dir + "/disk." + disk_id;
  return 0;
}

int append_link(const std::string& path, const std::string& host, std::vector<std::string>& chain) {
  std::string link;
  // The chain gets one entry: the path that read_file_link resolves `path` to on `host`.
  if (read_file_link(path, link, host, false) != 0) return 1;
  chain.push_back(link);
  return 0;
}

int read_disk_id(const VmContext& vm, const std::string& text, opennebula_device_info& record) {
  // DISK_ID matters offline only, where it locates the disk file and fills the backing chain. It
  // relies on TM_MAD having been read already, which load_disk does before the walk.
  record.disk_id = text;
  if (record.tm_mad == TM_MAD_NONE) {
    report(vm, ": unsupported TM_MAD type: " + std::to_string(static_cast<int>(record.tm_mad)));
    return 1;
  }
  // Live mode builds the chain from TARGET instead, and the other drivers, such as Ceph, have no
  // file in the VM directory.
  if (vm.live || !(is_file_driver(record.tm_mad) || is_lvm_driver(record.tm_mad))) return 0;
  std::string file;
  if (disk_file_in_vm_directory(vm, record.disk_id, file) != 0) return 1;
  if (is_file_driver(record.tm_mad)) {
    KrLogStream(KrLogLvl::Info) << "Disk found: " << file << std::endl;
    return fill_backing_image_chain(file, record.backing_chain, vm.force_share, "");
  }
  KrLogStream(KrLogLvl::Info) << "LVM disk found: " << file << std::endl;
  return append_link(file, vm.host, record.backing_chain);
}

int read_source(const VmContext& vm, const std::string& text, opennebula_device_info& record) {
  // For file and lvm_lvm drivers, SOURCE is replaced by what read_file_link resolves. For offline
  // fs_lvm, it is itself the device file and the only chain entry. For Ceph it stays the image
  // name that load_disk extends.
  record.source = text;
  if (record.tm_mad == TM_MAD_NONE) {
    report(vm, ": unsupported TM_MAD type: " + std::to_string(static_cast<int>(record.tm_mad)));
    return 1;
  }
  if (is_file_driver(record.tm_mad) || record.tm_mad == TM_MAD_LVM_LVM) {
    std::string link;
    if (read_file_link(record.source, link, "", true) != 0) return 1;
    record.source = link;
    if (record.persistent) {
      KrLogStream(KrLogLvl::Info) << "The disk is persistent, source: : " << record.source << std::endl;
    }
  } else if (record.tm_mad == TM_MAD_FS_LVM && !vm.live) {
    record.device_file = record.source;
    record.backing_chain.push_back(record.source);
  }
  return 0;
}

int read_target(const VmContext& vm, const std::string& text, opennebula_device_info& record) {
  record.target = text;
  if (record.tm_mad == TM_MAD_NONE) {
    report(vm, ": unsupported TM_MAD type: " + tm_mad_to_str(record.tm_mad));
    return 1;
  }
  // Only live mode asks libvirt. get_target_device_path looks up TARGET in virsh domblklist and
  // sets device_file, which starts the chain: walked with qemu-img for file drivers, taken as is
  // for Ceph, and resolved as a link otherwise. FS_LVM skips this step, and its SOURCE fills the
  // chain only offline, so in live mode it adds no chain entry.
  if (!vm.live || record.tm_mad == TM_MAD_FS_LVM) return 0;
  if (get_target_device_path(vm.host, vm.domain, record) != 0) return 1;
  if (is_file_driver(record.tm_mad)) {
    return fill_backing_image_chain(record.device_file, record.backing_chain, vm.force_share, vm.host);
  }
  if (record.tm_mad == TM_MAD_CEPH) {
    record.backing_chain.push_back(record.device_file);
    return 0;
  }
  return append_link(record.device_file, vm.host, record.backing_chain);
}

int read_disk_type(const VmContext& vm, const std::string& text, opennebula_device_info& record) {
  // The source_type codes are 1 for files and CD-ROMs, 2 for block devices and 4 for RBD.
  if (text == "FILE" || text == "CDROM") {
    record.source_type = 1;
  } else if (text == "BLOCK") {
    record.source_type = 2;
  } else if (text == "RBD") {
    record.source_type = 4;
  } else {
    report(vm, ": unsupported disk type: " + text);
    return 1;
  }
  return 0;
}

// One child of a DISK in the main walk; 1 after the records of a failure.
int read_disk_element(const VmContext& vm, xmlDoc* doc, const xmlNode* element, opennebula_device_info& record) {
  // Text and comment nodes between the elements are skipped.
  if (element->type != XML_ELEMENT_NODE) return 0;
  const std::string text = xml::text_of(doc, element);
  if (xml::is_element(element, "DISK_ID")) return read_disk_id(vm, text, record);
  // SIZE is in MiB, so "2048" becomes 2048 << 20 = 2147483648 bytes. std::stoull with base 0 also
  // reads 0x (hex) and leading-zero (octal) forms, so "010" is 8 MiB. Other text throws, and
  // load_VM_devices catches that.
  if (xml::is_element(element, "SIZE")) record.size = mib_to_bytes(text);
  if (xml::is_element(element, "SOURCE")) return read_source(vm, text, record);
  if (xml::is_element(element, "TARGET")) return read_target(vm, text, record);
  if (xml::is_element(element, "DISK_TYPE")) return read_disk_type(vm, text, record);
  if (xml::is_element(element, "IMAGE_ID")) record.image_id = text;
  return 0;
}

// The record of a temporary disk in live mode; 1 after the records of a failure.
int read_temporary_disk(const VmContext& vm, xmlDoc* doc, xmlNode* disk, opennebula_device_info& record) {
  // Only DISK_ID, SIZE and TARGET are read; the device file then comes from libvirt by TARGET.
  if (get_temporary_disk_info(doc, disk, record) != 0) {
    report(vm, ": can't get the temporary disk info");
    return 1;
  }
  return get_target_device_path(vm.host, vm.domain, record);
}

// Appends the record of one DISK, unless it is a temporary disk offline; 1 after the records of a
// failure.
int load_disk(const VmContext& vm, xmlDoc* doc, xmlNode* disk, std::vector<opennebula_device_info>& devices) {
  opennebula_device_info record;
  if (!read_tm_mad(vm, doc, disk, record) || !read_device_type(vm, doc, disk, record)) return 1;
  if (record.device_type == device_temporary) {
    if (!vm.live) {
      KrLogStream(KrLogLvl::Info) << "The found disk is temporary (type: fs) - it won't be added to the backup"
                                  << std::endl;
      return 0;
    }
    if (read_temporary_disk(vm, doc, disk, record) != 0) return 1;
    devices.push_back(record);
    return 0;
  }
  // Persistence is settled before the walk so that read_source and the Ceph naming below can use
  // it.
  record.persistent = read_persistence(doc, disk);
  for (const xmlNode* child = disk->children; child != nullptr; child = child->next) {
    if (read_disk_element(vm, doc, child, record) != 0) return 1;
  }
  // The VM's own copy of a non-persistent Ceph image is "SOURCE-VM-DISK_ID".
  if (record.tm_mad == TM_MAD_CEPH && !vm.live) {
    // For example, SOURCE "one/one-5", VM "12" and DISK_ID "0" give "one/one-5-12-0" for a
    // non-persistent disk.
    record.backing_chain.push_back(record.persistent ? record.source
                                                     : record.source + "-" + vm.vm + "-" + record.disk_id);
  }
  devices.push_back(record);
  return 0;
}

int load_devices(VmContext& vm, std::vector<opennebula_device_info>& devices) {
  // The host is needed before any disk, since the live lookups and link reads run against it.
  if (get_VM_host(vm.vm, vm.host) != 0) {
    report(vm, ": can't get the hostname where VM resides");
    return 1;
  }
  const commands::Run result =
      commands::run(commands::show_document(commands::onevm, vm.vm));
  if (!result.ok()) {
    commands::report_shape_d(vm.signature, ": can't get info for VM: " + vm.vm, result);
    return 1;
  }
  const xml::Document doc = xml::parse_with_root(result.out, "VM", vm.signature, vm_parse);
  if (!doc) return 1;
  const xmlNode* root = xml::root_of(doc);
  // DEPLOY_ID is the libvirt domain that virsh is asked about. It is read before the disks because
  // read_target and read_temporary_disk use it.
  const xmlNode* deploy_id = xml::first_child_named(root, "DEPLOY_ID");
  vm.domain = deploy_id != nullptr ? xml::text_of(doc.get(), deploy_id) : std::string();
  // Every DISK of every TEMPLATE is loaded in order. The first failing disk stops the load, and
  // the records of earlier disks stay appended to `devices`.
  for (const xmlNode* templ : xml::children_named(root, "TEMPLATE")) {
    for (xmlNode* disk : xml::children_named(templ, "DISK")) {
      if (load_disk(vm, doc.get(), disk, devices) != 0) return 1;
    }
  }
  return 0;
}

// The source libvirt lists for `target` in `virsh domblklist` output ("TARGET   SOURCE" lines,
// the source may hold blanks); empty when the target is not listed.
std::string source_of_target(const std::string& listing, const std::string& target) {
  std::string::size_type start = 0;
  while (start < listing.size()) {
    // find gives npos for a last line without a newline, and std::min clamps that to the end of
    // the listing.
    const auto end = std::min(listing.find('\n', start), listing.size());
    const std::string line = boost::algorithm::trim_copy(listing.substr(start, end - start));
    start = end + 1;
    const auto gap = line.find_first_of(" \t");
    // Header and separator lines match no target name. For example, "vda   /path/disk 0" with
    // target "vda" gives "/path/disk 0", blank included.
    if (gap == std::string::npos || line.substr(0, gap) != target) continue;
    return boost::algorithm::trim_copy(line.substr(gap));
  }
  return "";
}

// The virsh connection option for `host`: none for the local node, else libvirt over ssh, which
// must not prompt either.
std::string virsh_connection(const std::string& host) {
  if (host == kr_utils_common::get_nodename()) return "";
  // The URI is quoted as one shell word; no_tty=1 keeps libvirt's ssh transport from asking on a
  // terminal.
  return " -q -c " + commands::quoted("qemu+ssh://root@" + host + "/system?no_tty=1") + " -q";
}

// The "full-backing-filename" of qemu-img's JSON, empty when the image has no backing file;
// false when the output cannot be read or names a backing file without its full path.
bool backing_file_of(const std::string& json, std::string& backing) {
  // There are three outcomes. With neither backing key, the chain ends (true, `backing` empty). A
  // backing-filename without full-backing-filename, or an empty or non-string full name, gives
  // false. Otherwise `backing` is the full path.
  boost::system::error_code error;
  const boost::json::value document = boost::json::parse(json, error);
  const boost::json::object* top = error ? nullptr : document.if_object();
  if (top == nullptr) return false;
  const boost::json::value* full = top->if_contains("full-backing-filename");
  if (full == nullptr) {
    backing.clear();
    return top->if_contains("backing-filename") == nullptr;
  }
  if (!full->is_string() || full->as_string().empty()) return false;
  backing = std::string(full->as_string());
  return true;
}

std::string qemu_img_info(const std::string& image, bool force_share, const std::string& host) {
  // This builds "qemu-img info [--force-share] --output=json -- IMAGE". The "--" keeps an image
  // name that begins with a dash from being read as an option, and a remote host gets the line
  // through ssh.
  const std::string info = std::string(commands::qemu_img) + " info " + (force_share ? "--force-share " : "") +
                           "--output=json -- " + commands::quoted(image);
  return host.empty() ? info : commands::through_ssh(host, info);
}

int walk_backing_chain(const std::string& signature, const std::string& path, std::vector<std::string>& chain,
                       bool force_share, const std::string& host) {
  // Each resolved path is remembered, so a chain that points back to an earlier image fails
  // instead of running for ever. max_backing_chain_length caps the chain as well: the first
  // distinct image beyond that count fails.
  std::set<std::string> seen;
  // The loop ends when backing_file_of leaves `current` empty, meaning the last image has no
  // backing file. Entries are appended as they are found, so on failure `chain` holds the part
  // walked so far.
  for (std::string current = path; !current.empty();) {
    std::string link;
    // Loops are checked on the resolved path, and that path is what the chain holds, not the name
    // qemu-img reported.
    if (read_file_link(current, link, host, true) != 0) {
      KrLogStream(KrLogLvl::Error) << signature << ": can't read link for file" << current << std::endl;
      return 1;
    }
    if (!seen.insert(link).second) {
      KrLogStream(KrLogLvl::Error) << signature << ": the backing chain of " << path << " loops at: " << link
                                   << std::endl;
      return 1;
    }
    if (seen.size() > max_backing_chain_length) {
      KrLogStream(KrLogLvl::Error) << signature << ": the backing chain of " << path << " is longer than "
                                   << max_backing_chain_length << " images" << std::endl;
      return 1;
    }
    KrLogStream(KrLogLvl::Info) << "Adding to backing image chain: " << link << std::endl;
    chain.push_back(link);
    // A failed qemu-img is no end of the chain: the files behind it would be missing.
    const commands::Run result = commands::run(qemu_img_info(link, force_share, host));
    if (!result.ok()) {
      commands::report_shape_d(signature, ": can't read the image information of: " + link, result);
      return 1;
    }
    if (!backing_file_of(result.out, current)) {
      commands::report_shape_d(signature, ": can't find backing filename", result);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int load_VM_devices(const std::string& vm, std::vector<opennebula_device_info>& devices, bool force_share,
                    bool live, bool rbd_ok) {
  // The context is filled before the try so that an exception record still starts with the
  // signature. `devices` is not cleared, so records are appended to what it already holds.
  VmContext context;
  context.signature = __PRETTY_FUNCTION__;
  context.vm = vm;
  context.force_share = force_share;
  context.live = live;
  context.rbd_ok = rbd_ok;
  try {
    return load_devices(context, devices);
  } catch (const std::exception& e) {
    report(context, std::string(": ") + e.what());
    return 1;
  }
}

int get_target_device_path(const std::string& host, const std::string& domain, opennebula_device_info& device) {
  // The host name becomes part of a libvirt URI, whose query parameters could name a command.
  if (!host.empty() && host != kr_utils_common::get_nodename() && !kr_utils_common::is_hostname(host)) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": invalid host name: " << korvane::double_quoted(host)
                                 << std::endl;
    return 1;
  }
  const std::string command =
      "LANG=C " + std::string(commands::virsh) + virsh_connection(host) + " domblklist " + commands::quoted(domain);
  const commands::Run result = commands::run(command);
  if (!result.ok()) {
    commands::report_shape_d(__PRETTY_FUNCTION__, ": can't get domblklist for " + device.target, result);
    return 1;
  }
  const std::string source = source_of_target(result.out, device.target);
  // An empty source means the target was not listed, or it was listed without a source.
  if (source.empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": unable to get source path for device: " << device.target
                                 << std::endl;
    KrLogStream(KrLogLvl::Error) << "Probably the following command failed: " << command << std::endl;
    KrLogStream(KrLogLvl::Error) << "Please make sure that all configurations settings "
                                 << "from Korvane module instruction have been performed" << std::endl;
    return 1;
  }
  device.device_file = source;
  KrLogStream(KrLogLvl::Info) << "A VM device found, TM_MAD: " << tm_mad_to_str(device.tm_mad)
                              << ", target: " << device.target << ", device file: " << device.device_file << std::endl;
  return 0;
}

int fill_backing_image_chain(const std::string& path, std::vector<std::string>& chain, bool force_share,
                             const std::string& host) {
  return walk_backing_chain(__PRETTY_FUNCTION__, path, chain, force_share, host);
}

int get_temporary_disk_info(xmlDoc* const& doc, xmlNode* const& disk, opennebula_device_info& device) {
  // Only DISK_ID, SIZE and TARGET are read, and the fields already set in `device` are kept. A
  // missing or empty DISK_ID is the only failure after the node check.
  if (!xml::is_element(disk, "DISK")) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": wrong XML node, expected 'DISK' info" << std::endl;
    return 1;
  }
  for (const xmlNode* child = disk->children; child != nullptr; child = child->next) {
    if (xml::is_element(child, "DISK_ID")) {
      device.disk_id = xml::text_of(doc, child);
    } else if (xml::is_element(child, "SIZE")) {
      device.size = mib_to_bytes(xml::text_of(doc, child));
    } else if (xml::is_element(child, "TARGET")) {
      device.target = xml::text_of(doc, child);
    }
  }
  if (device.disk_id.empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": got empty disk_id string" << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace kr_opennebula_common
