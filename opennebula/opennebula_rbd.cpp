// Ceph RBD disks of a VM: the list from the VM's description, the record of an RBD image name and
// the part of an RBD path after the first dot of its last component.
#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "kr_logger.h"
#include "opennebula.h"
#include "opennebula_commands.h"
#include "opennebula_xml.h"

namespace kr_opennebula_common {

namespace {

// OpenNebula names the Ceph image of image ID N "one-N", in the pool its datastore names.
constexpr std::string_view rbd_image_prefix = "one-";

// What a DISK element says about Ceph; the last element of each name counts.
struct CephDiskFacts {
  std::string disk_id;
  std::string source;
  std::string target;
  bool ceph = false;
  bool cdrom = false;
};

CephDiskFacts read_disk(xmlDoc* doc, const xmlNode* disk) {
  CephDiskFacts facts;
  for (const xmlNode* child = disk->children; child != nullptr; child = child->next) {
    if (xml::is_element(child, "DISK_ID")) {
      facts.disk_id = xml::text_of(doc, child);
    } else if (xml::is_element(child, "SOURCE")) {
      facts.source = xml::text_of(doc, child);
    } else if (xml::is_element(child, "TARGET")) {
      facts.target = xml::text_of(doc, child);
    } else if (xml::is_element(child, "TM_MAD")) {
      facts.ceph = xml::text_of(doc, child) == tm_mad_to_str(TM_MAD_CEPH);
    } else if (xml::is_element(child, "TYPE")) {
      facts.cdrom = xml::text_of(doc, child) == "RBD_CDROM";
    }
  }
  return facts;
}

bool is_number(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The OpenNebula image ID of a Ceph SOURCE "POOL/one-ID" (or "one-ID"), whatever the pool is
// called; empty when the SOURCE has another form.
std::string image_id_of_source(const std::string& source) {
  const auto slash = source.rfind('/');
  const std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
  if (slash == 0 || name.rfind(rbd_image_prefix, 0) != 0) return "";
  const std::string id = name.substr(rbd_image_prefix.size());
  return is_number(id) ? id : "";
}

}  // namespace

int get_vm_rbd_disks(const std::string& vm, std::vector<RBD_disk>& disks) {
  const std::string command = commands::show_document(commands::onevm, vm);
  KrLogStream(KrLogLvl::Info) << "Run command: '" << command << "'" << std::endl;
  const commands::Run result = commands::run(command);
  if (!result.ok()) {
    commands::report_shape_c(__PRETTY_FUNCTION__, result);
    return 1;
  }
  const xml::Document doc = xml::parse_shared_with_root(result.out, "VM", __PRETTY_FUNCTION__, "",
                                                        ": document of the wrong type, root node != VM: ");
  if (!doc) return 1;
  const xmlNode* root = xml::root_of(doc);
  for (const xmlNode* templ : xml::children_named(root, "TEMPLATE")) {
    for (const xmlNode* disk : xml::children_named(templ, "DISK")) {
      const CephDiskFacts facts = read_disk(doc.get(), disk);
      if (!facts.ceph || facts.cdrom) continue;
      const std::string image_id = image_id_of_source(facts.source);
      if (image_id.empty()) {
        KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": unexpected source of Ceph disk " << facts.disk_id
                                     << " of VM " << vm << ": '" << facts.source << "'" << std::endl;
        return 1;
      }
      disks.push_back(RBD_disk{image_id, vm, facts.disk_id, facts.target});
    }
  }
  return 0;
}

RBD_disk fill_rbd_disk_struct_from_target(const std::string& name, const std::string& target) {
  RBD_disk disk;
  std::istringstream rest(name.substr(4));
  std::getline(rest, disk.image_id, '-');
  std::getline(rest, disk.vm_id, '-');
  std::getline(rest, disk.disk_id, '-');
  disk.target = target;
  return disk;
}

int parse_rbd_disk_name(const std::string& path, std::string& name) {
  const auto slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.find('.');
  if (dot == std::string::npos) return 0;
  name = name.substr(dot + 1);
  return 1;
}

}  // namespace kr_opennebula_common
