// Saved VM descriptions: made from the VM document the onevm stand-in prints (OpenNebula cannot run
// here) and edited in place; every file is compared by element tree before and after.
#include <sys/stat.h>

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
using kr_one_test::element_tree;
using kr_one_test::element_tree_of_text;
using kr_one_test::files_in;
using kr_one_test::inode_of;
using kr_one_test::joined;
using kr_one_test::saved_template_lines;
using kr_one_test::VmDoc;
using Lines = std::vector<std::string>;

Lines with_name(Lines lines, const std::string& name) {
  lines.push_back("/NAME=" + name);
  return lines;
}

// A VM with every kind of element the saved description changes.
VmDoc full_vm() {
  VmDoc vm;
  vm.name = "web & <db>";
  // Disk 1 has no IMAGE_ID and is the disk full_vm_saved drops, while disks 0 and 3 carry image
  // IDs and stay.
  vm.disks = {kr_one_test::vm_disk("0", "7", "vda", "/var/lib/one//datastores/1/f0e1"),
              {{"DISK_ID", "1"}, {"FORMAT", "raw"}, {"SIZE", "1024"}, {"TARGET", "vdb"}, {"TYPE", "fs"}},
              {{"DISK_ID", "3"}, {"IMAGE_ID", "9"}, {"TARGET", "vdc"}, {"TYPE", "BLOCK"}}};
  // Two PORT children, so the saved file has to lose every PORT and not only the first one.
  vm.graphics = {{"LISTEN", "0.0.0.0"}, {"PORT", "5934"}, {"PORT", "5935"}, {"TYPE", "VNC"}};
  vm.os = {{"ARCH", "x86_64"}, {"BOOT", "disk0,nic0"}};
  // NIC 0 is expected to lose IP, IP6_GLOBAL, IP6_LINK and MAC; NIC 1 has two IP children and its
  // saved form keeps only 10.0.1.6.
  vm.nics = {{{"BRIDGE", "br0"}, {"IP", "10.0.0.34"}, {"IP6_GLOBAL", "2001:db8::22"}, {"IP6_LINK", "fe80::22"},
              {"MAC", "02:00:0a:00:00:22"}, {"NETWORK", "private"}, {"NIC_ID", "0"}},
             {{"IP", "10.0.1.5"}, {"IP", "10.0.1.6"}, {"NETWORK", "public"}, {"NIC_ID", "1"}}};
  return vm;
}

// full_vm as its saved description holds it.
VmDoc full_vm_saved() {
  VmDoc vm = full_vm();
  // Index 1 is the disk without IMAGE_ID, so disk 0 and the former index 2 remain in that order.
  vm.disks.erase(vm.disks.begin() + 1);
  vm.graphics = {{"LISTEN", "0.0.0.0"}, {"TYPE", "VNC"}};
  // BOOT "disk0,nic0" names more than disk0, so the whole BOOT entry goes (see
  // BootEntriesOtherThanDisk0Go).
  vm.os = {{"ARCH", "x86_64"}};
  vm.nics = {{{"BRIDGE", "br0"}, {"NETWORK", "private"}, {"NIC_ID", "0"}},
             {{"IP", "10.0.1.6"}, {"NETWORK", "public"}, {"NIC_ID", "1"}}};
  return vm;
}

// The text of a saved description with these disks and name (no NAME element without one).
std::string saved_file(const std::vector<Attributes>& disks, const std::optional<std::string>& name) {
  // CPU and MEMORY sit around the DISK sections, so the element-tree comparison also catches an
  // editor that drops or moves unrelated elements.
  std::string text = "<?xml version=\"1.0\"?>\n<TEMPLATE>\n  <CPU><![CDATA[1]]></CPU>\n";
  for (const auto& disk : disks) text += kr_one_test::section("DISK", disk, "  ");
  text += "  <MEMORY><![CDATA[768]]></MEMORY>\n";
  // The name is wrapped by cdata, so "&" and "<" need no escaping. With std::nullopt the file has
  // no NAME at all, which change_name_in_VM_xml must reject.
  if (name) text += "  <NAME>" + kr_one_test::cdata(*name) + "</NAME>\n";
  return text + "</TEMPLATE>\n";
}

class VmFilesTest : public kr_one_test::OneToolsTest {};

// ---- Making the saved description -------------------------------------------------------------

TEST_F(VmFilesTest, SavedDescriptionIsTheTemplateWithoutWhatTiesItToTheRunningVm) {
  // Makes VM 34 known to onevm show; both cases read the same VM.
  state_->put_vm(full_vm());
  struct Case {
    std::string new_name;
    std::string restore_name;
  };
  // An empty new name keeps the VM's own name and a non-empty one replaces it. Either way
  // get_VM_name_from_file must return it unchanged, "&" and "<" included.
  const std::vector<Case> cases = {
      {"", "web & <db>"},  // the VM's own name, "&" and "<" kept
      {"restored & <new>", "restored & <new>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_name);
    // Both cases write the same path, so the second run overwrites the file from the first.
    const std::string file = dir_ / "vm.xml";
    sink_->clear();
    ASSERT_EQ(one::create_vm_xml("web & <db>", file, c.new_name), 0) << joined(sink_->records());
    // The expected tree is full_vm_saved's template with one NAME line added for the restore name.
    EXPECT_EQ(element_tree(file), with_name(saved_template_lines(full_vm_saved().xml()), c.restore_name));
    EXPECT_TRUE(any_contains(sink_->of_level("Info"), "Virtual machine ID: 34"));
    EXPECT_TRUE(any_contains(sink_->of_level("Info"), "VM will be restored with the name: " + c.restore_name));
    std::string name;
    EXPECT_EQ(one::get_VM_name_from_file(file, name), 0);
    EXPECT_EQ(name, c.restore_name);
  }
  // The VM was looked up by its name. Every command run was onevm show with the name as a single
  // argument and -x.
  for (const auto& call : state_->calls()) EXPECT_EQ(call, (Lines{"onevm", "show", "web & <db>", "-x"}));
}

// A VM whose TEMPLATE carries a NAME of its own is saved with one NAME, the restore name.
TEST_F(VmFilesTest, TheSavedDescriptionHoldsOneName) {
  VmDoc vm;
  // A NAME inside the VM's own TEMPLATE must not appear next to the restore NAME, so the expected
  // template drops it.
  vm.template_name = "web (from template 3)";
  state_->put_vm(vm);
  const std::string file = dir_ / "vm.xml";
  for (const std::string& new_name : {std::string("restored"), std::string()}) {
    SCOPED_TRACE(new_name);
    ASSERT_EQ(one::create_vm_xml("34", file, new_name), 0) << joined(sink_->records());
    // An empty new name falls back to the VM's name "web", not to the TEMPLATE's NAME.
    const std::string restore_name = new_name.empty() ? "web" : new_name;
    VmDoc saved = vm;
    saved.template_name.reset();
    // The expected file keeps no PORT, whatever VmDoc's default graphics hold.
    saved.graphics.erase("PORT");
    EXPECT_EQ(element_tree(file), with_name(saved_template_lines(saved.xml()), restore_name));
    std::string name;
    EXPECT_EQ(one::get_VM_name_from_file(file, name), 0);
    EXPECT_EQ(name, restore_name);
  }
}

TEST_F(VmFilesTest, BootEntriesOtherThanDisk0Go) {
  struct Case {
    Attributes os;
    Attributes saved_os;
  };
  // Traced: "disk0" alone stays. "disk0,nic0" names more than disk0, so BOOT goes. Of the three
  // BOOT children nic0, disk0 and disk1, only disk0 is kept.
  const std::vector<Case> cases = {
      {{{"ARCH", "x86_64"}, {"BOOT", "disk0"}}, {{"ARCH", "x86_64"}, {"BOOT", "disk0"}}},
      {{{"ARCH", "x86_64"}, {"BOOT", "disk0,nic0"}}, {{"ARCH", "x86_64"}}},
      {{{"BOOT", "nic0"}, {"BOOT", "disk0"}, {"BOOT", "disk1"}}, {{"BOOT", "disk0"}}},
  };
  for (const auto& c : cases) {
    VmDoc vm;
    vm.os = c.os;
    state_->put_vm(vm);
    const std::string file = dir_ / "vm.xml";
    ASSERT_EQ(one::create_vm_xml("34", file, ""), 0) << joined(sink_->records());
    VmDoc saved = vm;
    saved.os = c.saved_os;
    saved.graphics.erase("PORT");
    // "web" is the restore name because the new name passed is empty.
    EXPECT_EQ(element_tree(file), with_name(saved_template_lines(saved.xml()), "web"));
  }
}

TEST_F(VmFilesTest, NothingIsWrittenWhenTheDescriptionCannotBeMade) {
  VmDoc bare;
  bare.id = "40";
  bare.name = "bare";
  // Gives a VM document with no TEMPLATE element.
  bare.with_template = false;
  state_->put_vm(bare);
  // Text before the XML makes onevm's output unparsable as a document.
  state_->put_document("vm", "41", "noisy", "Ruby warning: something\n" + VmDoc().xml());
  // A well-formed document whose root is IMAGE, not VM.
  state_->put_document("vm", "42", "image", "<IMAGE><ID>42</ID><TEMPLATE/></IMAGE>");
  struct Case {
    std::string vm;
    Lines messages;
  };
  // VM 99 is never stored, so onevm show fails and its command line and output are logged.
  const std::vector<Case> cases = {
      // A VM document without TEMPLATE has nothing to restore the VM from: no success without a file.
      {"40", {": no TEMPLATE in the description of VM: 40"}},
      {"41", {": document not parsed successfully"}},
      {"42", {": document of the wrong type, root node != VM: "}},
      {"99",
       {": can't get info for VM: 99", "Command was: /usr/bin/onevm show '99' -x",
        "Command output: [one.vm.info] Error getting vm [99]."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vm);
    sink_->clear();
    // Every failure returns 1.
    EXPECT_EQ(one::create_vm_xml(c.vm, dir_ / "vm.xml", "new"), 1);
    for (const auto& message : c.messages) EXPECT_TRUE(any_contains(errors(), message)) << joined(errors());
    // Each error record starts with the function's full signature.
    EXPECT_TRUE(any_contains(
        errors(), "int kr_opennebula_common::create_vm_xml(const string&, const string&, const string&): "));
    // No file is left in the folder, neither a partial one nor a temporary one.
    EXPECT_TRUE(files_in(dir_.path()).empty());
  }
}

TEST_F(VmFilesTest, TheVmNameReachesOnevmAsOneWord) {
  VmDoc vm;
  vm.name = "it's \"mine\"; $(touch pwned) `touch pwned2`";
  state_->put_vm(vm);
  const std::string previous = fs::current_path();
  // The working folder becomes dir_, so a touch run through a shell would create pwned there. It
  // is restored right after the call.
  fs::current_path(dir_.path());
  const int result = one::create_vm_xml(vm.name, dir_ / "vm.xml", "");
  fs::current_path(previous);
  EXPECT_EQ(result, 0) << joined(sink_->records());
  // The name arrives as one argument, with its quotes, ";", $( ) and backticks intact.
  EXPECT_EQ(state_->calls(), (std::vector<Lines>{{"onevm", "show", vm.name, "-x"}}));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned2"));
}

// ---- Editors of a saved description -----------------------------------------------------------

const std::vector<Attributes> saved_disks = {
    {{"DISK_ID", "0"}, {"IMAGE", "base & co"}, {"IMAGE_ID", "7"}, {"TYPE", "FILE"}},
    {{"DISK_ID", "1"}, {"IMAGE", "installer"}, {"IMAGE_ID", "8"}, {"TYPE", "CDROM"}},
    {{"DISK_ID", "2"}, {"IMAGE", "data"}, {"IMAGE_ID", "9"}, {"TYPE", "BLOCK"}},
    {{"DISK_ID", "3"}, {"IMAGE", "ceph-iso"}, {"IMAGE_ID", "10"}, {"TYPE", "RBD_CDROM"}},
    // A second TYPE child that names a CD-ROM makes a CD-ROM as well.
    {{"DISK_ID", "4"}, {"IMAGE", "tools"}, {"IMAGE_ID", "11"}, {"TYPE", "FILE"}, {"TYPE", "CDROM"}},
};

// Each case starts from the same five-disk file and compares the edited tree with saved_file built
// from the expected disks and name.
TEST_F(VmFilesTest, EditorsChangeExactlyWhatTheyAreAskedTo) {
  struct Case {
    std::string label;
    std::function<int(const std::string&)> edit;
    std::vector<Attributes> disks;
    std::string name;
  };
  // Copies saved_disks and changes the first entry with that key in one disk; that disk must have
  // the key.
  auto disks_with = [](std::size_t index, const std::string& key, const std::string& value) {
    std::vector<Attributes> disks = saved_disks;
    auto element = disks[index].find(key);
    element->second = value;
    return disks;
  };
  // CD-ROM removal keeps disks 0 and 2: disk 1 is CDROM, disk 3 is RBD_CDROM, and disk 4 has CDROM
  // as its second TYPE. change_image_in_VM_xml matches name and ID separately: "absent" with "9"
  // changes only disk 2's IMAGE_ID, and "data" with "99" changes only its IMAGE.
  const std::vector<Case> cases = {
      {"rename with & and <", [](const std::string& f) { return one::change_name_in_VM_xml(f, "new & <improved>"); },
       saved_disks, "new & <improved>"},
      {"rename to nothing", [](const std::string& f) { return one::change_name_in_VM_xml(f, ""); }, saved_disks, ""},
      {"remove CD-ROMs", [](const std::string& f) { return one::remove_cdrom_from_VM_xml(f); },
       {saved_disks[0], saved_disks[2]}, "web"},
      {"image name and ID",
       [](const std::string& f) { return one::change_image_in_VM_xml(f, "base & co", "restored & co", "7", "70"); },
       [&] {
         // Disk 0 matches both the old name and the old ID, so both are changed.
         auto disks = disks_with(0, "IMAGE", "restored & co");
         disks[0].find("IMAGE_ID")->second = "70";
         return disks;
       }(),
       "web"},
      {"image ID only", [](const std::string& f) { return one::change_image_in_VM_xml(f, "absent", "x", "9", "90"); },
       disks_with(2, "IMAGE_ID", "90"), "web"},
      {"image name only",
       [](const std::string& f) { return one::change_image_in_VM_xml(f, "data", "data-restored", "99", "x"); },
       disks_with(2, "IMAGE", "data-restored"), "web"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = dir_ / "saved.xml";
    // Rewritten for each case so that edits do not pile up across cases.
    kr_test::write_file(file, saved_file(saved_disks, "web"));
    // A distinct mode, so finding it again afterwards shows the editor carried it over to the
    // replacement.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // A different inode after the edit shows the file was replaced as a whole.
    const ino_t before = inode_of(file);
    sink_->clear();
    EXPECT_EQ(c.edit(file), 0) << joined(sink_->records());
    EXPECT_EQ(element_tree(file), element_tree_of_text(saved_file(c.disks, c.name)));
    // The file was replaced, not rewritten in place, and kept its permissions.
    EXPECT_NE(inode_of(file), before);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640U);
    // Only saved.xml remains, with no temporary file left behind.
    EXPECT_EQ(files_in(dir_.path()), Lines{"saved.xml"});
  }
}

TEST_F(VmFilesTest, AFileWithoutCdromsIsSavedUnchanged) {
  const std::string file = dir_ / "saved.xml";
  // Disks 0 and 2 are the two that are not CD-ROMs.
  kr_test::write_file(file, saved_file({saved_disks[0], saved_disks[2]}, "web"));
  const Lines before = element_tree(file);
  EXPECT_EQ(one::remove_cdrom_from_VM_xml(file), 0);
  // Finding nothing to remove still returns 0 and leaves the tree as it was.
  EXPECT_EQ(element_tree(file), before);
}

TEST_F(VmFilesTest, EditorsLeaveTheFileUntouchedWhenTheyFail) {
  const std::string saved = saved_file(saved_disks, "web");
  const std::string nameless = saved_file(saved_disks, std::nullopt);
  const std::string vm_document = VmDoc().xml();
  struct Case {
    std::string label;
    std::string content;
    std::function<int(const std::string&)> edit;
    std::string message;  // followed by the file's path
  };
  // Messages must match exactly, including the capital "D" in change_image_in_VM_xml's parse
  // error. Those starting at ": " are checked without the signature. In "nothing to change",
  // neither "absent" nor "99" matches a disk.
  const std::vector<Case> cases = {
      {"nothing to change", saved,
       [](const std::string& f) { return one::change_image_in_VM_xml(f, "absent", "x", "99", "x"); },
       "int kr_opennebula_common::change_image_in_VM_xml(const string&, const string&, const string&, const string&, "
       "const string&): can't find records to change: "},
      {"no NAME to change", nameless, [](const std::string& f) { return one::change_name_in_VM_xml(f, "x"); },
       "int kr_opennebula_common::change_name_in_VM_xml(const string&, const string&): can't change VM name in XML "
       "file "},
      {"a VM document", vm_document, [](const std::string& f) { return one::change_name_in_VM_xml(f, "x"); },
       ": document of the wrong type, root node != TEMPLATE: "},
      {"a VM document", vm_document, [](const std::string& f) { return one::remove_cdrom_from_VM_xml(f); },
       "int kr_opennebula_common::remove_cdrom_from_VM_xml(const string&): document of the wrong type, root node != "
       "TEMPLATE: "},
      {"not XML", "<TEMPLATE><DISK>", [](const std::string& f) { return one::remove_cdrom_from_VM_xml(f); },
       ": document not parsed successfully: "},
      {"not XML", "<TEMPLATE><DISK>",
       [](const std::string& f) { return one::change_image_in_VM_xml(f, "a", "b", "1", "2"); },
       ": Document not parsed successfully: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + ": " + c.message);
    const std::string file = dir_ / "saved.xml";
    // The exact bytes are compared afterwards, so even malformed content must survive a failed
    // edit.
    kr_test::write_file(file, c.content);
    const ino_t before = inode_of(file);
    sink_->clear();
    EXPECT_EQ(c.edit(file), 1);
    EXPECT_TRUE(any_contains(errors(), c.message + file)) << joined(errors());
    EXPECT_EQ(kr_test::read_file(file), c.content);
    // The inode is the same, so a failed edit never replaced the file.
    EXPECT_EQ(inode_of(file), before);
  }
}

TEST_F(VmFilesTest, AFailedSaveKeepsTheOldFile) {
  const std::string folder = dir_ / "readonly";
  // The file is written before the mount turns read-only, so only the later saves fail.
  const kr_one_test::ScratchMount scratch(folder);
  ASSERT_TRUE(scratch.mounted());
  const std::string file = folder + "/saved.xml";
  const std::string saved = saved_file(saved_disks, "web");
  kr_test::write_file(file, saved);
  // VM 34 must exist so that create_vm_xml gets as far as saving.
  state_->put_vm(full_vm());
  ASSERT_TRUE(scratch.make_read_only());
  // Each of the three editors and create_vm_xml tries to save over the file on the read-only
  // mount. The helper gets the original text to compare against.
  expect_failed_saves_keep_the_file(file, saved,
                                    {
                                        [&] { return one::change_name_in_VM_xml(file, "new"); },
                                        [&] { return one::remove_cdrom_from_VM_xml(file); },
                                        [&] { return one::change_image_in_VM_xml(file, "data", "new", "9", "90"); },
                                        [&] { return one::create_vm_xml("34", file, ""); },
                                    });
}

TEST_F(VmFilesTest, NameFromTheFile) {
  const std::string file = dir_ / "saved.xml";
  kr_test::write_file(file, saved_file(saved_disks, "web & <db>"));
  // Preset to show the read replaces the name rather than adding to it.
  std::string name = "stale";
  EXPECT_EQ(one::get_VM_name_from_file(file, name), 0);
  EXPECT_EQ(name, "web & <db>");

  // A valid TEMPLATE without NAME makes the read return 1 and log the path.
  kr_test::write_file(file, "<TEMPLATE><CPU>1</CPU></TEMPLATE>");
  EXPECT_EQ(one::get_VM_name_from_file(file, name), 1);
  EXPECT_TRUE(any_contains(errors(), ": can't get VM name from file: " + file)) << joined(errors());
  // A missing file is reported as a document that could not be parsed.
  EXPECT_EQ(one::get_VM_name_from_file(dir_ / "absent.xml", name), 1);
  EXPECT_TRUE(any_contains(errors(), ": document not parsed successfully: " + (dir_ / "absent.xml")));
}

}  // namespace
