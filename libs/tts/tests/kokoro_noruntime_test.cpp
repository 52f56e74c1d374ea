// Runs with TVRL_ONNXRUNTIME naming a file that does not exist.
#include "tvrl_tts/kokoro.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/standin.hpp"

namespace tvrl_tts::kokoro {
namespace {

// Two rounds show that a failed library load leaves nothing behind that changes the next answer,
// such as a half-made runtime or a shorter message.
TEST(KokoroWithoutRuntime, EveryLoadAnswersTheSameError) {
  const char* lib = std::getenv("TVRL_ONNXRUNTIME");
  // Must be an ASSERT, since building a std::string from a null pointer below is undefined.
  ASSERT_NE(lib, nullptr);
  std::string first;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto k = Kokoro::load(testing::model("tokens"), testing::kEnglishVoices, std::nullopt, std::nullopt);
    ASSERT_FALSE(k.ok());
    EXPECT_TRUE(k.error().is<Runtime>());
    const std::string text = k.error().display();
    EXPECT_EQ(text, "ONNX Runtime: " + std::string(lib) +
                        ": cannot open shared object file: No such file or directory");
    // Round 0 stores its text and so compares equal to itself; round 1 is the real comparison.
    if (i == 0) first = text;
    EXPECT_EQ(text, first);
  }
  // A missing model is still reported first.
  auto missing = Kokoro::load(testing::kStandin / "nowhere.onnx", testing::kEnglishVoices,
                              std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is<Model>());
}

}  // namespace
}  // namespace tvrl_tts::kokoro
