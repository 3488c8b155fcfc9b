#include "opennebula_xml.h"

#include <climits>
#include <cstring>

#include <libxml/parser.h>

#include "kr_logger.h"

namespace kr_opennebula_common::xml {

namespace {

// No network access for external entities, and no parser messages on standard error.
constexpr int parse_options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

struct XmlCharFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

}  // namespace

Document parse_text(const std::string& text) {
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
  const std::unique_ptr<xmlChar, XmlCharFree> text(xmlNodeListGetString(doc, element->children, 1));
  return text ? std::string(reinterpret_cast<const char*>(text.get())) : std::string();
}

std::vector<xmlNode*> children_named(const xmlNode* parent, const char* name) {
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
  for (const xmlNode* child : children_named(parent, name)) joined += text_of(doc, child);
  return joined;
}

Document parse_with_root(const std::string& text, const char* root_name, const std::string& signature,
                         const ParseMessages& messages) {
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

}  // namespace kr_opennebula_common::xml
