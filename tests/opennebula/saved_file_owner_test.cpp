// Who owns a saved XML file (image description, saved VM, saved template) once the library has
// saved it over an existing one: the save replaces the file by a new one, which must keep the old
// file's owner, group and mode, set-id bits included, or fail and leave the old file as it was.
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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
using kr_test::FileState;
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

// A file that the save makes is its saver's, readable by all.
TEST_F(SavedFileOwnerTest, ANewFileIsItsSaversWithMode0644) {
  const std::string file = dir_ / "vm.xml";
  ASSERT_EQ(one::create_vm_xml("34", file, "restored"), 0) << joined(sink_->records());
  EXPECT_EQ(state_of(file), (FileState{0, 0, 0644}));
}

// Saved by a user who is not root in a folder of its own: its own file is saved and keeps its
// state; a file of another user that it may write cannot stay that user's, so the save fails and
// the file stays as it was, never turning into the saver's (with the other user's set-id bits).
TEST_F(SavedFileOwnerTest, AFileWhoseOwnerCannotBeKeptIsNotSaved) {
  struct Case {
    std::string label;
    FileState before;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"own file", {nobody, nogroup, 0640}, true},
      {"other user's writable file", {other_user, nogroup, 0660}, false},
      {"other user's writable set-id file", {other_user, nogroup, 06775}, false},
  };
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string folder = dir_ / "nobodys";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  give_state(folder, {nobody, nogroup, 0755});
  const std::string file = folder + "/saved.xml";
  const Lines renamed = element_tree_of_text("<TEMPLATE><CPU>1</CPU><NAME>restored</NAME></TEMPLATE>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kr_test::write_file(file, saved_vm);
    give_state(file, c.before);

    const int status = exit_status_as_nobody([&] { return one::change_name_in_VM_xml(file, "restored"); });

    ASSERT_EQ(status, c.saved ? 0 : 1);
    if (c.saved) {
      EXPECT_EQ(element_tree(file), renamed);
    } else {
      EXPECT_EQ(kr_test::read_file(file), saved_vm);
    }
    EXPECT_EQ(state_of(file), c.before);
    EXPECT_EQ(files_in(folder), Lines{"saved.xml"});
  }
}

}  // namespace
