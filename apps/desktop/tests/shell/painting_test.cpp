/*
 * Checks the decision to paint on the CPU and the facts it rests on. graphics_facts looks for a
 * render node, egl_renderer asks for the renderer's name, and paint_on_cpu judges the two together
 * with the environment settings. The decision is tested on made-up facts; only the last test asks
 * the real machine.
 */
#include "shell/painting.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tvrl_base/fs.hpp"

namespace tavrel::shell {
namespace {

namespace fs = std::filesystem;

TEST(Painting, OnTheCpuWhereNoGpuRendersAndNeverAgainstTheUsersSetting) {
  struct Case {
    const char* what;
    GraphicsFacts facts;
    bool cpu;
  };
  // The facts are, in order: render node present, renderer name, software GL request, the user's
  // own setting. Once the user's setting is there the answer is false whatever its value, even
  // without a render node. An unknown renderer behind a render node also gives false.
  const Case cases[] = {
      {"no render node", {false, std::nullopt, std::nullopt, std::nullopt}, true},
      {"a GPU's renderer", {true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", std::nullopt, std::nullopt}, false},
      {"llvmpipe behind a render node", {true, "llvmpipe (LLVM 15.0.6, 256 bits)", std::nullopt, std::nullopt}, true},
      {"softpipe", {true, "softpipe", std::nullopt, std::nullopt}, true},
      {"the old software rasterizer", {true, "Software Rasterizer", std::nullopt, std::nullopt}, true},
      {"a render node whose renderer is unknown", {true, std::nullopt, std::nullopt, std::nullopt}, false},
      {"software GL asked for", {true, "AMD Radeon RX 6600", "1", std::nullopt}, true},
      {"software GL asked for in words", {true, std::nullopt, "True", std::nullopt}, true},
      {"software GL refused", {true, "AMD Radeon RX 6600", "0", std::nullopt}, false},
      {"the user's CPU setting", {false, std::nullopt, std::nullopt, "1"}, false},
      {"the user's GPU setting", {false, std::nullopt, "1", "0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(paint_on_cpu(c.facts), c.cpu);
  }
}

TEST(Painting, RenderNodesAreFoundInTheDriFolder) {
  auto tmp = tvrl_base::TempDir::create("tvrl-dri");
  ASSERT_TRUE(tmp.ok());
  const fs::path dri = tmp->path() / "dri";
  // A missing folder is no error; it just means that there is no render node.
  EXPECT_FALSE(graphics_facts(dri).render_node) << "no folder";
  fs::create_directories(dri);
  // An ordinary file is enough, since entries are recognised by name: card0 does not count,
  // renderD128 does.
  std::ofstream(dri / "card0").put('\n');
  EXPECT_FALSE(graphics_facts(dri).render_node) << "a display card alone";
  std::ofstream(dri / "renderD128").put('\n');
  EXPECT_TRUE(graphics_facts(dri).render_node);
}

// Without a render node Mesa has only its software rasterizers to offer.
TEST(Painting, TheRendererOfAMachineWithoutRenderNodeIsSoftware) {
  if (graphics_facts().render_node) GTEST_SKIP() << "this machine has a render node";
  const std::optional<std::string> renderer = egl_renderer();
  // No name can be had here, so there is nothing to judge.
  if (!renderer) GTEST_SKIP() << "no surfaceless EGL here";
  // Claims a render node although there is none, so the answer has to come from the renderer's
  // name alone.
  EXPECT_TRUE(paint_on_cpu({true, renderer, std::nullopt, std::nullopt})) << *renderer;
}

}  // namespace
}  // namespace tavrel::shell
