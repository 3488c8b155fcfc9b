// The listings of the three programs on an engine that holds nothing of their kind: no line to
// print ends 2, as a Docker command that fails does, while the table forms still print their
// header line and end 0. The engine is one of this program's own (the shared engine always has
// the image "ubuntu" and, while other test programs run, their containers and volumes).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "empty_engine.h"
#include "harness.h"

namespace {

struct EmptyListingCase {
  std::string name;
  std::string program;
  std::string option;
  int exit_code;
  std::string out;
};

void PrintTo(const EmptyListingCase& c, std::ostream* os) { *os << c.name; }

class EmptyEngineListing : public kr_test::SandboxTest, public ::testing::WithParamInterface<EmptyListingCase> {
 protected:
  static void SetUpTestSuite() { engine_ = std::make_unique<kr_test::EmptyDockerEngine>(); }
  static void TearDownTestSuite() { engine_.reset(); }

  static std::unique_ptr<kr_test::EmptyDockerEngine> engine_;
};

std::unique_ptr<kr_test::EmptyDockerEngine> EmptyEngineListing::engine_;

TEST_P(EmptyEngineListing, EndsTwoWhenThereIsNoLineToPrint) {
  const auto& c = GetParam();
  kr_test::ProcessOptions options;
  options.env["DOCKER_HOST"] = engine_->host();
  options.timeout = std::chrono::seconds(120);

  const auto result = kr_test::run_process({"/opt/korvane/bin/" + c.program, c.option}, options);

  EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
  EXPECT_EQ(result.out, c.out);
  // Nothing is wrong with the engine: no failed command is reported.
  EXPECT_FALSE(kr_test::contains(result.err, "Command: ")) << result.err;
}

const std::string image_header = "IMAGE ID|REPOSITORY|TAG|CREATED AT|SIZE\n";
const std::string container_header = "CONTAINER ID|IMAGE|COMMAND|NAMES|CREATED AT|STATUS|SIZE\n";
const std::string volume_header = "VOLUME NAME|DRIVER|MOUNTPOINT\n";

INSTANTIATE_TEST_SUITE_P(
    Programs, EmptyEngineListing,
    ::testing::Values(EmptyListingCase{"images", "kr_module_docker_image", "-l", 2, ""},
                      EmptyListingCase{"containers", "kr_module_docker_container", "-l", 2, ""},
                      EmptyListingCase{"volumes", "kr_module_docker_volume", "-l", 2, ""},
                      EmptyListingCase{"image_table", "kr_module_docker_image", "-L", 0, image_header},
                      EmptyListingCase{"image_header_line", "kr_module_docker_image", "-c", 0, image_header},
                      EmptyListingCase{"container_table", "kr_module_docker_container", "-L", 0, container_header},
                      EmptyListingCase{"volume_table", "kr_module_docker_volume", "-L", 0, volume_header}),
    [](const auto& info) { return info.param.name; });

}  // namespace
