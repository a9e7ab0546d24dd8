#include "shell/run_app.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.h"
#include "shell/core_setup.h"
#include "shell/message_window.h"
#include "shell/module_loader.h"
#include "shell/shell_window.h"

namespace brenvik::shell {
namespace {

constexpr size_t kConfigurationStack = size_t{8} << 20;

struct Configuration {
  ShellOptions options;
  std::optional<std::string> failure;
};

void* build_configuration(void* data) {
  auto& configuration = *static_cast<Configuration*>(data);
  // The web view's own storage, kept across runs: the page keeps its language there.
  configuration.options.storage_dir = std::string(g_get_user_data_dir()) + "/inc.vask.brenvik";
  configuration.options.cache_dir = std::string(g_get_user_cache_dir()) + "/inc.vask.brenvik";
  auto entry = serve_asset("/index.html");
  if (!entry || entry->entry != "/index.html")
    configuration.failure = entry ? "the front end has no entry page" : entry.error().message();
  return nullptr;
}

// A refused start with a display: the line on standard error, and the reason in a message window,
// which the person closes before the program ends.
void refuse_start(const std::string& line, std::string_view reason) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  show_refused_start(reason);
}

}  // namespace

int run_app() {
  // Before anything else: without a display there is nothing to show, and the data home stays
  // untouched.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("brenvik: cannot open a display; the window needs a graphical session\n", stderr);
    return kAppFailed;
  }

  Configuration configuration;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigurationStack);
  pthread_t thread;
  int created = pthread_create(&thread, &attributes, build_configuration, &configuration);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    std::string reason =
        std::string("unable to create thread with 8MiB stack: ") + std::strerror(created);
    refuse_start(reason + "\n", reason);
    return kAppFailed;
  }
  pthread_join(thread, nullptr);
  if (configuration.failure) {
    std::string reason =
        "the generated configuration failed during creation: " + *configuration.failure;
    refuse_start("brenvik: " + reason + "\n", reason);
    return kAppFailed;
  }

  ShellWindow window = create_shell_window(configuration.options);
  g_signal_connect(window.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  auto core = setup_core(event_push(window));
  if (!core) {
    // Only the message is left on the screen; the window that would have shown the core goes.
    gtk_widget_hide(window.window);
    refuse_start("Failed to setup app: error encountered during setup hook: " +
                     core.error().message() + "\n",
                 core.error().message());
    // The view's threads are running by now: the process ends here, with nothing torn down
    // under them.
    std::_Exit(kAppFailed);
  }
  std::shared_ptr<RequestHandler> handler = *core;
  attach_core(window, std::move(*core));
  gtk_main();
  // The window is closed: runs and jobs still going are abandoned, not awaited; the store is
  // closed under them, and the MCP servers that would outlive the process are stopped.
  end_core(*handler);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace brenvik::shell
