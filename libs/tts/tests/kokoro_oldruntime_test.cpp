// Runs with TVRL_ONNXRUNTIME naming a library that offers no API version 23.
#include "tvrl_tts/kokoro.hpp"

#include <gtest/gtest.h>

#include "support/standin.hpp"

namespace tvrl_tts::kokoro {
namespace {

TEST(KokoroOldRuntime, RefusedWithItsVersion) {
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto k = Kokoro::open(true, testing::kModels, std::nullopt);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().display(), "ONNX Runtime: ONNX Runtime 1.14.0 does not offer API version 23");
  }
}

}  // namespace
}  // namespace tvrl_tts::kokoro
