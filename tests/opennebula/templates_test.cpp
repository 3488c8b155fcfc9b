// OpenNebula VM templates and saved template files, through the onetemplate, oneimage and
// onedatastore stand-ins (OpenNebula cannot run here); saved files are compared by element tree.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "one_tools.h"
#include "opennebula.h"

namespace {

namespace fs = std::filesystem;
namespace one = kr_opennebula_common;
using kr_one_test::any_contains;
using kr_one_test::Attributes;
using kr_one_test::DatastoreDoc;
using kr_one_test::element_tree;
using kr_one_test::element_tree_of_text;
using kr_one_test::files_in;
using kr_one_test::ImageDoc;
using kr_one_test::inode_of;
using kr_one_test::joined;
using kr_one_test::saved_template_lines;
using kr_one_test::TemplateDoc;
using Calls = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

// Builds an image description with an id, name, owner (uname) and source path.
ImageDoc image(const std::string& id, const std::string& name, const std::string& owner, const std::string& source) {
  ImageDoc doc;
  doc.id = id;
  doc.name = name;
  doc.uname = owner;
  doc.source = source;
  return doc;
}

// disk_by_id names image 7 by id only, beside a DEV_PREFIX.
const Attributes disk_by_id = {{"DEV_PREFIX", "vd"}, {"IMAGE_ID", "7"}};
// disk_by_name names image "data" by name and owner, with no id.
const Attributes disk_by_name = {{"IMAGE", "data"}, {"IMAGE_UNAME", "bob"}};
const Attributes disk_by_both = {{"IMAGE", "data"}, {"IMAGE_ID", "8"}, {"IMAGE_UNAME", "bob"}};
// A volatile disk names no image and must pass every editor unchanged.
const Attributes volatile_disk = {{"SIZE", "1024"}, {"TYPE", "fs"}};

// A saved template file's text with these disks and name.
std::string saved_file(const std::vector<Attributes>& disks, const std::optional<std::string>& name) {
  // Builds text shaped like a saved file: an XML declaration, a TEMPLATE root, CPU as CDATA, the
  // disk sections and an optional NAME last. For example, saved_file({}, std::nullopt) gives a
  // template that holds only CPU.
  std::string text = "<?xml version=\"1.0\"?>\n<TEMPLATE>\n  <CPU><![CDATA[1]]></CPU>\n";
  for (const auto& disk : disks) text += kr_one_test::section("DISK", disk, "  ");
  if (name) text += "  <NAME>" + kr_one_test::cdata(*name) + "</NAME>\n";
  return text + "</TEMPLATE>\n";
}

class TemplatesTest : public kr_one_test::OneToolsTest {
 protected:
  // Every test starts with one default datastore, the two image files, image 7 owned by alice,
  // image 8 owned by bob, and a template with an id-named disk, a disk named both ways and a
  // volatile disk. The template's name holds & and <, so its XML must be escaped.
  void SetUp() override {
    OneToolsTest::SetUp();
    DatastoreDoc datastore;
    state_->put_datastore(datastore);
    kr_test::write_file(dir_ / "base.img", "base image");
    kr_test::write_file(dir_ / "data.img", "data image");
    // The image of the template's disk belongs to another user than the template.
    state_->put_image(image("7", "base & co", "alice", dir_ / "base.img"));
    state_->put_image(image("8", "data", "bob", dir_ / "data.img"));
    TemplateDoc templ;
    templ.name = "web & <template>";
    templ.disks = {disk_by_id, disk_by_both, volatile_disk};
    state_->put_template(templ);
  }
};

// ---- Making the saved template file -------------------------------------------------------------

TEST_F(TemplatesTest, SavedTemplateNamesItsImagesByNameAndTheirOwnOwner) {
  // What the file must hold: the disk that named its image by ID names it by name and by the
  // image's owner, alice (the template belongs to oneadmin); the other disks are untouched.
  TemplateDoc saved;
  // The expected first disk keeps DEV_PREFIX only. IMAGE and IMAGE_UNAME are inserted as raw text
  // before its closing tag, so & must be written as &amp;.
  saved.disks = {{{"DEV_PREFIX", "vd"}}, disk_by_both, volatile_disk};
  std::string saved_text = saved.xml();
  const std::string first_disk_end = "    </DISK>\n";
  saved_text.insert(saved_text.find(first_disk_end),
                    "      <IMAGE>base &amp; co</IMAGE>\n      <IMAGE_UNAME>alice</IMAGE_UNAME>\n");
  struct Case {
    std::string new_name;
    std::string restore_name;
  };
  // An empty new name keeps the template's own name as the restore name, and a given one replaces
  // it.
  for (const Case& c : {Case{"", "web & <template>"}, Case{"restored & <new>", "restored & <new>"}}) {
    SCOPED_TRACE(c.new_name);
    const std::string file = dir_ / "template.xml";
    state_->forget_calls();
    sink_->clear();
    ASSERT_EQ(one::create_template_xml("web & <template>", file, c.new_name), 0) << joined(sink_->records());
    // The template's own NAME goes: the file holds one NAME, the restore name, as its last element.
    Lines expected = saved_template_lines(saved_text);
    // saved.xml() carries a NAME of its own. std::erase returns how many lines were removed, which
    // must be exactly one. The restore name is then expected as the last element.
    ASSERT_EQ(std::erase(expected, "/NAME=web-template-2019"), 1U);
    expected.push_back("/NAME=" + c.restore_name);
    EXPECT_EQ(element_tree(file), expected);
    const Lines infos = sink_->of_level("Info");
    EXPECT_TRUE(any_contains(infos, "Change image ID: 7 to image name: base & co in XML template file"));
    EXPECT_TRUE(any_contains(infos, "Add IMAGE_UNAME : alice to XML template file"));
    EXPECT_TRUE(any_contains(infos, "Template will be restored with the name: " + c.restore_name));
    // Only image 7 is looked up. The disk that already names image 8 by name and owner needs no
    // oneimage call.
    const Calls calls = {{"onetemplate", "show", "web & <template>", "-x"}, {"oneimage", "show", "7", "-x"}};
    EXPECT_EQ(state_->calls(), calls);
  }
}

// A template that carries a NAME of its own (as many real ones do) is restored under the restore
// name: reading the saved file back and renaming it see that one NAME only.
TEST_F(TemplatesTest, TheSavedFileHoldsOneNameTheRestoreName) {
  TemplateDoc templ;
  templ.id = "212";
  templ.name = "db-212";
  // The template's own NAME differs from its name, so any leftover of it would show as a second
  // NAME line.
  templ.template_name = "db-212 (imported 2019)";
  state_->put_template(templ);
  const std::string file = dir_ / "template.xml";
  ASSERT_EQ(one::create_template_xml("212", file, "restored-212"), 0) << joined(sink_->records());
  auto names = [&file] {
    Lines found;
    for (const auto& line : element_tree(file)) {
      // Keeps only the top-level NAME lines. "/NAME=" is 6 characters, so substr(6) leaves the
      // value.
      if (line.rfind("/NAME=", 0) == 0) found.push_back(line.substr(6));
    }
    return found;
  };
  EXPECT_EQ(names(), Lines{"restored-212"});
  std::string name;
  EXPECT_EQ(one::get_template_name_from_file(file, name), 0);
  EXPECT_EQ(name, "restored-212");
  // Renaming must replace the single NAME rather than add another.
  EXPECT_EQ(one::change_name_in_template_xml(file, "renamed"), 0);
  EXPECT_EQ(names(), Lines{"renamed"});
  EXPECT_TRUE(errors().empty()) << joined(errors());
}

// Files that earlier builds saved hold the template's own NAME first and the restore name last.
TEST_F(TemplatesTest, FilesSavedWithTwoNamesReadAndRenameTheLast) {
  const std::string file = dir_ / "template.xml";
  // An older layout with two NAME elements. The template's own NAME comes first, and the restore
  // name is last, after a NIC.
  const std::string two_names = "<?xml version=\"1.0\"?>\n<TEMPLATE>\n  <CPU><![CDATA[1]]></CPU>\n"
                                "  <NAME><![CDATA[db-212 (imported 2019)]]></NAME>\n"
                                "  <NIC><NETWORK><![CDATA[private]]></NETWORK></NIC>\n"
                                "  <NAME>restored-212</NAME>\n</TEMPLATE>\n";
  kr_test::write_file(file, two_names);
  std::string name;
  EXPECT_EQ(one::get_template_name_from_file(file, name), 0);
  EXPECT_EQ(name, "restored-212");
  EXPECT_EQ(one::change_name_in_template_xml(file, "renamed"), 0);
  // Renaming drops the first NAME and leaves one NAME, the new one, as the last element.
  EXPECT_EQ(element_tree(file), (Lines{"TEMPLATE", "/CPU=1", "/NIC", "/NIC/NETWORK=private", "/NAME=renamed"}));
}

TEST_F(TemplatesTest, NothingIsWrittenWhenTheTemplateCannotBeSaved) {
  TemplateDoc bare;
  bare.id = "4";
  bare.name = "bare";
  bare.with_template = false;
  state_->put_template(bare);
  TemplateDoc unknown_image;
  unknown_image.id = "5";
  unknown_image.name = "unknown-image";
  unknown_image.disks = {{{"IMAGE_ID", "99"}}};
  state_->put_template(unknown_image);
  // A warning line before the XML makes the output unparsable.
  state_->put_document("template", "6", "noisy", "Ruby warning\n" + TemplateDoc().xml());
  // The root is VM, where VMTEMPLATE is expected.
  state_->put_document("template", "7", "vm", "<VM><TEMPLATE/></VM>");
  struct Case {
    std::string templ;
    Lines messages;
  };
  // The failures are: template 4 has no TEMPLATE, template 5's disk names a missing image 99,
  // template 6 does not parse, template 7 has the wrong root, and template 99 does not exist.
  const std::vector<Case> cases = {
      // No TEMPLATE: nothing to restore the template from, so no success without a file.
      {"4", {": no TEMPLATE in the description of template: 4"}},
      {"5", {"get_image_name_and_owner(", ": command /usr/bin/oneimage show '99' -x"}},
      {"6", {": document not parsed successfully"}},
      {"7",
       {"int kr_opennebula_common::create_template_xml(const string&, const string&, const string&): document of "
        "the wrong type, root node != VMTEMPLATE: "}},
      {"99",
       {": command: /usr/bin/onetemplate show '99' -x", "Error: [one.template.info] Error getting template [99]."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.templ);
    sink_->clear();
    EXPECT_EQ(one::create_template_xml(c.templ, dir_ / "template.xml", ""), 1);
    for (const auto& message : c.messages) EXPECT_TRUE(any_contains(errors(), message)) << joined(errors());
    // No failure may leave a file behind.
    EXPECT_FALSE(fs::exists(dir_ / "template.xml"));
  }
}

// ---- Editors of a saved template file -----------------------------------------------------------

one::oneimage renamed(const std::string& name, const std::string& new_name) {
  one::oneimage record;
  record.name = name;
  record.new_name = new_name;
  return record;
}

TEST_F(TemplatesTest, EditorsOfTheSavedFile) {
  const std::vector<Attributes> disks = {{{"IMAGE", "base & co"}, {"IMAGE_UNAME", "alice"}},
                                         {{"IMAGE", "data"}, {"IMAGE_UNAME", "bob"}},
                                         volatile_disk};
  struct Case {
    std::string label;
    std::function<int(const std::string&)> edit;
    std::vector<Attributes> disks;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"rename", [](const std::string& f) { return one::change_name_in_template_xml(f, "new & <improved>"); }, disks,
       "new & <improved>"},
      {"images renamed, the last of equal names wins",
       [](const std::string& f) {
         return one::change_image_name_in_template_xml(
             f, {renamed("data", "first"), renamed("base & co", "base & co restored"), renamed("data", "data <2>")});
       },
       {{{"IMAGE", "base & co restored"}, {"IMAGE_UNAME", "alice"}},
        {{"IMAGE", "data <2>"}, {"IMAGE_UNAME", "bob"}},
        volatile_disk},
       "web"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = dir_ / "template.xml";
    kr_test::write_file(file, saved_file(disks, "web"));
    // The inode is recorded so the test can later show that the file was replaced, not rewritten
    // in place.
    const ino_t before = inode_of(file);
    sink_->clear();
    EXPECT_EQ(c.edit(file), 0) << joined(sink_->records());
    EXPECT_EQ(element_tree(file), element_tree_of_text(saved_file(c.disks, c.name)));
    EXPECT_NE(inode_of(file), before);  // replaced, not rewritten in place
    // The directory holds only the expected files, so no temporary file remains after the save.
    EXPECT_EQ(files_in(dir_.path()), (Lines{"base.img", "data.img", "template.xml"}));
  }
  // A file whose disks name no image is saved unchanged.
  const std::string plain = dir_ / "template.xml";
  kr_test::write_file(plain, saved_file({volatile_disk}, "web"));
  // An empty map succeeds when no disk names an image.
  EXPECT_EQ(one::change_image_name_in_template_xml(plain, {}), 0);
  EXPECT_EQ(element_tree(plain), element_tree_of_text(saved_file({volatile_disk}, "web")));
}

// The signature texts that begin the editors' records.
const std::string rename_signature = "int kr_opennebula_common::change_name_in_template_xml(const string&, const string&)";
const std::string images_signature =
    "int kr_opennebula_common::change_image_name_in_template_xml(const string&, const std::vector<oneimage>&)";

TEST_F(TemplatesTest, EditorsLeaveTheFileUntouchedWhenTheyFail) {
  const std::string saved = saved_file({{{"IMAGE", "data"}}}, "web");
  struct Case {
    std::string content;
    std::function<int(const std::string&)> edit;
    // A message that ends in a blank has the file's path appended, for example rename_signature +
    // ": can't change template name in the file: " + the template.xml path.
    std::string message;  // after the signature; followed by the file's path, when it ends with a blank
  };
  // The failures are: an empty map while a disk names "data"; the map key "Data", which differs in
  // case from "data"; a file without NAME; a VMTEMPLATE root; and an unclosed TEMPLATE that does
  // not parse.
  const std::vector<Case> cases = {
      {saved, [](const std::string& f) { return one::change_image_name_in_template_xml(f, {}); },
       images_signature + ": can't find an image in the archive that corresponds to: data"},
      {saved,
       [](const std::string& f) { return one::change_image_name_in_template_xml(f, {renamed("Data", "x")}); },
       images_signature + ": can't find an image in the archive that corresponds to: data"},
      {saved_file({}, std::nullopt), [](const std::string& f) { return one::change_name_in_template_xml(f, "x"); },
       rename_signature + ": can't change template name in the file: "},
      {TemplateDoc().xml(), [](const std::string& f) { return one::change_name_in_template_xml(f, "x"); },
       rename_signature + ": document of the wrong type, root node != TEMPLATE: "},
      {"<TEMPLATE>", [](const std::string& f) { return one::change_image_name_in_template_xml(f, {}); },
       images_signature + ": document not parsed successfully: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string file = dir_ / "template.xml";
    kr_test::write_file(file, c.content);
    const ino_t before = inode_of(file);
    sink_->clear();
    EXPECT_EQ(c.edit(file), 1);
    const std::string expected = c.message.back() == ' ' ? c.message + file : c.message;
    EXPECT_TRUE(any_contains(errors(), expected)) << joined(errors());
    // On failure the file keeps both its content and its inode.
    EXPECT_EQ(kr_test::read_file(file), c.content);
    EXPECT_EQ(inode_of(file), before);
  }
}

TEST_F(TemplatesTest, AFailedSaveKeepsTheOldFile) {
  const std::string folder = dir_ / "readonly";
  const kr_one_test::ScratchMount scratch(folder);
  // ASSERT ends the test if the scratch mount is not available.
  ASSERT_TRUE(scratch.mounted());
  const std::string file = folder + "/template.xml";
  const std::string saved = saved_file({{{"IMAGE", "data"}}}, "web");
  // The file is written before the folder is made read-only.
  kr_test::write_file(file, saved);
  ASSERT_TRUE(scratch.make_read_only());
  expect_failed_saves_keep_the_file(file, saved,
                                    {
                                        [&] { return one::change_name_in_template_xml(file, "new"); },
                                        [&] {
                                          return one::change_image_name_in_template_xml(file,
                                                                                        {renamed("data", "new")});
                                        },
                                        [&] { return one::create_template_xml("3", file, ""); },
                                    });
}

// ---- Names and existence ----------------------------------------------------------------------

TEST_F(TemplatesTest, NamesAndExistence) {
  std::string name;
  // The template is found by its id and also by its full name. The existence check calls show
  // without -x, as the recorded calls show.
  EXPECT_EQ(one::get_template_name("3", name), 0);
  EXPECT_EQ(name, "web & <template>");
  EXPECT_TRUE(one::does_template_name_exist("web & <template>"));
  EXPECT_FALSE(one::does_template_name_exist("web"));
  const std::string file = dir_ / "template.xml";
  kr_test::write_file(file, saved_file({}, "saved & <named>"));
  EXPECT_EQ(one::get_template_name_from_file(file, name), 0);
  EXPECT_EQ(name, "saved & <named>");
  EXPECT_TRUE(errors().empty()) << joined(errors());
  const Calls calls = {{"onetemplate", "show", "3", "-x"},
                       {"onetemplate", "show", "web & <template>"},
                       {"onetemplate", "show", "web"}};
  EXPECT_EQ(state_->calls(), calls);

  state_->put_document("template", "6", "noisy", "Ruby warning\n" + TemplateDoc().xml());
  // This document has an ID but no NAME, which gives "can't find template name".
  state_->put_document("template", "8", "nameless", "<VMTEMPLATE><ID>8</ID><TEMPLATE/></VMTEMPLATE>");
  state_->put_document("template", "9", "vm", "<VM/>");
  struct Case {
    std::string templ;
    Lines messages;
  };
  const std::vector<Case> cases = {
      {"99",
       {"get_template_name(const std::string&, std::string&): command was: /usr/bin/onetemplate show '99' -x",
        "Command output: [one.template.info] Error getting template [99]."}},
      {"6", {": document not parsed successfully"}},
      {"8", {": can't find template name"}},
      {"9", {": document of the wrong type, root node != VMTEMPLATE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.templ);
    sink_->clear();
    EXPECT_EQ(one::get_template_name(c.templ, name), 1);
    for (const auto& message : c.messages) EXPECT_TRUE(any_contains(errors(), message)) << joined(errors());
  }
  sink_->clear();
  // A saved file without NAME cannot give a name.
  kr_test::write_file(file, saved_file({}, std::nullopt));
  EXPECT_EQ(one::get_template_name_from_file(file, name), 1);
  EXPECT_TRUE(any_contains(errors(), ": can't get template name from the file: " + file)) << joined(errors());
}

TEST_F(TemplatesTest, TheTemplateReachesTheToolAsOneWord) {
  TemplateDoc templ;
  templ.id = "10";
  // The name holds quotes, a semicolon, $(...) and backticks. Each tool must get it as one
  // argument, and no marker file may appear in dir_, the working directory during the calls.
  templ.name = "it's \"mine\"; $(touch pwned) `touch pwned2`";
  state_->put_template(templ);
  const std::string previous = fs::current_path();
  fs::current_path(dir_.path());
  std::string name;
  std::vector<std::string> ids;
  const int named = one::get_template_name(templ.name, name);
  const int listed = one::get_simple_template_image_list(templ.name, ids);
  const int deleted = one::delete_template(templ.name);
  // The working directory is restored before any expectation runs.
  fs::current_path(previous);
  EXPECT_EQ(named, 0);
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(name, templ.name);
  const Calls calls = {{"onetemplate", "show", templ.name, "-x"},
                       {"onetemplate", "show", templ.name, "-x"},
                       {"onetemplate", "delete", templ.name, "--recursive"}};
  EXPECT_EQ(state_->calls(), calls);
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned2"));
}

// ---- Images of a template ---------------------------------------------------------------------

TEST_F(TemplatesTest, EveryDiskOfATemplateListsItsImage) {
  state_->put_image(image("12", "named", "bob", dir_ / "data.img"));
  struct Case {
    std::string label;
    std::vector<Attributes> disks;
    Lines before;
    Lines ids;
  };
  // Volatile disks are skipped. The "mixed" case keeps disk order and repeats 8, and the last case
  // shows that the list is appended to rather than replaced.
  const std::vector<Case> cases = {
      {"by ID", {disk_by_id, volatile_disk, {{"IMAGE_ID", "8"}}}, {}, {"7", "8"}},
      {"by name", {disk_by_name, {{"IMAGE", "named"}}}, {}, {"8", "12"}},
      // Disks naming their image by name are listed beside those naming it by ID, in disk order:
      // none is left out of the backup.
      {"mixed", {disk_by_name, disk_by_id, disk_by_both}, {}, {"8", "7", "8"}},
      {"appended to what the caller holds", {disk_by_name}, {"5"}, {"5", "8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TemplateDoc templ;
    templ.id = "20";
    templ.name = "t20";
    templ.disks = c.disks;
    // Each case stores its disks under template 20 before the call.
    state_->put_template(templ);
    std::vector<std::string> ids = c.before;
    EXPECT_EQ(one::get_simple_template_image_list("20", ids), 0) << joined(sink_->records());
    EXPECT_EQ(ids, c.ids);
  }

  TemplateDoc unknown;
  unknown.id = "21";
  unknown.name = "t21";
  // Listing stops at the first disk whose image cannot be found. The id of the disk before it
  // stays in the list, and the disk after it is not listed.
  unknown.disks = {disk_by_id, {{"IMAGE", "absent"}}, disk_by_name};
  state_->put_template(unknown);
  std::vector<std::string> ids;
  EXPECT_EQ(one::get_simple_template_image_list("21", ids), 1);
  EXPECT_EQ(ids, Lines{"7"});
  EXPECT_TRUE(any_contains(errors(), ": can't get ID of the image 'absent'")) << joined(errors());

  // Two users' images of one name: the CLI refuses the name, as it does on a real cloud.
  state_->put_image(image("13", "shared", "alice", dir_ / "base.img"));
  state_->put_image(image("14", "shared", "bob", dir_ / "data.img"));
  TemplateDoc shared;
  shared.id = "23";
  shared.name = "t23";
  // Even with IMAGE_UNAME bob, the lookup fails on the CLI's message about duplicate names, and
  // the list stays empty.
  shared.disks = {{{"IMAGE", "shared"}, {"IMAGE_UNAME", "bob"}}};
  state_->put_template(shared);
  sink_->clear();
  ids.clear();
  EXPECT_EQ(one::get_simple_template_image_list("23", ids), 1);
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(any_contains(errors(), "There are multiple IMAGEs with name shared.")) << joined(errors());
  EXPECT_TRUE(any_contains(errors(), ": can't get ID of the image 'shared'")) << joined(errors());
}

TEST_F(TemplatesTest, ImageRecordsOfATemplate) {
  // The vector starts with one element, and the records are appended after it. The volatile disk
  // gives no record, so the size becomes 3.
  std::vector<one::oneimage> images(1);
  ASSERT_EQ(one::get_template_image_list("3", images), 0) << joined(sink_->records());
  ASSERT_EQ(images.size(), 3U);
  EXPECT_EQ(images[1].name, "base & co");
  EXPECT_EQ(images[1].source, dir_ / "base.img");
  EXPECT_EQ(images[2].name, "data");
  // Image 8's record carries a signature of MD5 length.
  EXPECT_EQ(images[2].unique_signature.size(), one::MD5SUM_LENGHT);

  TemplateDoc partly;
  partly.id = "22";
  partly.name = "t22";
  // Image 7 succeeds and image 98 fails, so one record remains after the cleared vector is filled.
  partly.disks = {disk_by_id, {{"IMAGE_ID", "98"}}, disk_by_both};
  state_->put_template(partly);
  images.clear();
  EXPECT_EQ(one::get_template_image_list("22", images), 1);
  ASSERT_EQ(images.size(), 1U);  // the records before the failing one stay
  EXPECT_EQ(images[0].id, "7");

  sink_->clear();
  // An unknown template fails with a record that names the simple image list.
  EXPECT_EQ(one::get_template_image_list("99", images), 1);
  EXPECT_TRUE(any_contains(errors(), "int kr_opennebula_common::get_template_image_list(const string&, "
                                     "std::vector<oneimage>&): can't get simple template image list of: 99"))
      << joined(errors());
}

// ---- Deletion ---------------------------------------------------------------------------------

TEST_F(TemplatesTest, DeletionOfATemplateClone) {
  EXPECT_EQ(one::delete_template("3"), 0);
  EXPECT_TRUE(any_contains(sink_->of_level("Info"), "Delete template clone: 3"));
  EXPECT_FALSE(state_->has_document("template", "3"));
  // The second delete fails because the template is gone.
  EXPECT_EQ(one::delete_template("3"), 1);
  const Lines records = errors();
  // Exactly three error records appear, in order: the failed deletion, the command, and its
  // output.
  ASSERT_EQ(records.size(), 3U) << joined(records);
  EXPECT_TRUE(any_contains({records[0]}, "int kr_opennebula_common::delete_template(const string&): unable to delete "
                                         "template clone: 3"));
  EXPECT_TRUE(any_contains({records[1]}, "int kr_opennebula_common::delete_template(const string&): command: "
                                         "/usr/bin/onetemplate delete '3' --recursive"));
  EXPECT_TRUE(any_contains({records[2]}, "Command output: [one.template.delete] Error getting template [3]."));
}

}  // namespace
