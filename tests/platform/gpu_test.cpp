// The render-node check on folders laid out as /dev/dri is on machines with and without a GPU.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/gpu.hpp"

namespace fs = std::filesystem;

namespace {

struct Layout {
  const char* name;
  std::vector<std::string> entries;  // files made inside the folder; "-" makes no folder at all
  bool gpu;
};

class RenderNode : public ::testing::TestWithParam<Layout> {
 protected:
  fs::path root;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qrv_dri_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }
};

TEST_P(RenderNode, FindsARenderNodeOnlyWhereOneIs) {
  const Layout& l = GetParam();
  fs::path dri = root / "dri";
  if (l.entries.empty() || l.entries[0] != "-") {
    fs::create_directories(dri / "by-path");
    for (const auto& e : l.entries) std::ofstream(dri / e).put('\0');
  }
  EXPECT_EQ(qrv::platform::has_gpu_render_node(dri), l.gpu);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RenderNode,
    ::testing::Values(Layout{"NoFolder", {"-"}, false},            // a container or a VM without DRM
                      Layout{"EmptyFolder", {}, false},
                      Layout{"DisplayOnly", {"card0"}, false},     // KMS without rendering (simpledrm)
                      Layout{"OneGpu", {"card0", "renderD128"}, true},
                      Layout{"RenderNodeAfterOthers", {"card0", "card1", "renderD129"}, true},
                      Layout{"NameOnlyLooksAlike", {"render", "xrenderD128"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
