// The commands of what the application says about itself: app_info and the
// about view.
#pragma once

#include "commands/dispatch.hpp"
#include "shell/about.hpp"

namespace tavrel::commands {

// The app_info answer.
Json app_info();

// The rows of app_info and about_view (both inline).
CommandRows about_rows();

}  // namespace tavrel::commands
