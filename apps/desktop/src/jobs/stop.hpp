// The one stop of every job of every project, for the exit sequence.
#pragma once

#include "state/app_state.hpp"

namespace tavrel::jobs {

// Raises the stop flag of every running job (exports, generation and
// drafting runs, translations, imports) and refuses new ones; a job ends at
// its next step. Does not wait.
void stop_all(commands::Shared& shared);

}  // namespace tavrel::jobs
