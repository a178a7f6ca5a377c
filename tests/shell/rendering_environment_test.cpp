// Which rendering variables start-up sets, on machines with and without a GPU, under WebDriver
// or not, and with the user's own values already in the environment.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

struct Case {
  const char* name;
  bool gpu;
  const char* automation;  // QUORVILANTH_AUTOMATION, or null for none
  const char* user_gdk_gl;  // GDK_GL set before start-up, or null
  std::optional<std::string> gdk_gl;
  std::optional<std::string> dmabuf;
};

class RenderingEnvironment : public ::testing::TestWithParam<Case> {
 protected:
  fs::path root;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qrv_render_env_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    for (const char* n : {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "QUORVILANTH_AUTOMATION"}) ::unsetenv(n);
  }
  void TearDown() override {
    for (const char* n : {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "QUORVILANTH_AUTOMATION"}) ::unsetenv(n);
    fs::remove_all(root);
  }
};

TEST_P(RenderingEnvironment, SwitchesOffOpenGLOnlyWithoutAGpuAndOutsideAutomation) {
  const Case& c = GetParam();
  fs::path dri = root / "dri";
  fs::create_directories(dri);
  std::ofstream(dri / "card0").put('\0');
  if (c.gpu) std::ofstream(dri / "renderD128").put('\0');
  if (c.automation) ::setenv("QUORVILANTH_AUTOMATION", c.automation, 1);
  if (c.user_gdk_gl) ::setenv("GDK_GL", c.user_gdk_gl, 1);

  qrv::shell::prepare_rendering_environment(dri);

  EXPECT_EQ(env("GDK_GL"), c.gdk_gl);
  EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER"), c.dmabuf);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, RenderingEnvironment,
    ::testing::Values(
        Case{"NoGpu", false, nullptr, nullptr, "disable", "1"},
        Case{"NoGpuAutomationOff", false, "0", nullptr, "disable", "1"},
        Case{"NoGpuUnderWebDriver", false, "1", nullptr, std::nullopt, std::nullopt},
        Case{"Gpu", true, nullptr, nullptr, std::nullopt, std::nullopt},
        // The user's own choice wins, even an empty one, which keeps GTK's OpenGL on.
        Case{"NoGpuUserValueKept", false, nullptr, "", "", "1"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
