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

// Parses `text` and checks that its root element is `root_name`. On failure writes the Error
// record `signature` + the matching message and returns null.
Document parse_with_root(const std::string& text, const char* root_name, const std::string& signature,
                         const ParseMessages& messages);

}  // namespace kr_opennebula_common::xml
