// OpenNebula VM templates: the saved template file (disks naming their images by name and owner),
// its editors, the queries about a template and its images, and the deletion of a template clone.
#include <exception>
#include <string>
#include <vector>

#include "kr_logger.h"
#include "opennebula.h"
#include "opennebula_commands.h"
#include "opennebula_xml.h"

namespace kr_opennebula_common {

namespace {

constexpr xml::ParseMessages create_parse = {": document not parsed successfully", ": empty document: ",
                                             ": document of the wrong type, root node != VMTEMPLATE: "};
constexpr xml::ParseMessages name_parse = {": document not parsed successfully", ": empty document",
                                           ": document of the wrong type, root node != VMTEMPLATE"};
constexpr xml::ParseMessages images_parse = {": document not parsed successfully", ": empty document",
                                             ": document of the wrong type, root node != VMTEMPLATE: "};

// Writes one Error record, the signature followed by the exception text. Most public wrappers
// below use it so that a thrown exception becomes a return value of 1 instead of leaving the
// function.
void report_exception(const std::string& signature, const std::exception& e) {
  KrLogStream(KrLogLvl::Error) << signature << ": " << e.what() << std::endl;
}

// What the VMTEMPLATE document says before its TEMPLATE.
struct TemplateHeader {
  std::string name;
  std::string owner;
  xmlNode* templ = nullptr;
};

// Walks the root's children in order and stops at the first TEMPLATE, so NAME or UNAME elements
// after it are never read. Several NAME elements are concatenated, not replaced. When the root has
// no TEMPLATE, templ stays nullptr and the caller treats that as failure.
TemplateHeader read_template_header(xmlDoc* doc, xmlNode* root) {
  TemplateHeader header;
  for (xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (xml::is_element(child, "TEMPLATE")) {
      header.templ = child;
      break;
    }
    if (xml::is_element(child, "NAME")) {
      header.name += xml::text_of(doc, child);
    } else if (xml::is_element(child, "UNAME")) {
      header.owner += xml::text_of(doc, child);
    }
  }
  return header;
}

// Replaces the IMAGE_ID child of a disk by IMAGE and IMAGE_UNAME: the image's name and its own
// owner, under which OpenNebula finds it again (the template's owner may be another user).
int name_image_of_disk(const std::string& signature, xmlNode* disk, xmlNode* image_id, const std::string& id,
                       xmlNode*& appended) {
  std::string name;
  std::string owner;
  // The name and owner are looked up before the disk is touched, so a failed or empty lookup
  // returns 1 with IMAGE_ID still in place.
  if (get_image_name_and_owner(id, name, owner) != 0) return 1;
  if (name.empty() || owner.empty()) {
    KrLogStream(KrLogLvl::Error) << signature << ": got no name or no owner of the image with ID: " << id
                                 << std::endl;
    return 1;
  }
  xml::remove_node(image_id);
  xmlNode* image = xml::append_text_child(disk, "IMAGE", name);
  if (image == nullptr) {
    KrLogStream(KrLogLvl::Error) << signature << ": can't change image ID to image name in XML structure" << std::endl;
    return 1;
  }
  // Only the first node appended across calls is recorded. rewrite_disk stops its walk there, so
  // the IMAGE and IMAGE_UNAME children added here are never visited as if they were original
  // children.
  if (appended == nullptr) appended = image;
  KrLogStream(KrLogLvl::Info) << "Change image ID: " << id << " to image name: " << name << " in XML template file"
                              << std::endl;
  if (xml::append_text_child(disk, "IMAGE_UNAME", owner) == nullptr) {
    KrLogStream(KrLogLvl::Error) << signature << ": can't add IMAGE_UNAME to XML structure" << std::endl;
    return 1;
  }
  KrLogStream(KrLogLvl::Info) << "Add IMAGE_UNAME : " << owner << " to XML template file" << std::endl;
  return 0;
}

// A disk that names its image by IMAGE_ID (and by no IMAGE before it) names it by name instead.
int rewrite_disk(const std::string& signature, xmlDoc* doc, xmlNode* disk) {
  xmlNode* appended = nullptr;
  // Example: the children [IMAGE_ID 5, SIZE] become [SIZE, IMAGE name, IMAGE_UNAME owner]. The
  // walk visits IMAGE_ID, then SIZE, then meets `appended` and stops. An IMAGE met first ends the
  // walk with success, but any IMAGE_ID before it has already been rewritten by then.
  for (xmlNode* child = disk->children; child != nullptr && child != appended;) {
    // The next sibling is taken before the call because name_image_of_disk unlinks `child` from
    // the list.
    xmlNode* const next = child->next;
    if (xml::is_element(child, "IMAGE")) return 0;
    if (xml::is_element(child, "IMAGE_ID") &&
        name_image_of_disk(signature, disk, child, xml::text_of(doc, child), appended) != 0) {
      return 1;
    }
    child = next;
  }
  return 0;
}

int write_template_file(const std::string& signature, const std::string& templ, const std::string& file,
                        const std::string& new_name) {
  // Fetches the template's XML description. On failure, both the command and its output are
  // recorded.
  const commands::Run result = commands::run(commands::show_document(commands::onetemplate, templ));
  if (!result.ok()) {
    KrLogStream(KrLogLvl::Error) << signature << ": command: " << result.command << std::endl;
    KrLogStream(KrLogLvl::Error) << result.shown() << std::endl;
    return 1;
  }
  const xml::Document doc = xml::parse_with_root(result.out, "VMTEMPLATE", signature, create_parse);
  if (!doc) return 1;
  const TemplateHeader header = read_template_header(doc.get(), xml::root_of(doc));
  if (header.templ == nullptr) {
    KrLogStream(KrLogLvl::Error) << signature << ": no TEMPLATE in the description of template: " << templ
                                 << std::endl;
    return 1;
  }
  // Each DISK directly under TEMPLATE is rewritten in document order. The first failure returns 1
  // before anything is saved, so no file is written.
  for (xmlNode* disk : xml::children_named(header.templ, "DISK")) {
    if (rewrite_disk(signature, doc.get(), disk) != 0) return 1;
  }
  // An empty new_name keeps the name read from the template's own NAME.
  const std::string restore_name = new_name.empty() ? header.name : new_name;
  KrLogStream(KrLogLvl::Info) << "Template will be restored with the name: " << restore_name << std::endl;
  return xml::save_template_with_name(signature, doc.get(), header.templ, restore_name, file) ? 0 : 1;
}

int rename_images_in_file(const std::string& signature, const std::string& file, const std::vector<oneimage>& images) {
  // The file is a saved template whose root is TEMPLATE, as written by write_template_file.
  const xml::Document doc = xml::parse_file_with_root(file, "TEMPLATE", signature, xml::saved_template_parse);
  if (!doc) return 1;
  // Every IMAGE of every DISK must match some image's `name`. For example, an IMAGE reading
  // "disk-a" with images holding {name "disk-a", new_name "disk-a-copy"} becomes "disk-a-copy". An
  // IMAGE with no match returns 1 before saving, leaving the file as it was, although earlier
  // renames exist in memory only.
  for (const xmlNode* disk : xml::children_named(xml::root_of(doc), "DISK")) {
    for (xmlNode* element : xml::children_named(disk, "IMAGE")) {
      const std::string name = xml::text_of(doc.get(), element);
      bool matched = false;
      for (const oneimage& image : images) {  // with several equal names the last one wins
        if (image.name != name) continue;
        xml::set_text(element, image.new_name);
        matched = true;
      }
      if (!matched) {
        KrLogStream(KrLogLvl::Error) << signature << ": can't find an image in the archive that corresponds to: "
                                     << name << std::endl;
        return 1;
      }
    }
  }
  return xml::save_or_report(signature, doc.get(), file) ? 0 : 1;
}

int read_template_name(const std::string& signature, const std::string& templ, std::string& name) {
  const commands::Run result = commands::run(commands::show_document(commands::onetemplate, templ) + " ");
  if (!result.ok()) {
    commands::report_shape_b(signature, result);
    return 1;
  }
  const xml::Document doc = xml::parse_with_root(result.out, "VMTEMPLATE", signature, name_parse);
  if (!doc) return 1;
  // Only the first NAME child of the root is read. A NAME with empty text still returns 0 with an
  // empty name.
  const xmlNode* element = xml::first_child_named(xml::root_of(doc), "NAME");
  if (element == nullptr) {
    KrLogStream(KrLogLvl::Error) << signature << ": can't find template name" << std::endl;
    return 1;
  }
  name = xml::text_of(doc.get(), element);
  return 0;
}

// How one disk of a template names its image.
struct DiskImage {
  std::string id;    // IMAGE_ID, when the disk has one
  std::string name;  // IMAGE, looked up only for a disk without IMAGE_ID
};

// The image of every disk, in disk order; false after the records of a failure.
bool template_disk_images(const std::string& signature, const std::string& templ, std::vector<DiskImage>& disks) {
  const commands::Run result = commands::run(commands::show_document(commands::onetemplate, templ) + " ");
  if (!result.ok()) {
    commands::report_shape_b(signature, result);
    return false;
  }
  const xml::Document doc = xml::parse_with_root(result.out, "VMTEMPLATE", signature, images_parse);
  if (!doc) return false;
  // Every TEMPLATE section of the root is scanned, not just the first. Disks are appended in
  // document order.
  for (const xmlNode* section : xml::children_named(xml::root_of(doc), "TEMPLATE")) {
    for (const xmlNode* disk : xml::children_named(section, "DISK")) {
      DiskImage image;
      // When a disk has several IMAGE_ID or several IMAGE children, the last one's text is kept.
      for (const xmlNode* id : xml::children_named(disk, "IMAGE_ID")) image.id = xml::text_of(doc.get(), id);
      for (const xmlNode* name : xml::children_named(disk, "IMAGE")) image.name = xml::text_of(doc.get(), name);
      // A disk naming neither an ID nor a name is skipped, so the list can be shorter than the
      // number of DISK elements.
      if (!image.id.empty() || !image.name.empty()) disks.push_back(image);
    }
  }
  return true;
}

// Every disk counts, whether it names its image by ID or by name: an image left out of the list
// would be left out of the backup.
int list_template_images(const std::string& signature, const std::string& templ, std::vector<std::string>& ids) {
  std::vector<DiskImage> disks;
  if (!template_disk_images(signature, templ, disks)) return 1;
  // A disk with an ID is listed without any lookup, even if it also names an image. Only a disk
  // named solely by IMAGE has its ID looked up. On the first failed lookup the function returns 1,
  // and `ids` keeps the entries already appended; the vector is never cleared first.
  for (const DiskImage& disk : disks) {
    if (!disk.id.empty()) {
      ids.push_back(disk.id);
      continue;
    }
    std::string id;
    if (get_image_id(disk.name, id) != 0) {
      KrLogStream(KrLogLvl::Error) << signature << ": can't get ID of the image '" << disk.name << "'" << std::endl;
      return 1;
    }
    ids.push_back(id);
  }
  return 0;
}

int read_template_images(const std::string& signature, const std::string& templ, std::vector<oneimage>& images) {
  std::vector<std::string> ids;
  // Goes through the public get_simple_template_image_list, so an exception there is recorded
  // under that function's signature and arrives here as a return value of 1.
  if (get_simple_template_image_list(templ, ids) != 0) {
    KrLogStream(KrLogLvl::Error) << signature << ": can't get simple template image list of: " << templ << std::endl;
    return 1;
  }
  // Attributes are fetched one ID at a time, in disk order. The first failure returns 1, and
  // `images` keeps the entries appended so far.
  for (const std::string& id : ids) {
    oneimage image;
    if (get_image_attributes(id, image, false) != 0) return 1;
    images.push_back(image);
  }
  return 0;
}

// The texts that begin these functions' records.
constexpr const char* create_template_signature =
    "int kr_opennebula_common::create_template_xml(const string&, const string&, const string&)";
constexpr const char* change_name_signature =
    "int kr_opennebula_common::change_name_in_template_xml(const string&, const string&)";
constexpr const char* change_image_name_signature =
    "int kr_opennebula_common::change_image_name_in_template_xml(const string&, const std::vector<oneimage>&)";
constexpr const char* image_list_signature =
    "int kr_opennebula_common::get_template_image_list(const string&, std::vector<oneimage>&)";
constexpr const char* delete_signature = "int kr_opennebula_common::delete_template(const string&)";

}  // namespace

// write_template_file and its helpers report their own failures. Only exceptions are caught here,
// recorded under the fixed signature text.
int create_template_xml(const std::string& templ, const std::string& file, const std::string& new_name) {
  try {
    return write_template_file(create_template_signature, templ, file, new_name);
  } catch (const std::exception& e) {
    report_exception(create_template_signature, e);
    return 1;
  }
}

int change_name_in_template_xml(const std::string& file, const std::string& new_name) {
  try {
    // Renaming is left to rename_saved_template, which receives the message text used when the
    // change fails.
    return xml::rename_saved_template(change_name_signature, file, new_name, ": can't change template name in the file: ");
  } catch (const std::exception& e) {
    report_exception(change_name_signature, e);
    return 1;
  }
}

int change_image_name_in_template_xml(const std::string& file, const std::vector<oneimage>& images) {
  try {
    return rename_images_in_file(change_image_name_signature, file, images);
  } catch (const std::exception& e) {
    report_exception(change_image_name_signature, e);
    return 1;
  }
}

// The compiler's text for this function serves as the record prefix here, whereas
// create_template_xml and the functions near it use the fixed texts defined above.
int get_template_name(const std::string& templ, std::string& name) {
  try {
    return read_template_name(__PRETTY_FUNCTION__, templ, name);
  } catch (const std::exception& e) {
    report_exception(__PRETTY_FUNCTION__, e);
    return 1;
  }
}

int get_template_name_from_file(const std::string& file, std::string& name) {
  try {
    // Reading is left to read_saved_template_name, which receives the message text used when no
    // name can be read from the file.
    return xml::read_saved_template_name(__PRETTY_FUNCTION__, file, name, ": can't get template name from the file: ");
  } catch (const std::exception& e) {
    report_exception(__PRETTY_FUNCTION__, e);
    return 1;
  }
}

// No try block here, so an exception from commands::shows reaches the caller.
bool does_template_name_exist(const std::string& templ) {
  return commands::shows(commands::onetemplate, templ);
}

int get_simple_template_image_list(const std::string& templ, std::vector<std::string>& ids) {
  try {
    return list_template_images(__PRETTY_FUNCTION__, templ, ids);
  } catch (const std::exception& e) {
    report_exception(__PRETTY_FUNCTION__, e);
    return 1;
  }
}

int get_template_image_list(const std::string& templ, std::vector<oneimage>& images) {
  try {
    return read_template_images(image_list_signature, templ, images);
  } catch (const std::exception& e) {
    // Unlike the other wrappers, this one records the exception with ": exception: " between the
    // signature and the text, rather than through report_exception.
    KrLogStream(KrLogLvl::Error) << image_list_signature << ": exception: " << e.what() << std::endl;
    return 1;
  }
}

int delete_template(const std::string& templ) {
  // The template is passed through commands::quoted before being placed in the command line. No
  // exception is caught here, so one thrown by commands::run reaches the caller.
  const commands::Run result =
      commands::run(std::string(commands::onetemplate) + " delete " + commands::quoted(templ) + " --recursive");
  if (!result.ok()) {
    // A failure writes three Error records: the template, the command, and its output.
    KrLogStream(KrLogLvl::Error) << delete_signature << ": unable to delete template clone: " << templ << std::endl;
    KrLogStream(KrLogLvl::Error) << delete_signature << ": command: " << result.command << std::endl;
    KrLogStream(KrLogLvl::Error) << "Command output: " << result.shown() << std::endl;
    return 1;
  }
  KrLogStream(KrLogLvl::Info) << "Delete template clone: " << templ << std::endl;
  return 0;
}

}  // namespace kr_opennebula_common
