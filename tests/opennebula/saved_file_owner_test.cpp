// Who owns a saved XML file (image description, saved VM, saved template) once the library has
// saved it over an existing one: the save replaces the file by a new one, which must keep the old
// file's owner, group, mode (set-id bits included), ACL and extended attributes, or fail and leave
// the old file as it was; a symbolic link in its place stays, and the file it names is replaced.
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "one_tools.h"
#include "opennebula.h"

namespace {

namespace one = kr_opennebula_common;
using kr_one_test::element_tree;
using kr_one_test::element_tree_of_text;
using kr_one_test::files_in;
using kr_one_test::inode_of;
using kr_one_test::joined;
using kr_test::Attributes;
using kr_test::attributes_of;
using kr_test::FileState;
using kr_test::give_attributes;
using kr_test::give_state;
using kr_test::state_of;
using Lines = std::vector<std::string>;

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;
constexpr uid_t other_user = 1000;

const std::string saved_vm = "<?xml version=\"1.0\"?>\n<TEMPLATE><CPU>1</CPU><NAME>web</NAME></TEMPLATE>\n";

// One way of the library to save a file over an existing one, and what the file holds after it.
struct SavedKind {
  std::string label;
  std::string content;
  std::function<int(const std::string&)> save;
  Lines expected;
};

Lines saved_vm_made_again() {
  kr_one_test::VmDoc saved;
  saved.graphics.erase("PORT");
  Lines lines = kr_one_test::saved_template_lines(saved.xml());
  lines.push_back("/NAME=restored");
  return lines;
}

std::vector<SavedKind> saved_kinds() {
  return {
      {"image description", "<?xml version=\"1.0\"?>\n<IMAGE><ID>5</ID><VMS><ID>12</ID></VMS></IMAGE>\n",
       [](const std::string& f) { return one::convert_image_xml(f); },
       element_tree_of_text("<IMAGE><ID>5</ID></IMAGE>")},
      {"renamed saved VM", saved_vm, [](const std::string& f) { return one::change_name_in_VM_xml(f, "restored"); },
       element_tree_of_text("<TEMPLATE><CPU>1</CPU><NAME>restored</NAME></TEMPLATE>")},
      {"renamed saved template", saved_vm,
       [](const std::string& f) { return one::change_name_in_template_xml(f, "restored"); },
       element_tree_of_text("<TEMPLATE><CPU>1</CPU><NAME>restored</NAME></TEMPLATE>")},
      {"saved VM made again", saved_vm, [](const std::string& f) { return one::create_vm_xml("34", f, "restored"); },
       saved_vm_made_again()},
  };
}

// Runs `body` in a child process as nobody, in nogroup only; its exit status, 125 when it could
// not become nobody, -1 when it did not exit.
int exit_status_as_nobody(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(nogroup, nogroup, nogroup) == 0 &&
                         ::setresuid(nobody, nobody, nobody) == 0;
    ::_exit(dropped ? body() : 125);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SavedFileOwnerTest : public kr_one_test::OneToolsTest {
 protected:
  void SetUp() override {
    OneToolsTest::SetUp();
    state_->put_vm(kr_one_test::VmDoc());
  }
};

// Saved by root, a file of another user (or group) stays that user's, in its group and with its
// mode; its set-id bits stay those of its owner instead of becoming root's.
TEST_F(SavedFileOwnerTest, AFileSavedByRootKeepsItsOwnerGroupAndMode) {
  const std::vector<FileState> states = {
      {nobody, nogroup, 0640},
      {nobody, nogroup, 06755},
      {0, nogroup, 02660},
  };
  const std::string file = dir_ / "saved.xml";
  for (const FileState& before : states) {
    for (const SavedKind& kind : saved_kinds()) {
      SCOPED_TRACE(::testing::PrintToString(before) + ", " + kind.label);
      kr_test::write_file(file, kind.content);
      give_state(file, before);
      const ino_t old_inode = inode_of(file);
      sink_->clear();

      ASSERT_EQ(kind.save(file), 0) << joined(sink_->records());

      EXPECT_EQ(element_tree(file), kind.expected);
      EXPECT_EQ(state_of(file), before);
      EXPECT_NE(inode_of(file), old_inode);  // still replaced, not rewritten in place
      EXPECT_EQ(files_in(dir_.path()), Lines{"saved.xml"});
    }
  }
}

// Saved by root, a file keeps its ACL (the named entries and the mask, so that its group gets no
// more than it had) and its other extended attributes; a file without an ACL gets none from its
// folder's default ACL.
TEST_F(SavedFileOwnerTest, AFileSavedByRootKeepsItsAclAndAttributes) {
  struct Case {
    std::string label;
    FileState state;
    std::string acl;  // entries added to the file's ACL; empty: none
    Attributes attributes;
    std::string default_acl;  // of the folder, added after the file was made; empty: none
    std::string expected_acl;
  };
  const std::vector<Case> cases = {
      {"acl with a named user", {0, 0, 0640}, "u:1000:rw", {}, "",
       "user::rw-\nuser:1000:rw-\ngroup::r--\nmask::rw-\nother::---\n\n"},
      {"other user's file with an acl and an attribute", {nobody, nogroup, 0640}, "g:1000:r", {{"user.note", "kept"}},
       "", "user::rw-\ngroup::r--\ngroup:1000:r--\nmask::r--\nother::---\n\n"},
      {"plain mode below a default acl", {0, 0, 0640}, "", {}, "d:u:1000:rwx", "user::rw-\ngroup::r--\nother::---\n\n"},
  };
  for (const Case& c : cases) {
    const kr_test::TempDir folder;
    const std::string file = folder / "saved.xml";
    for (const SavedKind& kind : saved_kinds()) {
      SCOPED_TRACE(c.label + ", " + kind.label);
      kr_test::write_file(file, kind.content);
      give_state(file, c.state);
      if (!c.acl.empty()) kr_test::add_acl(file, c.acl);
      give_attributes(file, c.attributes);
      if (!c.default_acl.empty()) kr_test::add_acl(folder.path(), c.default_acl);
      const FileState state = state_of(file);
      const Attributes attributes = attributes_of(file);
      sink_->clear();

      ASSERT_EQ(kind.save(file), 0) << joined(sink_->records());

      EXPECT_EQ(element_tree(file), kind.expected);
      EXPECT_EQ(state_of(file), state);
      EXPECT_EQ(attributes_of(file), attributes);
      EXPECT_EQ(kr_test::acl_of(file), c.expected_acl);
      EXPECT_EQ(files_in(folder.path()), Lines{"saved.xml"});
    }
  }
}

// A save through a symbolic link writes through it, as the configuration save does: the link stays
// and keeps naming the same file, and that file, replaced in its own directory, holds the new text
// and keeps its state; neither directory keeps a temporary file.
TEST_F(SavedFileOwnerTest, ASaveThroughASymbolicLinkReplacesTheLinkedFile) {
  struct Case {
    std::string label;
    bool relative;  // the link names its file relative to the link's directory
  };
  const std::vector<Case> cases = {{"absolute link", false}, {"relative link", true}};
  const FileState before{nobody, nogroup, 0640};
  for (const Case& c : cases) {
    for (const SavedKind& kind : saved_kinds()) {
      SCOPED_TRACE(c.label + ", " + kind.label);
      const kr_test::TempDir links;
      const kr_test::TempDir targets;
      const std::string target = targets / "real.xml";
      const std::string link = links / "saved.xml";
      kr_test::write_file(target, kind.content);
      give_state(target, before);
      const std::filesystem::path named =
          c.relative ? std::filesystem::relative(target, links.path()) : std::filesystem::path(target);
      std::filesystem::create_symlink(named, link);
      sink_->clear();

      ASSERT_EQ(kind.save(link), 0) << joined(sink_->records());

      ASSERT_TRUE(std::filesystem::is_symlink(link));
      EXPECT_EQ(std::filesystem::read_symlink(link), named);
      EXPECT_EQ(element_tree(target), kind.expected);
      EXPECT_EQ(state_of(target), before);
      EXPECT_EQ(files_in(links.path()), Lines{"saved.xml"});
      EXPECT_EQ(files_in(targets.path()), Lines{"real.xml"});
    }
  }
}

// A file that the save makes is its saver's, readable by all.
TEST_F(SavedFileOwnerTest, ANewFileIsItsSaversWithMode0644) {
  const std::string file = dir_ / "vm.xml";
  ASSERT_EQ(one::create_vm_xml("34", file, "restored"), 0) << joined(sink_->records());
  EXPECT_EQ(state_of(file), (FileState{0, 0, 0644}));
}

// Saved by a user who is not root in a folder of its own: its own file is saved and keeps its
// state; a file of another user that it may write cannot stay that user's, so the save fails and
// the file stays as it was, never turning into the saver's (with the other user's set-id bits).
// File capabilities are root's to give: a file that has them is not saved by another user.
TEST_F(SavedFileOwnerTest, AFileWhoseOwnerCannotBeKeptIsNotSaved) {
  struct Case {
    std::string label;
    FileState before;
    Attributes attributes;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"own file", {nobody, nogroup, 0640}, {}, true},
      {"own file with an attribute", {nobody, nogroup, 0640}, {{"user.note", "kept"}}, true},
      {"own file with file capabilities", {nobody, nogroup, 0750}, kr_test::file_capabilities, false},
      {"other user's writable file", {other_user, nogroup, 0660}, {}, false},
      {"other user's writable set-id file", {other_user, nogroup, 06775}, {}, false},
  };
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string folder = dir_ / "nobodys";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  give_state(folder, {nobody, nogroup, 0755});
  const std::string file = folder + "/saved.xml";
  const Lines renamed = element_tree_of_text("<TEMPLATE><CPU>1</CPU><NAME>restored</NAME></TEMPLATE>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(file.c_str());  // a file of its own, without an earlier case's attributes
    kr_test::write_file(file, saved_vm);
    give_state(file, c.before);
    give_attributes(file, c.attributes);

    const int status = exit_status_as_nobody([&] { return one::change_name_in_VM_xml(file, "restored"); });

    ASSERT_EQ(status, c.saved ? 0 : 1);
    if (c.saved) {
      EXPECT_EQ(element_tree(file), renamed);
    } else {
      EXPECT_EQ(kr_test::read_file(file), saved_vm);
    }
    EXPECT_EQ(state_of(file), c.before);
    EXPECT_EQ(attributes_of(file), c.attributes);
    EXPECT_EQ(files_in(folder), Lines{"saved.xml"});
  }
}

}  // namespace
