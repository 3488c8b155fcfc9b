/*
 * Wraps libxml2 for the OpenNebula queries: documents are parsed from command output or from files
 * without network access or parser messages, owned by Document, and read through walks over
 * children by name and through text extraction. The parse_*_with_root helpers add the check of the
 * root's name and log the caller's messages after its signature. The editing helpers put text in
 * as text nodes, and saved TEMPLATE files are rewritten through save_or_report, which replaces the
 * file only once the whole new content and its attributes are in place.
 */
#include "opennebula_xml.h"

#include <climits>
#include <cstring>

#include <libxml/parser.h>

#include "kr_file_io.h"
#include "kr_logger.h"
#include "opennebula.h"

namespace kr_opennebula_common::xml {

namespace {

// No network access for external entities, and no parser messages on standard error.
constexpr int parse_options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Deleter for strings that libxml2 allocates, such as the results of xmlNodeListGetString and
// xmlDocDumpFormatMemory.
struct XmlCharFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

const xmlChar* as_xml(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

}  // namespace

Document parse_text(const std::string& text) {
  // xmlReadMemory takes an int length, so text longer than INT_MAX is refused as unparsed rather
  // than cut short.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return Document(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, parse_options));
}

Document parse_file(const std::string& path) { return Document(xmlReadFile(path.c_str(), nullptr, parse_options)); }

xmlNode* root_of(const Document& doc) { return doc ? xmlDocGetRootElement(doc.get()) : nullptr; }

bool is_element(const xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::string text_of(xmlDoc* doc, const xmlNode* element) {
  // With inLine set, entity references are replaced by their text; an element without children
  // gives a null string and so "". `element` must not be null.
  const std::unique_ptr<xmlChar, XmlCharFree> text(xmlNodeListGetString(doc, element->children, 1));
  return text ? std::string(reinterpret_cast<const char*>(text.get())) : std::string();
}

std::vector<xmlNode*> children_named(const xmlNode* parent, const char* name) {
  // The matches are copied into a vector, so a caller may unlink and free them while looping, as
  // save_template_with_name does with NAME.
  std::vector<xmlNode*> found;
  for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (is_element(child, name)) found.push_back(child);
  }
  return found;
}

xmlNode* first_child_named(const xmlNode* parent, const char* name) {
  for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (is_element(child, name)) return child;
  }
  return nullptr;
}

std::string joined_texts(xmlDoc* doc, const xmlNode* parent, const char* name) {
  std::string joined;
  // Example: children <A>x</A><A>y</A>, joined over A, give "xy".
  for (const xmlNode* child : children_named(parent, name)) joined += text_of(doc, child);
  return joined;
}

Document parse_with_root(const std::string& text, const char* root_name, const std::string& signature,
                         const ParseMessages& messages) {
  // Failures are checked in order: no document, no root element, a root of another name; only the
  // first that applies is logged.
  Document doc = parse_text(text);
  if (!doc) {
    KrLogStream(KrLogLvl::Error) << signature << messages.not_parsed << std::endl;
    return nullptr;
  }
  const xmlNode* root = root_of(doc);
  if (root == nullptr) {
    KrLogStream(KrLogLvl::Error) << signature << messages.empty << std::endl;
    return nullptr;
  }
  if (!is_element(root, root_name)) {
    KrLogStream(KrLogLvl::Error) << signature << messages.wrong_root << std::endl;
    return nullptr;
  }
  return doc;
}

Document parse_file_with_root(const std::string& file, const char* root_name, const std::string& signature,
                              const ParseMessages& messages) {
  Document doc = parse_file(file);
  if (!doc) {
    KrLogStream(KrLogLvl::Error) << signature << messages.not_parsed << file << std::endl;
    return nullptr;
  }
  const xmlNode* root = root_of(doc);
  if (root == nullptr) {
    KrLogStream(KrLogLvl::Error) << signature << messages.empty << file << std::endl;
    return nullptr;
  }
  if (!is_element(root, root_name)) {
    KrLogStream(KrLogLvl::Error) << signature << messages.wrong_root << file << std::endl;
    return nullptr;
  }
  return doc;
}

Document parse_shared_with_root(const std::string& text, const char* root_name, const std::string& signature,
                                const char* parse_message, const char* wrong_root_message) {
  xmlDoc* parsed = nullptr;
  // parse_xml_document hands over a raw xmlDoc; it is wrapped right after success, so the
  // wrong-root return below frees it.
  if (parse_xml_document(text, parsed) != 0) {
    if (*parse_message != '\0') KrLogStream(KrLogLvl::Error) << signature << parse_message << std::endl;
    return nullptr;
  }
  Document doc(parsed);
  if (!is_element(root_of(doc), root_name)) {
    KrLogStream(KrLogLvl::Error) << signature << wrong_root_message << std::endl;
    return nullptr;
  }
  return doc;
}

// std::stoi throws std::invalid_argument for text without leading digits and std::out_of_range
// beyond int; text after the digits is ignored, so "12abc" reads 12.
int to_int(const std::string& text) { return std::stoi(text, nullptr, 10); }

void set_text(xmlNode* element, const std::string& text) {
  // Setting null content first drops every child; the text then goes in as one literal text node.
  xmlNodeSetContent(element, nullptr);
  xmlNodeAddContentLen(element, as_xml(text.c_str()), static_cast<int>(text.size()));
}

xmlNode* append_text_child(xmlNode* parent, const char* name, const std::string& text) {
  // xmlNewTextChild escapes `text`, so "&" is stored as a character and not read as an entity.
  return xmlNewTextChild(parent, nullptr, as_xml(name), as_xml(text.c_str()));
}

void remove_node(xmlNode* node) {
  // Unlinking first detaches the node from its parent and siblings, so nothing left in the
  // document points at the freed memory.
  xmlUnlinkNode(node);
  xmlFreeNode(node);
}

void make_root(xmlDoc* doc, xmlNode* element) {
  // `element` usually lies inside the old root; unlinking it first keeps it from being freed along
  // with that root below.
  xmlUnlinkNode(element);
  xmlNode* old_root = xmlDocSetRootElement(doc, element);
  if (old_root != nullptr) xmlFreeNode(old_root);
}

namespace {

// Writes the indented document to a temporary file beside `file` and renames it over `file`;
// false with why in `failure`.
bool save_atomically(xmlDoc* doc, const std::string& file, std::string& failure) {
  xmlChar* raw = nullptr;
  int size = 0;
  xmlDocDumpFormatMemory(doc, &raw, &size, 1);
  const std::unique_ptr<xmlChar, XmlCharFree> buffer(raw);
  // A null buffer or a negative size means no text was produced, and no file is touched.
  if (!buffer || size < 0) {
    failure = "the document cannot be laid out as text";
    return false;
  }
  // Private until it has the owner, ACL and mode of the file it replaces: the old file's mode may
  // be narrower than the umask allows. The content goes in first, since a write by a user who is
  // not root clears the set-id bits. A new file is readable by all.
  korvane::ReplacingFile temporary(file, 0600);
  // The order matters: the file is committed over `file` only after the write and the take-over of
  // owner, attributes and mode have both succeeded.
  const bool saved =
      temporary.write(std::string_view(reinterpret_cast<const char*>(buffer.get()), static_cast<std::size_t>(size))) &&
      temporary.take_over_owner_attributes_and_mode(0644) && temporary.commit();
  if (!saved) failure = temporary.failure();
  return saved;
}

}  // namespace

bool save_or_report(const std::string& signature, xmlDoc* doc, const std::string& file) {
  std::string failure;
  if (save_atomically(doc, file, failure)) return true;
  KrLogStream(KrLogLvl::Error) << signature << ": can't save: " << file << ": " << failure << std::endl;
  return false;
}

bool save_template_with_name(const std::string& signature, xmlDoc* doc, xmlNode* templ, const std::string& name,
                             const std::string& file) {
  // The root is replaced first, so the NAME search and append below work on the element that will
  // be saved.
  make_root(doc, templ);
  // A template may carry a NAME of its own; the saved file holds one NAME, the restore name.
  for (xmlNode* own_name : children_named(templ, "NAME")) remove_node(own_name);
  // Appended after the removals, the new NAME is the root's last child, where the readers look for
  // it.
  if (append_text_child(templ, "NAME", name) == nullptr) {
    KrLogStream(KrLogLvl::Error) << signature << ": can't add template new name in XML structure" << std::endl;
    return false;
  }
  return save_or_report(signature, doc, file);
}

int rename_saved_template(const std::string& signature, const std::string& file, const std::string& new_name,
                          const char* no_name_message) {
  const Document doc = parse_file_with_root(file, "TEMPLATE", signature, saved_template_parse);
  if (!doc) return 1;
  const std::vector<xmlNode*> names = children_named(root_of(doc), "NAME");
  if (names.empty()) {
    KrLogStream(KrLogLvl::Error) << signature << no_name_message << file << std::endl;
    return 1;
  }
  // The restore name stays the one NAME, also in a file that an earlier build saved with two.
  set_text(names.back(), new_name);
  // Example: NAME elements [old, restore] leave one NAME, the former last, holding new_name; with
  // a single NAME the loop removes nothing.
  for (auto name = names.begin(); name + 1 != names.end(); ++name) remove_node(*name);
  return save_or_report(signature, doc.get(), file) ? 0 : 1;
}

int read_saved_template_name(const std::string& signature, const std::string& file, std::string& name,
                             const char* no_name_message) {
  const Document doc = parse_file_with_root(file, "TEMPLATE", signature, saved_template_parse);
  if (!doc) return 1;
  const std::vector<xmlNode*> names = children_named(root_of(doc), "NAME");
  if (names.empty()) {
    KrLogStream(KrLogLvl::Error) << signature << no_name_message << file << std::endl;
    return 1;
  }
  // The last NAME is read, so a file with the template's own NAME before the restore name still
  // gives the restore name.
  name = text_of(doc.get(), names.back());
  return 0;
}

}  // namespace kr_opennebula_common::xml
