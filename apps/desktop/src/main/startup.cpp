/*
 * Turns the argument list into an exit code. The two command-line modes return before the
 * application context is built, so a bad port setting found there cannot stop them. Otherwise the
 * context is made on a thread of its own with a chosen stack size, joined at once, and then used
 * for the front-end check or handed to the application.
 */
#include "main/startup.hpp"

#include <pthread.h>

#include <iostream>
#include <utility>

#include "main/cli_modes.hpp"
#include "main/desktop_app.hpp"
#include "state/heap.hpp"

namespace tavrel {

namespace cli {

// A flag counts wherever it stands: "--render --out --probe" picks Probe, although --probe sits in
// the place of a value.
Mode choose_mode(const std::vector<std::string>& args) {
  if (has_option(args, "--probe")) return Mode::Probe;
  if (has_option(args, "--render")) return Mode::Render;
  return Mode::Application;
}

}  // namespace cli

namespace {

void* thread_body(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

// The body is passed to the thread by address, not copied; the join keeps it valid, since the
// caller cannot go on while the thread still uses it.
bool run_on_pthread(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                       pthread_create(&thread, &attr, thread_body,
                                      const_cast<std::function<void()>*>(&body)) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(thread, nullptr);
  return true;
}

int main(const std::vector<std::string>& args, const StartupHooks& hooks) {
  // Before any thread, so that every thread's memory comes from the capped arenas.
  (void)heap::cap_arenas();
  switch (cli::choose_mode(args)) {
    case cli::Mode::Probe:
      return hooks.probe ? hooks.probe(args) : probe(args);
    case cli::Mode::Render:
      return hooks.render ? hooks.render(args) : render(args);
    case cli::Mode::Application:
      break;
  }

  const shell::EmbeddedAssets& assets =
      hooks.assets != nullptr ? *hooks.assets : shell::EmbeddedAssets::builtin();
  // Stays empty if a thread hook answers true without running the body, which the second check
  // below reports in its own words.
  std::optional<tvrl_base::Result<shell::AppContext, std::string>> made;
  const std::function<void()> build = [&] { made.emplace(shell::make_context(assets)); };
  const bool ran = hooks.run_on_thread ? hooks.run_on_thread(kContextStackBytes, build)
                                       : run_on_pthread(kContextStackBytes, build);
  if (!ran) {
    std::cerr << "unable to create thread with 8MiB stack\n";
    return 101;
  }
  if (!made || !made->ok()) {
    std::cerr << "application context failed during creation: "
              << (made ? made->error() : std::string("the context thread ended early")) << "\n";
    return 101;
  }
  const shell::AppContext& context = made->value();

  // Comes after the context is built, so an invalid TVRL_SHELL_PORT answers 101 here too, not 1.
  if (cli::has_option(args, "--verify-frontend")) {
    const std::optional<std::string> index = context.assets->find("index.html");
    return index && !index->empty() ? 0 : 1;
  }
  if (hooks.application) return hooks.application(context, args);
  return run_application(context, args);
}

}  // namespace tavrel
