/*
 * Checks that make_context combines the fixed build settings, the embedded assets and a port read
 * through an injected environment lookup, so no test depends on the real environment.
 */
#include "shell/app_context.hpp"

#include <gtest/gtest.h>

#include "shell/shell_server.hpp"

namespace tavrel::shell {
namespace {

TEST(AppContext, HoldsTheBuildSettings) {
  // The lookup finds no variable, so the port must fall back to its default.
  auto ctx = make_context(EmbeddedAssets::builtin(), [](const char*) { return std::nullopt; });
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(ctx->product_name, "Tavrel");
  EXPECT_EQ(ctx->version, "1.1.0");
  EXPECT_EQ(ctx->identifier, "app.tavrel.desktop");
  EXPECT_EQ(ctx->window.label, "main");
  EXPECT_EQ(ctx->window.width, 1280);
  EXPECT_EQ(ctx->window.height, 800);
  EXPECT_EQ(ctx->window.min_width, 960);
  EXPECT_EQ(ctx->window.min_height, 640);
  EXPECT_EQ(ctx->content_security_policy, std::string(kCspTemplate));
  EXPECT_EQ(ctx->shell_port, default_shell_port());
  EXPECT_EQ(default_shell_port(), 28457);
  // Compares addresses: the context refers to the shared assets and holds no copy.
  EXPECT_EQ(ctx->assets, &EmbeddedAssets::builtin());
}

TEST(AppContext, ReadsThePortSetting) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::uint16_t> port;  // nothing: refused
  };
  // Accepts plain decimal digits from 0 to 65535. 65536 is refused and does not wrap round to 0;
  // signs, blanks, exponents and the doubled zero are refused as well, and an empty value is not
  // treated as unset.
  const Case cases[] = {
      {std::nullopt, 28457}, {"0", 0},    {"1", 1},   {"65535", 65535}, {"8080", 8080},
      {"65536", {}},         {"x", {}},   {"", {}},   {"-1", {}},       {" 80", {}},
      {"80 ", {}},           {"1e3", {}}, {"00", {}}, {"999999", {}},   {"+80", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    auto port = shell_port(c.env, 28457);
    // Fatal, because the branches below read the value or the error without asking again.
    ASSERT_EQ(port.ok(), c.port.has_value());
    if (c.port) {
      EXPECT_EQ(*port, *c.port);
    } else {
      EXPECT_NE(port.error().find("TVRL_SHELL_PORT"), std::string::npos);
    }
  }
  // Answers for this one name only, so the refusal must come from the port setting.
  auto refused = make_context(EmbeddedAssets::builtin(), [](const char* name) {
    return std::string(name) == "TVRL_SHELL_PORT" ? std::optional<std::string>("x") : std::nullopt;
  });
  EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace tavrel::shell
