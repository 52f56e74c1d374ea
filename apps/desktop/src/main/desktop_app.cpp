#include "main/desktop_app.hpp"

#include <cstdio>
#include <iostream>
#include <memory>

#include "tvrl_host/sidecars.hpp"
#include "tvrl_renderd/chrome.hpp"

#include "commands/commands.hpp"
#include "main/shutdown.hpp"
#include "shell/event_loop.hpp"
#include "shell/shell_window.hpp"
#include "state/app_state.hpp"
#include "state/runtime.hpp"

namespace tavrel {

int run_application(const shell::AppContext& context, const std::vector<std::string>& args,
                    shell::ServerOptions options) {
  // The shared state lives until the process ends: threads still running at exit
  // are abandoned and never see it freed (the process ends by _Exit). A failed
  // start frees it after the exit sequence: server first, the pools' threads
  // joined, the loop last. Every way out runs the one exit sequence.
  Shutdown shutdown;
  // What the capture browsers of a killed run left in the temporary folder.
  tvrl_renderd::chrome::remove_ended_profiles();
  // A window when a display can be used, else the headless loop.
  const bool windowed = shell::init_gtk();
  std::unique_ptr<shell::EventLoop> loop = windowed ? shell::make_gtk_loop() : shell::make_headless_loop();
  if (loop == nullptr) {
    std::cerr << "error while building Tavrel: no event descriptor for the event loop\n";
    shutdown.run({});
    return 101;
  }
  auto state = std::make_unique<commands::AppState>(commands::AppState::with_demo());
  auto runtime = std::make_unique<runtime::Runtime>();
  // Built from every command group once the window's dialog exists; until
  // then no request is handled. Requests reach it on the loop's thread.
  std::unique_ptr<commands::Dispatcher> dispatcher;
  options.port = context.shell_port;
  options.csp_template = context.content_security_policy;
  auto started = shell::ShellServer::start(
      *context.assets, *loop,
      [&dispatcher](shell::Request& r) { return dispatcher != nullptr && dispatcher->dispatch(r); },
      std::move(options));
  if (!started) {
    std::cerr << "error while building Tavrel: " << started.error() << "\n";
    shutdown.run({nullptr, dispatcher.get(), state->shared().get()});
    return 101;
  }
  std::unique_ptr<shell::ShellServer> server = std::move(*started);
  // The setup hook: the loop's first job stores the shell's handle.
  loop->post([state = state.get(), handle = server->handle()] { state->setup(handle); });

  std::shared_ptr<commands::path_picker::Dialog> dialog = commands::path_picker::headless_dialog();
  if (windowed) {
    auto window = shell::ShellWindow::create(context, server->url(), *loop, server->handle(),
                                             shell::webview_data_dir());
    if (!window) {
      std::cerr << "error while building Tavrel: " << window.error() << "\n";
      shutdown.run({server.get(), dispatcher.get(), state->shared().get()});
      return 101;
    }
    dialog = commands::path_picker::gtk_dialog(window->release()->window());
  } else {
    // Printed by the loop, once SIGINT and SIGTERM end it through the exit
    // sequence and every command is there: whoever reads the address may stop
    // the application at once.
    loop->post([url = server->url()] {
      std::cout << url << "\n" << std::flush;
      std::cerr << "Tavrel runs without a window; open the address above in a browser to use it\n";
    });
  }
  // The updater, from the build settings; an install ends the loop for the restart.
  auto* restart = new commands::RestartRequest();
  commands::UpdateSettings update{context.update_endpoint, context.update_pubkey,
                                  tavrel::sidecars::running_executable().value_or(std::filesystem::path())};
  auto built = commands::application_dispatcher(
      *runtime, {*state, server->handle(), dialog, std::move(update),
                 [restart, loop = loop.get()](const std::filesystem::path& exe) {
                   restart->ask(exe);
                   loop->quit();
                 }});
  if (!built) {
    std::cerr << "error while building Tavrel: " << built.error() << "\n";
    shutdown.run({server.get(), nullptr, state->shared().get()});
    return 101;
  }
  dispatcher = std::make_unique<commands::Dispatcher>(std::move(*built));

  // Ends on window close, SIGINT, SIGTERM or the restart after an update.
  loop->run();

  shutdown.run({server.get(), dispatcher.get(), state->shared().get()});
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  if (std::optional<std::filesystem::path> exe = restart->asked()) {
    // The same process runs the installed executable with the original arguments.
    std::cerr << "TVRL update: " << commands::restart_process(*exe, args) << "\n";
    std::_Exit(1);
  }
  std::_Exit(0);
}

}  // namespace tavrel
