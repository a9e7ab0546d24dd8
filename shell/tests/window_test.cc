// The real window, view and bridge, driven by page script: commands and their rejection texts,
// events into the page, the page's policy, navigation refused, storage kept across windows, the
// guided demonstration clicked through, and the file dialogs. Needs a display (the test runs under
// its own Xvfb).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/work_queue.h"
#include "core/http/tests/test_server.h"
#include "shell/core_setup.h"
#include "shell/message_window.h"
#include "shell/shell_window.h"
#include "shell/tests/program_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvik::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Generous: the page is built for speed, but CI is two slow cores under AddressSanitizer.
constexpr auto kPatience = std::chrono::seconds(90);

// Runs the main loop until `done` holds or the patience runs out.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds patience = kPatience) {
  auto deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() > deadline)
      return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// How many of this process's children are WebKit's own and still run.
int webkit_children() {
  return static_cast<int>(shell_test::children_of(::getpid(), "WebKit").size());
}

// The page's process (its name cut to 15 characters, as the kernel keeps it).
std::vector<pid_t> page_processes() {
  return shell_test::children_of(::getpid(), "WebKitWebProces");
}

std::vector<JSCValue*>& kept_values() {
  static std::vector<JSCValue*> values;
  return values;
}

// The program's own core, with a few methods of its own for the cases the bridge must carry: an
// echo, an error text, and a slow call that answers only after a later one.
class TestCore : public RequestHandler {
 public:
  explicit TestCore(std::shared_ptr<RequestHandler> core) : m_core(std::move(core)) {}

  void handle(std::string method, json params, Reply reply) override {
    if (method == "timed") {
      answer_timed(params, std::move(reply));
      return;
    }
    if (method != "echo" && method != "fails" && method != "slow" && method != "fast" &&
        method != "release") {
      m_core->handle(std::move(method), std::move(params), std::move(reply));
      return;
    }
    m_threads.post([this, method = std::move(method), params = std::move(params),
                    reply = std::move(reply)] { reply(answer(method, params)); });
  }

 private:
  // "timed" {n, after_ms, hold_ms, here}: answers n, at once on the caller's thread when `here`,
  // else from a core thread after `after_ms`, which keeps its callback `hold_ms` longer (so the
  // page may have its answer before the core lets the callback go).
  void answer_timed(const json& params, Reply reply) {
    json n = params.value("n", json());
    if (params.value("here", false)) {
      reply(n);
      return;
    }
    auto after = std::chrono::milliseconds(params.value("after_ms", 0));
    auto hold = std::chrono::milliseconds(params.value("hold_ms", 0));
    bool posted = m_threads.post([n, after, hold, reply = std::move(reply)] {
      std::this_thread::sleep_for(after);
      reply(n);
      std::this_thread::sleep_for(hold);
    });
    EXPECT_TRUE(posted);
  }

  Result<json> answer(const std::string& method, const json& params) {
    if (method == "echo")
      return json{{"params", params}};
    if (method == "fails")
      return fail("connect a model first");
    // "slow" answers only once the page has had the answer of "fast" and said so ("release").
    if (method == "slow") {
      std::unique_lock lock(m_mutex);
      m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_released; });
      return json("slow");
    }
    if (method == "fast")
      return json("fast");
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
    return json(nullptr);
  }

  std::shared_ptr<RequestHandler> m_core;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_released = false;
  WorkQueue m_threads{8, 1024};  // last: its jobs finish before the rest goes
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("brenvik-window-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    open_window();
  }

  void TearDown() override {
    close_window();
    fs::remove_all(m_dir);
  }

  void open_window() {
    ShellOptions options;
    options.storage_dir = (m_dir / "storage").string();
    options.cache_dir = (m_dir / "cache").string();
    fs::create_directories(m_dir / "home");
    m_window = create_shell_window(options);
    auto core = start_core(m_dir / "home", event_push(m_window));
    ASSERT_TRUE(core.has_value()) << core.error().message();
    m_core = std::make_shared<TestCore>(std::move(*core));
    attach_core(m_window, m_core);
    m_loads = 0;
    g_signal_connect(m_window.view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED)
                         ++*static_cast<int*>(data);
                     }),
                     &m_loads);
    wait_for_page(0);
  }

  // Waits until the page has loaded more often than `loads` times and is ready. Scripts are run
  // only once the page has finished loading: a value from a page that is replaced meanwhile
  // cannot be released safely.
  void wait_for_page(int loads) {
    ASSERT_TRUE(wait_until([&] { return m_loads > loads; })) << "the page did not load";
    // The page is ready once its bridge modules are in.
    ASSERT_TRUE(wait_until([&] {
      return page(R"(return typeof window.__brenvikEvent === "function";)",
                  std::chrono::seconds(5)) == json(true);
    })) << "the page did not load";
  }

  // Each window has a context of its own, with its own web and network processes: they have
  // written out what they keep (local storage) once they have ended, and a next window may read it.
  void close_window() {
    if (m_window.window != nullptr)
      gtk_widget_destroy(m_window.window);
    m_window = {};
    EXPECT_TRUE(wait_until([] { return webkit_children() == 0; }))
        << "the closed window's web processes still run";
  }

  // The page script's value (awaited when it is a promise), as JSON; an exception becomes
  // {"thrown": text}; nothing arrived in time: {"timeout": true}.
  json page(const std::string& body, std::chrono::milliseconds patience = kPatience) {
    struct Answer {
      bool done = false;
      json value;
    } answer;
    webkit_web_view_call_async_javascript_function(
        m_window.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto& answer = *static_cast<Answer*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), result, &error);
          if (value == nullptr) {
            answer.value = json{{"thrown", error != nullptr ? error->message : "?"}};
            g_clear_error(&error);
          } else {
            char* text = jsc_value_to_json(value, 0);
            answer.value = text != nullptr ? json::parse(text, nullptr, false) : json();
            g_free(text);
            // Kept, not released: releasing a result value can crash inside JavaScriptCore
            // (seen with WebKitGTK 2.50 under AddressSanitizer). The test's process is short.
            kept_values().push_back(value);
          }
          answer.done = true;
        },
        &answer);
    if (!wait_until([&] { return answer.done; }, patience)) {
      // The callback still points at `answer`: let it land before leaving.
      wait_until([&] { return answer.done; });
      return json{{"timeout", true}};
    }
    return answer.value;
  }

  std::string uri() const {
    const char* uri = webkit_web_view_get_uri(m_window.view);
    return uri != nullptr ? uri : "";
  }

  // Ends the page's process three times within a minute, as faults would (the page comes back
  // after the first two ends, with no message), and returns the message that the third end shows
  // on the window, or null.
  GtkMessageDialog* stop_page_three_times();

  fs::path m_dir;
  ShellWindow m_window;
  std::shared_ptr<TestCore> m_core;
  int m_loads = 0;  // of the page, finished
};

// Posts one message and answers {"ok": value} or {"error": text}, the way the page reads both.
constexpr const char kSend[] = R"(
  const send = async (message) => {
    try {
      return { ok: await window.webkit.messageHandlers.brenvik.postMessage(message) };
    } catch (e) {
      return { error: e instanceof Error ? e.message : String(e) };
    }
  };
)";

TEST_F(WindowTest, CommandsResolveOrRejectWithTheirTexts) {
  struct Case {
    const char* message;
    json answer;
  };
  const Case cases[] = {
      {R"({cmd: "call", args: {method: "echo", params: null}})", {{"ok", {{"params", nullptr}}}}},
      {R"({cmd: "call", args: {method: "echo", params: {text: "«ünï» \"q\" </script>", n: [1, 2.5]}}})",
       {{"ok", {{"params", {{"text", "«ünï» \"q\" </script>"}, {"n", {1, 2.5}}}}}}}},
      // Numbers as the page has them: the largest exact integers, and integers past 64 bits
      // either way, which stay the same doubles rather than wrapping.
      {R"({cmd: "call", args: {method: "echo", params: [9007199254740991, -9007199254740991,
         9223372036854775808, -9223372036854775808, 18446744073709551615, 0.1, -0.5, 1e300]}})",
       {{"ok",
         {{"params", json::parse("[9007199254740991, -9007199254740991, 9223372036854776000, "
                                 "-9223372036854776000, 18446744073709552000, 0.1, -0.5, "
                                 "1e300]")}}}}},
      {R"({cmd: "call", args: {method: "fails", params: {}}})",
       {{"error", "connect a model first"}}},
      {R"({cmd: "call", args: {method: "status"}})",
       {{"error",
         "invalid args `params` for command `call`: command call missing required key params"}}},
      {R"({cmd: "call", args: {params: null}})",
       {{"error",
         "invalid args `method` for command `call`: command call missing required key method"}}},
      {R"({cmd: "Call", args: {method: "status", params: null}})",
       {{"error", "Command Call not found"}}},
      {R"({cmd: "pick_files", args: {}})", {{"error", "Command pick_files not found"}}},
      {R"({cmd: "pick_save_file", args: {}})",
       {{"error",
         "invalid args `suggested` for command `pick_save_file`: command pick_save_file missing "
         "required key suggested"}}},
      {R"({cmd: "event.listen", args: {event: "run", id: 99}})", {{"ok", nullptr}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(page(std::string(kSend) + "return await send(" + c.message + ");"), c.answer)
        << c.message;
  // The real core's own answer.
  json status =
      page(std::string(kSend) +
           R"(return await send({cmd: "call", args: {method: "status", params: null}});)");
  ASSERT_TRUE(status.contains("ok")) << status;
  EXPECT_EQ(status["ok"]["home"], json((m_dir / "home").string())) << status;
  EXPECT_EQ(status["ok"]["first_run"], json(true)) << status;
  // A method's own refusal, word for word.
  EXPECT_EQ(page(std::string(kSend) +
                 R"(return await send({cmd: "call", args: {method: "no_such", params: null}});)"),
            json({{"error", "unknown method `no_such`"}}));
}

TEST_F(WindowTest, RepliesComeInCompletionOrder) {
  // The first call waits for the second, so it resolves second.
  json order = page(std::string(kSend) + R"(
    const order = [];
    const call = (method) => send({cmd: "call", args: {method, params: null}})
                               .then((answer) => order.push(answer.ok));
    const slow = call("slow");
    await call("fast");
    await send({cmd: "call", args: {method: "release", params: null}});
    await slow;
    return order;
  )");
  EXPECT_EQ(order, json::parse(R"(["fast", "slow"])"));
}

TEST_F(WindowTest, EveryReplyIsReleasedOnTheMainThread) {
  // Hundreds of calls at once: answered on the main thread at once, from a core thread at once,
  // or after a while, the core keeping its callback for a moment after answering in each case.
  ReplyReleases before = reply_releases();
  json answers = page(std::string(kSend) + R"(
    const calls = [];
    for (let n = 0; n < 400; ++n) {
      const params = {n, here: n % 4 === 0, after_ms: n % 4 === 3 ? n % 40 : 0,
                      hold_ms: n % 3 === 0 ? 0 : 30};
      calls.push(send({cmd: "call", args: {method: "timed", params}}));
    }
    const answers = await Promise.all(calls);
    return answers.every((answer, n) => answer.ok === n) ? "all" : answers;
  )");
  EXPECT_EQ(answers, json("all"));
  // The core's threads let go of the last callbacks.
  wait_until([] { return false; }, std::chrono::milliseconds(300));
  ReplyReleases after = reply_releases();
  EXPECT_EQ(after.elsewhere, before.elsewhere);
  EXPECT_GE(after.on_main - before.on_main, 400u);
}

TEST_F(WindowTest, EventsReachListenersInOrderAndOnlyValidNames) {
  json listening = page(std::string(kSend) + R"(
    window.__got = [];
    window.__brenvikEvent = (name, payload) => window.__got.push([name, payload]);
    let id = 5000;
    for (const event of ["graph-map", "готово", "٣", "graph.map", "a b", "skill", "done"])
      await send({cmd: "event.listen", args: {event, id: id++}});
    await send({cmd: "event.listen", args: {event: "unheard", id: 6000}});
    await send({cmd: "event.unlisten", args: {event: "unheard", id: 6000}});
    return true;
  )");
  ASSERT_EQ(listening, json(true));
  EventPush push = event_push(m_window);
  const json payload = {{"text", "«</script>\"'\\ ${x}"}, {"n", {1, 2}}};
  // From a thread of the core, as its forwarder does.
  std::thread core([&] {
    for (const char* name : {"graph-map", "graph.map", "a b", "готово", "unheard", "٣"})
      push(name, payload);
    for (int i = 0; i < 50; ++i)
      push("skill", i);
    push("done", nullptr);
  });
  core.join();
  ASSERT_TRUE(wait_until([&] {
    return page("return window.__got.some((e) => e[0] === 'done');", std::chrono::seconds(5)) ==
           json(true);
  }));
  json got = page("return window.__got;");
  json expected = json::array({{"graph-map", payload}, {"готово", payload}, {"٣", payload}});
  for (int i = 0; i < 50; ++i)
    expected.push_back({"skill", i});
  expected.push_back({"done", nullptr});
  EXPECT_EQ(got, expected);
}

TEST_F(WindowTest, PagePolicyBlocksInlineScript) {
  json blocked = page(R"(
    const script = document.createElement("script");
    script.textContent = "window.__inline = 1;";
    document.body.appendChild(script);
    await new Promise((resolve) => setTimeout(resolve, 200));
    return window.__inline === undefined;
  )");
  EXPECT_EQ(blocked, json(true));
}

// A listening socket on 127.0.0.1 that counts who knocked.
class Knocks {
 public:
  Knocks() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_fd, 16) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    m_port = ntohs(address.sin_port);
  }
  ~Knocks() { ::close(m_fd); }
  Knocks(const Knocks&) = delete;
  Knocks& operator=(const Knocks&) = delete;

  std::string address() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }
  int count() {
    while (true) {
      int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0)
        return m_count;
      ::close(client);
      ++m_count;
    }
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
  int m_count = 0;
};

TEST_F(WindowTest, ViewNeverLeavesOurOwnPages) {
  const std::string start = uri();
  ASSERT_TRUE(is_own_address(start)) << start;
  Knocks elsewhere;
  // A frame, a new window and the page itself towards another origin: none goes out.
  json opened = page("const frame = document.createElement('iframe'); frame.src = '" +
                     elsewhere.address() + "frame'; document.body.appendChild(frame);" +
                     "return window.open('" + elsewhere.address() + "window') === null;");
  EXPECT_EQ(opened, json(true));
  page("setTimeout(() => { window.location.href = '" + elsewhere.address() +
       "page'; }, 0); return true;");
  wait_until([] { return false; }, std::chrono::milliseconds(3000));
  EXPECT_EQ(elsewhere.count(), 0);
  EXPECT_EQ(uri(), start);
  EXPECT_EQ(page("return location.protocol;"), json("brenvik:"));
}

TEST(OwnAddress, OnlyOurSchemeAndHost) {
  const std::pair<std::string_view, bool> cases[] = {
      {"brenvik://app/index.html", true},
      {"brenvik://app/", true},
      {"brenvik://app", true},
      {"brenvik://app/settings?lang=es", true},
      {"brenvik://app#x", true},
      {"brenvik://apple/", false},
      {"brenvik://app.evil/", false},
      {"brenvik://other/", false},
      {"http://app/", false},
      {"https://example.com/", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      {"", false},
  };
  for (const auto& [address, own] : cases)
    EXPECT_EQ(is_own_address(address), own) << address;
}

TEST_F(WindowTest, LocalStorageIsKeptAcrossWindows) {
  ASSERT_EQ(page(R"(localStorage.setItem("brenvik.lang", "es"); return true;)"), json(true));
  close_window();
  open_window();
  EXPECT_EQ(page(R"(return localStorage.getItem("brenvik.lang");)"), json("es"));
  EXPECT_EQ(page("return document.documentElement.lang;"), json("es"));
}

// Waits in the page for a condition, then clicks. `until` polls every 100 ms for a minute; each
// helper answers a word saying what it found.
constexpr const char kClicking[] = R"(
  const until = async (found) => {
    for (let i = 0; i < 600; ++i) {
      const value = found();
      if (value) return value;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return null;
  };
  const button = (root, texts) => [...(root ? root.querySelectorAll("button") : [])]
      .find((b) => texts.includes(b.textContent.trim()) && !b.disabled);
  // The approval card once it asks about `summary`, answered with the button of `texts`.
  const decide = async (summary, texts) => {
    const sheet = await until(() => {
      const card = document.querySelector(".approval-sheet");
      const asked = card && card.querySelector("#approval-summary");
      return asked && summary(asked.textContent.trim()) ? card : null;
    });
    if (!sheet) return "no approval card: " +
        (document.querySelector("#approval-summary")?.textContent ?? "none");
    const chosen = await until(() => button(sheet, texts));
    if (!chosen) return "no button";
    chosen.click();
    return "clicked";
  };
)";

TEST_F(WindowTest, LanguageChosenInSettingsIsKeptAcrossWindows) {
  // Clicked as the user would: the rail's Settings (in whatever language the page starts), then
  // Español.
  json chosen = page(std::string(kClicking) + R"(
    const rail = await until(() => [...document.querySelectorAll(".rail button.dest")]
                                       .find((b) => ["Settings", "Ajustes", "Definições"]
                                                 .includes(b.textContent.trim())));
    if (!rail) return "no Settings in the rail";
    rail.click();
    const spanish = await until(() => document.querySelector('button[lang="es"]'));
    if (!spanish) return "no Español button";
    spanish.click();
    return await until(() => document.documentElement.lang === "es") ? "es" : "not changed";
  )");
  ASSERT_EQ(chosen, json("es"));
  close_window();
  open_window();
  EXPECT_EQ(page("return document.documentElement.lang;"), json("es"));
  EXPECT_EQ(page(R"(
    for (let i = 0; i < 600; ++i) {
      const labels = [...document.querySelectorAll(".rail button.dest")]
                         .map((b) => b.textContent.trim());
      if (labels.includes("Ajustes")) return true;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return false;
  )"),
            json(true));
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(WindowTest, DemonstrationThroughBothApprovals) {
  const fs::path demo = m_dir / "home" / "demo";
  // The welcome screen's button, in whichever language the page starts.
  EXPECT_EQ(page(std::string(kClicking) + R"(
    const tour = await until(() => button(document.querySelector(".welcome"),
        ["Start the two-minute tour", "Empezar el recorrido de dos minutos",
         "Começar a visita de dois minutos"]));
    if (!tour) return "no tour button";
    tour.click();
    return "clicked";
  )"),
            json("clicked"));
  // The write waits for its approval: the file is as the demonstration laid it out until then.
  json asked = page(std::string(kClicking) + R"(
    return await until(() => {
      const asked = document.querySelector(".approval-sheet #approval-summary")?.textContent;
      return asked && asked.startsWith("Replace ") && asked.includes("shopping.txt");
    }) ? "asked" : "no approval for the write";
  )");
  ASSERT_EQ(asked, json("asked"));
  EXPECT_EQ(file_text(demo / "shopping.txt"), "milk\neggs\n");
  ASSERT_EQ(
      page(std::string(kClicking) +
           R"(return await decide((s) => s.includes("shopping.txt"), ["Allow", "Autorizar"]);)"),
      json("clicked"));
  ASSERT_TRUE(wait_until([&] { return file_text(demo / "shopping.txt") == "milk\neggs\nbread\n"; }))
      << "shopping.txt holds: " << file_text(demo / "shopping.txt");
  ASSERT_EQ(page(std::string(kClicking) +
                 R"(return await decide((s) => s === "Run: rm backup.txt",
                                        ["Refuse", "Rechazar", "Recusar"]);)"),
            json("clicked"));
  // The scripted model's last words once the refusal is in.
  EXPECT_EQ(page(std::string(kClicking) + R"(
    return await until(() => document.querySelector("#transcript")?.textContent.includes(
        "Finished. Everything I did, and everything you decided, is in the ledger.")) ?
        "finished" : "not finished";
  )"),
            json("finished"));
  EXPECT_EQ(file_text(demo / "shopping.txt"), "milk\neggs\nbread\n");
  EXPECT_EQ(file_text(demo / "backup.txt"), "old list\n");
  // The ledger holds both decisions and its chain verifies.
  json verified =
      page(std::string(kSend) +
           R"(return await send({cmd: "call", args: {method: "verify", params: null}});)");
  ASSERT_TRUE(verified.contains("ok")) << verified;
  EXPECT_EQ(verified["ok"]["ok"], json(true)) << verified;
  json decisions = json::array();
  for (const json& approval : verified["ok"].value("approvals", json::array()))
    decisions.push_back(approval["decision"]);
  EXPECT_EQ(decisions, json::parse(R"(["approve", "deny"])")) << verified;
}

// A model server on this computer, as a person would run one: it lists one model, and its chat
// answers ask to write note.txt until the tool's result is in, then say it is done.
class StandInModel {
 public:
  StandInModel() {
    m_server.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"object":"list","data":[{"id":"stand-in","object":"model"}]})",
                      "application/json");
    });
    m_server.server().Post(
        "/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
          const bool answered = req.body.find(R"("role":"tool")") != std::string::npos;
          const std::string delta =
              answered ? R"({"role":"assistant","content":"Written."})"
                       : R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_1",)"
                         R"("type":"function","function":{"name":"write_file","arguments":)"
                         R"("{\"path\":\"note.txt\",\"content\":\"hello\\n\"}"}}]})";
          const std::string head = R"({"id":"c1","model":"stand-in","choices":[{"index":0,)";
          res.set_content("data: " + head + R"("delta":)" + delta + R"(,"finish_reason":null}]})" +
                              "\n\ndata: " + head + R"("delta":{},"finish_reason":")" +
                              (answered ? "stop" : "tool_calls") + "\"}]}\n\ndata: [DONE]\n\n",
                          "text/event-stream");
        });
    m_server.start();
  }

  std::string base_url() const { return m_server.url() + "/v1"; }

 private:
  brenvik::testing::TestServer m_server;
};

// The page's process killed as a fault would kill it: the page comes back in a new process.
TEST_F(WindowTest, APageWhoseProcessDiesIsLoadedAgainWithTheSessionAndItsApproval) {
  StandInModel model;
  fs::create_directories(m_dir / "work");
  auto call = [&](const std::string& method, const json& params) {
    return page(std::string(kSend) + "return await send({cmd: 'call', args: {method: '" + method +
                "', params: " + params.dump() + "}});");
  };
  ASSERT_EQ(call("model.connect_local", {{"base_url", model.base_url()}, {"model", "stand-in"}}),
            json({{"ok", {{"connected", true}}}}));
  json session = call("session.new", {{"workspace", (m_dir / "work").string()}});
  ASSERT_TRUE(session["ok"].contains("id")) << session;
  ASSERT_TRUE(call("send", {{"session", session["ok"]["id"]}, {"text", "Write note.txt, please"}})
                  .contains("ok"));
  ASSERT_TRUE(wait_until([&] {
    json waiting = call("approvals", nullptr);
    return waiting.contains("ok") && waiting["ok"].size() == 1;
  })) << "no approval is waiting";

  const std::vector<pid_t> before = page_processes();
  ASSERT_EQ(before.size(), 1u);
  const int loads = m_loads;
  ASSERT_EQ(::kill(before[0], SIGKILL), 0);
  // A new process takes its place, and the page in it is loaded again.
  ASSERT_TRUE(wait_until(
      [&] {
        auto now = page_processes();
        return now.size() == 1 && now[0] != before[0];
      },
      std::chrono::seconds(30)))
      << "no new page process";
  wait_for_page(loads);
  // It shows the session, its message and the approval still waiting, which takes an answer:
  // the run went on in the core all along.
  EXPECT_EQ(page(std::string(kClicking) + R"(
    return await until(() => document.querySelector("#transcript")?.textContent.includes(
        "Write note.txt, please")) ? "shown" : "no transcript";
  )"),
            json("shown"));
  ASSERT_EQ(page(std::string(kClicking) +
                 R"(return await decide((s) => s.includes("note.txt"), ["Allow"]);)"),
            json("clicked"));
  EXPECT_TRUE(wait_until([&] { return file_text(m_dir / "work" / "note.txt") == "hello\n"; }));
  EXPECT_EQ(page(std::string(kClicking) + R"(
    return await until(() => document.querySelector("#transcript")?.textContent.includes(
        "Written.")) ? "finished" : "not finished";
  )"),
            json("finished"));
}

// A model server on this computer whose answer streams its first words, then holds until the
// test lets it go on.
class HeldModel {
 public:
  HeldModel() {
    m_server.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"object":"list","data":[{"id":"held","object":"model"}]})",
                      "application/json");
    });
    m_server.server().Post(
        "/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
          res.set_chunked_content_provider(
              "text/event-stream", [this](size_t, httplib::DataSink& sink) {
                auto piece = [&](const std::string& delta, const char* finish) {
                  std::string line = R"(data: {"id":"c1","model":"held","choices":[{"index":0,)"
                                     R"("delta":)" +
                                     delta + R"(,"finish_reason":)" + finish + "}]}\n\n";
                  return sink.write(line.data(), line.size());
                };
                piece(R"({"role":"assistant","content":"Once upon "})", "null");
                piece(R"({"content":"a time"})", "null");
                m_server.hold(std::chrono::seconds(120));
                piece(R"({"content":", there was a note."})", "null");
                piece("{}", R"("stop")");
                const std::string done = "data: [DONE]\n\n";
                sink.write(done.data(), done.size());
                sink.done();
                return true;
              });
        });
    m_server.start();
  }

  std::string base_url() const { return m_server.url() + "/v1"; }
  void go_on() { m_server.release(); }

 private:
  brenvik::testing::TestServer m_server;
};

// Reloaded (F5, or its process replaced) while an answer streams, the page shows the words that
// came before at once, and the rest as it comes.
TEST_F(WindowTest, APageLoadedAgainMidAnswerShowsTheWordsStreamedBefore) {
  HeldModel model;
  fs::create_directories(m_dir / "work");
  auto call = [&](const std::string& method, const json& params) {
    return page(std::string(kSend) + "return await send({cmd: 'call', args: {method: '" + method +
                "', params: " + params.dump() + "}});");
  };
  ASSERT_EQ(call("model.connect_local", {{"base_url", model.base_url()}, {"model", "held"}}),
            json({{"ok", {{"connected", true}}}}));
  json session = call("session.new", {{"workspace", (m_dir / "work").string()}});
  ASSERT_TRUE(session["ok"].contains("id")) << session;
  // Loaded again, the page shows the new session.
  int loads = m_loads;
  webkit_web_view_reload(m_window.view);
  wait_for_page(loads);
  constexpr const char kStreamed[] = R"(
    for (let i = 0; i < 600; ++i) {
      const line = document.querySelector("#transcript .line.partial");
      if (line && line.textContent === "Once upon a time") return line.textContent;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return document.querySelector("#transcript")?.textContent ?? "no transcript";
  )";
  ASSERT_TRUE(
      call("send", {{"session", session["ok"]["id"]}, {"text", "Tell me a story"}}).contains("ok"));
  ASSERT_EQ(page(kStreamed), json("Once upon a time"));
  loads = m_loads;
  webkit_web_view_reload(m_window.view);
  wait_for_page(loads);
  EXPECT_EQ(page(kStreamed), json("Once upon a time"));
  model.go_on();
  EXPECT_EQ(page(R"(
    for (let i = 0; i < 600; ++i) {
      const text = document.querySelector("#transcript")?.textContent ?? "";
      if (text.includes("Once upon a time, there was a note.") &&
          !document.querySelector("#transcript .line.partial")) return "recorded";
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return document.querySelector("#transcript")?.textContent ?? "no transcript";
  )"),
            json("recorded"));
}

// A model server on this computer that answers each message with a long paragraph, and a
// message asking to write with a file write, which waits for the person's approval.
class WordyModel {
 public:
  WordyModel() {
    m_server.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"object":"list","data":[{"id":"wordy","object":"model"}]})",
                      "application/json");
    });
    m_server.server().Post("/v1/chat/completions", [this](const httplib::Request& req,
                                                          httplib::Response& res) {
      // What the last message is: a tool's result, or the person's words.
      const size_t tool = req.body.rfind(R"("role":"tool")");
      const size_t user = req.body.rfind(R"("role":"user")");
      const bool answered = tool != std::string::npos && (user == std::string::npos || tool > user);
      // Keys come sorted: a message's content before its role.
      const size_t asked = req.body.rfind("Please write");
      const size_t said = req.body.rfind(R"("role":"assistant")");
      const bool write =
          !answered && asked != std::string::npos && (said == std::string::npos || asked > said);
      std::string delta;
      if (write) {
        const std::string name = "note" + std::to_string(++m_writes) + ".txt";
        delta = R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_)" + name +
                R"(","type":"function","function":{"name":"write_file","arguments":)"
                R"("{\"path\":\")" +
                name + R"(\",\"content\":\"hello\\n\"}"}}]})";
      } else {
        std::string words;
        for (int i = 0; i < 12; ++i)
          words += "Here is a line of answer that wraps across the width of the window. ";
        delta = R"({"role":"assistant","content":")" + words + R"(\n\nThe end."})";
      }
      const std::string head = R"({"id":"c1","model":"wordy","choices":[{"index":0,)";
      res.set_content("data: " + head + R"("delta":)" + delta + R"(,"finish_reason":null}]})" +
                          "\n\ndata: " + head + R"("delta":{},"finish_reason":")" +
                          (write ? "tool_calls" : "stop") + "\"}]}\n\ndata: [DONE]\n\n",
                      "text/event-stream");
    });
    m_server.start();
  }

  std::string base_url() const { return m_server.url() + "/v1"; }

 private:
  brenvik::testing::TestServer m_server;
  std::atomic<int> m_writes{0};
};

// How far the transcript is from its end, in pixels, once the page has the window's size (`width`
// and `height`) and has settled; or what is wrong. Needs kClicking.
constexpr const char kTranscriptGap[] = R"(
  // A new size reaches the page some time after the window has it.
  if (!(await until(() => innerWidth === width && innerHeight === height)))
    return `the page is ${innerWidth}x${innerHeight}`;
  await new Promise((resolve) => setTimeout(resolve, 400));
  // Measured in a task after each frame: what a frame laid out has been followed by then.
  for (let i = 0; i < 3; ++i)
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const t = document.getElementById("transcript");
  if (!t) return "no transcript";
  return Math.round(t.scrollHeight - t.scrollTop - t.clientHeight);
)";

// At its end, the transcript stays at its end whatever comes: the window resized across the
// widths where the layout changes, the approval sheet shown in the narrow layout, and the chat
// brought back from another page by an approval.
TEST_F(WindowTest, TheTranscriptAtItsEndStaysThere) {
  WordyModel model;
  fs::create_directories(m_dir / "work");
  auto call = [&](const std::string& method, const json& params) {
    return page(std::string(kSend) + "return await send({cmd: 'call', args: {method: '" + method +
                "', params: " + params.dump() + "}});");
  };
  ASSERT_EQ(call("model.connect_local", {{"base_url", model.base_url()}, {"model", "wordy"}}),
            json({{"ok", {{"connected", true}}}}));
  json session = call("session.new", {{"workspace", (m_dir / "work").string()}});
  ASSERT_TRUE(session["ok"].contains("id")) << session;
  const json id = session["ok"]["id"];
  int loads = m_loads;
  webkit_web_view_reload(m_window.view);
  wait_for_page(loads);
  auto gap = [&] {
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(m_window.window), &width, &height);
    return page(std::string(kClicking) + "const width = " + std::to_string(width) +
                ", height = " + std::to_string(height) + ";" + kTranscriptGap);
  };
  auto settled = [&] {
    return wait_until([&] { return call("busy", {{"session", id}}) == json({{"ok", false}}); });
  };
  // Sent as a person would: typed into the message field and sent with its button.
  auto type = [&](const std::string& text) {
    return page(std::string(kClicking) + R"(
      const field = await until(() => { const f = document.getElementById("message");
                                         return f && !f.disabled ? f : null; });
      if (!field) return "no message field";
      field.value = )" +
                json(text).dump() +
                R"(;
      field.dispatchEvent(new Event("input", { bubbles: true }));
      const sendButton = await until(() => button(document, ["Send"]));
      if (!sendButton) return "no Send";
      sendButton.click();
      // Sent once the core has taken it and the field is emptied: until then the core may not yet
      // know of the message, and its session may still answer that it is not busy.
      if (await until(() => document.getElementById("message")?.value === "")) return "sent";
      return "not taken: " + [...document.querySelectorAll(".error-line")].map((e) => e.textContent);
    )");
  };
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(type("Tell me more, " + std::to_string(i)), json("sent"));
    ASSERT_TRUE(settled());
  }
  ASSERT_EQ(page(std::string(kClicking) + R"(
    return await until(() => (document.getElementById("transcript")?.textContent ?? "")
        .includes("Tell me more, 3")) ? "shown" : "not shown";
  )"),
            json("shown"));
  const int start_gap = gap().get<int>();
  ASSERT_LE(start_gap, 4);
  auto resize = [&](int width, int height) {
    gtk_window_resize(GTK_WINDOW(m_window.window), width, height);
    wait_until(
        [&] {
          int w = 0;
          int h = 0;
          gtk_window_get_size(GTK_WINDOW(m_window.window), &w, &h);
          return w == width && h == height;
        },
        std::chrono::seconds(10));
  };
  struct Size {
    int width;
    int height;
  };
  for (const Size& size : {Size{1050, 760}, Size{700, 760}, Size{1180, 760}, Size{700, 600},
                           Size{1000, 700}, Size{1180, 760}}) {
    resize(size.width, size.height);
    EXPECT_LE(gap(), json(4)) << size.width << "x" << size.height;
  }
  // The sheet comes in the narrow layout, between the context and the message field.
  resize(700, 760);
  EXPECT_LE(gap(), json(4));
  ASSERT_EQ(type("Please write a note"), json("sent"));
  ASSERT_EQ(page(std::string(kClicking) + R"(
    return await until(() => document.querySelector(".approval-sheet")) ? "sheet" : "no sheet";
  )"),
            json("sheet"));
  EXPECT_LE(gap(), json(4)) << "with the sheet at 700x760";
  ASSERT_EQ(page(std::string(kClicking) +
                 R"(return await decide((s) => s.includes("note1.txt"), ["Allow"]);)"),
            json("clicked"));
  ASSERT_TRUE(settled());
  EXPECT_LE(gap(), json(4)) << "after the decision at 700x760";
  // From Settings, an approval brings the chat back.
  for (const Size& size : {Size{1180, 760}, Size{700, 760}}) {
    resize(size.width, size.height);
    ASSERT_EQ(page(std::string(kClicking) + R"(
      const rail = await until(() => button(document.querySelector(".rail"), ["Settings"]));
      if (!rail) return "no Settings";
      rail.click();
      return await until(() => document.querySelector(".settings-page")) ? "settings" : "not shown";
    )"),
              json("settings"));
    ASSERT_TRUE(
        call("send", {{"session", id}, {"text", "Please write another note"}}).contains("ok"));
    ASSERT_EQ(page(std::string(kClicking) + R"(
      return await until(() => document.querySelector(".session-layout .approval-sheet")) ?
          "chat" : "not brought back";
    )"),
              json("chat"));
    EXPECT_LE(gap(), json(4)) << "brought back at " << size.width;
    ASSERT_EQ(page(std::string(kClicking) +
                   R"(return await decide((s) => s.includes("note"), ["Allow"]);)"),
              json("clicked"));
    ASSERT_TRUE(settled());
  }
}

// The message a window shows about itself, once it is on screen.
GtkMessageDialog* wait_for_message(GtkWindow* parent, std::chrono::milliseconds patience) {
  GtkMessageDialog* found = nullptr;
  wait_until(
      [&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next)
          if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)) &&
              gtk_window_get_transient_for(GTK_WINDOW(w->data)) == parent)
            found = GTK_MESSAGE_DIALOG(w->data);
        g_list_free(windows);
        return found != nullptr;
      },
      patience);
  return found;
}

// The texts of a message window's labels, in order.
std::vector<std::string> message_texts(GtkMessageDialog* message) {
  std::vector<std::string> texts;
  GList* labels =
      gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(message)));
  for (GList* item = labels; item != nullptr; item = item->next)
    if (GTK_IS_LABEL(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      texts.emplace_back(gtk_label_get_text(GTK_LABEL(item->data)));
  g_list_free(labels);
  return texts;
}

GtkMessageDialog* WindowTest::stop_page_three_times() {
  for (int end = 1; end <= 3; ++end) {
    SCOPED_TRACE("end " + std::to_string(end));
    const std::vector<pid_t> before = page_processes();
    EXPECT_EQ(before.size(), 1u);
    if (before.size() != 1)
      return nullptr;
    const int loads = m_loads;
    EXPECT_EQ(::kill(before[0], SIGKILL), 0);
    if (end < 3) {
      wait_for_page(loads);
      if (HasFatalFailure())
        return nullptr;
      EXPECT_EQ(wait_for_message(GTK_WINDOW(m_window.window), std::chrono::milliseconds(0)),
                nullptr);
    }
  }
  return wait_for_message(GTK_WINDOW(m_window.window), std::chrono::seconds(30));
}

TEST_F(WindowTest, APageThatKeepsDyingIsNotLoadedInALoop) {
  // The third end within the minute: a message on the window, and no page process.
  GtkMessageDialog* message = stop_page_three_times();
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(message)));
  const std::vector<std::string> texts = message_texts(message);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "The page of this window keeps stopping");
  EXPECT_NE(texts[1].find("three times within a minute"), std::string::npos) << texts[1];
  wait_until([] { return false; }, std::chrono::seconds(2));
  EXPECT_TRUE(page_processes().empty());
  // Asked to, it loads the page again.
  const int loads = m_loads;
  gtk_dialog_response(GTK_DIALOG(message), GTK_RESPONSE_ACCEPT);
  wait_for_page(loads);
  EXPECT_EQ(page_processes().size(), 1u);
  EXPECT_EQ(wait_for_message(GTK_WINDOW(m_window.window), std::chrono::milliseconds(0)), nullptr);
}

// A message about outside text fits the screen however long the text: a path of thousands of
// characters without a space is cut in its middle and wrapped, and what the person needs (the
// start of the path and what to do) stays.
TEST(MessageWindow, LongOutsideTextStaysWithinTheScreen) {
  const std::string path = "/home/" + std::string(4000, 'a') + "/brenvik.db";
  const std::string reason = path + " is not a database file; move it away to start a new record";
  GtkWidget* message = message_window(nullptr, "Harvenorquist cannot start", reason,
                                      {{"Close", GTK_RESPONSE_CLOSE}});
  gtk_widget_show(message);
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(message); }));
  wait_until([] { return false; }, std::chrono::milliseconds(300));
  GdkRectangle screen{};
  gdk_monitor_get_geometry(
      gdk_display_get_monitor_at_window(gdk_display_get_default(), gtk_widget_get_window(message)),
      &screen);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(message), &width, &height);
  EXPECT_LE(width, screen.width);
  EXPECT_LE(height, screen.height);
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(message)), std::string("Harvenorquist"));
  const std::vector<std::string> texts = message_texts(GTK_MESSAGE_DIALOG(message));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Harvenorquist cannot start");
  EXPECT_EQ(texts[1], shown_in_message(reason));
  EXPECT_TRUE(texts[1].starts_with("/home/aaa"));
  EXPECT_TRUE(
      texts[1].ends_with("/brenvik.db is not a database file; move it away to start a new "
                         "record"));
  gtk_widget_destroy(message);
}

TEST(MessageWindow, ShownTextIsValidAndCutInItsMiddle) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string text;
    size_t limit;
    std::string shown;
  };
  const Case cases[] = {
      {"short", 10, "short"},
      {"0123456789", 10, "0123456789"},
      {"0123456789a", 10, "0123" + ellipsis + "6789a"},
      {"ääääääääääöööööööööö", 5, "ää" + ellipsis + "öö"},
      {"a\nb\tc\x7f"
       "d",
       20, "a\uFFFDb\uFFFDc\uFFFDd"},
      {"bad \xff\xfe end", 20, "bad \uFFFD\uFFFD end"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown_in_message(c.text, c.limit), c.shown) << c.text;
}

// The file chooser that a pick command opened, once it is on screen.
GtkWidget* wait_for_chooser() {
  GtkWidget* found = nullptr;
  wait_until([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next)
      if (GTK_IS_FILE_CHOOSER(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
        found = GTK_WIDGET(w->data);
    g_list_free(windows);
    return found != nullptr;
  });
  return found;
}

// One key pressed on a window, as the keyboard would deliver it, and taken in.
void press_key(GtkWidget* window, guint keyval, GdkModifierType state = GdkModifierType(0)) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
  key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  key->key.send_event = TRUE;
  key->key.time = GDK_CURRENT_TIME;
  key->key.keyval = keyval;
  key->key.state = state;
  GdkKeymapKey* entries = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &entries,
                                        &count) &&
      count > 0)
    key->key.hardware_keycode = static_cast<guint16>(entries[0].keycode);
  g_free(entries);
  gdk_event_set_device(key, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(key);
  gdk_event_free(key);
  wait_until([] { return false; }, std::chrono::milliseconds(20));
}

// What a chooser that did not answer shows: whether it is on screen, where the keys go and what
// its field holds.
std::string dialog_state(GtkWidget* chooser) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(chooser));
  std::string state = std::string("the dialog is ") +
                      (gtk_widget_get_mapped(chooser) ? "shown" : "hidden") + ", the focus is on " +
                      (focus != nullptr ? G_OBJECT_TYPE_NAME(focus) : "nothing");
  if (focus != nullptr && GTK_IS_ENTRY(focus))
    state += " holding \"" + std::string(gtk_entry_get_text(GTK_ENTRY(focus))) + "\"";
  return state;
}

// Starts a pick command from the page; its answer lands in window.__picked.
constexpr const char kPick[] = R"(
  window.__picked = undefined;
  window.webkit.messageHandlers.brenvik.postMessage(message).then(
      (ok) => { window.__picked = {ok}; }, (e) => { window.__picked = {error: String(e)}; });
  return true;
)";

TEST_F(WindowTest, DialogsOpenOnTheWindowInTheHomeFolderAndTakeTypedPaths) {
  // The home folder is this run's own (main sets HOME).
  const fs::path home = g_get_home_dir();
  fs::create_directories(home / "typed" / "folder");
  std::ofstream(home / "typed" / "chosen.md") << "# chosen\n";
  std::ofstream(m_dir / "elsewhere.md") << "# elsewhere\n";
  struct Case {
    const char* message;
    GtkFileChooserAction action;
    std::string typed;  // typed into the location field (the name field of a save), then Enter
    fs::path chosen;
  };
  const Case cases[] = {
      {R"({cmd: "pick_file", args: {}})", GTK_FILE_CHOOSER_ACTION_OPEN, "typed/chosen.md",
       home / "typed" / "chosen.md"},
      {R"({cmd: "pick_file", args: {}})", GTK_FILE_CHOOSER_ACTION_OPEN,
       (m_dir / "elsewhere.md").string(), m_dir / "elsewhere.md"},
      {R"({cmd: "pick_folder", args: {}})", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "typed/folder/",
       home / "typed" / "folder"},
      {R"({cmd: "pick_save_file", args: {suggested: "suggested.md"}})",
       GTK_FILE_CHOOSER_ACTION_SAVE, "typed/saved.md", home / "typed" / "saved.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " typed " + c.typed);
    ASSERT_EQ(page(std::string("const message = ") + c.message + ";" + kPick), json(true));
    GtkWidget* chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    // Held for the case: the chooser is destroyed once it answers, and is looked at after that.
    g_object_ref(chooser);
    std::unique_ptr<GtkWidget, void (*)(GtkWidget*)> held(
        chooser, [](GtkWidget* widget) { g_object_unref(widget); });
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), c.action);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(m_window.window));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
    // The chooser takes its folder on once it has looked at it.
    std::string folder;
    wait_until([&] {
      char* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
      folder = current != nullptr ? current : "";
      g_free(current);
      return folder == home.string();
    });
    EXPECT_EQ(folder, home.string());
    if (c.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
      EXPECT_STREQ(name, "suggested.md");
      g_free(name);
      press_key(chooser, GDK_KEY_a, GDK_CONTROL_MASK);  // over the proposed name
    } else {
      press_key(chooser, GDK_KEY_l, GDK_CONTROL_MASK);  // the location field
    }
    // The text goes in whole: typed key by key, the field's completion of a partial name lands
    // after later keys. What the field holds when Enter is pressed is what a person typed.
    GtkWidget* field = gtk_window_get_focus(GTK_WINDOW(chooser));
    ASSERT_TRUE(GTK_IS_ENTRY(field));
    gtk_entry_set_text(GTK_ENTRY(field), c.typed.c_str());
    gtk_editable_set_position(GTK_EDITABLE(field), -1);
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(field))), c.typed);
    press_key(chooser, GDK_KEY_Return);
    // The field's completion popup, when it comes late, takes an Enter for itself; a person
    // presses Enter again.
    json picked;
    auto next_enter = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    ASSERT_TRUE(wait_until([&] {
      picked = page("return window.__picked === undefined ? 'waiting' : window.__picked;");
      if (picked == json("waiting") && std::chrono::steady_clock::now() > next_enter &&
          gtk_widget_get_mapped(chooser)) {
        press_key(chooser, GDK_KEY_Return);
        next_enter = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      }
      return picked != json("waiting");
    })) << dialog_state(chooser);
    EXPECT_EQ(picked, json({{"ok", c.chosen.string()}}));
    // The dialog is gone before the next one opens.
    ASSERT_TRUE(wait_until([&] { return !gtk_widget_get_mapped(chooser); }));
  }
  EXPECT_FALSE(fs::exists(home / "typed" / "saved.md"));
}

// One click of the first mouse button at (x, y) of the widget's own window, as the pointer would
// deliver it.
void click_at(GtkWidget* widget, double x, double y) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
  gint origin_x = 0;
  gint origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = origin_x + x;
    event->button.y_root = origin_y + y;
    event->button.button = 1;
    event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
    wait_until([] { return false; }, std::chrono::milliseconds(50));
  }
}

// Whether the widget is, or holds, the list of a selector's popup.
bool holds_list(GtkWidget* widget) {
  if (GTK_IS_TREE_VIEW(widget) || GTK_IS_MENU(widget))
    return true;
  if (!GTK_IS_CONTAINER(widget))
    return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  bool found = false;
  for (GList* c = children; c != nullptr && !found; c = c->next)
    found = holds_list(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// The popup window of a selector, once it is on screen.
GtkWidget* shown_popup() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    auto* window = GTK_WINDOW(w->data);
    if (gtk_window_get_window_type(window) == GTK_WINDOW_POPUP &&
        gtk_widget_get_mapped(GTK_WIDGET(window)) && holds_list(GTK_WIDGET(window)))
      found = GTK_WIDGET(window);
  }
  g_list_free(windows);
  return found;
}

TEST_F(WindowTest, ModelNameOfFourThousandCharactersOpensInItsSelectorAndIsConnectedWhole) {
  // A model server on this computer whose list holds a name under the 4 KiB bound of a setting.
  const std::string long_name = "model-" + std::string(3986, 'W') + ":q4_K_M";
  brenvik::testing::TestServer models;
  models.server().Get("/v1/models", [&](const httplib::Request&, httplib::Response& response) {
    json list = {{"data", json::array({{{"id", long_name}}, {{"id", "llama3.1"}}})}};
    response.set_content(list.dump(), "application/json");
  });
  models.start();
  const std::string address = models.url() + "/v1";

  struct Shown {
    std::vector<std::string> labels;
    std::vector<std::string> tooltips;
  } shown;
  gulong handler =
      g_signal_connect(m_window.view, "show-option-menu",
                       G_CALLBACK(+[](WebKitWebView*, WebKitOptionMenu* menu, GdkEvent*,
                                      GdkRectangle*, gpointer data) -> gboolean {
                         auto& shown = *static_cast<Shown*>(data);
                         for (guint i = 0; i < webkit_option_menu_get_n_items(menu); ++i) {
                           WebKitOptionMenuItem* item = webkit_option_menu_get_item(menu, i);
                           const char* label = webkit_option_menu_item_get_label(item);
                           const char* tooltip = webkit_option_menu_item_get_tooltip(item);
                           shown.labels.emplace_back(label != nullptr ? label : "");
                           shown.tooltips.emplace_back(tooltip != nullptr ? tooltip : "");
                         }
                         return FALSE;  // the window's own popup shows it
                       }),
                       &shown);

  // The welcome screen's "Use a model on this computer": the address, then Find models.
  json found = page(std::string(kClicking) + R"(
    const form = await until(() => document.querySelector("details.local-model"));
    if (!form) return "no local model form";
    form.open = true;
    const field = document.getElementById("local-address");
    field.value = ")" +
                    address + R"(";
    field.dispatchEvent(new Event("input", {bubbles: true}));
    await new Promise((resolve) => setTimeout(resolve, 100));
    form.querySelector('button[type="submit"]').click();
    const select = await until(() => document.getElementById("local-model"));
    if (!select) return "no model selector: " + form.textContent;
    select.scrollIntoView({block: "center", inline: "start"});
    await new Promise((resolve) => setTimeout(resolve, 200));
    const box = select.getBoundingClientRect();
    // Near its start: a selector as wide as its longest name reaches far past the window.
    return {x: box.x + Math.min(box.width / 2, 60), y: box.y + box.height / 2, width: box.width,
            card: select.closest(".card").getBoundingClientRect().width};
  )");
  ASSERT_TRUE(found.is_object()) << found;
  EXPECT_LE(found["width"].get<double>(), found["card"].get<double>()) << found;

  // A click on the selector opens its popup; the program goes on.
  click_at(GTK_WIDGET(m_window.view), found["x"].get<double>(), found["y"].get<double>());
  GtkWidget* popup = nullptr;
  ASSERT_TRUE(wait_until([&] { return (popup = shown_popup()) != nullptr; }))
      << "the selector's popup did not open";
  g_signal_handler_disconnect(m_window.view, handler);
  ASSERT_EQ(shown.labels.size(), 2u);
  // The whole name, with places to break (U+200B) so that its tooltip wraps.
  std::string tooltip = shown.tooltips[0];
  for (size_t at; (at = tooltip.find("\u200b")) != std::string::npos;)
    tooltip.erase(at, 3);
  EXPECT_TRUE(tooltip == long_name) << tooltip.substr(0, 100);
  EXPECT_EQ(shown.labels[1], "llama3.1");
  EXPECT_LE(g_utf8_strlen(shown.labels[0].c_str(), -1), 64) << shown.labels[0].substr(0, 100);
  EXPECT_TRUE(shown.labels[0].starts_with("model-WWW") && shown.labels[0].ends_with(":q4_K_M"))
      << shown.labels[0].substr(0, 100);
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gtk_widget_get_display(popup),
                                                             gtk_widget_get_window(popup)),
                           &screen);
  EXPECT_LE(gtk_widget_get_allocated_width(popup), screen.width);
  press_key(popup, GDK_KEY_Escape);
  ASSERT_TRUE(wait_until([&] { return shown_popup() == nullptr; })) << "the popup did not close";

  // The pointer resting on the selector shows the whole name in a tooltip as wide as the screen
  // at most.
  GdkWindow* view_window = gtk_widget_get_window(GTK_WIDGET(m_window.view));
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  gint origin_x = 0;
  gint origin_y = 0;
  gdk_window_get_origin(view_window, &origin_x, &origin_y);
  const int x = origin_x + static_cast<int>(found["x"].get<double>());
  const int y = origin_y + static_cast<int>(found["y"].get<double>());
  GtkWidget* tip = nullptr;
  int step = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        // A tooltip is asked for by a motion and shown once the pointer rests: moved by a pixel
        // every few seconds until it shows.
        if (step++ % 3000 == 0)
          gdk_device_warp(pointer, gdk_window_get_screen(view_window), x + (step / 3000) % 2, y);
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next)
          if (std::string_view(G_OBJECT_TYPE_NAME(w->data)) == "GtkTooltipWindow" &&
              gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            tip = GTK_WIDGET(w->data);
        g_list_free(windows);
        return tip != nullptr;
      },
      kPatience))
      << "no tooltip on the selector";
  if (tip != nullptr) {
    EXPECT_LE(gtk_widget_get_allocated_width(tip), screen.width);
    EXPECT_LT(gtk_widget_get_allocated_height(tip), 32767);
  }
  gdk_device_warp(pointer, gdk_window_get_screen(view_window), origin_x + 5, origin_y + 5);

  // Connect sends the whole name, which the core keeps as the model.
  EXPECT_EQ(page(std::string(kClicking) + R"(
    const connect = document.querySelector(".local-model button.primary");
    if (!connect) return "no Connect";
    connect.click();
    return "clicked";
  )"),
            json("clicked"));
  json status;
  EXPECT_TRUE(wait_until([&] {
    status = page(std::string(kSend) +
                  R"(return await send({cmd: "call", args: {method: "status", params: null}});)");
    return status.contains("ok") && status["ok"]["model"].value("name", json()) == json(long_name);
  })) << status.dump().substr(0, 400);
}

TEST_F(WindowTest, CancelledFolderDialogGivesNull) {
  page(std::string(kSend) + R"(
    window.__picked = undefined;
    send({cmd: "pick_folder", args: {}}).then((answer) => { window.__picked = answer; });
    return true;
  )");
  GtkWidget* chooser = wait_for_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)),
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  press_key(chooser, GDK_KEY_Escape);
  json picked;
  ASSERT_TRUE(wait_until([&] {
    picked = page("return window.__picked === undefined ? 'waiting' : window.__picked;",
                  std::chrono::seconds(5));
    return picked != json("waiting");
  }));
  EXPECT_EQ(picked, json::parse(R"({"ok": null})"));
}

TEST_F(WindowTest, SaveDialogReturnsThePathAndCreatesNothing) {
  page(std::string(kSend) + R"(
    window.__picked = undefined;
    send({cmd: "pick_save_file", args: {suggested: "notes «1».md"}})
      .then((answer) => { window.__picked = answer; });
    return true;
  )");
  GtkWidget* chooser = wait_for_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SAVE);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), m_dir.c_str());
  const std::string expected = (m_dir / "notes «1».md").string();
  // The chooser takes the folder on once it has looked at it, which may take a while.
  ASSERT_TRUE(wait_until([&] {
    char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    bool there = chosen != nullptr && expected == chosen;
    g_free(chosen);
    return there;
  })) << "the chooser did not take the folder on";
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  json picked;
  ASSERT_TRUE(wait_until([&] {
    picked = page("return window.__picked === undefined ? 'waiting' : window.__picked;",
                  std::chrono::seconds(5));
    return picked != json("waiting");
  }));
  EXPECT_EQ(picked, json({{"ok", expected}}));
  EXPECT_FALSE(fs::exists(expected));
}

// The "keeps stopping" message put away in each way a person can: Escape and the message's own
// close button load the page again, as "Load again" does; its Close closes the window as the
// window's own close button does (which ends the program). None leaves the window blank with
// nothing to do.
TEST_F(WindowTest, PuttingAwayTheKeepsStoppingMessageNeverLeavesADeadWindow) {
  struct Way {
    const char* name;
    void (*answer)(GtkMessageDialog*);
  };
  const Way loading_again[] = {
      {"Escape", [](GtkMessageDialog* m) { press_key(GTK_WIDGET(m), GDK_KEY_Escape); }},
      {"the message's close button", [](GtkMessageDialog* m) { gtk_window_close(GTK_WINDOW(m)); }},
  };
  for (const Way& way : loading_again) {
    SCOPED_TRACE(way.name);
    GtkMessageDialog* message = stop_page_three_times();
    ASSERT_NE(message, nullptr);
    const int loads = m_loads;
    way.answer(message);
    wait_for_page(loads);
    EXPECT_EQ(page_processes().size(), 1u);
    EXPECT_EQ(wait_for_message(GTK_WINDOW(m_window.window), std::chrono::milliseconds(0)), nullptr);
  }

  GtkMessageDialog* message = stop_page_three_times();
  ASSERT_NE(message, nullptr);
  GtkWidget* window = m_window.window;
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
  bool asked_to_close = false;
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer asked) -> gboolean {
                     *static_cast<bool*>(asked) = true;
                     return FALSE;
                   }),
                   &asked_to_close);
  GtkWidget* close = gtk_dialog_get_widget_for_response(GTK_DIALOG(message), GTK_RESPONSE_CLOSE);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(close)), std::string("Close"));
  gtk_button_clicked(GTK_BUTTON(close));
  const bool closed = wait_until([&] { return window == nullptr; }, std::chrono::seconds(30));
  if (!closed) {
    g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    g_signal_handlers_disconnect_by_data(window, &asked_to_close);
  }
  ASSERT_TRUE(closed) << "the window is still open, showing "
                      << (page_processes().empty() ? "no page" : "its page");
  EXPECT_TRUE(asked_to_close);
  m_window = {};  // gone with its view: nothing left for the tear-down to close
}

}  // namespace
}  // namespace brenvik::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The core's local model probe asks a closed port on this computer, never the network.
  ::setenv("BRENVIK_LOCAL_MODELS_URL", "http://127.0.0.1:9", 1);
  // Started as the sandbox helper, this program would run every case again.
  ::setenv("BRENVIK_SANDBOX_LAUNCHER", BRENVIK_PROGRAM, 0);
  // The file dialogs start in a home folder of this run's own.
  auto home = std::filesystem::temp_directory_path() /
              ("brenvik-window-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  // Listing the cases needs no display; running them does.
  if (!GTEST_FLAG_GET(list_tests) && !gtk_init_check(nullptr, nullptr)) {
    std::fputs("window_tests: no display\n", stderr);
    return 1;
  }
  int status = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return status;
}
