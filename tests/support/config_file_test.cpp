// Reading, editing and writing configuration files.
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "config_file.h"
#include "harness.h"

namespace {

namespace fs = boost::filesystem;
using kr_config::ConfigFile;

// The lines as (kind, written form), in order.
std::vector<std::pair<kr_config::ConfigEntityType, std::string>> lines_of(const ConfigFile& file) {
  // Iterating a ConfigFile yields pointer-like entities in file order; get() gives a line's
  // written form without its line end, which is why the expected pairs below carry no newline.
  std::vector<std::pair<kr_config::ConfigEntityType, std::string>> lines;
  for (const auto& entity : file) {
    lines.emplace_back(entity->getType(), entity->get());
  }
  return lines;
}

// Sorted because directory iteration order is unspecified; the tests use it to prove that a save
// leaves no extra file, such as a temporary, beside its target.
std::vector<std::string> directory_names(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own TempDir, so files written by one test never reach another.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Writing the same name twice overwrites the earlier content, which lets one test reuse
  // settings.conf for every case.
  std::string file_with(const std::string& content, const std::string& name = "settings.conf") const {
    const std::string path = directory_ / name;
    kr_test::write_file(path, content);
    return path;
  }

  kr_test::TempDir directory_;
};

TEST_F(ConfigFileTest, ReadsLinesAndWritesThemBackInOrder) {
  struct Case {
    const char* name;
    std::string content;
    std::map<std::string, std::string> values;
    std::string written;
  };
  // The cases show the parsing rule: the name runs up to the first blank or tab, and the value is
  // the rest with surrounding blanks and tabs dropped. For "k \t v\t w \n" that gives name "k" and
  // value "v\t w". A line is always written back as name, one blank and value, so a bare name
  // gains a trailing blank. A later duplicate changes the value but keeps the first line's
  // position.
  const Case cases[] = {
      {"inner runs of the value kept", "name   value  with   runs\n", {{"name", "value  with   runs"}},
       "name value  with   runs\n"},
      {"name alone", "onlyname\n", {{"onlyname", ""}}, "onlyname \n"},
      {"indented comment keeps its blank", "  # word\n", {}, "# word\n"},
      {"comment without blank", "#word\n", {}, "#word\n"},
      {"blank lines and indentation dropped, tab becomes blank", "\n\n   key\tvalue\n\t\n  \n", {{"key", "value"}},
       "key value\n"},
      {"later duplicate gives its value to the first line", "a 1\nb 2\na 3\n", {{"a", "3"}, {"b", "2"}},
       "a 3\nb 2\n"},
      {"a # after the name belongs to the value", "x y # not a comment\n", {{"x", "y # not a comment"}},
       "x y # not a comment\n"},
      {"carriage returns accepted", "k v\r\n#c\r\n", {{"k", "v"}}, "k v\n#c\n"},
      {"mixed blanks and tabs after the name", "k \t v\t w \n", {{"k", "v\t w"}}, "k v\t w\n"},
      {"names are case sensitive", "Key 1\nkey 2\n", {{"Key", "1"}, {"key", "2"}}, "Key 1\nkey 2\n"},
      {"no final line end", "last one", {{"last", "one"}}, "last one\n"},
  };
  // A fresh ConfigFile is built for each case, so no case can see values left by an earlier one.
  for (const Case& c : cases) {
    const ConfigFile file(file_with(c.content));
    for (const auto& [name, value] : c.values) {
      ASSERT_TRUE(file.variableExists(name)) << c.name << ": " << name;
      EXPECT_EQ(file[name], value) << c.name;
    }
    EXPECT_EQ(file.to_text(), c.written) << c.name;

    // The same file name is saved over in every case, so each save also exercises replacing an
    // existing file.
    const std::string saved = directory_ / "saved.conf";
    ASSERT_TRUE(file.save(saved)) << c.name;
    EXPECT_EQ(kr_test::read_file(saved), c.written) << c.name;
  }
}

TEST_F(ConfigFileTest, EntitiesExposeTheirParts) {
  const ConfigFile file(file_with("# note\nkey value\n"));
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::make_pair(kr_config::CommentType, std::string("# note")));
  EXPECT_EQ(lines[1], std::make_pair(kr_config::VariableType, std::string("key value")));

  // The reference dynamic_cast throws std::bad_cast if the entity is not of that concrete kind, so
  // this also checks the reported type.
  const auto& comment = dynamic_cast<const kr_config::Comment&>(**file.begin());
  // getPure is the text after the '#', and keeps its leading blank.
  EXPECT_EQ(comment.getPure(), " note");
  const auto& variable = dynamic_cast<const kr_config::Variable&>(**std::next(file.begin()));
  EXPECT_EQ(variable.getName(), "key");
  EXPECT_EQ(variable.getValue(), "value");

  // Unlike get(), streaming an entity adds the line end.
  std::ostringstream stream;
  stream << **file.begin();
  EXPECT_EQ(stream.str(), "# note\n");
}

TEST_F(ConfigFileTest, EditingKeepsPositionsAndIndex) {
  ConfigFile file(file_with("#one\n# two\na 1\nb 2\n"));

  // An existing name is edited where it stands, and a new name is appended. addComment supplies
  // the '#' itself.
  file.addVariable("a", "10");  // in place
  file.addVariable("c", "3");   // appended
  file.addComment("three");
  EXPECT_EQ(file.to_text(), "#one\n# two\na 10\nb 2\nc 3\n#three\n");

  // removeComment and commentExists match the full written form, '#' included.
  file.removeComment("one");  // without '#': nothing
  EXPECT_TRUE(file.commentExists("#one"));
  file.removeComment("#one");
  EXPECT_FALSE(file.commentExists("#one"));
  EXPECT_TRUE(file.commentExists("# two"));
  EXPECT_FALSE(file.commentExists(" two"));

  file.removeVariable("b");
  EXPECT_FALSE(file.variableExists("b"));
  // Removing a variable drops its line and its index entry, so adding the name again appends a new
  // line at the end.
  file.addVariable("b", "again");  // a removed name comes back at the end
  EXPECT_EQ(file.to_text(), "# two\na 10\nc 3\n#three\nb again\n");

  file.clear();
  EXPECT_EQ(file.to_text(), "");
  EXPECT_FALSE(file.variableExists("a"));
  std::string error;
  // clear() also drops the stored file name, so loadConfig has nothing to reopen and reports an
  // empty name.
  EXPECT_FALSE(file.loadConfig(error));  // the file name went with clear()
  EXPECT_EQ(error, "Can't open file ''");
}

TEST_F(ConfigFileTest, LoadingTwiceDuplicatesCommentsOnly) {
  const std::string path = file_with("#c\nk v\n");
  ConfigFile file(path);
  // A second load appends its comments again but merges its variables into the existing entries by
  // name, so "k v" is not repeated.
  file.load(path);
  EXPECT_EQ(file.to_text(), "#c\nk v\n#c\n");
}

TEST_F(ConfigFileTest, MissingFileAndMissingVariablesAreReported) {
  const std::string missing = directory_ / "absent.conf";
  try {
    const ConfigFile file(missing);
    ADD_FAILURE() << "no exception";
  } catch (const kr_config::WrongConfigException& error) {
    // The message carries the path exactly as it was passed.
    EXPECT_EQ(std::string(error.what()), "Can't open file '" + missing + "'");
  }

  ConfigFile file(file_with("k v\n"));
  EXPECT_THROW(file.load(missing), kr_config::WrongConfigException);
  // A load that cannot open its file throws before anything already held is touched.
  EXPECT_EQ(file["k"], "v");  // a failed load keeps what was there

  try {
    (void)file["nope"];
    ADD_FAILURE() << "no exception";
  } catch (const kr_config::VariableAbsentException& error) {
    // The exception's text is the bare variable name.
    EXPECT_EQ(std::string(error.what()), "nope");
  }
  EXPECT_THROW(file.removeVariable("nope"), kr_config::VariableAbsentException);
}

TEST_F(ConfigFileTest, CopiesHoldTheirOwnLinesAndNoFileName) {
  std::unique_ptr<ConfigFile> original = std::make_unique<ConfigFile>(file_with("#c\na 1\nb 2\n"));
  ConfigFile copy(*original);
  ConfigFile assigned;
  assigned.addVariable("old", "x");
  assigned = *original;
  original->addVariable("a", "changed");
  // Changing and then destroying the original would expose any copy that still shares its entities
  // or its name index.
  original.reset();  // the copies must not point into the original's index

  EXPECT_EQ(copy.to_text(), "#c\na 1\nb 2\n");
  EXPECT_EQ(assigned.to_text(), "#c\na 1\nb 2\n");
  copy.addVariable("b", "20");
  EXPECT_EQ(copy["b"], "20");
  EXPECT_EQ(assigned["b"], "2");

  std::string error;
  // Copies and assignments take the lines but not the file name.
  EXPECT_FALSE(copy.loadConfig(error));
  EXPECT_EQ(error, "Can't open file ''");

  // Self-assignment must leave the content intact.
  const ConfigFile& same = assigned;
  assigned = same;
  EXPECT_EQ(assigned.to_text(), "#c\na 1\nb 2\n");
}

TEST_F(ConfigFileTest, SaveReplacesTheFileWholeAndKeepsItsMode) {
  const std::string path = file_with("old content that is longer than the new one\n");
  ::chmod(path.c_str(), 0640);
  ConfigFile file;
  file.addComment("new");
  file.addVariable("k", "v");

  // This stream keeps the old file open across the save. It can still read the old line only if
  // the new content goes to a different file that takes over the name, rather than the old file
  // being truncated and rewritten.
  std::ifstream reader_of_old(path);  // a reader that opened the file before the save

  ASSERT_TRUE(file.save(path));
  EXPECT_EQ(kr_test::read_file(path), "#new\nk v\n");
  std::string old_line;
  std::getline(reader_of_old, old_line);
  EXPECT_EQ(old_line, "old content that is longer than the new one") << "the file was rewritten in place";
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The replacement must take over the old file's permission bits instead of getting the defaults
  // for a new file.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(directory_names(directory_.path()), std::vector<std::string>{"settings.conf"});
}

TEST_F(ConfigFileTest, SaveThatCannotWriteReturnsFalseAndLeavesNothingBehind) {
  ConfigFile file;
  file.addVariable("k", "v");
  // A save into a missing directory fails without creating that directory.
  EXPECT_FALSE(file.save(directory_ / "missing/settings.conf"));
  EXPECT_FALSE(fs::exists(directory_ / "missing"));

  fs::create_directory(directory_ / "a_directory");
  // A path naming a directory must fail and leave the directory as it was, with no temporary file
  // left behind.
  EXPECT_FALSE(file.save(directory_ / "a_directory"));
  EXPECT_TRUE(fs::is_directory(directory_ / "a_directory"));
  EXPECT_EQ(directory_names(directory_.path()), std::vector<std::string>{"a_directory"});
}

// A full file system: the save fails, says so, and the old file stays whole.
TEST_F(ConfigFileTest, SaveOnAFullFileSystemFailsAndKeepsTheOldFile) {
  // mount needs privileges and a private mount namespace; outside one it would change the host's
  // mounts.
  if (!kr_test::in_sandbox()) {
    GTEST_SKIP() << "needs the sandbox's private mount namespace";
  }
  const std::string mount_point = directory_ / "small";
  fs::create_directory(mount_point);
  // The 8 KiB tmpfs cannot hold the 64 KiB value, so writing the new content must fail partway.
  ASSERT_EQ(::mount("kr-small", mount_point.c_str(), "tmpfs", 0, "size=8k"), 0);
  const std::string path = mount_point + "/settings.conf";
  kr_test::write_file(path, "k old\n");
  ConfigFile file;
  file.addVariable("k", std::string(64 * 1024, 'v'));

  EXPECT_FALSE(file.save(path));

  // The old content stays whole, and the directory listing shows that no partial temporary file is
  // left.
  EXPECT_EQ(kr_test::read_file(path), "k old\n");
  EXPECT_EQ(directory_names(mount_point), std::vector<std::string>{"settings.conf"});
  ::umount(mount_point.c_str());
}

TEST_F(ConfigFileTest, SaveThroughASymbolicLinkReplacesTheLinkedFile) {
  const std::string real = file_with("old\n", "real.conf");
  const std::string link = directory_ / "link.conf";
  fs::create_symlink(real, link);
  ConfigFile file;
  file.addVariable("k", "v");
  // The save follows the link: the link stays a link, and the file it points to gets the new
  // content.
  ASSERT_TRUE(file.save(link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(kr_test::read_file(real), "k v\n");
}

TEST_F(ConfigFileTest, ReplaceFileContentsCreatesANewFileWithTheUsualMode) {
  const std::string path = directory_ / "fresh";
  ASSERT_TRUE(kr_config::replace_file_contents(path, "text"));
  EXPECT_EQ(kr_test::read_file(path), "text");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // umask can only be read by setting it, so the mask is set to 0 and then put back. A new file
  // gets 0666 minus the mask; with a mask of 022 that is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
}

}  // namespace
