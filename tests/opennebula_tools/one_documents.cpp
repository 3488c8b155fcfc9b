#include "one_documents.h"

#include <sstream>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "one_tools.h"

namespace kr_one_test {

namespace {

// This is one indent step; nested children repeat it, e.g. in + in for the children of a section.
const std::string in = "  ";

// The value is written as given, so callers escape it or wrap it in cdata first.
std::string element(const std::string& name, const std::string& value, const std::string& indent) {
  return indent + "<" + name + ">" + value + "</" + name + ">\n";
}

std::string optional_element(const std::string& name, const std::optional<std::string>& value,
                             const std::string& indent) {
  // An absent value writes nothing, so the document has no such element at all rather than an
  // empty one, which is how StateNeedsStateAndReportsAMissingLcmState drops STATE or LCM_STATE.
  return value ? element(name, *value, indent) : std::string();
}

// An element with element children gets a bare path line and is descended into; any other element
// gives path=text. For example, <A><B>x</B></A> under the root gives "/A" and then "/A/B=x".
// Comments and text at element level are skipped.
void list_elements(xmlDoc* doc, const xmlNode* node, const std::string& path, std::vector<std::string>& lines) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    const std::string child_path = path + "/" + reinterpret_cast<const char*>(child->name);
    bool has_elements = false;
    for (const xmlNode* inner = child->children; inner != nullptr; inner = inner->next) {
      // Only the presence of an element child matters, so text beside element children is never
      // listed.
      has_elements = has_elements || inner->type == XML_ELEMENT_NODE;
    }
    if (has_elements) {
      lines.push_back(child_path);
      list_elements(doc, child, child_path, lines);
    } else {
      // CDATA counts as text here, so a value written through cdata reads back plain, and an empty
      // element, which yields null, becomes an empty value.
      xmlChar* text = xmlNodeListGetString(doc, child->children, 1);
      lines.push_back(child_path + "=" + (text ? reinterpret_cast<const char*>(text) : ""));
      xmlFree(text);
    }
  }
}

// The document is freed here in every case; a null document from a failed parse gives an empty
// list, and the root's name comes first, without a slash.
std::vector<std::string> tree_of(xmlDoc* doc) {
  std::vector<std::string> lines;
  if (doc == nullptr) return lines;
  const xmlNode* root = xmlDocGetRootElement(doc);
  if (root != nullptr) {
    lines.push_back(reinterpret_cast<const char*>(root->name));
    list_elements(doc, root, "", lines);
  }
  xmlFreeDoc(doc);
  return lines;
}

// Parse errors and warnings are not printed and nothing is fetched from the network; a failed
// parse yields null.
constexpr int read_options = XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET;

}  // namespace

// The attributes are written in their given order, duplicates included, each one indent step
// deeper than the section and each value passed through cdata.
std::string section(const std::string& name, const Attributes& attributes, const std::string& indent) {
  std::string text = indent + "<" + name + ">\n";
  for (const auto& [key, value] : attributes) text += element(key, cdata(value), indent + in);
  return text + indent + "</" + name + ">\n";
}

// The attributes follow the shape of a disk in an OpenNebula VM; only the four parameters vary,
// and IMAGE is "image-" followed by the image ID.
Attributes vm_disk(const std::string& disk_id, const std::string& image_id, const std::string& target,
                   const std::string& source) {
  return {{"ALLOW_ORPHANS", "NO"}, {"CLONE", "YES"},          {"CLONE_TARGET", "SYSTEM"},
          {"CLUSTER_ID", "0"},     {"DATASTORE", "default"},  {"DATASTORE_ID", "1"},
          {"DEV_PREFIX", "vd"},    {"DISK_ID", disk_id},      {"DISK_SNAPSHOT_TOTAL_SIZE", "0"},
          {"DISK_TYPE", "FILE"},   {"DRIVER", "qcow2"},       {"IMAGE", "image-" + image_id},
          {"IMAGE_ID", image_id},  {"IMAGE_STATE", "2"},      {"IMAGE_UNAME", "oneadmin"},
          {"LN_TARGET", "NONE"},   {"ORIGINAL_SIZE", "40"},   {"PERSISTENT", "NO"},
          {"READONLY", "NO"},      {"SAVE", "NO"},            {"SIZE", "40"},
          {"SOURCE", source},      {"TARGET", target},        {"TM_MAD", "qcow2"},
          {"TYPE", "FILE"}};
}

// MONITORING repeats ID and STATE, and HISTORY holds a TM_MAD, so a reader that looks an element
// up by name alone can meet these copies. Unset optionals drop their element, and the TEMPLATE
// block is written only when with_template is set.
std::string VmDoc::xml() const {
  std::ostringstream doc;
  doc << "<VM>\n"
      << element("ID", id, in) << element("UID", "0", in) << element("GID", "0", in)
      << element("UNAME", escaped(uname), in) << element("GNAME", escaped("oneadmin"), in)
      << element("NAME", escaped(name), in)
      << in << "<PERMISSIONS>\n" << element("OWNER_U", "1", in + in) << element("OWNER_M", "1", in + in)
      << in << "</PERMISSIONS>\n"
      << element("LAST_POLL", "1700000100", in) << optional_element("STATE", state, in)
      << optional_element("LCM_STATE", lcm_state, in) << element("PREV_STATE", "3", in)
      << element("PREV_LCM_STATE", "3", in) << element("RESCHED", "0", in) << element("STIME", "1700000000", in)
      << element("ETIME", "0", in) << optional_element("DEPLOY_ID", deploy_id ? cdata(*deploy_id) : deploy_id, in)
      << in << "<MONITORING>\n" << element("CPU", cdata("1.0"), in + in) << element("ID", cdata(id), in + in)
      << element("STATE", cdata("a"), in + in) << in << "</MONITORING>\n";
  if (with_template) {
    doc << in << "<TEMPLATE>\n"
        << element("AUTOMATIC_DS_REQUIREMENTS", cdata("(\"CLUSTERS/ID\" @> 0)"), in + in)
        << section("CONTEXT", context, in + in) << element("CPU", cdata("1"), in + in);
    for (const auto& disk : disks) doc << section("DISK", disk, in + in);
    doc << section("GRAPHICS", graphics, in + in) << element("MEMORY", cdata("768"), in + in)
        << optional_element("NAME", template_name ? cdata(*template_name) : template_name, in + in);
    for (const auto& nic : nics) doc << section("NIC", nic, in + in);
    doc << section("OS", os, in + in) << element("TEMPLATE_ID", cdata("3"), in + in)
        << optional_element("TM_MAD_SYSTEM", tm_mad_system ? cdata(*tm_mad_system) : tm_mad_system, in + in)
        << element("VMID", cdata(id), in + in) << in << "</TEMPLATE>\n";
  }
  doc << in << "<USER_TEMPLATE>\n" << element("LOGO", cdata("images/logos/linux.png"), in + in)
      << in << "</USER_TEMPLATE>\n"
      << in << "<HISTORY_RECORDS>\n" << in << in << "<HISTORY>\n"
      << element("OID", id, in + in + in) << element("SEQ", "0", in + in + in)
      << element("HOSTNAME", cdata(host), in + in + in) << element("HID", "0", in + in + in)
      << element("CID", "0", in + in + in) << element("STIME", "1700000000", in + in + in)
      << element("DS_ID", "0", in + in + in) << element("TM_MAD", cdata("decoy"), in + in + in)
      << element("ACTION", "0", in + in + in) << in << in << "</HISTORY>\n" << in << "</HISTORY_RECORDS>\n"
      << "</VM>\n";
  return doc.str();
}

// Each entry of vms becomes an ID inside VMS, and HOSTNAME sits in the host's TEMPLATE, left out
// when unset, beside a TEMPLATE ID that differs from the host's own ID.
std::string HostDoc::xml() const {
  std::ostringstream doc;
  doc << "<HOST>\n"
      << element("ID", id, in) << element("NAME", escaped(name), in) << element("STATE", "2", in)
      << element("PREV_STATE", "2", in) << element("IM_MAD", cdata("kvm"), in) << element("VM_MAD", cdata("kvm"), in)
      << element("CLUSTER_ID", "0", in) << element("CLUSTER", cdata("default"), in)
      << in << "<HOST_SHARE>\n" << element("MEM_USAGE", "786432", in + in)
      << in << in << "<DATASTORES>\n" << in << in << in << "<DS>\n" << element("ID", "0", in + in + in + in)
      << in << in << in << "</DS>\n" << in << in << "</DATASTORES>\n" << in << "</HOST_SHARE>\n"
      << in << "<VMS>\n";
  for (const auto& vm : vms) doc << element("ID", vm, in + in);
  doc << in << "</VMS>\n"
      << in << "<TEMPLATE>\n" << element("ARCH", cdata("x86_64"), in + in)
      << optional_element("HOSTNAME", hostname ? cdata(*hostname) : hostname, in + in)
      << element("HYPERVISOR", cdata("kvm"), in + in) << element("ID", cdata("decoy"), in + in)
      << in << "</TEMPLATE>\n"
      << in << "<MONITORING>\n" << element("TIMESTAMP", "1700000100", in + in) << in << "</MONITORING>\n"
      << "</HOST>\n";
  return doc.str();
}

// The shape follows VmDoc's text under a VMTEMPLATE root, with fixed GRAPHICS and OS sections and
// no state or history.
std::string TemplateDoc::xml() const {
  std::ostringstream doc;
  doc << "<VMTEMPLATE>\n"
      << element("ID", id, in) << element("UID", "2", in) << element("GID", "0", in)
      << element("UNAME", escaped(uname), in) << element("GNAME", escaped("oneadmin"), in)
      << element("NAME", escaped(name), in)
      << in << "<PERMISSIONS>\n" << element("OWNER_U", "1", in + in) << in << "</PERMISSIONS>\n"
      << element("REGTIME", "1700000000", in);
  if (with_template) {
    doc << in << "<TEMPLATE>\n" << section("CONTEXT", context, in + in) << element("CPU", cdata("1"), in + in);
    for (const auto& disk : disks) doc << section("DISK", disk, in + in);
    doc << section("GRAPHICS", {{"LISTEN", "0.0.0.0"}, {"TYPE", "VNC"}}, in + in)
        << element("MEMORY", cdata("768"), in + in)
        << optional_element("NAME", template_name ? cdata(*template_name) : template_name, in + in);
    for (const auto& nic : nics) doc << section("NIC", nic, in + in);
    doc << section("OS", {{"ARCH", "x86_64"}}, in + in) << in << "</TEMPLATE>\n";
  }
  doc << "</VMTEMPLATE>\n";
  return doc.str();
}

std::vector<std::string> element_tree(const std::string& file) {
  // A file that cannot be read or parsed gives an empty list.
  return tree_of(xmlReadFile(file.c_str(), nullptr, read_options));
}

std::vector<std::string> element_tree_of_text(const std::string& text) {
  // The size is cast because xmlReadMemory takes an int length.
  return tree_of(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, read_options));
}

// The lines of a document, such as a VM's, that lie under its root's TEMPLATE child are re-rooted
// to compare with the tree of a saved file whose root is TEMPLATE: "/TEMPLATE/NAME=web" becomes
// "/NAME=web". The bare "/TEMPLATE" line fails the prefix test, and the "TEMPLATE" line comes
// first even when nothing matches.
std::vector<std::string> saved_template_lines(const std::string& document) {
  std::vector<std::string> lines = {"TEMPLATE"};
  for (const std::string& line : element_tree_of_text(document)) {
    if (line.rfind("/TEMPLATE/", 0) == 0) lines.push_back(line.substr(std::string("/TEMPLATE").size()));
  }
  return lines;
}

}  // namespace kr_one_test
