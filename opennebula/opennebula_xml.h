// XML reading shared by the OpenNebula library: an owner for parsed documents, element text and
// walks over the element children of a node (in document order, direct children only).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <libxml/tree.h>

namespace kr_opennebula_common::xml {

struct DocumentFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
// A parsed document, freed on every path.
using Document = std::unique_ptr<xmlDoc, DocumentFree>;

// The document of a command's output; null when the text is no XML. Parser messages are not
// printed (the callers log their own records).
Document parse_text(const std::string& text);
// The document of a file; null when it cannot be read or is no XML.
Document parse_file(const std::string& path);

// The root element, null when there is none.
xmlNode* root_of(const Document& doc);

// True for an element node of exactly this name.
bool is_element(const xmlNode* node, const char* name);

// The text of an element (CDATA included); "" for an element without text.
std::string text_of(xmlDoc* doc, const xmlNode* element);

// The element children of `parent` with this name, in document order.
std::vector<xmlNode*> children_named(const xmlNode* parent, const char* name);
// The first of them, null when there is none.
xmlNode* first_child_named(const xmlNode* parent, const char* name);
// The texts of all of them, joined without separator.
std::string joined_texts(xmlDoc* doc, const xmlNode* parent, const char* name);

// The three parse failures every query reports in its own words.
struct ParseMessages {
  const char* not_parsed;
  const char* empty;
  const char* wrong_root;
};

// The messages of a saved TEMPLATE file (a VM's or a VM template's), each followed by its path.
inline constexpr ParseMessages saved_template_parse = {": document not parsed successfully: ", ": empty document: ",
                                                       ": document of the wrong type, root node != TEMPLATE: "};

// Parses `text` and checks that its root element is `root_name`. On failure writes the Error
// record `signature` + the matching message and returns null.
Document parse_with_root(const std::string& text, const char* root_name, const std::string& signature,
                         const ParseMessages& messages);
// The same for a saved file: each message is followed by the file's path.
Document parse_file_with_root(const std::string& file, const char* root_name, const std::string& signature,
                              const ParseMessages& messages);

// Parses `text` through parse_xml_document, which writes its own records of a failure, and checks
// that the root element is `root_name`. `parse_message` follows a parse failure (nothing when it
// is empty), `wrong_root_message` a root of another name; each after `signature`. Null on failure.
Document parse_shared_with_root(const std::string& text, const char* root_name, const std::string& signature,
                                const char* parse_message, const char* wrong_root_message);

// A number in a document: decimal, whatever leading zeros it has.
int to_int(const std::string& text);

// ---- Editing ----------------------------------------------------------------------------------
// Text goes into elements as text nodes, never through the entity parser: xmlNodeSetContent and
// xmlNewChild read "&" as the start of an entity and leave the element empty.

// Replaces whatever `element` holds by `text`, taken literally.
void set_text(xmlNode* element, const std::string& text);
// Appends to `parent` a child element `name` holding `text` literally; null when it cannot be made.
xmlNode* append_text_child(xmlNode* parent, const char* name, const std::string& text);
// Takes `node` out of its document and frees it.
void remove_node(xmlNode* node);
// Makes `element` the root of `doc`; the old root and whatever else it held are freed.
void make_root(xmlDoc* doc, xmlNode* element);

// Writes the indented document to a temporary file beside `file` and renames it over `file`, so
// that a failed save leaves the old file whole. An existing file keeps its owner, group, extended
// attributes (its ACL among them) and permissions; when any of them cannot be kept (a save by a
// user who is not root over another user's file), the save fails and the file stays as it was.
// A saver who is not root cannot see `trusted.*` attributes, so the new file goes without them.
// A symbolic link at `file` stays, and the file it names is replaced, in that file's directory.
// A new file is the saver's, mode 0644. A failure writes the Error record `signature`
// ": can't save: " file ": " and why.
bool save_or_report(const std::string& signature, xmlDoc* doc, const std::string& file);

// ---- Saved TEMPLATE files -----------------------------------------------------------------------
// A VM's or a VM template's description, saved with the TEMPLATE element as its root and the
// name it is restored under as the root's one NAME, its last child. Files saved by earlier builds
// may also hold the template's own NAME before it: the last NAME is the restore name.

// Makes `templ` the root of `doc`, replaces any NAME of its own by NAME `name` as its last child
// and saves the document as `file`; false after an Error record.
bool save_template_with_name(const std::string& signature, xmlDoc* doc, xmlNode* templ, const std::string& name,
                             const std::string& file);
// The restore name of the saved `file` set to `new_name`, any other NAME removed; 1 after an Error
// record, which reads `signature` + `no_name_message` + file when the file has no NAME.
int rename_saved_template(const std::string& signature, const std::string& file, const std::string& new_name,
                          const char* no_name_message);
// The restore name of the saved `file`; 1 after an Error record, as rename_saved_template.
int read_saved_template_name(const std::string& signature, const std::string& file, std::string& name,
                             const char* no_name_message);

}  // namespace kr_opennebula_common::xml
