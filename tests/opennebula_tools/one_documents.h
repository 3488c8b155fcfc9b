// Documents in the shape the OpenNebula tools print with -x, for the VMs, hosts and VM templates
// the stand-ins answer with, and the element tree of a saved file, to compare documents whatever
// their indentation.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kr_one_test {

// The attributes of a template section (a DISK, a NIC, CONTEXT...). OpenNebula prints them sorted
// by name with every value in a CDATA section; a name may come more than once. The NAME, UNAME and
// GNAME of an object come as plain escaped text.
using Attributes = std::multimap<std::string, std::string>;

// A section element with its attributes, indented by `indent`.
std::string section(const std::string& name, const Attributes& attributes, const std::string& indent);

// A VM as `onevm show ID -x` prints it. Absent optionals leave their element out.
struct VmDoc {
  std::string id = "34";
  std::string name = "web";
  std::string uname = "oneadmin";
  std::optional<std::string> state = "3";      // ACTIVE
  std::optional<std::string> lcm_state = "3";  // RUNNING
  std::optional<std::string> deploy_id = "one-34";
  bool with_template = true;
  std::vector<Attributes> disks;
  std::vector<Attributes> nics;
  Attributes context = {{"DISK_ID", "2"},      {"ETH0_IP", "10.0.0.34"}, {"ETH0_MAC", "02:00:0a:00:00:22"},
                        {"NETWORK", "YES"},    {"TARGET", "hdb"}};
  Attributes graphics = {{"LISTEN", "0.0.0.0"}, {"PORT", "5934"}, {"TYPE", "VNC"}};
  Attributes os = {{"ARCH", "x86_64"}, {"BOOT", "disk0"}};
  std::optional<std::string> template_name;  // a NAME inside its TEMPLATE
  std::optional<std::string> tm_mad_system = "qcow2";
  std::string host = "hyp101.example.org";  // the host of its last history record
  std::string xml() const;
};

// A DISK of a VM as OpenNebula fills it for an image on a qcow2 datastore.
Attributes vm_disk(const std::string& disk_id, const std::string& image_id, const std::string& target,
                   const std::string& source);

// A host as `onehost list -x` lists it: registered under a NAME that need not be the name the
// node gives itself (its TEMPLATE/HOSTNAME).
struct HostDoc {
  std::string id = "0";
  std::string name = "hyp101.example.org";
  std::vector<std::string> vms;
  std::optional<std::string> hostname = "hyp101";  // TEMPLATE/HOSTNAME, as the host reports it
  std::string xml() const;
};

// A VM template as `onetemplate show ID -x` prints it. Many templates carry a NAME of their own in
// their TEMPLATE, often an old name of the template.
struct TemplateDoc {
  std::string id = "3";
  std::string name = "web-template";
  std::optional<std::string> template_name = "web-template-2019";
  std::string uname = "oneadmin";
  bool with_template = true;
  std::vector<Attributes> disks;
  std::vector<Attributes> nics = {{{"NETWORK", "private"}, {"NETWORK_UNAME", "oneadmin"}}};
  Attributes context = {{"NETWORK", "YES"}, {"SSH_PUBLIC_KEY", "$USER[SSH_PUBLIC_KEY]"}};
  std::string xml() const;
};

// The element tree of an XML file as "path=text" lines, element by element in document order
// (whitespace-only text left out, CDATA read as text); empty when the file is no XML.
std::vector<std::string> element_tree(const std::string& file);
// The same for a document held in memory.
std::vector<std::string> element_tree_of_text(const std::string& text);
// The lines of the TEMPLATE element of a VM or VM template document, as a saved file's root holds
// them: "TEMPLATE", then the lines below it.
std::vector<std::string> saved_template_lines(const std::string& document);

}  // namespace kr_one_test
