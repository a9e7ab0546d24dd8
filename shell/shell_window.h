#pragma once

// The window and its web view: the embedded front end served on our own secure scheme with its
// policy, the bridge through which the page calls the core and the file dialogs, and the events
// the core pushes into the page. Only pages of our own scheme reach the bridge; the view never
// navigates anywhere else.
//
//   ShellWindow window = create_shell_window(options);   // main thread, after gtk_init_check
//   attach_core(window, handler);                          // before any command is served
//   gtk_main();
//
// Everything here runs on the main thread except `EventPush` (any thread) and the core's
// requests, which run on the core's own threads.

#include <cstdint>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/request_handler.h"

namespace brenvik::shell {

inline constexpr const char* kScheme = "brenvik";
inline constexpr const char* kStartAddress = "brenvik://app/index.html";

struct ShellOptions {
  std::string storage_dir;  // the web view's own storage (local storage kept across runs)
  std::string cache_dir;
  std::string address = kStartAddress;
};

class Bridge;

struct ShellWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<Bridge> bridge;
};

// The window (title "Harvenorquist", 1180 x 760, at least 380 x 560, our icon) with its view,
// shown and loading the start address. When the page's process ends, the address is loaded
// again; after a third end within a minute a message transient for the window says so instead:
// its "Close" closes the window as the window's own close button does, and any other answer
// ("Load again", Escape) loads the page again.
ShellWindow create_shell_window(const ShellOptions& options);

// Serves the page's commands from `handler` from now on; until then `call` is refused.
void attach_core(ShellWindow& window, std::shared_ptr<RequestHandler> handler);

// The sink the core is given: the event goes to the page when the name passes is_event_name
// and the page listens to it, in the order of the calls, on the main thread.
EventPush event_push(const ShellWindow& window);

// How many of the page's pending replies were released on the main thread (the one that created
// the window) and elsewhere; the second must stay 0, as WebKit's objects live on the main thread.
struct ReplyReleases {
  uint64_t on_main = 0;
  uint64_t elsewhere = 0;
};
ReplyReleases reply_releases();

// Whether an address is a page of our own scheme.
bool is_own_address(std::string_view uri);

}  // namespace brenvik::shell
