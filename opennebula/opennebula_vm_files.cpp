// Saved VM descriptions: the TEMPLATE of a VM as `onevm show` prints it, freed of what ties it to
// the running VM and given the name it is to come back under, and the editors of such a file.
#include <exception>
#include <string>

#include "kr_logger.h"
#include "opennebula.h"
#include "opennebula_commands.h"
#include "opennebula_xml.h"

namespace kr_opennebula_common {

namespace {

constexpr xml::ParseMessages vm_parse = {": document not parsed successfully", ": empty document: ",
                                         ": document of the wrong type, root node != VM: "};
// change_image_in_VM_xml spells "Document" with a capital D.
constexpr xml::ParseMessages saved_parse_capital = {": Document not parsed successfully: ", ": empty document: ",
                                                    ": document of the wrong type, root node != TEMPLATE: "};

// What the VM document says before its TEMPLATE.
struct VmHeader {
  std::string name;
  xmlNode* templ = nullptr;
};

VmHeader read_vm_header(xmlDoc* doc, xmlNode* root) {
  VmHeader header;
  for (xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (xml::is_element(child, "TEMPLATE")) {
      header.templ = child;
      break;
    }
    if (xml::is_element(child, "ID")) {
      KrLogStream(KrLogLvl::Info) << "Virtual machine ID: " << xml::text_of(doc, child) << std::endl;
    } else if (xml::is_element(child, "NAME")) {
      header.name += xml::text_of(doc, child);
    }
  }
  return header;
}

// Removes the children of `parent` named `name` for which `drop` is true.
template <typename Predicate>
void remove_children(xmlNode* parent, const char* name, Predicate drop) {
  for (xmlNode* child = parent->children; child != nullptr;) {
    xmlNode* const next = child->next;
    if (xml::is_element(child, name) && drop(child)) xml::remove_node(child);
    child = next;
  }
}

// A temporary disk (first TYPE "fs") lives only as long as the VM.
bool is_temporary_disk(xmlDoc* doc, const xmlNode* disk) {
  const xmlNode* type = xml::first_child_named(disk, "TYPE");
  return type != nullptr && xml::text_of(doc, type) == "fs";
}

// A NIC loses its first MAC, IP, IP6_GLOBAL and IP6_LINK: OpenNebula gives the restored VM new ones.
void remove_nic_addresses(xmlNode* nic) {
  for (const char* name : {"MAC", "IP", "IP6_GLOBAL", "IP6_LINK"}) {
    xmlNode* address = xml::first_child_named(nic, name);
    if (address != nullptr) xml::remove_node(address);
  }
}

void strip_running_vm(xmlDoc* doc, xmlNode* templ) {
  for (xmlNode* child = templ->children; child != nullptr;) {
    xmlNode* const next = child->next;
    if (xml::is_element(child, "DISK")) {
      if (is_temporary_disk(doc, child)) xml::remove_node(child);
    } else if (xml::is_element(child, "GRAPHICS")) {
      remove_children(child, "PORT", [](const xmlNode*) { return true; });
    } else if (xml::is_element(child, "OS")) {
      remove_children(child, "BOOT", [doc](const xmlNode* boot) { return xml::text_of(doc, boot) != "disk0"; });
    } else if (xml::is_element(child, "NIC")) {
      remove_nic_addresses(child);
    }
    child = next;
  }
}

int write_vm_file(const std::string& signature, const std::string& vm, const std::string& file,
                  const std::string& new_name) {
  const commands::Run result =
      commands::run(commands::show_document(commands::onevm, vm));
  if (!result.ok()) {
    commands::report_shape_d(signature, ": can't get info for VM: " + vm, result);
    return 1;
  }
  const xml::Document doc = xml::parse_with_root(result.out, "VM", signature, vm_parse);
  if (!doc) return 1;
  const VmHeader header = read_vm_header(doc.get(), xml::root_of(doc));
  // Without its TEMPLATE there is nothing to restore the VM from: no file is success.
  if (header.templ == nullptr) {
    KrLogStream(KrLogLvl::Error) << signature << ": no TEMPLATE in the description of VM: " << vm << std::endl;
    return 1;
  }
  strip_running_vm(doc.get(), header.templ);
  const std::string restore_name = new_name.empty() ? header.name : new_name;
  KrLogStream(KrLogLvl::Info) << "VM will be restored with the name: " << restore_name << std::endl;
  return xml::save_template_with_name(signature, doc.get(), header.templ, restore_name, file) ? 0 : 1;
}

bool is_cdrom_disk(xmlDoc* doc, const xmlNode* disk) {
  for (const xmlNode* type : xml::children_named(disk, "TYPE")) {
    const std::string text = xml::text_of(doc, type);
    if (text == "CDROM" || text == "RBD_CDROM") return true;
  }
  return false;
}

// Replaces the text of every child `name` of the root's DISKs that reads `old_text`; true when
// one was replaced.
bool replace_in_disks(xmlDoc* doc, const xmlNode* root, const char* name, const std::string& old_text,
                      const std::string& new_text) {
  bool changed = false;
  for (xmlNode* disk : xml::children_named(root, "DISK")) {
    for (xmlNode* element : xml::children_named(disk, name)) {
      if (xml::text_of(doc, element) != old_text) continue;
      xml::set_text(element, new_text);
      changed = true;
    }
  }
  return changed;
}

// The texts that begin these functions' records.
constexpr const char* create_vm_xml_signature =
    "int kr_opennebula_common::create_vm_xml(const string&, const string&, const string&)";
constexpr const char* change_name_signature = "int kr_opennebula_common::change_name_in_VM_xml(const string&, const string&)";
constexpr const char* remove_cdrom_signature = "int kr_opennebula_common::remove_cdrom_from_VM_xml(const string&)";
constexpr const char* change_image_signature =
    "int kr_opennebula_common::change_image_in_VM_xml(const string&, const string&, const string&, const string&, "
    "const string&)";

}  // namespace

int create_vm_xml(const std::string& vm, const std::string& file, const std::string& new_name) {
  try {
    return write_vm_file(create_vm_xml_signature, vm, file, new_name);
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << create_vm_xml_signature << ": " << e.what() << std::endl;
    return 1;
  }
}

int change_name_in_VM_xml(const std::string& file, const std::string& new_name) {
  return xml::rename_saved_template(change_name_signature, file, new_name, ": can't change VM name in XML file ");
}

int remove_cdrom_from_VM_xml(const std::string& file) {
  const xml::Document doc = xml::parse_file_with_root(file, "TEMPLATE", remove_cdrom_signature, xml::saved_template_parse);
  if (!doc) return 1;
  remove_children(xml::root_of(doc), "DISK", [&doc](const xmlNode* disk) { return is_cdrom_disk(doc.get(), disk); });
  return xml::save_or_report(remove_cdrom_signature, doc.get(), file) ? 0 : 1;
}

int change_image_in_VM_xml(const std::string& file, const std::string& old_name, const std::string& new_name,
                           const std::string& old_id, const std::string& new_id) {
  const xml::Document doc = xml::parse_file_with_root(file, "TEMPLATE", change_image_signature, saved_parse_capital);
  if (!doc) return 1;
  const xmlNode* root = xml::root_of(doc);
  const bool name_changed = replace_in_disks(doc.get(), root, "IMAGE", old_name, new_name);
  const bool id_changed = replace_in_disks(doc.get(), root, "IMAGE_ID", old_id, new_id);
  if (!name_changed && !id_changed) {
    KrLogStream(KrLogLvl::Error) << change_image_signature << ": can't find records to change: " << file << std::endl;
    return 1;
  }
  return xml::save_or_report(change_image_signature, doc.get(), file) ? 0 : 1;
}

int get_VM_name_from_file(const std::string& file, std::string& name) {
  return xml::read_saved_template_name(__PRETTY_FUNCTION__, file, name, ": can't get VM name from file: ");
}

}  // namespace kr_opennebula_common
