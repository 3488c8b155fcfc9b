// OpenNebula datastores: existence, type, driver, free space, safe directories and the choice of
// a datastore with room for some data.
#include <cstdint>
#include <exception>
#include <string>

#include "kr_logger.h"
#include "kr_quoting.h"
#include "opennebula.h"
#include "opennebula_commands.h"
#include "opennebula_xml.h"

namespace kr_opennebula_common {

namespace {

// These are the texts xml::parse_with_root appends to the signature for a document that fails to
// parse, is empty or has a root other than DATASTORE.
constexpr xml::ParseMessages datastore_parse = {
    ": document not parsed successfully", ": empty document", ": document of the wrong type, root node != DATASTORE"};
// The driver and free-space queries spell "Document" with a capital D.
constexpr xml::ParseMessages datastore_parse_capital = {
    ": Document not parsed successfully", ": empty document", ": document of the wrong type, root node != DATASTORE"};
constexpr xml::ParseMessages pool_parse = {": document not parsed successfully", ": empty document",
                                           ": document of the wrong type, root node != DATASTORE_POOL"};

// Free space of a pool entry as an unsigned number: OpenNebula may print a negative FREE_MB for
// an over-committed datastore, which has no room at all.
std::uint64_t free_mb_of(const std::string& text) {
  // std::stoll throws on text that is not a number; get_any_datastore_by_type catches that. For
  // example, "-120" gives 0 and "512" gives 512.
  const long long value = std::stoll(text, nullptr, 10);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// This holds what choose_datastore needs of one DATASTORE in the pool. type -1 and free_mb 0 stand
// in when the element is missing, and driver_matches stays false unless a TM_MAD equals the wanted
// driver.
struct PoolEntry {
  std::string id;
  int type = -1;
  std::uint64_t free_mb = 0;
  bool driver_matches = false;
};

PoolEntry read_pool_entry(xmlDoc* doc, const xmlNode* datastore, TM_MAD_TYPE tm_mad) {
  PoolEntry entry;
  for (const xmlNode* child = datastore->children; child != nullptr; child = child->next) {
    if (xml::is_element(child, "ID")) {
      entry.id = xml::text_of(doc, child);
    } else if (xml::is_element(child, "TYPE")) {
      entry.type = xml::to_int(xml::text_of(doc, child));
    } else if (xml::is_element(child, "FREE_MB")) {
      entry.free_mb = free_mb_of(xml::text_of(doc, child));
    } else if (xml::is_element(child, "TM_MAD") && tm_mad != TM_MAD_NONE) {
      entry.driver_matches = xml::text_of(doc, child) == tm_mad_to_str(tm_mad);
    }
  }
  return entry;
}

bool fits(const PoolEntry& entry, int type, std::uint64_t mb) {
  // Free space must exceed the request strictly: with mb = 1024, a datastore with FREE_MB 1024 is
  // passed over and one with 1025 fits. System datastores also need the wanted driver, so a system
  // request with TM_MAD_NONE never fits.
  if (entry.type != type || entry.free_mb <= mb) return false;
  return type != DATASTORE_TYPE_SYSTEM || entry.driver_matches;
}

// The document `onedatastore show` prints of datastore `ds`; empty, with the failure logged under
// `signature` in the caller's words, when the command failed or printed no DATASTORE document.
xml::Document datastore_document(const std::string& ds, const std::string& signature,
                                 void (*report_failure)(const std::string&, const commands::Run&),
                                 const xml::ParseMessages& messages) {
  // The caller's report_failure shapes the failure record, so each public query keeps its own
  // wording.
  const commands::Run result = commands::run(commands::show_document(commands::onedatastore, ds));
  if (!result.ok()) {
    report_failure(signature, result);
    return {};
  }
  return xml::parse_with_root(result.out, "DATASTORE", signature, messages);
}

// Takes the first datastore of the pool listing, in document order, that fits. It returns 0 with
// `id` set, or 1 after an Error record when the command, the parse or the search fails.
int choose_datastore(const std::string& signature, int type, TM_MAD_TYPE tm_mad, std::uint64_t mb, std::string& id) {
  const commands::Run result = commands::run(commands::list_documents(commands::onedatastore));
  if (!result.ok()) {
    commands::report_shape_b(signature, result);
    return 1;
  }
  const xml::Document doc = xml::parse_with_root(result.out, "DATASTORE_POOL", signature, pool_parse);
  if (!doc) return 1;
  for (const xmlNode* datastore : xml::children_named(xml::root_of(doc), "DATASTORE")) {
    const PoolEntry entry = read_pool_entry(doc.get(), datastore, tm_mad);
    if (!fits(entry, type, mb)) continue;
    // A fitting entry without an ID ends the search rather than moving on to the next entry.
    if (entry.id.empty()) {
      KrLogStream(KrLogLvl::Error) << signature << ": got empty datastore ID" << std::endl;
      return 1;
    }
    id = entry.id;
    return 0;
  }
  KrLogStream(KrLogLvl::Error) << signature << ": can't find no suitable datastore for the datastore type: "
                               << korvane::double_quoted(std::to_string(type)) << std::endl;
  return 1;
}

}  // namespace

bool does_datastore_exist(const std::string& ds) {
  return commands::shows(commands::onedatastore, ds);
}

int get_datastore_type(const std::string& ds, int& type) {
  // type starts as -1, so a failed query or a missing TYPE element leaves that value for the check
  // below.
  type = -1;
  {
    // The document lives only inside this block, so it is freed before the failure check and its
    // record.
    const xml::Document doc =
        datastore_document(ds, __PRETTY_FUNCTION__, commands::report_shape_a, datastore_parse);
    if (!doc) return 1;
    if (const xmlNode* element = xml::first_child_named(xml::root_of(doc), "TYPE")) {
      type = xml::to_int(xml::text_of(doc.get(), element));
    }
  }
  if (type == -1) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't get type of datastore ID: "
                                 << korvane::double_quoted(ds) << std::endl;
    return 1;
  }
  return 0;
}

TM_MAD_TYPE get_datastore_tm_mad(const std::string& ds) {
  // Any std::exception on the way is logged and ends as TM_MAD_NONE, the same answer as a missing
  // TM_MAD element.
  try {
    const xml::Document doc =
        datastore_document(ds, __PRETTY_FUNCTION__, commands::report_shape_b, datastore_parse_capital);
    if (!doc) return TM_MAD_NONE;
    const xmlNode* element = xml::first_child_named(xml::root_of(doc), "TM_MAD");
    return element == nullptr ? TM_MAD_NONE : tm_mad_from_str(xml::text_of(doc.get(), element));
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    return TM_MAD_NONE;
  }
}

int get_datastore_capacity_mb(const std::string& ds, int& mb) {
  try {
    const xml::Document doc =
        datastore_document(ds, __PRETTY_FUNCTION__, commands::report_shape_b, datastore_parse_capital);
    if (!doc) return 1;
    const xmlNode* element = xml::first_child_named(xml::root_of(doc), "FREE_MB");
    // A missing FREE_MB element counts as success and leaves `mb` as the caller set it.
    if (element == nullptr) return 0;
    const std::string text = xml::text_of(doc.get(), element);
    if (text.empty()) {
      KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": got empty FREE_MB value for datastore with ID " << ds
                                   << std::endl;
      return 1;
    }
    // Unlike free_mb_of, this does not clamp the value; the converted text is stored as it is.
    mb = xml::to_int(text);
    return 0;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    return 1;
  }
}

int get_safe_dirs_from_datastore(const std::string& ds, std::string& dirs) {
  std::string joined;
  {
    const xml::Document doc =
        datastore_document(ds, __PRETTY_FUNCTION__, commands::report_shape_a, datastore_parse);
    if (!doc) return 1;
    for (const xmlNode* templ : xml::children_named(xml::root_of(doc), "TEMPLATE")) {
      // The SAFE_DIRS texts of every TEMPLATE are appended one after another without a separator.
      joined += xml::joined_texts(doc.get(), templ, "SAFE_DIRS");
    }
  }
  // `dirs` is written even when empty, and only after the document has been freed.
  dirs = joined;
  if (dirs.empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": got empty SAFE_DIRS value" << std::endl;
    return 1;
  }
  return 0;
}

int get_datastore_ceph_access(const std::string& ds, ceph_access& access) {
  const xml::Document doc = datastore_document(ds, __PRETTY_FUNCTION__, commands::report_shape_a, datastore_parse);
  if (!doc) return 1;
  for (const xmlNode* templ : xml::children_named(xml::root_of(doc), "TEMPLATE")) {
    const std::string pool = xml::joined_texts(doc.get(), templ, "POOL_NAME");
    const std::string user = xml::joined_texts(doc.get(), templ, "CEPH_USER");
    // Only non-empty values overwrite `access`, so fields the caller set beforehand survive a
    // datastore without them, and a later TEMPLATE wins over an earlier one. The function returns
    // 0 whenever the document parsed.
    if (!pool.empty()) access.pool = pool;
    if (!user.empty()) access.user = user;
  }
  return 0;
}

int get_any_datastore_by_type(int type, TM_MAD_TYPE tm_mad, const unsigned int& mb, std::string& id) {
  // Only a chosen datastore's ID is handed back, so that a caller ignoring the result cannot
  // use one that was merely visited.
  id.clear();
  try {
    // `mb` widens from unsigned int to std::uint64_t here. A FREE_MB that is not a number makes
    // std::stoll throw, and the catch below turns that into 1 with `id` empty.
    return choose_datastore(__PRETTY_FUNCTION__, type, tm_mad, mb, id);
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << std::endl;
    id.clear();
    return 1;
  }
}

int get_any_image_datastore(const unsigned int& mb, std::string& id) {
  // Image datastores ignore the driver: TM_MAD_NONE skips the TM_MAD comparison in
  // read_pool_entry.
  return get_any_datastore_by_type(DATASTORE_TYPE_IMAGE, TM_MAD_NONE, mb, id);
}

int get_any_system_datastore_by_tm_mad(TM_MAD_TYPE tm_mad, const unsigned int& mb, std::string& id) {
  return get_any_datastore_by_type(DATASTORE_TYPE_SYSTEM, tm_mad, mb, id);
}

}  // namespace kr_opennebula_common
