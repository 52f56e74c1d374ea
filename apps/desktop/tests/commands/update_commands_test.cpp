/*
 * Checks that a failed update becomes an application error with code E703 whose detail is the
 * updater's own text unchanged.
 */
#include "commands/update_commands.hpp"

#include <gtest/gtest.h>

namespace tavrel::commands {
namespace {

TEST(UpdateCommandsTest, UpdateFailureIsE703WithItsText) {
  EXPECT_EQ(updater::update_error(tavrel::updater::UpdateError{"signature does not verify"}),
            error::AppError::make("E703", "error.update.failed", "signature does not verify"));
}

}  // namespace
}  // namespace tavrel::commands
