/*
 * Carries a slide plan's actions over to the renderer's own action type and translates renderer
 * errors into application errors. The two action types meet through JSON: render_actions
 * serialises one and has the renderer parse the other, and a refusal there goes through
 * render_error.
 */
#include "tvrl_ir/export.hpp"

#include <type_traits>

namespace tavrel::export_ {

namespace re = tvrl_renderd::error;

tvrl_base::Result<std::vector<tvrl_renderd::model::RenderAction>, error::AppError> render_actions(
    const tvrl_binder::model::SlidePlan& plan) {
  tvrl_base::json::Json actions = tvrl_base::json::Json::array();
  for (const auto& a : plan.actions) actions.push_back(tvrl_binder::model::to_json_value(a));
  // The parser is handed an object with an "actions" member, not the bare array; a plan without
  // actions becomes {"actions": []}.
  tvrl_base::json::Json wrapped = tvrl_base::json::Json::object();
  wrapped["actions"] = std::move(actions);
  auto out = tvrl_renderd::model::actions_from_plan(wrapped);
  if (!out) return tvrl_base::err(render_error(out.error()));
  return std::move(*out);
}

error::AppError render_error(const re::RenderError& e) {
  const char* code = std::visit(
      [](const auto& k) -> const char* {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, re::Invalid> || std::is_same_v<K, re::TemplateNotFound> ||
                      std::is_same_v<K, re::AssetOutsideRoot> || std::is_same_v<K, re::Json>) {
          return "E402";
        } else if constexpr (std::is_same_v<K, re::Io>) {
          return "E503";
        } else if constexpr (std::is_same_v<K, re::Chromium> || std::is_same_v<K, re::Cdp>) {
          return "E501";
        } else if constexpr (std::is_same_v<K, re::Ffmpeg>) {
          return "E502";
        } else if constexpr (std::is_same_v<K, re::ExternalNetwork>) {
          return "E504";
        } else {
          // Reached by whatever kind has no branch above, so adding a render error kind stops the
          // build until it is given a code.
          static_assert(std::is_same_v<K, re::Cancelled>, "every render error kind is mapped");
          return "E505";
        }
      },
      e.kind());
  // A cancellation has its own message key and no detail, which lets it be told apart from a real
  // failure.
  if (e.is<re::Cancelled>()) return error::AppError::make(code, "error.export.cancelled");
  return error::AppError::make(code, "error.render.failed", e.display());
}

}  // namespace tavrel::export_
