// OpenNebula images: attributes, single values, pool lists, existence tests, the search by
// signature, virtual size, deletion and the cleaning of a saved image description.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "kr_logger.h"
#include "kr_quoting.h"
#include "opennebula.h"
#include "opennebula_commands.h"
#include "opennebula_xml.h"

namespace kr_opennebula_common {

namespace {

// Parse messages for a single IMAGE document: show_image passes all three, and does_image_exist
// reuses only the wrong_root text with its own message for a failed parse.
constexpr xml::ParseMessages image_parse = {": document not parsed successfully", ": empty document",
                                            ": document of the wrong type, root node != IMAGE"};
// Parse messages for the IMAGE_POOL listing: does_image_name_exist uses all three, and
// get_available_image_names takes only wrong_root.
constexpr xml::ParseMessages pool_parse = {": document not parsed successfully", ": empty document",
                                           ": document of the wrong type, root node != IMAGE_POOL"};
// get_image_list spells "Document" with a capital D.
constexpr xml::ParseMessages pool_parse_capital = {": Document not parsed successfully", ": empty document",
                                                   ": document of the wrong type, root node != IMAGE_POOL"};

// SIZE is printed in MiB.
std::uint64_t mib_to_bytes(const std::string& text) { return std::stoull(text, nullptr, 0) << 20; }

// Runs `show` and parses the IMAGE document; null after the records of a failure.
xml::Document show_image(const std::string& signature, const std::string& image, bool shape_b) {
  // Every single-image query shares this path: run the show command, report a failure, then parse
  // with IMAGE as the required root.
  const commands::Run result = commands::run(commands::show_document(commands::oneimage, image));
  if (!result.ok()) {
    // shape_b picks the failure record's layout; only get_image_source passes true, and every
    // other caller gets shape_a.
    shape_b ? commands::report_shape_b(signature, result) : commands::report_shape_a(signature, result);
    return nullptr;
  }
  // Null when the output does not parse, has no root, or has a root other than IMAGE;
  // parse_with_root writes the record with image_parse's messages.
  return xml::parse_with_root(result.out, "IMAGE", signature, image_parse);
}

// TYPE and DISK_TYPE in document order; OpenNebula prints TYPE first, so the walk ends at
// DISK_TYPE.
void read_types(xmlDoc* doc, const xmlNode* root, oneimage& record) {
  // Walks only the direct children of IMAGE, so TYPE and DISK_TYPE nested inside TEMPLATE are
  // never read here.
  for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (xml::is_element(child, "TYPE")) {
      // The integer text is cast straight to the enum, with no check against the known image
      // types.
      record.type = static_cast<opennebula_image_type>(xml::to_int(xml::text_of(doc, child)));
    } else if (xml::is_element(child, "DISK_TYPE")) {
      record.disk_type = static_cast<opennebula_disk_type>(xml::to_int(xml::text_of(doc, child)));
      // Returning here ends the walk, so a TYPE element placed after DISK_TYPE would be left
      // unread.
      return;
    }
  }
}

// Reads DEV_PREFIX and DRIVER from the TEMPLATE children; a field that is absent keeps whatever
// value the record already had.
void read_template(xmlDoc* doc, const xmlNode* templ, oneimage& record) {
  for (const xmlNode* child = templ->children; child != nullptr; child = child->next) {
    if (xml::is_element(child, "DEV_PREFIX")) {
      record.dev_prefix = xml::text_of(doc, child);
    } else if (xml::is_element(child, "DRIVER")) {
      record.driver = xml::text_of(doc, child);
    }
  }
}

// Every other field; a later element of the same name overwrites an earlier one.
void read_fields(xmlDoc* doc, const xmlNode* root, oneimage& record) {
  // Unlike read_types, this walks every child of IMAGE, so duplicate elements resolve to the last
  // one.
  for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (xml::is_element(child, "ID")) {
      record.id = xml::text_of(doc, child);
    } else if (xml::is_element(child, "NAME")) {
      record.name = xml::text_of(doc, child);
    } else if (xml::is_element(child, "SIZE")) {
      // The MiB figure is shifted left by 20 bits; for example "512" becomes 536870912 bytes.
      // std::stoull throws on non-numeric text, and get_image_attributes does not catch that
      // exception itself.
      record.size = mib_to_bytes(xml::text_of(doc, child));
    } else if (xml::is_element(child, "DATASTORE_ID")) {
      record.datastore_id = xml::text_of(doc, child);
    } else if (xml::is_element(child, "PERSISTENT")) {
      record.persistent = xml::text_of(doc, child);
    } else if (xml::is_element(child, "SOURCE")) {
      record.source = xml::text_of(doc, child);
    } else if (xml::is_element(child, "TEMPLATE")) {
      // Only DEV_PREFIX and DRIVER are taken from TEMPLATE; its other children are ignored.
      read_template(doc, child, record);
    }
  }
}

// The disk type of an image without DISK_TYPE, from its datastore's type and driver; 0 on
// success, 1 after an Error record.
int derive_disk_type(const std::string& signature, const std::string& datastore_id, TM_MAD_TYPE tm_mad,
                     opennebula_disk_type& disk_type) {
  // Stays -1 unless get_datastore_type fills it; it is only read after that call succeeds.
  int datastore_type = -1;
  if (get_datastore_type(datastore_id, datastore_type) != 0) {
    KrLogStream(KrLogLvl::Error) << signature << ": unable to determine type of datastore with ID: "
                                 << korvane::double_quoted(datastore_id) << std::endl;
    return 1;
  }
  // A file datastore always yields a file disk, whatever its TM_MAD is.
  if (datastore_type == DATASTORE_TYPE_FILE) {
    disk_type = DISK_TYPE_FILE;
    return 0;
  }
  // Only an image datastore goes on to the TM_MAD mapping below; every other datastore type is
  // rejected.
  if (datastore_type != DATASTORE_TYPE_IMAGE) {
    KrLogStream(KrLogLvl::Error) << signature << ": unsupported datastore type: "
                                 << korvane::double_quoted(std::to_string(datastore_type)) << std::endl;
    return 1;
  }
  // qcow2 and shared drivers keep images as files, Ceph as RBD images, and LVM_LVM as block
  // devices; any other driver is an error, and disk_type is left unchanged.
  switch (tm_mad) {
    case TM_MAD_QCOW2:
    case TM_MAD_SHARED: disk_type = DISK_TYPE_FILE; return 0;
    case TM_MAD_CEPH: disk_type = DISK_TYPE_RBD; return 0;
    case TM_MAD_LVM_LVM: disk_type = DISK_TYPE_BLOCK; return 0;
    default:
      KrLogStream(KrLogLvl::Error) << signature << ": unsupported TM_MAD type: " << tm_mad_to_str(tm_mad) << std::endl;
      return 1;
  }
}

// What does_image_exist reads of the current IMAGE document.
struct CurrentImage {
  // Separates a missing SOURCE element from one whose text is empty; does_image_exist fails only
  // on the former.
  bool has_source = false;
  std::string source;
  // DISK_TYPE_NONE tells does_image_exist to derive the type from the datastore.
  opennebula_disk_type disk_type = DISK_TYPE_NONE;
  // Defaults to OS when TYPE is absent, so an untyped block image is still treated as one that
  // carries a signature.
  opennebula_image_type type = IMAGE_TYPE_OS;
};

// Reads all of IMAGE's direct children, with the last occurrence of each name winning, and does
// not stop at DISK_TYPE the way read_types does.
CurrentImage read_current_image(xmlDoc* doc, const xmlNode* root) {
  CurrentImage current;
  for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (xml::is_element(child, "SOURCE")) {
      current.has_source = true;
      current.source = xml::text_of(doc, child);
    } else if (xml::is_element(child, "DISK_TYPE")) {
      current.disk_type = static_cast<opennebula_disk_type>(xml::to_int(xml::text_of(doc, child)));
    } else if (xml::is_element(child, "TYPE")) {
      current.type = static_cast<opennebula_image_type>(xml::to_int(xml::text_of(doc, child)));
    }
  }
  return current;
}

// The current signature of a file or block-device image (0 on success). The form of the
// recorded signature and allow_uuid choose between LV UUID and device MD5.
int current_file_or_block_signature(const CurrentImage& current, bool use_uuid, std::string& signature) {
  // Filled by read_file_link with the target of SOURCE; MD5 sums are taken of that path.
  std::string resolved;
  // Returns -1 rather than 1 so that does_image_exist can tell that the link resolver has already
  // written its own record.
  if (read_file_link(current.source, resolved, "", true) != 0) return -1;
  // A file image is always hashed, even when use_uuid is set.
  if (current.disk_type == DISK_TYPE_FILE) return calc_md5sum(resolved, signature);
  const bool signed_type =
      current.type == IMAGE_TYPE_OS || current.type == IMAGE_TYPE_CDROM || current.type == IMAGE_TYPE_DATABLOCK;
  // Returns 1, so the caller writes the general "can't determine unique signature" record.
  if (!signed_type) return 1;
  // Uses the unresolved SOURCE, because get_image_uuid takes the volume name from its last path
  // component.
  if (use_uuid) return get_image_uuid(current.source, signature);
  // The device path is hashed through the md5sum command, not read in-process.
  return calc_md5sum_for_block_device(resolved, signature);
}

// Rewrites a saved IMAGE description in place with every VMS element directly under the root
// removed; returns 0 on success and 1 after an Error record.
int convert_image_file(const std::string& signature, const std::string& file) {
  const xml::Document doc = xml::parse_file(file);
  if (!doc) {
    KrLogStream(KrLogLvl::Error) << signature << ": document not parsed successfully: " << file << std::endl;
    return 1;
  }
  xmlNode* root = xml::root_of(doc);
  if (root == nullptr) {
    KrLogStream(KrLogLvl::Error) << signature << ": empty document:" << file << std::endl;
    return 1;
  }
  if (!xml::is_element(root, "IMAGE")) {
    KrLogStream(KrLogLvl::Error) << signature << ": document of the wrong type, root node != IMAGE: " << file
                                 << std::endl;
    return 1;
  }
  // Each node is unlinked from the tree before it is freed, so the saved document keeps no pointer
  // to freed memory.
  for (xmlNode* vms : xml::children_named(root, "VMS")) {
    xmlUnlinkNode(vms);
    xmlFreeNode(vms);
  }
  // Returns 1 when the save fails; save_or_report has already logged it.
  return xml::save_or_report(signature, doc.get(), file) ? 0 : 1;
}

}  // namespace

// Fills record from the image's description, settles its disk type and computes its unique
// signature. Returns 0 on success; calculate_unique_signature may also replace record.source with
// the link's target.
int get_image_attributes(const std::string& image, oneimage& record, bool want_md5) {
  {
    // The inner block frees the document before the datastore queries run.
    const xml::Document doc = show_image(__PRETTY_FUNCTION__, image, false);
    if (!doc) return 1;
    // read_types comes first, so that a DISK_TYPE missing from the document leaves
    // record.disk_type as the caller set it.
    read_types(doc.get(), xml::root_of(doc), record);
    read_fields(doc.get(), xml::root_of(doc), record);
  }
  const TM_MAD_TYPE tm_mad = get_datastore_tm_mad(record.datastore_id);
  // A datastore whose TM_MAD cannot be read makes the image unusable, even when DISK_TYPE is
  // already known.
  if (tm_mad == TM_MAD_NONE) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": wrong datastore TM_MAD" << std::endl;
    return 1;
  }
  // The disk type is derived only when the document did not supply one.
  if (record.disk_type == DISK_TYPE_NONE &&
      derive_disk_type(__PRETTY_FUNCTION__, record.datastore_id, tm_mad, record.disk_type) != 0) {
    return 1;
  }
  // want_md5 carries through to the LVM choice: when it is true, a block image is signed by its
  // device MD5 instead of its LV UUID.
  if (!calculate_unique_signature(record, tm_mad, want_md5)) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't calculate image unique signature" << std::endl;
    return 1;
  }
  return 0;
}

int get_image_name(const std::string& id, std::string& name) {
  const xml::Document doc = show_image(__PRETTY_FUNCTION__, id, false);
  if (!doc) return 1;
  // Every NAME child's text is joined; an image without NAME yields an empty name and still
  // returns 0.
  name = xml::joined_texts(doc.get(), xml::root_of(doc), "NAME");
  return 0;
}

int get_image_name_and_owner(const std::string& id, std::string& name, std::string& owner) {
  const xml::Document doc = show_image(__PRETTY_FUNCTION__, id, false);
  if (!doc) return 1;
  name = xml::joined_texts(doc.get(), xml::root_of(doc), "NAME");
  // UNAME is read the same way, so a missing owner also comes back empty with success.
  owner = xml::joined_texts(doc.get(), xml::root_of(doc), "UNAME");
  return 0;
}

int get_image_id(const std::string& image, std::string& id) {
  {
    const xml::Document doc = show_image(__PRETTY_FUNCTION__, image, false);
    if (!doc) return 1;
    // The document is freed when this block ends, before the emptiness check below.
    id = xml::joined_texts(doc.get(), xml::root_of(doc), "ID");
  }
  // An empty ID, whether from a missing element or empty text, counts as a failure.
  if (id.empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": got empty ID for image " << image << std::endl;
    return 1;
  }
  return 0;
}

int get_image_state(const std::string& image, int& state) {
  std::string text;
  {
    const xml::Document doc = show_image(__PRETTY_FUNCTION__, image, false);
    if (!doc) return 1;
    text = xml::joined_texts(doc.get(), xml::root_of(doc), "STATE");
  }
  if (text.empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": Got empty STATE for image " << image << std::endl;
    return 1;
  }
  // The STATE text is converted by to_int only after the emptiness check.
  state = xml::to_int(text);
  return 0;
}

int get_image_source(const std::string& image, std::string& source) {
  // Catches exceptions from running the command or parsing, so this function reports failure only
  // through its return value.
  try {
    const xml::Document doc = show_image(__PRETTY_FUNCTION__, image, true);
    if (!doc) return 1;
    const xmlNode* element = xml::first_child_named(xml::root_of(doc), "SOURCE");
    // A missing SOURCE returns 1 without writing a record.
    if (element == nullptr) return 1;
    source = xml::text_of(doc.get(), element);
    return 0;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    return 1;
  }
}

// Appends to ids without clearing it first; the IDs keep the pool's order, and duplicates are
// kept.
int get_image_list(std::vector<std::string>& ids) {
  const commands::Run result = commands::run(commands::list_documents(commands::oneimage));
  if (!result.ok()) {
    commands::report_shape_a(__PRETTY_FUNCTION__, result);
    return 1;
  }
  // Uses the message set that writes "Document" with a capital D for a failed parse.
  const xml::Document doc = xml::parse_with_root(result.out, "IMAGE_POOL", __PRETTY_FUNCTION__, pool_parse_capital);
  if (!doc) return 1;
  for (const xmlNode* image : xml::children_named(xml::root_of(doc), "IMAGE")) {
    for (const xmlNode* id : xml::children_named(image, "ID")) ids.push_back(xml::text_of(doc.get(), id));
  }
  return 0;
}

// Appends the NAME of each pool image to names.
int get_available_image_names(std::vector<std::string>& names) {
  const commands::Run result = commands::run(commands::list_documents(commands::oneimage));
  if (!result.ok()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": command " << result.command << " produced an error"
                                 << std::endl;
    KrLogStream(KrLogLvl::Error) << "Command output: " << result.shown() << std::endl;
    return 1;
  }
  // A failed parse gets its own message here; only the wrong-root text comes from pool_parse.
  const xml::Document doc = xml::parse_shared_with_root(result.out, "IMAGE_POOL", __PRETTY_FUNCTION__,
                                                        ": can't parse xml data", pool_parse.wrong_root);
  if (!doc) return 1;
  const xmlNode* root = xml::root_of(doc);
  for (const xmlNode* image : xml::children_named(root, "IMAGE")) {
    for (const xmlNode* name : xml::children_named(image, "NAME")) names.push_back(xml::text_of(doc.get(), name));
  }
  // An empty list is only a warning, and the function still returns 0.
  if (names.empty()) {
    KrLogStream(KrLogLvl::Warning) << __PRETTY_FUNCTION__ << ": got empty list of image names" << std::endl;
  }
  return 0;
}

// Looks for an exact, case-sensitive match of name. It returns false both when no image has that
// name and when the pool cannot be read.
bool does_image_name_exist(const std::string& name) {
  const commands::Run result = commands::run(commands::list_documents(commands::oneimage));
  if (!result.ok()) {
    commands::report_shape_a(__PRETTY_FUNCTION__, result);
    return false;
  }
  const xml::Document doc = xml::parse_with_root(result.out, "IMAGE_POOL", __PRETTY_FUNCTION__, pool_parse);
  if (!doc) return false;
  for (const xmlNode* image : xml::children_named(xml::root_of(doc), "IMAGE")) {
    for (const xmlNode* element : xml::children_named(image, "NAME")) {
      if (xml::text_of(doc.get(), element) == name) return true;
    }
  }
  return false;
}

bool does_image_exist_by_id(const std::string& id) {
  return commands::shows(commands::oneimage, id);
}

// Re-reads the image's current SOURCE and DISK_TYPE, recomputes its signature, and returns true
// only when that equals record.unique_signature.
bool does_image_exist(const oneimage& record, bool allow_uuid) {
  CurrentImage current;
  {
    const commands::Run result = commands::run(commands::show_document(commands::oneimage, record.id));
    if (!result.ok()) {
      commands::report_shape_a(__PRETTY_FUNCTION__, result);
      return false;
    }
    const xml::Document doc = xml::parse_shared_with_root(result.out, "IMAGE", __PRETTY_FUNCTION__,
                                                          ": failed to parse xml doc", image_parse.wrong_root);
    if (!doc) return false;
    current = read_current_image(doc.get(), xml::root_of(doc));
  }
  if (!current.has_source) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't get source of image ID: " << record.id << std::endl;
    return false;
  }
  const TM_MAD_TYPE tm_mad = get_datastore_tm_mad(record.datastore_id);
  if (tm_mad == TM_MAD_NONE) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": wrong datastore TM_MAD" << std::endl;
    return false;
  }
  if (current.disk_type == DISK_TYPE_NONE &&
      derive_disk_type(__PRETTY_FUNCTION__, record.datastore_id, tm_mad, current.disk_type) != 0) {
    return false;
  }
  // If the recorded signature has MD5 length, it is recomputed as an MD5 even when allow_uuid is
  // set, so like is compared with like.
  const bool recorded_md5 = record.unique_signature.size() == MD5SUM_LENGHT;
  KrLogStream(KrLogLvl::Info) << __PRETTY_FUNCTION__ << ": determining unique signature for image source: "
                              << current.source << std::endl;
  std::string signature;
  int computed = 1;
  switch (current.disk_type) {
    case DISK_TYPE_FILE:
    case DISK_TYPE_BLOCK:
      computed = current_file_or_block_signature(current, allow_uuid && !recorded_md5, signature);
      // Returns with no further record, because the resolver has already logged the failure.
      if (computed < 0) return false;  // the link resolution wrote its own record
      break;
    case DISK_TYPE_RBD:
      // A Ceph image recorded without a signature is the same image as long as its ID exists.
      if (record.unique_signature.empty()) {
        // With no recorded signature, signature stays empty too, so the comparison below succeeds
        // whenever the image ID still shows.
        computed = does_image_exist_by_id(record.id) ? 0 : 1;
      } else {
        // Uses the current SOURCE, not the recorded one, so a moved image produces a different id.
        computed = get_ceph_image_id_of_datastore(record.datastore_id, current.source, signature);
      }
      break;
    default:
      KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": unsupported disk type: "
                                   << disk_type_to_str(current.disk_type) << std::endl;
      return false;
  }
  if (computed != 0) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't determine unique signature for the image source: "
                                 << current.source << std::endl;
    return false;
  }
  // A plain string comparison; an MD5 is never matched against a UUID because of the recorded_md5
  // choice above.
  if (signature != record.unique_signature) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": unique signature is wrong, Image ID: " << record.id
                                 << std::endl;
    return false;
  }
  return true;
}

// Scans the pool in ID order and copies the first image whose computed signature equals signature
// into record. Returns 0 on a match and 1 when none matches or the list cannot be read.
int find_image_by_unique_signature(const std::string& signature, oneimage& record) {
  std::vector<std::string> ids;
  if (get_image_list(ids) != 0) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't get list of image IDs" << std::endl;
    return 1;
  }
  // Each candidate's signature is computed in the same form as the one sought: a sought value of
  // MD5 length makes LVM images use their device MD5.
  const bool want_md5 = signature.size() == MD5SUM_LENGHT;
  for (const std::string& id : ids) {
    oneimage candidate;
    // One image that cannot be examined (an unknown driver, a kernel image on a block device, a
    // malformed document) must not hide a later one that matches.
    bool readable = false;
    try {
      // get_attributes may throw, for example from std::stoull on a bad SIZE value, and that is
      // caught below.
      readable = get_image_attributes(id, candidate, want_md5) == 0;
    } catch (const std::exception& e) {
      KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    }
    if (!readable) {
      KrLogStream(KrLogLvl::Warning) << __PRETTY_FUNCTION__ << ": can't get attributes for image: " << id
                                     << ", passing over it" << std::endl;
      continue;
    }
    if (candidate.unique_signature != signature) {
      KrLogStream(KrLogLvl::Info) << " skip" << std::endl;
      continue;
    }
    KrLogStream(KrLogLvl::Info) << " correct image was found" << std::endl;
    // Only a matching candidate reaches record; when nothing matches, record is left untouched.
    record = candidate;
    return 0;
  }
  return 1;
}

int get_image_virtual_size(const std::string& file, bool force_share, const std::string& host, std::uint64_t& size) {
  // The whole JSON document is read: "virtual-size" of its top object is the image's, whatever
  // the nodes below it report.
  const std::string info = std::string(commands::qemu_img) + " info " + (force_share ? "--force-share " : "") +
                           "--output=json -- " + commands::quoted(file);
  // An empty host or the local host runs qemu-img directly; any other host runs it through ssh.
  const commands::Run result =
      commands::run(commands::is_empty_or_local_host(host) ? info : commands::through_ssh(host, info));
  if (!result.ok()) {
    commands::report_shape_c(__PRETTY_FUNCTION__, result);
    return 1;
  }
  // Output that is empty but successful is rejected before parsing.
  if (result.out.empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": got empty virtual size for image: " << file << std::endl;
    return 1;
  }
  boost::system::error_code error;
  const boost::json::value document = boost::json::parse(result.out, error);
  const boost::json::object* top = error ? nullptr : document.if_object();
  const boost::json::value* value = top != nullptr ? top->if_contains("virtual-size") : nullptr;
  // Boost.JSON stores a non-negative integer that fits in int64 as int64, so most sizes arrive
  // here as int64; negative values and non-integers are rejected.
  if (value == nullptr || !(value->is_uint64() || (value->is_int64() && value->as_int64() >= 0))) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't read virtual-size of image: " << file << std::endl;
    KrLogStream(KrLogLvl::Error) << "Command output: " << result.shown() << std::endl;
    return 1;
  }
  // For example, 10737418240 arrives as int64 and is cast unchanged to uint64.
  size = value->is_uint64() ? value->as_uint64() : static_cast<std::uint64_t>(value->as_int64());
  return 0;
}

int delete_image(const std::string& image) {
  // The image name or ID is quoted, and the command's success alone decides between 0 and 1.
  const commands::Run result = commands::run(std::string(commands::oneimage) + " delete " + commands::quoted(image));
  if (result.ok()) return 0;
  commands::report_shape_d(__PRETTY_FUNCTION__, ": unable to delete image: " + image, result);
  return 1;
}

// Turns any exception raised while parsing or saving the file into a logged return value of 1.
int convert_image_xml(const std::string& file) {
  try {
    return convert_image_file(__PRETTY_FUNCTION__, file);
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace kr_opennebula_common
