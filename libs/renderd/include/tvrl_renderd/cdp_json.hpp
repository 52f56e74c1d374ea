// A JSON reader for DevTools messages: the same values nlohmann builds, but
// strings are scanned in runs, so a screenshot reply of some hundred KB is
// read in a fraction of the time. A repeated key keeps its last value.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tvrl_base/result.hpp"

namespace tvrl_renderd::cdp_json {

// One JSON value followed only by white space; the error names the problem
// and its byte offset.
tvrl_base::Result<nlohmann::json, std::string> parse(std::string_view text);

}  // namespace tvrl_renderd::cdp_json
