// OpenNebula virtual machines and hosts: state, host and domain, IDs, disks, MAC address, the
// pool's names, the local node's host ID, the VM's directory on a system datastore, power-off and
// termination, and four readers of a saved VM description.
#include <string>
#include <vector>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>

#include "kr_logger.h"
#include "kr_quoting.h"
#include "kr_utils_common.h"
#include "opennebula.h"
#include "opennebula_commands.h"
#include "opennebula_xml.h"

namespace kr_opennebula_common {

namespace {

// Each VM query that runs `onevm show` itself reports its parse failures with these three
// messages, after the function signature; unlike saved_template_parse, no path follows them.
constexpr xml::ParseMessages vm_parse = {": document not parsed successfully", ": empty document",
                                         ": document of the wrong type, root node != VM"};
constexpr xml::ParseMessages datastore_pool_parse = {": document not parsed successfully", ": empty document",
                                                     ": document of the wrong type, root node != DATASTORE_POOL"};

// The shape of get_VM_diskID and get_vm_id_by_name: the command line, then "Command output: ".
void report_command_and_output(const std::string& signature, const std::string& message, const commands::Run& run) {
  // The command line goes right after `message`, so the message carries its own separator, as ":
  // command " does.
  KrLogStream(KrLogLvl::Error) << signature << message << run.command << std::endl;
  KrLogStream(KrLogLvl::Error) << "Command output: " << run.shown() << std::endl;
}

// Runs `onevm show` and parses the VM document with the three parse messages of its own;
// null after the records of a failure, in the shape `report` writes.
template <typename Report>
xml::Document show_vm(const std::string& signature, const std::string& vm, Report report) {
  const commands::Run result = commands::run(commands::show_document(commands::onevm, vm));
  // `report` gets the whole failed run, so each caller picks how the command and its output are
  // logged; nothing is parsed after a failure.
  if (!result.ok()) {
    report(result);
    return nullptr;
  }
  // Parse failures are logged with vm_parse, and the record does not name the VM.
  return xml::parse_with_root(result.out, "VM", signature, vm_parse);
}

// Runs `onevm show` and parses the VM document through parse_xml_document; `parse_message` is
// written when that fails (nothing when it is empty).
xml::Document show_vm_shared(const std::string& signature, const std::string& vm, const char* parse_message,
                             const char* wrong_root_message) {
  const commands::Run result = commands::run(commands::show_document(commands::onevm, vm));
  if (!result.ok()) {
    // A failure to run is logged the same way for both callers; only their parse messages differ.
    commands::report_shape_d(signature, ": can't get info for VM: " + vm, result);
    return nullptr;
  }
  return xml::parse_shared_with_root(result.out, "VM", signature, parse_message, wrong_root_message);
}

// The VM's TEMPLATE/DISK whose TARGET reads `target`; null when there is none.
xmlNode* disk_with_target(xmlDoc* doc, const xmlNode* root, const std::string& target) {
  // Every TEMPLATE and every DISK in it are searched in document order, so the first DISK whose
  // TARGET matches exactly wins, even when several share that TARGET.
  for (const xmlNode* templ : xml::children_named(root, "TEMPLATE")) {
    for (xmlNode* disk : xml::children_named(templ, "DISK")) {
      for (const xmlNode* element : xml::children_named(disk, "TARGET")) {
        if (xml::text_of(doc, element) == target) return disk;
      }
    }
  }
  return nullptr;
}

// Runs `onehost list -x` and parses the HOST_POOL; `parse_message` is written when the output is
// no document (nothing when it is empty).
xml::Document host_pool(const std::string& signature, const char* parse_message) {
  const commands::Run result = commands::run(commands::list_documents(commands::onehost));
  if (!result.ok()) {
    KrLogStream(KrLogLvl::Error) << signature << ": can't get pool of hosts, command was" << result.command
                                 << std::endl;
    KrLogStream(KrLogLvl::Error) << "Command output: " << result.shown() << std::endl;
    return nullptr;
  }
  return xml::parse_shared_with_root(result.out, "HOST_POOL", signature, parse_message,
                                     ": document of the wrong type, root node != HOST_POOL: ");
}

// True when any ID child of the VMS element equals `vm` as text; the comparison is exact, so "7"
// matches neither "07" nor " 7".
bool host_lists_vm(xmlDoc* doc, const xmlNode* vms, const std::string& vm) {
  for (const xmlNode* id : xml::children_named(vms, "ID")) {
    if (xml::text_of(doc, id) == vm) return true;
  }
  return false;
}

// Only the first HOSTNAME of each TEMPLATE is compared, exactly; the host matches when any one of
// its TEMPLATEs holds the name.
bool host_has_hostname(xmlDoc* doc, const xmlNode* host, const std::string& node) {
  for (const xmlNode* templ : xml::children_named(host, "TEMPLATE")) {
    const xmlNode* hostname = xml::first_child_named(templ, "HOSTNAME");
    if (hostname != nullptr && xml::text_of(doc, hostname) == node) return true;
  }
  return false;
}

// The BASE_PATHs of the system datastores, in pool order; false after the records of a failure.
bool system_datastore_paths(const std::string& signature, std::vector<std::string>& paths) {
  const commands::Run result = commands::run(commands::list_documents(commands::onedatastore));
  if (!result.ok()) {
    commands::report_shape_a(signature, result);
    return false;
  }
  const xml::Document doc = xml::parse_with_root(result.out, "DATASTORE_POOL", signature, datastore_pool_parse);
  if (!doc) return false;
  for (const xmlNode* datastore : xml::children_named(xml::root_of(doc), "DATASTORE")) {
    // Starts at -1 so that a DATASTORE without TYPE never counts as a system datastore.
    int type = -1;
    std::string base_path;
    // TYPE and BASE_PATH are read in one pass over the direct children; a repeated element
    // overwrites the earlier value.
    for (const xmlNode* child = datastore->children; child != nullptr; child = child->next) {
      if (xml::is_element(child, "TYPE")) {
        type = xml::to_int(xml::text_of(doc.get(), child));
      } else if (xml::is_element(child, "BASE_PATH")) {
        base_path = xml::text_of(doc.get(), child);
      }
    }
    // A system datastore without BASE_PATH still adds an empty string, so the list keeps one entry
    // per system datastore.
    if (type == DATASTORE_TYPE_SYSTEM) paths.push_back(base_path);
  }
  return true;
}

// The IMAGE_ID of every DISK of a saved VM description, appended to `ids`; false after the
// records of a failure.
bool saved_disk_image_ids(const std::string& signature, const std::string& file, std::vector<std::string>& ids) {
  // The saved file must have TEMPLATE as its root; a DISK without IMAGE_ID adds nothing, and one
  // with several adds each of them.
  const xml::Document doc = xml::parse_file_with_root(file, "TEMPLATE", signature, xml::saved_template_parse);
  if (!doc) return false;
  for (const xmlNode* disk : xml::children_named(xml::root_of(doc), "DISK")) {
    for (const xmlNode* id : xml::children_named(disk, "IMAGE_ID")) ids.push_back(xml::text_of(doc.get(), id));
  }
  return true;
}

// Outcome of looking for one candidate directory: failed stops the search in get_real_vm_path, and
// not_found moves it on to the next datastore.
enum class DirectoryCheck { found, not_found, failed };

DirectoryCheck check_vm_directory(const std::string& signature, const std::string& host, const std::string& candidate) {
  // A VM on another host is checked there through ssh; any failed run, a missing directory and an
  // unreachable host alike, counts as not_found and is not logged as a failure.
  if (host != kr_utils_common::get_nodename()) {
    // The path is quoted for the remote shell, so a base path with spaces stays one argument to
    // test.
    const std::string test = "test -d " + commands::quoted(candidate);
    return commands::run(commands::through_ssh(host, test)).ok() ? DirectoryCheck::found : DirectoryCheck::not_found;
  }
  // The error_code overload keeps boost::filesystem from throwing; a missing path sets
  // no_such_file_or_directory, which counts only as not_found.
  boost::system::error_code error;
  const bool directory = boost::filesystem::is_directory(candidate, error);
  if (error && error != boost::system::errc::no_such_file_or_directory) {
    KrLogStream(KrLogLvl::Error) << signature << ": boost::filesystem: " << error.message() << std::endl;
    return DirectoryCheck::failed;
  }
  return directory ? DirectoryCheck::found : DirectoryCheck::not_found;
}

}  // namespace

int get_VM_state(const std::string& vm, opennebula_vm_state& vm_state) {
  // A record reused from an earlier call must not pass for this VM's state.
  vm_state.state = -1;
  vm_state.lcm_state = -1;
  const std::string signature = __PRETTY_FUNCTION__;
  {
    const xml::Document doc =
        show_vm(signature, vm, [&signature](const commands::Run& run) { commands::report_shape_a(signature, run); });
    if (!doc) return 1;
    // Only direct children of the VM root are read; when STATE appears twice, the last one wins.
    for (const xmlNode* child = xml::root_of(doc)->children; child != nullptr; child = child->next) {
      if (xml::is_element(child, "STATE")) {
        vm_state.state = xml::to_int(xml::text_of(doc.get(), child));
      } else if (xml::is_element(child, "LCM_STATE")) {
        vm_state.lcm_state = xml::to_int(xml::text_of(doc.get(), child));
      }
    }
  }
  if (vm_state.state == -1) {
    KrLogStream(KrLogLvl::Error) << signature << ": VM state wasn't found in XML" << std::endl;
    return 1;
  }
  // A missing LCM_STATE is logged but not fatal: the call still returns 0, with lcm_state left at
  // -1.
  if (vm_state.lcm_state == -1) {
    KrLogStream(KrLogLvl::Error) << signature << ": VM lcm_state wasn't found in XML" << std::endl;
  }
  return 0;
}

// Runs two commands: `onevm show` for the domain and, through get_VM_host, the host pool listing
// for the host; `domain` is already set when the host lookup then fails.
int get_VM_workplace(const std::string& vm, std::string& host, std::string& domain) {
  {
    const std::string signature = __PRETTY_FUNCTION__;
    const xml::Document doc =
        show_vm(signature, vm, [&signature](const commands::Run& run) { commands::report_shape_a(signature, run); });
    if (!doc) return 1;
    // Each DEPLOY_ID child overwrites domain, so the last one wins; with none, domain keeps what
    // the caller passed in.
    for (const xmlNode* deploy_id : xml::children_named(xml::root_of(doc), "DEPLOY_ID")) {
      domain = xml::text_of(doc.get(), deploy_id);
    }
  }
  if (get_VM_host(vm, host) != 0) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't get VM hostname" << std::endl;
    return 1;
  }
  return 0;
}

// The host comes from the pool listing, not from the VM's own document: the first HOST whose VMS
// lists the VM gives its NAME, and no HOST listing it returns 1 with no record.
int get_VM_host(const std::string& vm, std::string& host) {
  const xml::Document doc = host_pool(__PRETTY_FUNCTION__, "");
  if (!doc) return 1;
  for (const xmlNode* entry : xml::children_named(xml::root_of(doc), "HOST")) {
    std::string name;
    for (const xmlNode* child = entry->children; child != nullptr; child = child->next) {
      if (xml::is_element(child, "NAME")) {
        name = xml::text_of(doc.get(), child);
      } else if (xml::is_element(child, "VMS") && host_lists_vm(doc.get(), child, vm)) {
        host = name;
        return 0;
      }
    }
  }
  return 1;
}

// The ID is the first ID child of the VM root; `vm` goes to `onevm show` as given.
int get_vm_id_by_name(const std::string& vm, std::string& id) {
  const std::string signature = __PRETTY_FUNCTION__;
  const xml::Document doc = show_vm(signature, vm, [&signature](const commands::Run& run) {
    report_command_and_output(signature, ": the following command failed: ", run);
  });
  if (!doc) return 1;
  const xmlNode* element = xml::first_child_named(xml::root_of(doc), "ID");
  if (element == nullptr) {
    KrLogStream(KrLogLvl::Error) << signature << ": can't get ID for VM: " << vm << std::endl;
    return 1;
  }
  id = xml::text_of(doc.get(), element);
  return 0;
}

// A VM without a disk at `target`, or a disk without DISK_ID, returns 1 with no record, unlike a
// failed command or parse.
int get_VM_diskID(const std::string& vm, const std::string& target, int& disk_id) {
  const std::string signature = __PRETTY_FUNCTION__;
  const xml::Document doc = show_vm(signature, vm, [&signature](const commands::Run& run) {
    report_command_and_output(signature, ": command ", run);
  });
  if (!doc) return 1;
  const xmlNode* disk = disk_with_target(doc.get(), xml::root_of(doc), target);
  const xmlNode* element = disk != nullptr ? xml::first_child_named(disk, "DISK_ID") : nullptr;
  if (element == nullptr) return 1;
  disk_id = xml::to_int(xml::text_of(doc.get(), element));
  return 0;
}

// Unlike get_VM_diskID, parses through parse_xml_document and also reads SOURCE from the same
// DISK.
int get_disk_id_and_source(const std::string& vm, const std::string& target, int& disk_id, std::string& source) {
  const xml::Document doc = show_vm_shared(__PRETTY_FUNCTION__, vm, ": can't parse xml data",
                                           ": document of the wrong type, root node != VM");
  if (!doc) return 1;
  const xmlNode* disk = disk_with_target(doc.get(), xml::root_of(doc), target);
  if (disk == nullptr) return 1;
  // An empty DISK_ID or SOURCE is an error, but an absent one leaves that output as the caller
  // passed it, and the call still returns 0.
  for (const xmlNode* child = disk->children; child != nullptr; child = child->next) {
    if (xml::is_element(child, "DISK_ID")) {
      const std::string text = xml::text_of(doc.get(), child);
      if (text.empty()) {
        KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": got empty disk ID" << std::endl;
        return 1;
      }
      disk_id = xml::to_int(text);
    } else if (xml::is_element(child, "SOURCE")) {
      const std::string text = xml::text_of(doc.get(), child);
      if (text.empty()) {
        KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": got empty disk source" << std::endl;
        return 1;
      }
      source = text;
    }
  }
  return 0;
}

int get_eth0_mac_addr(const std::string& vm, std::string& mac) {
  // The empty parse message means that a parse failure adds no record here beyond
  // parse_xml_document's own.
  const xml::Document doc =
      show_vm_shared(__PRETTY_FUNCTION__, vm, "", ": document of the wrong type, root node != VM: ");
  if (!doc) return 1;
  // The first CONTEXT, over all TEMPLATEs in order, that holds an ETH0_MAC gives the address; a
  // CONTEXT without one is skipped.
  for (const xmlNode* templ : xml::children_named(xml::root_of(doc), "TEMPLATE")) {
    for (const xmlNode* context : xml::children_named(templ, "CONTEXT")) {
      const xmlNode* element = xml::first_child_named(context, "ETH0_MAC");
      if (element == nullptr) continue;
      mac = xml::text_of(doc.get(), element);
      return 0;
    }
  }
  return 1;
}

// Appends to `names` without clearing it, one entry for each NAME child of each VM in the pool, so
// a VM name used twice appears twice.
int get_vm_name_list(std::vector<std::string>& names) {
  const commands::Run result = commands::run(commands::list_documents(commands::onevm));
  if (!result.ok()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": command " << result.command << " produced an error"
                                 << std::endl;
    KrLogStream(KrLogLvl::Error) << "Command output: " << result.shown() << std::endl;
    return 1;
  }
  const xml::Document doc = xml::parse_shared_with_root(result.out, "VM_POOL", __PRETTY_FUNCTION__,
                                                        ": can't parse xml data",
                                                        ": document of the wrong type, root node != VM_POOL");
  if (!doc) return 1;
  for (const xmlNode* entry : xml::children_named(xml::root_of(doc), "VM")) {
    for (const xmlNode* name : xml::children_named(entry, "NAME")) names.push_back(xml::text_of(doc.get(), name));
  }
  return 0;
}

bool does_VM_id_exist(const std::string& vm) {
  return commands::shows(commands::onevm, vm);
}

// A failed listing also yields false, after an Error record, so false does not prove that no VM
// has this name.
bool does_VM_name_exist(const std::string& name) {
  std::vector<std::string> names;
  if (get_vm_name_list(names) != 0) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't get list of VMs names" << std::endl;
    return false;
  }
  for (const std::string& known : names) {
    if (known == name) return true;
  }
  return false;
}

// Matches the local node name against each HOST's TEMPLATE/HOSTNAME and returns that HOST's ID,
// which is empty when the HOST has no ID element.
int get_node_id_for_current_host(std::string& id) {
  const xml::Document doc = host_pool(__PRETTY_FUNCTION__, ": can't parse xml data");
  if (!doc) return 1;
  const std::string node = kr_utils_common::get_nodename();
  KrLogStream(KrLogLvl::Info) << __PRETTY_FUNCTION__ << ": current host name: " << node << std::endl;
  for (const xmlNode* entry : xml::children_named(xml::root_of(doc), "HOST")) {
    const xmlNode* host_id = xml::first_child_named(entry, "ID");
    // id is overwritten for every HOST tried, so the clear below keeps a miss from leaving the
    // last host's ID behind.
    id = host_id != nullptr ? xml::text_of(doc.get(), host_id) : std::string();
    if (host_has_hostname(doc.get(), entry, node)) return 0;
  }
  id.clear();
  return 1;
}

// Looks for the directory <base path>/<vm> on each system datastore in pool order, on the host the
// VM runs on; the first one that exists is the path.
int get_real_vm_path(const std::string& vm, std::string& path) {
  std::vector<std::string> base_paths;
  if (!system_datastore_paths(__PRETTY_FUNCTION__, base_paths)) return 1;
  std::string host;
  std::string domain;
  // The VM's host decides whether each candidate is checked locally or through ssh.
  if (get_VM_workplace(vm, host, domain) != 0) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't get workplace for VM: " << vm << std::endl;
    return 1;
  }
  for (const std::string& base_path : base_paths) {
    // Doubled slashes are squeezed first: base "/var/lib/one//datastores/0" and vm "42" give
    // "/var/lib/one/datastores/0/42".
    const std::string candidate = boost::algorithm::replace_all_copy(base_path, "//", "/") + "/" + vm;
    KrLogStream(KrLogLvl::Info) << "Trying to find path for VM '" << vm << "' here: " << candidate << " ... "
                                << std::endl;
    switch (check_vm_directory(__PRETTY_FUNCTION__, host, candidate)) {
      // A local filesystem error ends the search at once, without trying the remaining datastores.
      case DirectoryCheck::failed: return 1;
      case DirectoryCheck::not_found: KrLogStream(KrLogLvl::Info) << "not found" << std::endl; continue;
      case DirectoryCheck::found: break;
    }
    path = candidate;
    KrLogStream(KrLogLvl::Info) << "Success" << std::endl;
    return 0;
  }
  KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": couldn't find real path to VM: " << vm
                               << ". Please check VM configuration and VM's files placement" << std::endl;
  return 1;
}

// Powers the VM off at once with `--hard`; a VM already in POWEROFF counts as success.
int shutdown_hard(const std::string& vm) {
  const commands::Run result =
      commands::run(std::string(commands::onevm) + " poweroff " + commands::quoted(vm) + " --hard");
  if (result.ok()) return 0;
  // The refusal is recognised by this text in the command's output, so a VM already powered off
  // returns 0 after a Warning record.
  if (result.shown().find("This action is not available for state POWEROFF") != std::string::npos) {
    KrLogStream(KrLogLvl::Warning) << "Trying to send poweroff command to shutdown VM: " << korvane::double_quoted(vm)
                                   << std::endl;
    return 0;
  }
  commands::report_shape_b(__PRETTY_FUNCTION__, result);
  return 1;
}

// Any failure of `onevm terminate` returns 1 with the command's output logged; no state is treated
// as success.
int terminate_vm(const std::string& vm) {
  const commands::Run result = commands::run(std::string(commands::onevm) + " terminate " + commands::quoted(vm));
  if (result.ok()) return 0;
  commands::report_shape_d(__PRETTY_FUNCTION__, ": unable to terminate the VM: " + vm, result);
  return 1;
}

// Clears `ids` first, so after a failure it stays empty: saved_disk_image_ids fails only before it
// appends anything.
int get_VM_image_ID_list_from_xml(const std::string& file, std::vector<std::string>& ids) {
  ids.clear();
  return saved_disk_image_ids(__PRETTY_FUNCTION__, file, ids) ? 0 : 1;
}

// One image per IMAGE_ID, in the file's order; the first image whose attributes can't be read ends
// the call with 1, leaving the images fetched before it in `images`.
int get_VM_image_list_from_xml(const std::string& file, std::vector<oneimage>& images) {
  images.clear();
  std::vector<std::string> ids;
  if (!saved_disk_image_ids(__PRETTY_FUNCTION__, file, ids)) return 1;
  for (const std::string& id : ids) {
    oneimage image;
    if (get_image_attributes(id, image, false) != 0) return 1;
    images.push_back(image);
  }
  return 0;
}

int get_total_vm_disks_size_mb(const std::string& file, unsigned int& mb) {
  const xml::Document doc = xml::parse_file(file);
  if (!doc) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": document not parsed successfully: " << file << std::endl;
    return 1;
  }
  const xmlNode* root = xml::root_of(doc);
  if (!xml::is_element(root, "TEMPLATE")) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": document of the wrong type, root node != TEMPLATE "
                                 << std::endl;
    return 1;
  }
  // mb is reset only once the file has proved to be a TEMPLATE, so on failure it keeps the
  // caller's value.
  mb = 0;
  for (const xmlNode* disk : xml::children_named(root, "DISK")) {
    // Temporary disks are not backed up, and no CD-ROM is (CDROM for files, RBD_CDROM for Ceph).
    const xmlNode* type = xml::first_child_named(disk, "TYPE");
    const std::string type_text = type != nullptr ? xml::text_of(doc.get(), type) : std::string();
    // Disks of SIZE 1024 and 2048 plus a CDROM of SIZE 500 give mb = 3072; a DISK without TYPE
    // reads as "" and is counted.
    if (type_text == "fs" || type_text == "CDROM" || type_text == "RBD_CDROM") continue;
    for (const xmlNode* size : xml::children_named(disk, "SIZE")) {
      mb += static_cast<unsigned int>(std::stoul(xml::text_of(doc.get(), size), nullptr, 10));
    }
  }
  return 0;
}

// Returns the first TM_MAD_SYSTEM that tm_mad_from_str maps to something other than TM_MAD_NONE; a
// failed parse and a file without any such value both give TM_MAD_NONE, the former after a record.
TM_MAD_TYPE get_vm_tm_mad_type(const std::string& file) {
  const xml::Document doc = xml::parse_file(file);
  if (!doc) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": document not parsed successfully: " << file << std::endl;
    return TM_MAD_NONE;
  }
  const xmlNode* root = xml::root_of(doc);
  if (!xml::is_element(root, "TEMPLATE")) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": document of the wrong type, root node != TEMPLATE "
                                 << std::endl;
    return TM_MAD_NONE;
  }
  for (const xmlNode* element : xml::children_named(root, "TM_MAD_SYSTEM")) {
    const TM_MAD_TYPE tm_mad = tm_mad_from_str(xml::text_of(doc.get(), element));
    if (tm_mad != TM_MAD_NONE) return tm_mad;
  }
  return TM_MAD_NONE;
}

}  // namespace kr_opennebula_common
