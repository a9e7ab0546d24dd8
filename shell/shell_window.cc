#include "shell/shell_window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <thread>
#include <utility>

#include "base/json_reader.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "ledger/event_kinds.h"
#include "shell/assets.h"
#include "shell/assets_table.h"
#include "shell/commands.h"
#include "shell/message_window.h"

namespace brenvik::shell {

using nlohmann::json;

namespace {

constexpr int kWidth = 1180;
constexpr int kHeight = 760;
constexpr int kMinWidth = 380;
constexpr int kMinHeight = 560;

// Events not yet handed to the page; past that new ones are dropped.
constexpr size_t kWaitingEvents = 65536;

constexpr const char* kDocumentPatterns[] = {"pdf", "epub", "docx",     "html",
                                             "htm", "md",   "markdown", "txt"};

std::atomic<uint64_t> g_replies_released_on_main{0};
std::atomic<uint64_t> g_replies_released_elsewhere{0};
std::atomic<std::thread::id> g_main_thread{};

// A reply that is sent later. It holds WebKit and JavaScriptCore objects, which may be touched
// and released on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Result<json> result = json(nullptr);

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    auto& released = std::this_thread::get_id() == g_main_thread.load()
                         ? g_replies_released_on_main
                         : g_replies_released_elsewhere;
    released.fetch_add(1, std::memory_order_relaxed);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

// Runs `function` on the main thread, from its loop, and then `release` with `data` there too.
// Not g_main_context_invoke: called from another thread while the main thread is not iterating
// the loop, that runs the function on the calling thread.
void run_on_main(GSourceFunc function, gpointer data, GDestroyNotify release) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, function, data, release);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void send_value(WebKitScriptMessageReply* reply, JSCContext* context, const json& value) {
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  JSCValue* js = jsc_value_new_from_json(context, text.c_str());
  webkit_script_message_reply_return_value(reply, js);
  g_object_unref(js);
}

void send_error(WebKitScriptMessageReply* reply, std::string_view text) {
  std::string valid = to_valid_utf8(text);
  webkit_script_message_reply_return_error_message(reply, valid.c_str());
}

void send(PendingReply& pending) {
  if (pending.result)
    send_value(pending.reply, pending.context, *pending.result);
  else
    send_error(pending.reply, pending.result.error().message());
}

// Carries one pending reply from the core's thread to the main loop. The core may drop its copies
// of the callback on any thread, before or after the main loop has answered, so the callback owns
// no WebKit object: answering hands the reply over to a main-loop source, which sends and
// releases it. A callback dropped unanswered hands the reply over too, to be released there.
class ReplyCarrier {
 public:
  explicit ReplyCarrier(std::unique_ptr<PendingReply> pending) : m_pending(pending.release()) {}
  ~ReplyCarrier() {
    if (PendingReply* pending = m_pending.exchange(nullptr))
      hand_over(pending, false);
  }
  ReplyCarrier(const ReplyCarrier&) = delete;
  ReplyCarrier& operator=(const ReplyCarrier&) = delete;

  // Any thread; only the first answer is sent.
  void answer(Result<json> result) {
    PendingReply* pending = m_pending.exchange(nullptr);
    if (pending == nullptr)
      return;
    pending->result = std::move(result);
    hand_over(pending, true);
  }

 private:
  struct Handover {
    std::unique_ptr<PendingReply> pending;
    bool answered;
  };

  static void hand_over(PendingReply* pending, bool answered) {
    run_on_main(
        [](gpointer data) -> gboolean {
          auto& handover = *static_cast<Handover*>(data);
          if (handover.answered)
            send(*handover.pending);
          return G_SOURCE_REMOVE;
        },
        new Handover{std::unique_ptr<PendingReply>(pending), answered},
        [](gpointer data) { delete static_cast<Handover*>(data); });
  }

  std::atomic<PendingReply*> m_pending;
};

// A case-insensitive glob for one extension: "pdf" -> "*.[pP][dD][fF]".
std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    char upper = static_cast<char>(g_ascii_toupper(c));
    if (upper == c) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += c;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
  json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      // A location that is no local path (a remote one) answers null.
      if (char* path = g_file_get_path(file)) {
        result = to_valid_utf8(path);
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  pending->result = std::move(result);
  send(*pending);
  g_object_unref(dialog);
}

// Modal on the window, starting in the home folder: without a folder the chooser opens on its
// recent files (where a typed name means nothing) or, for a save, in the program's working folder.
void show_dialog(GtkWindow* parent, CommandKind kind, const std::string& suggested,
                 std::unique_ptr<PendingReply> pending) {
  GtkFileChooserAction action =
      kind == CommandKind::pick_folder      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
      : kind == CommandKind::pick_save_file ? GTK_FILE_CHOOSER_ACTION_SAVE
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  if (kind == CommandKind::pick_file) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Documents");
    for (const char* extension : kDocumentPatterns)
      gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  } else if (kind == CommandKind::pick_save_file) {
    gtk_file_chooser_set_current_name(chooser, suggested.c_str());
  }
  g_signal_connect(native, "response", G_CALLBACK(on_dialog_response), pending.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

ReplyReleases reply_releases() {
  return {g_replies_released_on_main.load(), g_replies_released_elsewhere.load()};
}

bool is_own_address(std::string_view uri) {
  constexpr std::string_view kOrigin = "brenvik://app";
  if (!uri.starts_with(kOrigin))
    return false;
  std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// The bridge's state: the core, the listeners of the page, and the events on their way to it.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  explicit Bridge(WebKitWebView* view) : m_view(view) {
    g_object_add_weak_pointer(G_OBJECT(m_view), reinterpret_cast<gpointer*>(&m_view));
  }
  ~Bridge() {
    if (m_view != nullptr)
      g_object_remove_weak_pointer(G_OBJECT(m_view), reinterpret_cast<gpointer*>(&m_view));
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void attach(std::shared_ptr<RequestHandler> handler) { m_handler = std::move(handler); }

  // The view, or null once it is gone.
  WebKitWebView* view() const { return m_view; }

  // Main thread. False when the message is not answered at all.
  bool on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Only our own pages reach the core: a page from elsewhere gets no answer.
    if (m_view == nullptr || !is_own_address(uri_of(m_view)))
      return false;
    char* text = jsc_value_to_json(value, 0);
    auto message = parse_json(text != nullptr ? text : "null");
    g_free(text);
    if (!message) {
      send_error(reply, message.error().message());
      return true;
    }
    auto command = read_command(*message);
    if (!command) {
      send_error(reply, command.error().message());
      return true;
    }
    switch (command->kind) {
      case CommandKind::call:
        start_call(std::move(*command), value, reply);
        break;
      case CommandKind::pick_file:
      case CommandKind::pick_folder:
      case CommandKind::pick_save_file:
        show_dialog(window_of(m_view), command->kind, command->suggested,
                    std::make_unique<PendingReply>(reply, jsc_value_get_context(value)));
        break;
      case CommandKind::listen: {
        const bool first = !listened(command->event);
        m_listeners[command->listener] = command->event;
        // A page loaded again mid-answer gets the words streamed before it listened, once.
        if (first && command->event == "partial")
          for (const auto& [session, text] : m_streamed)
            deliver("partial", json{{"event", "partial"}, {"session", session}, {"text", text}});
        send_value(reply, jsc_value_get_context(value), nullptr);
        break;
      }
      case CommandKind::unlisten: {
        auto found = m_listeners.find(command->listener);
        if (found != m_listeners.end() && found->second == command->event)
          m_listeners.erase(found);
        send_value(reply, jsc_value_get_context(value), nullptr);
        break;
      }
    }
    return true;
  }

  // A new document in the view: the old page's listeners went with it.
  void forget_listeners() { m_listeners.clear(); }

  // Any thread.
  void push(std::string name, json payload) EXCLUDES(m_events_mutex) {
    bool schedule = false;
    {
      MutexLock lock(m_events_mutex);
      if (m_events.size() >= kWaitingEvents)
        return;
      m_events.emplace_back(std::move(name), std::move(payload));
      schedule = !m_drain_scheduled;
      m_drain_scheduled = true;
    }
    if (schedule)
      run_on_main(&Bridge::drain_events, new std::shared_ptr<Bridge>(shared_from_this()),
                  &Bridge::drop_reference);
  }

 private:
  static GtkWindow* window_of(WebKitWebView* view) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  }

  static const char* uri_of(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr ? uri : "";
  }

  void start_call(Command command, JSCValue* value, WebKitScriptMessageReply* reply) {
    if (!m_handler) {
      send_error(reply, "the core is not ready");
      return;
    }
    // The reply comes on one of the core's threads; the page hears it on the main thread.
    auto carrier = std::make_shared<ReplyCarrier>(
        std::make_unique<PendingReply>(reply, jsc_value_get_context(value)));
    m_handler->handle(std::move(command.method), std::move(command.params),
                      [carrier](Result<json> result) { carrier->answer(std::move(result)); });
  }

  static gboolean drain_events(gpointer data) {
    Bridge& self = **static_cast<std::shared_ptr<Bridge>*>(data);
    std::deque<std::pair<std::string, json>> events;
    {
      MutexLock lock(self.m_events_mutex);
      events.swap(self.m_events);
      self.m_drain_scheduled = false;
    }
    for (auto& [name, payload] : events) {
      self.keep_streamed(name, payload);
      self.deliver(name, payload);
    }
    return G_SOURCE_REMOVE;
  }

  // Main thread: the text of each answer on its way, from its first streamed words until it is
  // recorded or its run ends, whether the page hears it or not.
  void keep_streamed(const std::string& name, const json& payload) {
    if (!payload.is_object())
      return;
    auto session = payload.find("session");
    if (session == payload.end() || !session->is_string())
      return;
    const std::string& id = session->get_ref<const std::string&>();
    if (name == "partial") {
      auto text = payload.find("text");
      if (text != payload.end() && text->is_string())
        m_streamed[id] += text->get_ref<const std::string&>();
    } else if (name == "run" || (name == "ledger" && is_model_response(payload))) {
      m_streamed.erase(id);
    }
  }

  // A ledger notice of the event that records an answer.
  static bool is_model_response(const json& payload) {
    auto found = payload.find("kind");
    return found != payload.end() && found->is_string() &&
           found->get_ref<const std::string&>() == kind::kModelResponse;
  }

  bool listened(const std::string& name) const {
    return std::any_of(m_listeners.begin(), m_listeners.end(),
                       [&](const auto& listener) { return listener.second == name; });
  }

  static void drop_reference(gpointer data) { delete static_cast<std::shared_ptr<Bridge>*>(data); }

  // Main thread: name and payload go in as arguments, never as script text.
  void deliver(const std::string& name, const json& payload) {
    if (m_view == nullptr || !is_own_address(uri_of(m_view)) || !listened(name))
      return;
    std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(text.c_str()));
    static constexpr const char kBody[] =
        "if (typeof window.__brenvikEvent === 'function') "
        "window.__brenvikEvent(name, JSON.parse(payload));";
    webkit_web_view_call_async_javascript_function(m_view, kBody, -1,
                                                   g_variant_builder_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  WebKitWebView* m_view;  // cleared when the view goes
  std::shared_ptr<RequestHandler> m_handler;
  std::map<uint64_t, std::string> m_listeners;    // the page's listener number -> event name
  std::map<std::string, std::string> m_streamed;  // session -> its answer's text streamed so far

  Mutex m_events_mutex;
  std::deque<std::pair<std::string, json>> m_events GUARDED_BY(m_events_mutex);
  bool m_drain_scheduled GUARDED_BY(m_events_mutex) = false;
};

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(path != nullptr ? path : "");
  if (!served) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(served->bytes));
  GBytes* data = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer b) { delete static_cast<std::string*>(b); }, bytes);
  auto size = static_cast<gint64>(g_bytes_get_size(data));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  std::string type(served->media_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served->policy)
    soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The view shows our pages only: a link, a script or a frame that would lead elsewhere, and
// every new window, is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !is_own_address(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Dictation may use the microphone, on our own pages; nothing else is granted.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const char* uri = webkit_web_view_get_uri(view);
    if (webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_video_device(media) &&
        !webkit_user_media_permission_is_for_display_device(media) && uri != nullptr &&
        is_own_address(uri)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto& bridge = *static_cast<std::shared_ptr<Bridge>*>(data);
  return bridge->on_message(value, reply) ? TRUE : FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED)
    (*static_cast<std::shared_ptr<Bridge>*>(data))->forget_listeners();
}

// Loads the page again when its process ends (a fault in a library of the page's process, its
// memory limit): the core lives on in this process, and the new page asks it for the sessions and
// the approvals waiting. A page that keeps ending is not loaded in a loop: past a few ends within
// a minute a message says so, and the person loads it again.
class PageKeeper : public std::enable_shared_from_this<PageKeeper> {
 public:
  // The bridge's view is the keeper's: the bridge knows when it goes.
  PageKeeper(std::shared_ptr<Bridge> bridge, std::string address)
      : m_bridge(std::move(bridge)), m_address(std::move(address)) {}

  void on_ended(WebKitWebProcessTerminationReason reason) {
    // Asked for only as the view goes: nothing to load then.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || m_bridge->view() == nullptr)
      return;
    // The page's listeners went with it.
    m_bridge->forget_listeners();
    const auto now = std::chrono::steady_clock::now();
    while (!m_ends.empty() && now - m_ends.front() > kEndsWithin)
      m_ends.pop_front();
    m_ends.push_back(now);
    if (m_ends.size() < kEndsBeforeMessage) {
      load();
      return;
    }
    m_ends.clear();
    show_message();
  }

 private:
  static constexpr size_t kEndsBeforeMessage = 3;
  static constexpr auto kEndsWithin = std::chrono::minutes(1);

  void load() {
    if (WebKitWebView* view = m_bridge->view())
      webkit_web_view_load_uri(view, m_address.c_str());
  }

  void show_message() {
    WebKitWebView* view = m_bridge->view();
    if (view == nullptr)
      return;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* message = message_window(
        GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, "The page of this window keeps stopping",
        "Its process ended three times within a minute, so the window does not load it again "
        "on its own. Runs go on, and approvals wait for your answer: load the page again to see "
        "them, or close the window to quit.",
        {{"Close", GTK_RESPONSE_CLOSE}, {"Load again", GTK_RESPONSE_ACCEPT}});
    // The window is never left without its page and nothing to do: Close closes the window (and
    // so ends the program) as its own close button would; the message put away otherwise (Escape,
    // its own close button) loads the page again, as "Load again" does.
    g_signal_connect_data(
        message, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
          auto keeper = *static_cast<std::shared_ptr<PageKeeper>*>(data);
          GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
          gtk_widget_destroy(GTK_WIDGET(dialog));
          if (response != GTK_RESPONSE_CLOSE)
            keeper->load();
          else if (parent != nullptr)
            gtk_window_close(parent);
        }),
        new std::shared_ptr<PageKeeper>(shared_from_this()),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PageKeeper>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(message);
  }

  std::shared_ptr<Bridge> m_bridge;
  std::string m_address;
  std::deque<std::chrono::steady_clock::time_point> m_ends;  // within the last minute
};

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  (*static_cast<std::shared_ptr<PageKeeper>*>(data))->on_ended(reason);
}

void free_bridge_reference(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<Bridge>*>(data);
}

GdkPixbuf* window_icon() {
  auto png = window_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader))
      icon = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

}  // namespace

ShellWindow create_shell_window(const ShellOptions& options) {
  g_main_thread.store(std::this_thread::get_id());
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", options.storage_dir.c_str(),
                                      "base-cache-directory", options.cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "brenvik",
                                                                         nullptr);

  ShellWindow shell;
  shell.view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(context);
  g_object_unref(settings);
  shell.bridge = std::make_shared<Bridge>(shell.view);
  g_signal_connect_data(content, "script-message-with-reply-received::brenvik",
                        G_CALLBACK(on_script_message), new std::shared_ptr<Bridge>(shell.bridge),
                        free_bridge_reference, GConnectFlags(0));
  g_object_unref(content);
  g_signal_connect_data(shell.view, "load-changed", G_CALLBACK(on_load_changed),
                        new std::shared_ptr<Bridge>(shell.bridge), free_bridge_reference,
                        GConnectFlags(0));
  g_signal_connect_data(
      shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
      new std::shared_ptr<PageKeeper>(std::make_shared<PageKeeper>(shell.bridge, options.address)),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PageKeeper>*>(data); },
      GConnectFlags(0));
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(shell.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(shell.window);
  gtk_window_set_title(window, "Harvenorquist");
  gtk_window_set_default_size(window, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  webkit_web_view_load_uri(shell.view, options.address.c_str());
  gtk_widget_show_all(shell.window);
  return shell;
}

void attach_core(ShellWindow& window, std::shared_ptr<RequestHandler> handler) {
  window.bridge->attach(std::move(handler));
}

EventPush event_push(const ShellWindow& window) {
  std::weak_ptr<Bridge> weak = window.bridge;
  return [weak](std::string name, json payload) {
    if (!is_event_name(name))
      return;
    if (auto bridge = weak.lock())
      bridge->push(std::move(name), std::move(payload));
  };
}

}  // namespace brenvik::shell
