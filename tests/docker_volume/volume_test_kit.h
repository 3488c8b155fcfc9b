// What the Docker volume tests share on top of the image tests' kit: test volumes on the real
// engine, filled from a tree made on the host and read back through short-lived containers of the
// engine's "ubuntu" image, and runs of the installed program /opt/korvane/bin/kr_module_docker_volume.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "../docker_image/docker_test_kit.h"
#include "harness.h"

namespace volume_test {

using docker_test::docker;
using docker_test::docker_ok;
using docker_test::q;

inline constexpr const char* program = "/opt/korvane/bin/kr_module_docker_volume";
inline constexpr const char* log_file = "/opt/korvane/log/kr_module_docker_volume.log";

// A volume name no other test program uses at the same time on the shared engine.
inline std::string unique_name(const std::string& stem) {
  static int counter = 0;
  return "kr-vol-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + stem;
}

inline bool volume_exists(const std::string& name) {
  return docker("volume inspect -- " + q(name) + " >/dev/null 2>&1").exit_code == 0;
}

// A short-lived container with the volume at /v: the result of a bash script run there.
inline kr_test::ProcessResult in_volume(const std::string& volume, const std::string& script,
                                        bool read_only = true) {
  const std::string mount = "type=volume,source=" + volume + ",target=/v" + (read_only ? ",readonly" : "");
  return docker("run --rm --mount " + q(mount) + " ubuntu bash -c " + q(script));
}

// Volumes this test made or expects a run to make, removed when the test ends.
class TestVolumes {
 public:
  TestVolumes() = default;
  ~TestVolumes() {
    for (const auto& name : names_) docker("volume rm -f -- " + q(name) + " >/dev/null 2>&1");
  }
  TestVolumes(const TestVolumes&) = delete;
  TestVolumes& operator=(const TestVolumes&) = delete;

  std::string make(const std::string& stem) {
    const std::string name = later(stem);
    docker_ok("volume create -- " + q(name));
    return name;
  }
  // A name that the test expects a run to create.
  std::string later(const std::string& stem) {
    names_.push_back(unique_name(stem));
    return names_.back();
  }
  void forget_later(const std::string& name) { names_.push_back(name); }

 private:
  std::vector<std::string> names_;
};

// Copies a host directory, its top directory included, into a volume with owners, modes,
// extended attributes, ACLs and the holes of sparse files, through a short-lived container.
inline void fill_volume(const std::string& volume, const std::string& source) {
  const auto result = kr_test::run_shell(
      "tar -C " + q(source) + " --sparse --xattrs --acls -cf - . | /usr/bin/docker run --rm -i --mount " +
      q("type=volume,source=" + volume + ",target=/v") +
      " ubuntu tar xf - --xattrs '--xattrs-include=*' --acls --numeric-owner -C /v");
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
}

// Everything a restore must give back, read through a container: per entry its type, mode,
// owner, group, and for non-links its extended attributes (ACLs included), for regular files
// size, modification time and SHA-256, for links the target. Entries sorted by path.
inline std::string manifest(const std::string& volume) {
  const std::string script = R"(cd /v && find . -print0 | while IFS= read -r -d '' f; do
  echo "@@$f"
  stat -c '%F %a %u %g' -- "$f"
  if [ -L "$f" ]; then stat -c '%N' -- "$f"; else getfattr -h -d -m - -e hex -- "$f" 2>&1; fi
  if [ -f "$f" ] && [ ! -L "$f" ]; then stat -c '%s %Y' -- "$f"; sha256sum < "$f"; fi
done)";
  const auto result = in_volume(volume, script);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  std::vector<std::string> entries;
  for (const auto& line : kr_test::split_lines(result.out)) {
    if (line.rfind("@@", 0) == 0 || entries.empty()) entries.emplace_back();
    entries.back() += line + "\n";
  }
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const auto& entry : entries) text += entry;
  return text;
}

// A host tree that shows what a restore can lose: a top directory owned by 999 with mode 0750,
// names with blanks, dot files, a file owned by another user, a symbolic link, a binary file
// with an extended attribute and an ACL.
inline void make_tree(const std::string& root) {
  const auto result = kr_test::run_shell(
      "set -e; cd " + q(root) +
      "; printf 'hello\\n' > plain.txt; mkdir 'dir with blank'"
      "; printf 'blank name\\n' > 'dir with blank/file with blank.txt'; printf 'dot\\n' > 'dir with blank/.hidden'"
      "; printf 'top dot' > .top-dot; head -c 70000 /dev/urandom > attrs.bin"
      "; setfattr -n user.kr_test -v kept attrs.bin; setfacl -m u:1234:rw attrs.bin"
      "; printf 'owned' > owned; chown 1234:2345 owned; chmod 0640 owned"
      "; ln -s plain.txt link; chown 999:999 .; chmod 0750 .");
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
}

inline kr_test::ProcessResult run_module(const std::vector<std::string>& arguments,
                                         const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  kr_test::ProcessOptions options;
  options.env = env;
  options.timeout = std::chrono::seconds(120);
  return kr_test::run_process(argv, options);
}

inline std::string described(const kr_test::ProcessResult& result) {
  return "exit " + std::to_string(result.exit_code) + "\nstdout:\n" + result.out + "\nstderr:\n" + result.err;
}

// tar in the helper container of a volume backup or restore, held once it has begun: the first
// `docker run` with a word that holds `word` gets the hold point, mounted at the same path, and
// tar options (TAR_OPTIONS) that run its script at tar's first checkpoint, after tar has written
// or read its first record. The rest of the command is the module's own; the hold is in tar,
// which runs in a container of its own, so the Docker client only passes it on.
class HeldTarInHelper {
 public:
  explicit HeldTarInHelper(const std::string& word)
      : docker_(std::string(korvane::paths::docker), point_.directory(),
                "if [ \"$1\" = run ]; then\n"
                "  for word in \"$@\"; do\n"
                "    case $word in *" + q(word) + "*)\n"
                "      if mkdir " + q(point_.directory() + "/run-claimed") + " 2>/dev/null; then\n"
                "        shift\n"
                "        exec -a \"$0\" \"$real\" run --mount " +
                    q("type=bind,source=" + point_.directory() + ",target=" + point_.directory()) + " --env " +
                    q("TAR_OPTIONS=--checkpoint=1 --checkpoint-action=exec=" + point_.script()) + " \"$@\"\n"
                "      fi ;;\n"
                "    esac\n"
                "  done\n"
                "fi\n"
                "exec -a \"$0\" \"$real\" \"$@\"\n") {}

  bool wait_held(std::chrono::milliseconds bound) const { return point_.wait_held(bound); }

 private:
  kr_hold::HoldPoint point_;
  kr_hold::WrappedProgram docker_;
};

// Where a command that a name smuggled in would leave its mark: a fixed path, or (for a name
// that cannot hold a slash, such as an archive name) the home directory.
inline constexpr const char* witness = "/tmp/kr-vol-program-injected";
inline constexpr const char* home_witness = "kr-vol-program-injected";

inline std::string home_directory() { return std::getenv("HOME") ? std::getenv("HOME") : "/root"; }

// Backups and restores of the program in autonomous mode, with our real krfd.
class VolumeBackupRestore : public docker_test::DockerTest {
 protected:
  void SetUp() override {
    docker_test::DockerTest::SetUp();
    boost::filesystem::remove(witness);
    boost::filesystem::remove(home_directory() + "/" + home_witness);
    boost::filesystem::create_directories(work_directory_);
  }
  void TearDown() override {
    EXPECT_FALSE(boost::filesystem::exists(witness)) << "a name ran a command";
    EXPECT_FALSE(boost::filesystem::exists(home_directory() + "/" + home_witness)) << "a name ran a command";
  }

  kr_test::ProcessResult backup(const std::string& volume, const std::string& archive_name,
                                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = extra;
    arguments.insert(arguments.end(), {"-b", volume, "-d", work_directory_, "-n", archive_name, "--autonomous"});
    return run_module(arguments);
  }

  kr_test::ProcessResult restore(const std::string& archive_name, const std::string& params) {
    // In autonomous mode the record id and the client archive are both the archive's path.
    const std::string archive = work_directory_ + "/" + archive_name + ".krfd";
    return run_module(
        {"-r", archive, "--client-archive", archive, "--autonomous", "-d", restore_.path(), "-e", params});
  }

  // A volume holding the tree of make_tree.
  std::string filled_volume(const std::string& stem) {
    const std::string volume = volumes_.make(stem);
    const kr_test::TempDir tree;
    make_tree(tree.path());
    fill_volume(volume, tree.path());
    return volume;
  }

  kr_test::TempDir work_;
  kr_test::TempDir restore_;
  // Blanks, quotes and a comma in the work directory: it is bind-mounted into the backup container.
  const std::string work_directory_ = work_ / "work, \"dir\" 'x'";
  TestVolumes volumes_;
};

}  // namespace volume_test
