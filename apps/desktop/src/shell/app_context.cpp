/*
 * Builds the application context from compile-time settings and one environment variable. The port
 * is settled first, so a bad value ends the work before a context exists. The macros below are
 * fallbacks for settings the build does not define.
 */
#include "shell/app_context.hpp"

#include <cstdlib>

#include "tvrl_base/decimal.hpp"

#include "shell/shell_server.hpp"

#ifndef TVRL_SHELL_PORT_DEFAULT
#define TVRL_SHELL_PORT_DEFAULT 28457
#endif
#ifndef TVRL_UPDATE_ENDPOINT
#define TVRL_UPDATE_ENDPOINT ""
#endif
#ifndef TVRL_UPDATE_PUBKEY
#define TVRL_UPDATE_PUBKEY ""
#endif

namespace tavrel::shell {

std::uint16_t default_shell_port() { return TVRL_SHELL_PORT_DEFAULT; }

tvrl_base::Result<std::uint16_t, std::string> shell_port(const std::optional<std::string>& env_value,
                                                         std::uint16_t built_in) {
  if (!env_value) return built_in;
  const std::string& v = *env_value;
  const std::string bad = "TVRL_SHELL_PORT must be 0 or a port number from 1 to 65535, not \"" + v + "\"";
  // 65535 has five digits, so a longer text is refused before parsing, even a zero-padded one such
  // as "000080".
  if (v.empty() || v.size() > 5) return tvrl_base::err(bad);
  const auto value = tvrl_base::decimal<std::uint16_t>(v, tvrl_base::Sign::None);
  if (!value) return tvrl_base::err(bad);
  if (v == "0") return std::uint16_t{0};
  // Only the exact text "0" means the system's choice; another spelling that parses to zero is
  // refused here.
  if (*value == 0) return tvrl_base::err(bad);
  return *value;
}

tvrl_base::Result<AppContext, std::string> make_context(
    const EmbeddedAssets& assets, const std::function<std::optional<std::string>(const char*)>& env) {
  std::optional<std::string> port_value;
  if (env) {
    // A given reader replaces getenv entirely: when it has no value, the built-in port is used.
    port_value = env("TVRL_SHELL_PORT");
  } else if (const char* v = std::getenv("TVRL_SHELL_PORT")) {
    port_value = v;
  }
  auto port = shell_port(port_value, default_shell_port());
  if (!port) return tvrl_base::err(port.error());
  AppContext ctx;
  ctx.content_security_policy = std::string(kCspTemplate);
  ctx.update_endpoint = TVRL_UPDATE_ENDPOINT;
  ctx.update_pubkey = TVRL_UPDATE_PUBKEY;
  ctx.shell_port = *port;
  // Kept as a pointer, so the assets must outlive the context.
  ctx.assets = &assets;
  return ctx;
}

}  // namespace tavrel::shell
