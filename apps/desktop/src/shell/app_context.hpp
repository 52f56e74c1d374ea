// The application context: the build settings of the application and its
// embedded web assets, made once at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tvrl_base/result.hpp"
#include "tvrl_update/updater.hpp"

#include "shell/shell_assets.hpp"

namespace tavrel::shell {

struct WindowSettings {
  std::string label = "main";
  int width = 1280;
  int height = 800;
  int min_width = 960;
  int min_height = 640;
};

struct AppContext {
  std::string product_name = "Tavrel";
  std::string version = std::string(tavrel::updater::kCurrentVersion);
  std::string identifier = "app.tavrel.desktop";
  WindowSettings window;
  std::string content_security_policy;  // "{nonce}" marks the per-response nonce
  std::string update_endpoint;          // empty: updates are not configured
  std::string update_pubkey;            // minisign public key, base64; may be empty
  std::uint16_t shell_port = 0;         // 0: a port of the system's choice
  const EmbeddedAssets* assets = nullptr;
};

// The port of the shell: the environment value when given ("0" for the
// system's choice, else a decimal number from 1 to 65535), else the built-in
// default. Fails with the reason for any other value.
tvrl_base::Result<std::uint16_t, std::string> shell_port(const std::optional<std::string>& env_value,
                                                         std::uint16_t built_in);

// Builds the context from the build settings, the environment variable
// TVRL_SHELL_PORT (read through `env`, getenv by default) and the embedded assets.
// Fails with the reason when the port setting is invalid.
tvrl_base::Result<AppContext, std::string> make_context(
    const EmbeddedAssets& assets, const std::function<std::optional<std::string>(const char*)>& env = {});

// The built-in default port of the shell.
std::uint16_t default_shell_port();

}  // namespace tavrel::shell
