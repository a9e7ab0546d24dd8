// Start-up of the desktop window to its interactive welcome screen on a fresh data home (the
// first `skills` reply in, the heading shown), beside a bare web view loading a one-line page to
// its load-finished, in the same process: in a context of its own, as the window's, and in the
// shared default one. Also the welcome's own markup served as a static page: what any page
// showing that first screen through the bridge pays at least. Needs a display
// (shell/tests/with_display.sh gives one).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "bench/bench_support.h"
#include "shell/assets.h"
#include "shell/core_setup.h"
#include "shell/shell_window.h"

namespace brenvik::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool wait_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// The real core, noting when its first `skills` reply is out.
class NotingCore : public RequestHandler {
 public:
  explicit NotingCore(std::shared_ptr<RequestHandler> core) : m_core(std::move(core)) {}
  void handle(std::string method, json params, Reply reply) override {
    if (method != "skills") {
      m_core->handle(std::move(method), std::move(params), std::move(reply));
      return;
    }
    m_core->handle(std::move(method), std::move(params),
                   [this, reply = std::move(reply)](Result<json> result) {
                     reply(std::move(result));
                     skills_answered = true;
                   });
  }
  std::atomic<bool> skills_answered = false;

 private:
  std::shared_ptr<RequestHandler> m_core;
};

// Whether the page shows a heading; values are kept, as releasing them can crash JavaScriptCore.
bool heading_shown(WebKitWebView* view) {
  struct Answer {
    bool done = false;
    bool shown = false;
  } answer;
  webkit_web_view_call_async_javascript_function(
      view, "const h = document.querySelector('h1'); return !!h && h.textContent.length > 0;", -1,
      nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& answer = *static_cast<Answer*>(data);
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, nullptr);
        answer.shown =
            value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        answer.done = true;
      },
      &answer);
  wait_until([&] { return answer.done; });
  return answer.shown;
}

// A folder of its own for each run of a benchmark, all removed at its end.
class Scratch {
 public:
  explicit Scratch(const std::string& name)
      : m_root(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {}
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  fs::path next() { return m_root / std::to_string(m_runs++); }

 private:
  fs::path m_root;
  int m_runs = 0;
};

// A web context with its own storage in `dir`, as the window's: its first view starts its own
// web and network processes.
WebKitWebContext* own_context(const fs::path& dir) {
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", (dir / "storage").c_str(),
                                      "base-cache-directory", (dir / "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}

// Shows a bare view with a one-line page; false when it never finishes loading.
bool load_one_line(WebKitWebView* view, GtkWidget* window) {
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  bool finished = false;
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED)
                       *static_cast<bool*>(data) = true;
                   }),
                   &finished);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<p>one line</p>", nullptr);
  return wait_until([&] { return finished; });
}

// In the shared default context: its network process, started by the first run, serves the rest.
void BM_BareViewLoad(benchmark::State& state) {
  for (auto _ : state) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!load_one_line(WEBKIT_WEB_VIEW(webkit_web_view_new()), window))
      state.SkipWithError("the page did not load");
    gtk_widget_destroy(window);
  }
}
BENCHMARK(BM_BareViewLoad)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// In a context of its own with its own storage, as the window has: each run starts its web and
// network processes, as a program starting does.
void BM_BareViewStart(benchmark::State& state) {
  Scratch scratch("brenvik-bare-bench");
  for (auto _ : state) {
    WebKitWebContext* context = own_context(scratch.next());
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_object_unref(context);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!load_one_line(view, window))
      state.SkipWithError("the page did not load");
    state.PauseTiming();
    gtk_widget_destroy(window);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareViewStart)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The desktop window on a fresh data home in `dir` with the real core behind it, once its
// interactive welcome shows (the first `skills` reply in, the heading there). The caller closes it.
struct WelcomeWindow {
  ShellWindow window;
  std::string error;  // why the welcome did not show
};

WelcomeWindow open_to_welcome(const fs::path& dir) {
  ShellOptions options;
  options.storage_dir = (dir / "storage").string();
  options.cache_dir = (dir / "cache").string();
  fs::create_directories(dir / "home");
  WelcomeWindow opened{create_shell_window(options), {}};
  auto started = start_core(dir / "home", event_push(opened.window));
  if (!started) {
    opened.error = started.error().message();
    return opened;
  }
  auto core = std::make_shared<NotingCore>(std::move(*started));
  attach_core(opened.window, core);
  if (!wait_until(
          [&] { return core->skills_answered.load() && heading_shown(opened.window.view); }))
    opened.error = "the welcome screen did not show";
  return opened;
}

struct FirstScreen {
  std::string markup;
  int width = 0;
  int height = 0;
};

// The welcome's own first screen as the window drew it (scripts taken out), with one module
// script that makes one bridge call; no markup when the window never showed it.
FirstScreen captured_welcome() {
  Scratch scratch("brenvik-markup-capture");
  FirstScreen screen;
  WelcomeWindow opened = open_to_welcome(scratch.next());
  if (opened.error.empty()) {
    bool done = false;
    std::pair<std::string*, bool*> answer{&screen.markup, &done};
    webkit_web_view_call_async_javascript_function(
        opened.window.view,
        "const d = document.documentElement.cloneNode(true);"
        "d.querySelectorAll('script').forEach((s) => s.remove());"
        "return '<!doctype html>' + d.outerHTML;",
        -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto& [text, finished] = *static_cast<std::pair<std::string*, bool*>*>(data);
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value != nullptr && jsc_value_is_string(value)) {
            char* chars = jsc_value_to_string(value);
            *text = chars;
            g_free(chars);
          }
          *finished = true;
        },
        &answer);
    wait_until([&] { return done; });
  }
  gtk_window_get_size(GTK_WINDOW(opened.window.window), &screen.width, &screen.height);
  gtk_widget_destroy(opened.window.window);
  auto head_end = screen.markup.find("</head>");
  if (head_end == std::string::npos)
    return {};
  screen.markup.insert(head_end, R"(<script type="module" src="/first-call.js"></script>)");
  return screen;
}

// Serves the captured first screen and our own built files, without their policy.
void on_markup_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& markup = *static_cast<const std::string*>(data);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  std::string body;
  std::string type;
  if (path == "/index.html") {
    body = markup;
    type = "text/html";
  } else if (path == "/first-call.js") {
    body = "window.webkit.messageHandlers.brenvik.postMessage({cmd: 'call'});";
    type = "text/javascript";
  } else if (auto served = serve_asset(path)) {
    body = std::move(served->bytes);
    type = served->media_type;
  } else {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The least any page showing this first screen through the bridge takes: its markup, stylesheet
// and face, no script of ours but one bridge call, in a window of the window's size.
void BM_WelcomeMarkupStart(benchmark::State& state) {
  const FirstScreen screen = captured_welcome();
  const std::string& markup = screen.markup;
  if (markup.empty()) {
    state.SkipWithError("the welcome screen did not show");
    return;
  }
  Scratch scratch("brenvik-markup-bench");
  for (auto _ : state) {
    WebKitWebContext* context = own_context(scratch.next());
    webkit_web_context_register_uri_scheme(context, "markup", on_markup_request,
                                           const_cast<std::string*>(&markup), nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "brenvik",
                                                                           nullptr);
    bool answered = false;
    g_signal_connect(content, "script-message-with-reply-received::brenvik",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer flag) -> gboolean {
                       JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
                       webkit_script_message_reply_return_value(reply, null);
                       g_object_unref(null);
                       *static_cast<bool*>(flag) = true;
                       return TRUE;
                     }),
                     &answered);
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                       "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), screen.width, screen.height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, "markup://app/index.html");
    gtk_widget_show_all(window);
    if (!wait_until([&] { return answered && heading_shown(view); }))
      state.SkipWithError("the page did not show its heading");
    state.PauseTiming();
    gtk_widget_destroy(window);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WelcomeMarkupStart)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WindowToWelcome(benchmark::State& state) {
  Scratch scratch("brenvik-shell-bench");
  for (auto _ : state) {
    WelcomeWindow opened = open_to_welcome(scratch.next());
    if (!opened.error.empty())
      state.SkipWithError(opened.error.c_str());
    state.PauseTiming();
    gtk_widget_destroy(opened.window.window);
    state.ResumeTiming();
    if (!opened.error.empty())
      break;
  }
}
BENCHMARK(BM_WindowToWelcome)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brenvik::shell

int main(int argc, char** argv) {
  // The core's local model probe asks a closed port on this computer, never the network.
  ::setenv("BRENVIK_LOCAL_MODELS_URL", "http://127.0.0.1:9", 1);
  // The sandbox helper is the program itself in the application; this benchmark is not it.
  ::setenv("BRENVIK_SANDBOX_LAUNCHER", BRENVIK_PROGRAM, 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("shell_bench needs a display (run it through shell/tests/with_display.sh)\n",
               stderr);
    return 1;
  }
  return brenvik::bench::run_benchmarks(argc, argv, [](const auto& r) {
    auto welcome = r.seconds("BM_WindowToWelcome");
    auto start = r.seconds("BM_BareViewStart");
    auto bare = r.seconds("BM_BareViewLoad");
    auto markup = r.seconds("BM_WelcomeMarkupStart");
    if (markup && start)
      std::printf(
          "The welcome's own markup, stylesheet and face with one bridge call and no other script "
          "take %.2fx a bare view's start in a context of its own\n",
          *markup / *start);
    if (welcome && start)
      std::printf(
          "Start-up to the welcome screen takes %.2fx a bare view's start in a context of its own "
          "(goal: at most 1.2x)\n",
          *welcome / *start);
    if (welcome && bare)
      std::printf(
          "Start-up to the welcome screen takes %.2fx a bare view's load of one line in the "
          "shared context\n",
          *welcome / *bare);
  });
}
