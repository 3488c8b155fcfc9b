// The shared Docker helpers where no engine is needed: reading the client version, the listing
// procedure over stand-in command lines, whole-ID matching, the restore file of a record id, the
// image module's reading of the image listing, and what each module gives the shared base class.
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "docker_test_kit.h"
#include "harness.h"
#include "kr_docker_common.h"
#include "kr_module_docker.h"
#include "kr_module_docker_container.h"
#include "kr_module_docker_image.h"
#include "kr_module_docker_volume.h"
#include "kr_module_main.h"

namespace {

using kr_docker::Listing;
using kr_docker_image::ListedImage;

const std::string full_a = "sha256:5bf8e92b334f378a3aa5ba61295f217dcda274e67ad1e4bff590ef448b6ba0db";
const std::string full_b = "sha256:1829d97e88fbb6ad6fc10feae87acd2e1169ba25bc3047e6d1f14bbe5916cc95";

TEST(ClientVersion, DropsTheLineEndAndTheCommaOfTheThirdWord) {
  EXPECT_EQ(kr_docker::client_version_from("20.10.24+dfsg1,\n"), "20.10.24+dfsg1");
  EXPECT_EQ(kr_docker::client_version_from("28.2.2,\n"), "28.2.2");
  // A line without the comma keeps its whole number.
  EXPECT_EQ(kr_docker::client_version_from("4.3.1\n"), "4.3.1");
  // A version line of fewer than three words leaves only its line end: that is no version.
  EXPECT_THROW(kr_docker::client_version_from("\n"), std::length_error);
  EXPECT_THROW(kr_docker::client_version_from(""), std::length_error);
}

TEST(WholeId, MatchesTheFullIdItsHexPartOrTheShortFormOnly) {
  struct Case {
    std::string name;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{
           {full_a, true},
           {full_a.substr(7), true},
           {"5bf8e92b334f", true},
           {"5bf8e92b334", false},     // a prefix of another length
           {"5bf8e92b334f3", false},
           {"e92b334f378a", false},    // inside the ID
           {"sha256:5bf8e92b334f", false},
           {"5BF8E92B334F", false},
           {"", false},
           {"5bf8e92b334f\n", false},
       }) {
    EXPECT_EQ(kr_docker::id_matches(full_a, c.name), c.matches) << c.name;
  }
}

struct RestoreFileCase {
  std::string label;
  std::string record_id;
  std::optional<std::string> file;
};

void PrintTo(const RestoreFileCase& c, std::ostream* os) { *os << c.label; }

class RestoreFile : public ::testing::TestWithParam<RestoreFileCase> {};

TEST_P(RestoreFile, StaysInsideTheRestoreDirectory) {
  EXPECT_EQ(kr_docker::restore_file_path("/w/r.rest", GetParam().record_id), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    RecordIds, RestoreFile,
    ::testing::Values(
        RestoreFileCase{"archive_path", "/tmp/work/img1.krfd", "/w/r.rest/img1.tar"},
        RestoreFileCase{"bare_name", "img1.krfd", "/w/r.rest/img1.tar"},
        RestoreFileCase{"blanks_and_quotes", "/x/it's a $(name).krfd", "/w/r.rest/it's a $(name).tar"},
        RestoreFileCase{"parent_directory", "/tmp/..", std::nullopt},
        RestoreFileCase{"trailing_slash", "/tmp/work/", std::nullopt},
        RestoreFileCase{"only_the_extension", "/tmp/.krfd", std::nullopt},
        RestoreFileCase{"shorter_than_the_extension", "ab", std::nullopt},
        RestoreFileCase{"newline", "/tmp/a\nb.krfd", std::nullopt},
        RestoreFileCase{"control_character", "a\tb.krfd", std::nullopt}),
    [](const auto& info) { return info.param.label; });

TEST(LoadedImage, IdOnlyFromALoadByIdLine) {
  EXPECT_EQ(kr_docker::loaded_image_id("Loaded image ID: " + full_a + "\n"), full_a);
  EXPECT_EQ(kr_docker::loaded_image_id("Loaded image: repo:t1\n"), std::nullopt);
  EXPECT_EQ(kr_docker::loaded_image_id("Loaded image ID: \n"), std::nullopt);
  EXPECT_EQ(kr_docker::loaded_image_id(""), std::nullopt);
}

TEST(ReferenceParts, NoneAndEmptyNameNoImage) {
  EXPECT_TRUE(kr_docker::is_usable_reference_part("repo"));
  EXPECT_FALSE(kr_docker::is_usable_reference_part("<none>"));
  EXPECT_FALSE(kr_docker::is_usable_reference_part(""));
}

TEST(ImageReference, OnlyNamesAndTagsDockerCanRead) {
  struct Case {
    std::string name;
    std::string tag;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"app", "v1.2-rc_3", true},
           {"localhost:5000/team/app", "v1", true},
           {"registry.example.com/a__b/c.d", "_x", true},
           {std::string(255, 'a'), std::string(128, 'a'), true},
           {std::string(256, 'a'), "v1", false},
           {"app", std::string(129, 'a'), false},
           {"Upper", "v1", false},
           {"Bad Name", "v1", false},
           {"app-", "v1", false},
           {"app//b", "v1", false},
           {"app:v1", "v1", false},
           {"app", "-v1", false},
           {"app", "v 1", false},
           {"app", "v1\nx", false},
           {"$(touch x)", "v1", false},
           {"", "v1", false},
           {"app", "", false},
           {"<none>", "<none>", false},
       }) {
    EXPECT_EQ(kr_docker::is_valid_repository(c.name) && kr_docker::is_valid_tag(c.tag), c.valid)
        << c.name << ":" << c.tag;
  }
}

// The listing procedure with stand-in command lines for what a Docker listing can end with.
struct ListingCase {
  std::string label;
  int check_result;
  std::string command;
  Listing listing;
  int expected;
  std::string printed;
  bool command_failed = false;  // reported with its command line and output
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.label; }

constexpr const char* test_log = "/opt/korvane/log/docker_common_test.log";

class ListingProcedure : public kr_test::SandboxTest, public ::testing::WithParamInterface<ListingCase> {
 protected:
  void SetUp() override {
    kr_test::SandboxTest::SetUp();
    kr_register_module_log_destinations(test_log);
  }
};

TEST_P(ListingProcedure, FailsWhenTheCommandOrTheHostCheckFailedOrNothingIsListed) {
  const auto& c = GetParam();
  ::testing::internal::CaptureStdout();
  const int result = kr_docker::print_listing("sig", c.check_result, c.command, c.listing);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, c.expected);
  // Only the listing itself reaches standard output (records go to the log destinations).
  EXPECT_TRUE(kr_test::contains(out, c.printed)) << out;
  if (c.printed.empty()) {
    EXPECT_FALSE(kr_test::contains(out, "A|B")) << out;
  }
  // A failed command is reported with its command line and its output.
  const std::string log = boost::filesystem::exists(test_log) ? kr_test::read_file(test_log) : std::string();
  EXPECT_EQ(kr_test::contains(log, "sig: Command: " + c.command), c.command_failed) << log;
  if (c.check_result != 0) {
    EXPECT_TRUE(kr_test::contains(log, "Unable to run the module on this client. Reason: 2")) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ListingProcedure,
    ::testing::Values(
        ListingCase{"lines_unchanged", 0, "printf 'a|1\\nb|2\\n'", Listing::resources, 0, "a|1\nb|2\n"},
        // An empty output ends 2, without a record: the command itself succeeded.
        ListingCase{"nothing_to_list", 0, "printf ''", Listing::resources, 2, ""},
        ListingCase{"no_table_at_all", 0, "printf ''", Listing::resources_with_header_labels, 2, ""},
        ListingCase{"no_header_line", 0, "printf ''", Listing::header_labels, 2, ""},
        ListingCase{"header_only_table", 0, "printf 'A|B\\n'", Listing::resources_with_header_labels, 0, "A|B\n"},
        ListingCase{"header_line_of_a_table", 0, "printf 'A|B\\na|1\\n'", Listing::header_labels, 0, "A|B\n"},
        ListingCase{"daemon_error_is_no_listing", 0,
                    "echo 'Cannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon running?'"
                    " >&2; exit 1",
                    Listing::resources, 2, "", true},
        ListingCase{"failed_table_gives_no_header", 0, "printf 'A|B\\n'; exit 1", Listing::header_labels, 2, "",
                    true},
        ListingCase{"host_check_failed", 2, "printf 'A|B\\n'", Listing::resources, 2, ""}),
    [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------------
// The base class of the three modules with each module's own texts

// Points the Docker client at another daemon while it lives.
class DockerHostOverride {
 public:
  explicit DockerHostOverride(const char* host) {
    if (const char* old = std::getenv("DOCKER_HOST")) old_ = old;
    setenv("DOCKER_HOST", host, 1);
  }
  ~DockerHostOverride() {
    if (old_) {
      setenv("DOCKER_HOST", old_->c_str(), 1);
    } else {
      unsetenv("DOCKER_HOST");
    }
  }
  DockerHostOverride(const DockerHostOverride&) = delete;
  DockerHostOverride& operator=(const DockerHostOverride&) = delete;

 private:
  std::optional<std::string> old_;
};

class DockerModuleBase : public kr_test::SandboxTest {
 protected:
  void SetUp() override {
    kr_test::SandboxTest::SetUp();
    kr_register_module_log_destinations(test_log);
  }
};

TEST_F(DockerModuleBase, EachModuleKeepsItsVersionAndTheSignatureOfItsHostCheck) {
  struct Case {
    std::string class_name;
    std::function<std::unique_ptr<KrModuleDocker>()> make;
    std::string version;
  };
  for (const Case& c : std::vector<Case>{
           {"KrModuleDockerImage", [] { return std::make_unique<KrModuleDockerImage>(KrModuleOptions{}); },
            "2.1.0.7b2cdad"},
           {"KrModuleDockerContainer", [] { return std::make_unique<KrModuleDockerContainer>(KrModuleOptions{}); },
            "2.1.0.ca9fd93"},
           {"KrModuleDockerVolume", [] { return std::make_unique<KrModuleDockerVolume>(KrModuleOptions{}); },
            "2.1.0.270eac9"},
       }) {
    const auto module = c.make();
    EXPECT_EQ(module->get_full_module_version(), c.version);
    // A daemon that does not answer fails the check, and the record names the module's hook.
    const DockerHostOverride no_daemon(docker_test::no_daemon);
    EXPECT_EQ(module->check_client(false), 2) << c.class_name;
    EXPECT_TRUE(kr_test::contains(kr_test::read_file(test_log), "virtual int " + c.class_name +
                                                                    "::check_client(const bool&): Command: "
                                                                    "/usr/bin/docker version"))
        << c.class_name;
  }
}

// ---------------------------------------------------------------------------------------------
// The image module's reading of `docker images --no-trunc --format '{{.ID}}|{{.Repository}}|{{.Tag}}'`.

const std::vector<ListedImage> listing = kr_docker_image::parse_image_listing({
    full_a + "|krt/a|t1",
    full_a + "|krt/b|t2",
    full_b + "|ubuntu|latest",
    "sha256:0000000000001111111111111111111111111111111111111111111111111111|<none>|<none>",
    "sha256:2222222222223333333333333333333333333333333333333333333333333333|localhost:5000/app|v1",
    "not a listing line",
});

TEST(ImageListing, SkipsLinesOfAnotherForm) { EXPECT_EQ(listing.size(), 5u); }

struct NamingCase {
  std::string resource;
  std::string id;  // "" when the resource names no image
  std::string new_image_name;
  std::string tag;
};

TEST(ImageListing, AResourceNamesOneWholeImageAndTheSettingsNameOneValidReference) {
  for (const NamingCase& c : std::vector<NamingCase>{
           {"5bf8e92b334f", full_a, "krt/a", "t1"},     // by ID: the first tag
           {full_a, full_a, "krt/a", "t1"},
           {"krt/b:t2", full_a, "krt/b", "t2"},          // by name: the tag it named
           {"ubuntu", full_b, "ubuntu", "latest"},       // a repository alone is its tag "latest"
           {"ubuntu:latest", full_b, "ubuntu", "latest"},
           {"localhost:5000/app:v1", listing[4].id, "localhost:5000/app", "v1"},
           {"000000000000", listing[3].id, "", ""},      // untagged: no settings at all
           {"krt/a", "", "", ""},                        // no tag "latest" in krt/a
           {"krt", "", "", ""},
           {"5bf8e92b", "", "", ""},                     // part of an ID
           {"92b334f378a3", "", "", ""},
           {"<none>:<none>", "", "", ""},
           {"<none>", "", "", ""},
           {"krt/a:t1\n", "", "", ""},
           {"", "", "", ""},
       }) {
    const auto image = kr_docker_image::image_named_by(listing, c.resource);
    if (c.id.empty()) {
      EXPECT_TRUE(image.empty()) << c.resource;
      continue;
    }
    ASSERT_FALSE(image.empty()) << c.resource;
    for (const auto& line : image) EXPECT_EQ(line.id, c.id) << c.resource;
    const auto settings = kr_docker_image::settings_for(image, c.resource);
    if (c.new_image_name.empty()) {
      EXPECT_TRUE(settings.empty()) << c.resource;
    } else {
      EXPECT_EQ(settings, (std::map<std::string, std::string>{{"new_image_name", c.new_image_name}, {"tag", c.tag}}))
          << c.resource;
    }
  }
  // Both tags of the multi-tagged image are its lines.
  EXPECT_EQ(kr_docker_image::image_named_by(listing, "krt/a:t1").size(), 2u);
}

}  // namespace
