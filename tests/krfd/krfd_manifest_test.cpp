// The manifest as the archive's last member: what krfd writes reads back as it was, names that
// are not UTF-8 included, and a manifest that is not one of this format, or is one with a field
// missing or of the wrong kind, is refused with the reason.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "krfd_error.h"
#include "manifest.h"

namespace {

using krfd::Manifest;
using krfd::ManifestEntry;

// Builds one manifest that puts every entry kind and edge value through the writer: a file, a
// symlink whose name and target hold bytes that are not valid UTF-8 and whose mtime is -5, a
// sparse file of 1ull << 40 = 1099511627776 bytes with a uid of -1, a gid of 4294967295 and a
// defect of "changed", and a hardlink to the first entry. It also holds two defects, one whose
// source and name are not UTF-8.
Manifest sample() {
  Manifest manifest;
  manifest.created = "2026-12-14T20:00:00Z";
  manifest.compression = "fast";
  // 0644 is octal, which is 420 in decimal; the JSON cases below write the same mode as 420.
  ManifestEntry file{"tree/f", "file", 77, 0644, 1234, 5678, "user", "group", 1500000000, std::string(64, 'a'), "",
                     false, ""};
  ManifestEntry odd{std::string("tree/\xff\xfe name"), "symlink", 0, 0777, 0, 0, "", "", -5, "",
                    std::string("\xc3\x28 target"), false, ""};
  ManifestEntry sparse{"tree/holes", "file", 1ull << 40, 0600, -1, 4294967295, "\xe9t\xe9", "", 0, std::string(64, 'b'),
                       "", true, "changed"};
  ManifestEntry link{"tree/link", "hardlink", 0, 0644, 1, 1, "a", "b", 7, "", "tree/f", false, ""};
  manifest.entries = {file, odd, sparse, link};
  manifest.defects = {{"/src/gone", "tree/gone", "missing"}, {std::string("/src/\xff"), std::string("tree/\xff"), "unreadable"}};
  return manifest;
}

// Compares field by field so that a failure names the field that differs. EXPECT rather than
// ASSERT lets every differing field of one entry be reported at once.
void expect_same(const ManifestEntry& want, const ManifestEntry& got) {
  EXPECT_EQ(want.name, got.name);
  EXPECT_EQ(want.type, got.type);
  EXPECT_EQ(want.size, got.size);
  EXPECT_EQ(want.mode, got.mode);
  EXPECT_EQ(want.uid, got.uid);
  EXPECT_EQ(want.gid, got.gid);
  EXPECT_EQ(want.uname, got.uname);
  EXPECT_EQ(want.gname, got.gname);
  EXPECT_EQ(want.mtime, got.mtime);
  EXPECT_EQ(want.sha256, got.sha256);
  EXPECT_EQ(want.target, got.target);
  EXPECT_EQ(want.sparse, got.sparse);
  EXPECT_EQ(want.defect, got.defect);
}

// A full write-then-read round trip; nothing written may be lost or changed, including the
// non-UTF-8 bytes and the 64-character digests.
TEST(KrfdManifest, ReadsBackWhatWasWritten) {
  const Manifest written = sample();
  const Manifest read = krfd::manifest_from_json(krfd::manifest_to_json(written));
  EXPECT_EQ(read.created, written.created);
  EXPECT_EQ(read.compression, written.compression);
  // ASSERT stops the test here when the counts differ, so the loop below never indexes past the
  // end of the shorter list.
  ASSERT_EQ(read.entries.size(), written.entries.size());
  for (std::size_t i = 0; i < written.entries.size(); ++i) {
    // Tags any failure inside expect_same with the entry's index, since the compared fields alone
    // do not say which entry failed.
    SCOPED_TRACE(i);
    expect_same(written.entries[i], read.entries[i]);
  }
  // Defects get the same guard as entries before their fields are compared one index at a time.
  ASSERT_EQ(read.defects.size(), written.defects.size());
  for (std::size_t i = 0; i < written.defects.size(); ++i) {
    EXPECT_EQ(read.defects[i].source, written.defects[i].source);
    EXPECT_EQ(read.defects[i].name, written.defects[i].name);
    EXPECT_EQ(read.defects[i].reason, written.defects[i].reason);
  }
}

// A meta file made from the manifest's text as the archive holds it is the one made entry by entry.
TEST(KrfdManifest, AMetaFileTakesTheArchivesManifestTextOverAsItWouldWriteIt) {
  // The archive facts start empty and are set field by field below, with a path that is not UTF-8
  // and a reference to an older meta file.
  krfd::MetaFile meta{sample(), {}};
  meta.archive.path = "/store/T1/\xff.krfd";
  meta.archive.size = 12345;
  meta.archive.sha256 = std::string(64, 'c');
  meta.archive.cipher = "aes256";
  meta.archive.settings["level"] = "fast";
  meta.archive.reference_meta = "/old.meta";
  // The manifest serialized once, as it would lie in the archive; meta_to_json given a pointer to
  // this text must embed it and give the same output as building the manifest entry by entry.
  const std::string manifest_text = krfd::manifest_to_json(meta.manifest);
  EXPECT_EQ(krfd::meta_to_json(meta, &manifest_text), krfd::meta_to_json(meta));
  // The embedded text must still read back as the four entries of sample().
  EXPECT_EQ(krfd::meta_from_json(krfd::meta_to_json(meta, &manifest_text)).manifest.entries.size(), 4u);
  // Valid JSON, but a meta file rather than a manifest; meta_to_json must refuse it with
  // krfd::Error rather than embed it.
  const std::string not_a_manifest = "{\"format\":\"krfd-meta\"}\n";
  EXPECT_THROW(krfd::meta_to_json(meta, &not_a_manifest), krfd::Error);
}

// Fields the reader does not know, and keys in another order, are no fault.
TEST(KrfdManifest, TakesFieldsInAnyOrderAndLeavesUnknownOnesAlone) {
  // Keys run in the reverse of the usual order, and "later" and "extra" are members the reader
  // does not know. The mode is 420, which is 0644.
  const Manifest read = krfd::manifest_from_json(
      R"({"entries":[{"mtime":3,"gid":2,"uid":1,"mode":420,"size":5,"type":"file","name":"a","later":{"x":[1]}}],)"
      R"("defects":[],"compression":"None","created":"c","version":1,"format":"krfd-manifest","extra":[{}]})");
  ASSERT_EQ(read.entries.size(), 1u);
  // The members the JSON leaves out are expected to read as empty strings and false.
  expect_same(ManifestEntry{"a", "file", 5, 0644, 1, 2, "", "", 3, "", "", false, ""}, read.entries[0]);
}

// The two documents that carry a manifest, read by one reader under one set of rules. In a case's
// text and message, @F stands for the document's format and @O for the other one's.
struct Document {
  // The document's own format name, which replaces @F.
  const char* format;
  // The other document's format name, which replaces @O; it lets a case hand each reader the
  // format it must refuse.
  const char* other;
  // True when the text goes to meta_from_json; false when it goes to manifest_from_json.
  bool meta;
};
const Document manifest_document{"krfd-manifest", "krfd-meta", false};
const Document meta_document{"krfd-meta", "krfd-manifest", true};

// Replaces every @F, then every @O. For the meta document, "not a @F document" becomes "not a
// krfd-meta document". The search restarts where the mark was replaced, which ends only because
// neither format name contains a mark.
std::string for_document(std::string text, const Document& document) {
  for (const auto& [mark, word] : {std::pair{"@F", document.format}, std::pair{"@O", document.other}}) {
    // Each mark is two characters long, hence the fixed length of 2 in replace.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) text.replace(at, 2, word);
  }
  return text;
}

// The meta reader returns a whole MetaFile, and only its manifest is compared, so both documents
// are checked by one set of expectations.
Manifest read_as(const Document& document, const std::string& text) {
  return document.meta ? krfd::meta_from_json(text).manifest : krfd::manifest_from_json(text);
}

// A JSON object as its members' texts in order, so that a case drops, changes or repeats one.
class Members {
 public:
  // Keeps the members in the order given and keeps repeated keys, which the duplicate-key cases
  // rely on.
  Members(std::initializer_list<std::pair<std::string, std::string>> members) : members_(members) {}

  // The member's value replaced, or the member added at the end.
  Members with(const std::string& key, const std::string& value) const {
    // Each method works on a copy, so one base such as entry() or top() can be changed in several
    // ways without the changes adding up.
    Members changed = *this;
    // Only the first member with the key is replaced; a later repeat from twice stays as it was.
    const auto found = std::find_if(changed.members_.begin(), changed.members_.end(),
                                    [&](const auto& member) { return member.first == key; });
    // An absent key is appended, so with also adds members such as name_hex, extra or later.
    if (found == changed.members_.end()) return changed.twice(key, value);
    found->second = value;
    return changed;
  }
  Members without(const std::string& key) const {
    Members changed = *this;
    // Removes every member with the key, repeats included.
    std::erase_if(changed.members_, [&](const auto& member) { return member.first == key; });
    return changed;
  }
  // The member once more, at the end.
  Members twice(const std::string& key, const std::string& value) const {
    Members changed = *this;
    changed.members_.emplace_back(key, value);
    return changed;
  }

  // Values go in as raw JSON text and keys are not escaped, so a caller quotes its own strings. A
  // comma comes before each member except the first, which is found by the text being still just
  // "{". Members {{"a","1"},{"b","2"}} give {"a":1,"b":2}; no members give {}.
  std::string text() const {
    std::string text = "{";
    for (const auto& [key, value] : members_) text += (text.size() > 1 ? ",\"" : "\"") + key + "\":" + value;
    return text + "}";
  }
  // A list holding exactly this one object, as entries and defects take it.
  std::string list() const { return "[" + text() + "]"; }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// The smallest entry both readers accept, plus uname, gname and sha256, which the accepted cases
// also show to be optional. Mode 420 is 0644.
Members entry() {
  return {{"name", R"("a")"}, {"type", R"("file")"}, {"size", "1"},      {"mode", "420"},    {"uid", "0"},
          {"gid", "0"},       {"uname", R"("u")"},   {"gname", R"("g")"}, {"mtime", "0"}, {"sha256", R"("5891")"}};
}
// A defect with each of its three required members.
Members defect() { return {{"source", R"("/s")"}, {"name", R"("s")"}, {"reason", R"("missing")"}}; }
// The archive facts of a meta file; format is optional, as the accepted case without it shows.
Members archive() {
  return {{"path", R"("/a.krfd")"}, {"size", "5"}, {"sha256", R"("a7c8")"}, {"format", R"("pax")"}};
}
// A reference to an older meta file; packed is optional, and so is the whole reference.
Members reference() { return {{"meta", R"("/old.meta")"}, {"packed", R"("full copy")"}}; }

// Whole in either document: the members only a meta file knows are unknown ones to a manifest.
Members top() {
  // Format is the @F mark, filled in per document by for_document. Entries and defects hold one
  // element each, which InBothDocuments counts.
  return {{"format", R"("@F")"},
          {"version", "1"},
          {"created", R"("c")"},
          {"compression", R"("fast")"},
          {"complete", "true"},
          {"entries", entry().list()},
          {"defects", defect().list()},
          {"archive", archive().text()},
          {"settings", R"({"level":"fast"})"},
          {"reference", reference().text()}};
}

// Each with_ helper swaps one nested member of the otherwise whole document and returns text that
// still holds the @F mark.
std::string with_entry(const Members& changed) { return top().with("entries", changed.list()).text(); }
std::string with_defect(const Members& changed) { return top().with("defects", changed.list()).text(); }
std::string with_archive(const Members& changed) { return top().with("archive", changed.text()).text(); }
std::string with_reference(const Members& changed) { return top().with("reference", changed.text()).text(); }

struct Accepted {
  std::string label;
  std::string text;
};

// gtest prints a failing parameter through this, so a failure shows the case's label rather than
// its bytes.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.label; }

class KrfdManifestAccepted : public ::testing::TestWithParam<Accepted> {};

// Every accepted case must read in both documents and give the one entry and the one defect that
// top() holds.
TEST_P(KrfdManifestAccepted, InBothDocuments) {
  for (const auto& document : {manifest_document, meta_document}) {
    SCOPED_TRACE(document.format);
    // The marks are replaced before reading, so the format matches the reader it is given.
    const Manifest read = read_as(document, for_document(GetParam().text, document));
    EXPECT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.defects.size(), 1u);
  }
}

// The name generator uses each label as the test name, so labels must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Documents, KrfdManifestAccepted,
    ::testing::Values(
        Accepted{"whole", top().text()},
        Accepted{"without_a_reference", top().without("reference").text()},
        // Fields that tell nothing, the archive's format and whether the pack was complete, too.
        Accepted{"without_optional_fields",
                 top()
                     .without("complete")
                     .with("entries", entry().without("uname").without("gname").without("sha256").list())
                     .with("archive", archive().without("format").text())
                     .with("reference", reference().without("packed").text())
                     .text()},
        Accepted{"hexadecimal_of_either_case", with_entry(entry().without("name").with("name_hex", R"("FFfe61")"))},
        // A key is once in each object: the same key in two objects, or one inside another, is no fault.
        Accepted{"a_key_in_two_objects",
                 top()
                     .with("extra", R"([{"x":1},{"x":{"x":[{"x":1}]}}])")
                     .with("entries", entry().with("later", R"({"name":1})").list())
                     .text()}),
    [](const auto& info) { return info.param.label; });

// A meta file holds what a manifest does and where the archive lies; the fields of its archive
// and reference take the rules of an entry's.
TEST(KrfdManifest, ReadsAMetaFilesArchiveAndReference) {
  // Path is given only as path_hex, beside the optional record_id, signature and encryption
  // members.
  const Members facts = archive()
                            .without("path")
                            .with("path_hex", R"("2fff")")
                            .with("record_id", R"("T1/r")")
                            .with("signature", R"("/a.sig")")
                            .with("encryption", R"("aes256")");
  const krfd::MetaFile meta = krfd::meta_from_json(for_document(with_archive(facts), meta_document));
  // The hex "2fff" is read as the bytes of "/\xff", so a path that is not UTF-8 survives.
  EXPECT_EQ(meta.archive.path, "/\xff");
  EXPECT_EQ(meta.archive.record_id, "T1/r");
  EXPECT_EQ(meta.archive.size, 5u);
  EXPECT_EQ(meta.archive.sha256, "a7c8");
  EXPECT_EQ(meta.archive.signature, "/a.sig");
  // The archive's "encryption" member is stored in the cipher field.
  EXPECT_EQ(meta.archive.cipher, "aes256");
  // Settings are compared by serializing them with Boost.JSON, since they are kept as a JSON
  // object rather than as text.
  EXPECT_EQ(boost::json::serialize(meta.archive.settings), R"({"level":"fast"})");
  EXPECT_EQ(meta.archive.reference_meta, "/old.meta");
  // Without a reference member, reference_meta stays an empty optional rather than an empty path.
  EXPECT_FALSE(krfd::meta_from_json(for_document(top().without("reference").text(), meta_document))
                   .archive.reference_meta.has_value());
}

// Whom a case is a fault to: a member only the meta file knows is an unknown one, and left alone,
// in a manifest.
enum class RefusedBy { both, meta_file };

// One refused case: its text with marks, the prefix the error message must begin with, and which
// readers refuse it.
struct Refused {
  std::string label;
  std::string text;
  std::string said;  // how the error begins
  // Most cases are refused by both readers, so both is the default and only meta-only cases name
  // meta_file.
  RefusedBy by = RefusedBy::both;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.label; }

class KrfdManifestRefused : public ::testing::TestWithParam<Refused> {};

// Every case is tried in both documents, with the marks in both the text and the expected message
// replaced first.
TEST_P(KrfdManifestRefused, SaysWhyInBothDocuments) {
  const auto& c = GetParam();
  for (const auto& document : {manifest_document, meta_document}) {
    SCOPED_TRACE(document.format);
    const std::string text = for_document(c.text, document);
    // A member only a meta file knows is unknown to the manifest reader and left alone, so these
    // cases must pass there without any error.
    if (c.by == RefusedBy::meta_file && !document.meta) {
      EXPECT_NO_THROW(read_as(document, text));
      continue;
    }
    // A read that returns is a failure; an exception other than krfd::Error escapes the catch, and
    // gtest counts it as a failure too.
    try {
      read_as(document, text);
      ADD_FAILURE() << "accepted";
    } catch (const krfd::Error& error) {
      // rfind(prefix, 0) == 0 checks that the message starts with the expected text, so what
      // follows the prefix, such as a parser's own detail, may vary.
      EXPECT_EQ(std::string(error.what()).rfind(for_document(c.said, document), 0), 0u) << error.what();
    }
  }
}

// Followed by ": " and the parser's detail when the text is not JSON at all; used bare when the
// JSON is of the wrong format or shape.
const std::string not_one = "not a @F document";
// Begins every message about a missing member or a member of the wrong kind.
const std::string malformed = "malformed @F document: ";
// Followed by the repeated key and "appears twice", at any depth, in known and unknown members
// alike.
const std::string twice = malformed + "the key ";

// Each required field missing and of a wrong kind; a wrong kind of each other field.
INSTANTIATE_TEST_SUITE_P(
    Documents, KrfdManifestRefused,
    ::testing::Values(
        Refused{"not_json", "{\"format\":", not_one + ": "},
        Refused{"text_after_it", top().text() + " x", not_one + ": "},
        Refused{"a_list", "[1,2]", not_one},
        Refused{"the_other_format", top().with("format", R"("@O")").text(), not_one},
        Refused{"no_format", top().without("format").text(), not_one},
        Refused{"format_not_a_string", top().with("format", "1").text(), not_one},
        Refused{"another_version", top().with("version", "2").text(), "unknown version of @F"},
        Refused{"no_version", top().without("version").text(), malformed + "it has no version"},
        Refused{"version_a_string", top().with("version", R"("1")").text(),
                malformed + "its version is not a whole number"},
        Refused{"version_integral_double", top().with("version", "1.0").text(),
                malformed + "its version is not a whole number"},
        Refused{"no_created", top().without("created").text(), malformed + "it has no created"},
        Refused{"created_not_a_string", top().with("created", "1").text(), malformed + "its created is not a string"},
        Refused{"no_compression", top().without("compression").text(), malformed + "it has no compression"},
        Refused{"compression_an_object", top().with("compression", "{}").text(),
                malformed + "its compression holds a list or an object"},
        Refused{"complete_not_a_boolean", top().with("complete", "1").text(),
                malformed + "its complete is not true or false"},
        Refused{"no_entries", top().without("entries").text(), malformed + "it has no entries"},
        Refused{"entries_not_a_list", top().with("entries", "{}").text(), malformed + "its entries are not a list"},
        Refused{"no_defects", top().without("defects").text(), malformed + "it has no defects"},
        Refused{"defects_not_a_list", top().with("defects", "null").text(), malformed + "its defects are not a list"},
        Refused{"element_not_an_object", top().with("entries", "[1]").text(),
                malformed + "an element of its lists is not an object"},
        Refused{"element_a_list", top().with("defects", "[[]]").text(),
                malformed + "an element of its lists is a list"},

        Refused{"entry_without_name", with_entry(entry().without("name")), malformed + "an element has no name"},
        Refused{"entry_without_type", with_entry(entry().without("type")), malformed + "an element has no type"},
        Refused{"entry_without_size", with_entry(entry().without("size")), malformed + "an element has no size"},
        Refused{"entry_without_mode", with_entry(entry().without("mode")), malformed + "an element has no mode"},
        Refused{"entry_without_uid", with_entry(entry().without("uid")), malformed + "an element has no uid"},
        Refused{"entry_without_gid", with_entry(entry().without("gid")), malformed + "an element has no gid"},
        Refused{"entry_without_mtime", with_entry(entry().without("mtime")), malformed + "an element has no mtime"},
        Refused{"name_not_a_string", with_entry(entry().with("name", "7")),
                malformed + "the name of an element is not a string"},
        Refused{"name_an_object", with_entry(entry().with("name", "{}")),
                malformed + "the name of an element holds a list or an object"},
        Refused{"type_not_a_string", with_entry(entry().with("type", "1")),
                malformed + "the type of an element is not a string"},
        Refused{"size_a_string", with_entry(entry().with("size", R"("1")")),
                malformed + "the size of an element is not a whole number"},
        Refused{"size_integral_double", with_entry(entry().with("size", "1.0")),
                malformed + "the size of an element is not a whole number"},
        Refused{"negative_size", with_entry(entry().with("size", "-1")),
                malformed + "the size of an element is out of range"},
        Refused{"mode_integral_double", with_entry(entry().with("mode", "420.0")),
                malformed + "the mode of an element is not a whole number"},
        Refused{"mode_too_large", with_entry(entry().with("mode", "4294967296")),
                malformed + "the mode of an element is out of range"},
        Refused{"uid_a_string", with_entry(entry().with("uid", R"("0")")),
                malformed + "the uid of an element is not a whole number"},
        Refused{"uid_too_large", with_entry(entry().with("uid", "9223372036854775808")),
                malformed + "the uid of an element is out of range"},
        Refused{"gid_integral_double", with_entry(entry().with("gid", "0e0")),
                malformed + "the gid of an element is not a whole number"},
        Refused{"mtime_a_boolean", with_entry(entry().with("mtime", "true")),
                malformed + "the mtime of an element is not a whole number"},
        Refused{"uname_not_a_string", with_entry(entry().with("uname", "1")),
                malformed + "the uname of an element is not a string"},
        Refused{"gname_null", with_entry(entry().with("gname", "null")),
                malformed + "the gname of an element is not a string"},
        Refused{"sha256_not_a_string", with_entry(entry().with("sha256", "1")),
                malformed + "the sha256 of an element is not a string"},
        Refused{"target_a_list", with_entry(entry().with("target", "[]")),
                malformed + "the target of an element holds a list or an object"},
        Refused{"sparse_a_string", with_entry(entry().with("sparse", R"("true")")),
                malformed + "the sparse of an element is not true or false"},
        Refused{"defect_not_a_string", with_entry(entry().with("defect", "1")),
                malformed + "the defect of an element is not a string"},
        Refused{"defect_without_source", with_defect(defect().without("source")),
                malformed + "an element has no source"},
        Refused{"defect_without_name", with_defect(defect().without("name")), malformed + "an element has no name"},
        Refused{"defect_without_reason", with_defect(defect().without("reason")),
                malformed + "an element has no reason"},
        Refused{"reason_not_a_string", with_defect(defect().with("reason", "1")),
                malformed + "the reason of an element is not a string"},

        Refused{"name_hex_of_odd_length", with_entry(entry().without("name").with("name_hex", R"("abc")")),
                malformed + "bad hexadecimal name"},
        Refused{"name_hex_with_a_minus", with_entry(entry().without("name").with("name_hex", R"("-1")")),
                malformed + "bad hexadecimal name"},
        Refused{"name_hex_with_a_plus", with_entry(entry().without("name").with("name_hex", R"("+1")")),
                malformed + "bad hexadecimal name"},
        Refused{"name_hex_not_a_digit", with_entry(entry().without("name").with("name_hex", R"("0g")")),
                malformed + "bad hexadecimal name"},
        Refused{"name_hex_with_a_space", with_entry(entry().without("name").with("name_hex", R"(" 1")")),
                malformed + "bad hexadecimal name"},
        Refused{"uname_hex_not_a_string", with_entry(entry().without("uname").with("uname_hex", "61")),
                malformed + "the uname_hex of an element is not a string"},
        Refused{"source_hex_not_a_digit", with_defect(defect().without("source").with("source_hex", R"("2z")")),
                malformed + "bad hexadecimal source"},

        Refused{"a_top_key_twice", top().twice("created", R"("d")").text(), twice + "created appears twice"},
        Refused{"entries_twice", top().twice("entries", entry().list()).text(), twice + "entries appears twice"},
        Refused{"format_twice", top().twice("format", R"("@F")").text(), twice + "format appears twice"},
        Refused{"an_unknown_top_key_twice", top().with("extra", "1").twice("extra", "2").text(),
                twice + "extra appears twice"},
        Refused{"an_entry_key_twice", with_entry(entry().twice("size", "1")), twice + "size appears twice"},
        Refused{"an_unknown_entry_key_twice", with_entry(entry().with("later", "1").twice("later", "1")),
                twice + "later appears twice"},
        Refused{"name_and_name_hex", with_entry(entry().with("name_hex", R"("61")")),
                malformed + "an element holds both name and name_hex"},
        Refused{"a_defect_key_twice", with_defect(defect().twice("reason", R"("missing")")),
                twice + "reason appears twice"},
        Refused{"a_key_twice_in_an_unknown_member", top().with("extra", R"([{"x":{"y":1,"y":1}}])").text(),
                twice + "y appears twice"},
        Refused{"an_archive_key_twice", with_archive(archive().twice("path", R"("/b.krfd")")),
                twice + "path appears twice"},
        Refused{"a_settings_key_twice", top().with("settings", R"({"level":"fast","level":"best"})").text(),
                twice + "level appears twice"},
        Refused{"a_reference_key_twice", with_reference(reference().twice("meta", R"("/old.meta")")),
                twice + "meta appears twice"},

        Refused{"no_archive", top().without("archive").text(), malformed + "it has no archive", RefusedBy::meta_file},
        Refused{"archive_not_an_object", top().with("archive", "[]").text(), malformed + "its archive is not an object",
                RefusedBy::meta_file},
        Refused{"no_settings", top().without("settings").text(),
                malformed + "it has no settings", RefusedBy::meta_file},
        Refused{"settings_not_an_object", top().with("settings", R"("fast")").text(),
                malformed + "its settings are not an object", RefusedBy::meta_file},
        Refused{"reference_not_an_object", top().with("reference", "1").text(),
                malformed + "its reference is not an object",
                RefusedBy::meta_file},
        Refused{"archive_without_path", with_archive(archive().without("path")), malformed + "the archive has no path",
                RefusedBy::meta_file},
        Refused{"archive_path_not_a_string", with_archive(archive().with("path", "1")),
                malformed + "the path of the archive is not a string", RefusedBy::meta_file},
        Refused{"archive_path_hex_with_a_minus", with_archive(archive().without("path").with("path_hex", R"("-1")")),
                malformed + "bad hexadecimal path", RefusedBy::meta_file},
        Refused{"archive_without_size", with_archive(archive().without("size")), malformed + "the archive has no size",
                RefusedBy::meta_file},
        Refused{"archive_size_integral_double", with_archive(archive().with("size", "5.0")),
                malformed + "the size of the archive is not a whole number", RefusedBy::meta_file},
        Refused{"archive_size_negative", with_archive(archive().with("size", "-5")),
                malformed + "the size of the archive is out of range", RefusedBy::meta_file},
        Refused{"archive_without_sha256", with_archive(archive().without("sha256")),
                malformed + "the archive has no sha256", RefusedBy::meta_file},
        Refused{"archive_sha256_not_a_string", with_archive(archive().with("sha256", "1")),
                malformed + "the sha256 of the archive is not a string", RefusedBy::meta_file},
        Refused{"archive_format_not_a_string", with_archive(archive().with("format", "1")),
                malformed + "the format of the archive is not a string", RefusedBy::meta_file},
        Refused{"archive_record_id_not_a_string", with_archive(archive().with("record_id", "1")),
                malformed + "the record_id of the archive is not a string", RefusedBy::meta_file},
        Refused{"archive_signature_not_a_string", with_archive(archive().with("signature", "{}")),
                malformed + "the signature of the archive holds a list or an object", RefusedBy::meta_file},
        Refused{"archive_encryption_not_a_string", with_archive(archive().with("encryption", "true")),
                malformed + "the encryption of the archive is not a string", RefusedBy::meta_file},
        Refused{"reference_without_meta", with_reference(reference().without("meta")),
                malformed + "the reference has no meta",
                RefusedBy::meta_file},
        Refused{"reference_meta_hex_with_a_plus",
                with_reference(reference().without("meta").with("meta_hex", R"("+1")")),
                
                malformed + "bad hexadecimal meta", RefusedBy::meta_file},
        Refused{"reference_packed_not_a_string", with_reference(reference().with("packed", "1")),
                malformed + "the packed of the reference is not a string", RefusedBy::meta_file}),
    [](const auto& info) { return info.param.label; });

}  // namespace
