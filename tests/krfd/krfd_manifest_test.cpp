// The manifest as the archive's last member: what krfd writes reads back as it was, names that
// are not UTF-8 included, and a manifest that is not one of this format, or is one with a field
// missing or of the wrong kind, is refused with the reason.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krfd_error.h"
#include "manifest.h"

namespace {

using krfd::Manifest;
using krfd::ManifestEntry;

Manifest sample() {
  Manifest manifest;
  manifest.created = "2026-12-14T20:00:00Z";
  manifest.compression = "fast";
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

TEST(KrfdManifest, ReadsBackWhatWasWritten) {
  const Manifest written = sample();
  const Manifest read = krfd::manifest_from_json(krfd::manifest_to_json(written));
  EXPECT_EQ(read.created, written.created);
  EXPECT_EQ(read.compression, written.compression);
  ASSERT_EQ(read.entries.size(), written.entries.size());
  for (std::size_t i = 0; i < written.entries.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same(written.entries[i], read.entries[i]);
  }
  ASSERT_EQ(read.defects.size(), written.defects.size());
  for (std::size_t i = 0; i < written.defects.size(); ++i) {
    EXPECT_EQ(read.defects[i].source, written.defects[i].source);
    EXPECT_EQ(read.defects[i].name, written.defects[i].name);
    EXPECT_EQ(read.defects[i].reason, written.defects[i].reason);
  }
}

// A meta file made from the manifest's text as the archive holds it is the one made entry by entry.
TEST(KrfdManifest, AMetaFileTakesTheArchivesManifestTextOverAsItWouldWriteIt) {
  krfd::MetaFile meta{sample(), {}};
  meta.archive.path = "/store/T1/\xff.krfd";
  meta.archive.size = 12345;
  meta.archive.sha256 = std::string(64, 'c');
  meta.archive.cipher = "aes256";
  meta.archive.settings["level"] = "fast";
  meta.archive.reference_meta = "/old.meta";
  const std::string manifest_text = krfd::manifest_to_json(meta.manifest);
  EXPECT_EQ(krfd::meta_to_json(meta, &manifest_text), krfd::meta_to_json(meta));
  EXPECT_EQ(krfd::meta_from_json(krfd::meta_to_json(meta, &manifest_text)).manifest.entries.size(), 4u);
  const std::string not_a_manifest = "{\"format\":\"krfd-meta\"}\n";
  EXPECT_THROW(krfd::meta_to_json(meta, &not_a_manifest), krfd::Error);
}

// Fields the reader does not know, and keys in another order, are no fault.
TEST(KrfdManifest, TakesFieldsInAnyOrderAndLeavesUnknownOnesAlone) {
  const Manifest read = krfd::manifest_from_json(
      R"({"entries":[{"mtime":3,"gid":2,"uid":1,"mode":420,"size":5,"type":"file","name":"a","later":{"x":[1]}}],)"
      R"("defects":[],"compression":"None","created":"c","version":1,"format":"krfd-manifest","extra":[{}]})");
  ASSERT_EQ(read.entries.size(), 1u);
  expect_same(ManifestEntry{"a", "file", 5, 0644, 1, 2, "", "", 3, "", "", false, ""}, read.entries[0]);
}

struct Refused {
  std::string label;
  std::string text;
  std::string said;  // how the error begins
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.label; }

const std::string entry_fields = R"("type":"file","size":1,"mode":420,"uid":0,"gid":0,"mtime":0)";

std::string document(const std::string& entries, const std::string& rest = R"("defects":[])") {
  return R"({"format":"krfd-manifest","version":1,"created":"c","compression":"fast","entries":[)" + entries + "]," +
         rest + "}";
}

class KrfdManifestRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(KrfdManifestRefused, SaysWhy) {
  const auto& c = GetParam();
  try {
    krfd::manifest_from_json(c.text);
    ADD_FAILURE() << "accepted";
  } catch (const krfd::Error& error) {
    EXPECT_EQ(std::string(error.what()).rfind(c.said, 0), 0u) << error.what();
  }
}

const std::string not_one = "not a krfd-manifest document";
const std::string malformed = "malformed krfd-manifest document: ";

INSTANTIATE_TEST_SUITE_P(
    Documents, KrfdManifestRefused,
    ::testing::Values(
        Refused{"not_json", "{\"format\":", not_one + ": "},
        Refused{"text_after_it", document("") + " x", not_one + ": "},
        Refused{"a_list", "[1,2]", not_one},
        Refused{"another_format", R"({"format":"krfd-meta","version":1})", not_one},
        Refused{"no_format", R"({"version":1,"entries":[],"defects":[]})", not_one},
        Refused{"another_version", R"({"format":"krfd-manifest","version":2})", "unknown version of krfd-manifest"},
        Refused{"no_entries", R"({"format":"krfd-manifest","version":1,"created":"c","compression":"fast","defects":[]})",
                malformed + "it has no entries"},
        Refused{"entries_not_a_list", document("", R"("defects":[],"entries":{})"), malformed + "its entries are not a list"},
        Refused{"element_not_an_object", document("1"), malformed + "an element of its lists is not an object"},
        Refused{"entry_without_size", document(R"({"name":"a","type":"file","mode":420,"uid":0,"gid":0,"mtime":0})"),
                malformed + "an element has no size"},
        Refused{"negative_size", document(R"({"name":"a","type":"file","size":-1,"mode":420,"uid":0,"gid":0,"mtime":0})"),
                malformed + "the size of an element is out of range"},
        Refused{"mode_too_large",
                document(R"({"name":"a","type":"file","size":1,"mode":4294967296,"uid":0,"gid":0,"mtime":0})"),
                malformed + "the mode of an element is out of range"},
        Refused{"uid_too_large",
                document(R"({"name":"a","type":"file","size":1,"mode":420,"uid":9223372036854775808,"gid":0,"mtime":0})"),
                malformed + "the uid of an element is out of range"},
        Refused{"name_not_a_string", document(R"({"name":7,)" + entry_fields + "}"),
                malformed + "the name of an element is not a string"},
        Refused{"name_an_object", document(R"({"name":{},)" + entry_fields + "}"),
                malformed + "the name of an element holds a list or an object"},
        Refused{"bad_hexadecimal_name", document(R"({"name_hex":"abc",)" + entry_fields + "}"),
                malformed + "bad hexadecimal name in manifest"},
        Refused{"defect_without_reason", document("", R"("defects":[{"source":"s","name":"n"}])"),
                malformed + "an element has no reason"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
