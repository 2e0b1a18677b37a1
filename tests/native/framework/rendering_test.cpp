// The web view's rendering choice: hardware acceleration off wherever GL would run on a software renderer.
#include <gtest/gtest.h>

#include <fstream>

#include "rendering.hpp"
#include "test_app.hpp"

using framework::detail::RenderingFacts;

TEST(Rendering, SoftwareRenderersAreRecognisedByTheirGlName) {
  struct Case {
    const char* renderer;
    bool software;
  };
  // The AMD row is the trap: its name contains "LLVM 15.0.6" just as llvmpipe's does, so matching
  // on "LLVM" alone would turn acceleration off on a real GPU. An empty name matches nothing and
  // counts as not software.
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa swrast", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},  // LLVM, but a GPU
      {"NVIDIA GeForce GTX 1050/PCIe/SSE2", false},
      {"virgl (Intel(R) Iris(R) Xe Graphics)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(framework::detail::is_software_renderer(c.renderer), c.software) << c.renderer;
}

TEST(Rendering, EnvironmentValuesAreReadAsMesaReadsThem) {
  for (const char* v : {"1", "true", "TRUE", "y", "yes", "Yes"}) EXPECT_TRUE(framework::detail::env_value_is_true(v)) << v;
  // Truth is a short list of accepted words, not "anything but zero": "2" and "on" are both false
  // here.
  for (const char* v : {"0", "false", "no", "n", "", "2", "on"}) EXPECT_FALSE(framework::detail::env_value_is_true(v)) << v;
  // A null pointer stands for a variable that is not set, and must be read as false without being
  // dereferenced.
  EXPECT_FALSE(framework::detail::env_value_is_true(nullptr));
}

TEST(Rendering, AccelerationIsOffOnEverySoftwarePath) {
  struct Case {
    const char* name;
    // In order: software forced by the environment, a render node present, the GL renderer's name
    // if one is known. {false, true, nullopt} is therefore a machine with a node whose renderer
    // could not be named, and it keeps acceleration.
    RenderingFacts facts;
    bool hardware;
  };
  const Case cases[] = {
      {"forced software", {true, true, std::nullopt}, false},
      {"forced software beats a GPU renderer", {true, true, std::string("Mesa Intel(R) UHD Graphics 620")}, false},
      {"no render node", {false, false, std::nullopt}, false},
      {"llvmpipe", {false, true, std::string("llvmpipe (LLVM 15.0.6, 256 bits)")}, false},
      {"softpipe", {false, true, std::string("softpipe")}, false},
      {"a GPU", {false, true, std::string("AMD Radeon RX 6600 (navi23, LLVM 15.0.6)")}, true},
      {"a GPU whose renderer is unknown", {false, true, std::nullopt}, true},
  };
  for (const auto& c : cases) {
    auto choice = framework::detail::choose_rendering(c.facts);
    EXPECT_EQ(choice.hardware, c.hardware) << c.name;
    // Both outcomes owe a reason, the hardware one included.
    EXPECT_FALSE(choice.reason.empty()) << c.name;
  }
}

TEST(Rendering, TheGlProbeRunsOnlyWhenNothingElseSaysSoftware) {
  struct Case {
    const char* libgl_always_software;
    bool render_node;
    bool probed;
  };
  const Case cases[] = {
      {nullptr, true, true}, {"0", true, true}, {"1", true, false}, {nullptr, false, false}, {"true", false, false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto facts = framework::detail::gather_rendering_facts(
        [&] {
          ++calls;
          return std::optional<std::string>("llvmpipe");
        },
        c.libgl_always_software, c.render_node);
    EXPECT_EQ(calls, c.probed ? 1 : 0) << (c.libgl_always_software ? c.libgl_always_software : "unset") << " "
                                        << c.render_node;
    EXPECT_EQ(facts.gl_renderer.has_value(), c.probed);
  }
}

TEST(Rendering, RenderNodesAreFoundByName) {
  qbtest::TempDir dir;
  auto dri = dir.path() / "dri";
  EXPECT_FALSE(framework::detail::has_render_node(dri.c_str()));  // no folder
  std::filesystem::create_directories(dri);
  // The temporary stream creates an empty file and closes it at the end of the statement, so the
  // entry exists before the next check. These are plain files, not devices, which is enough
  // because only the name counts.
  std::ofstream(dri / "card0") << "";
  EXPECT_FALSE(framework::detail::has_render_node(dri.c_str()));  // a display node alone
  std::ofstream(dri / "renderD128") << "";
  EXPECT_TRUE(framework::detail::has_render_node(dri.c_str()));
}

// The real probe on this machine: whatever EGL answers, GL without a render node can only be a software one.
TEST(Rendering, TheProbeSeesASoftwareRendererWithoutAGpu) {
  if (framework::detail::has_render_node()) GTEST_SKIP() << "this machine has a GPU render node";
  auto renderer = framework::detail::probe_gl_renderer();
  // No context means no name to judge, which is a skip and not a failure.
  if (!renderer) GTEST_SKIP() << "EGL made no surfaceless context here";
  EXPECT_TRUE(framework::detail::is_software_renderer(*renderer)) << *renderer;
}
