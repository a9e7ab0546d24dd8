// The real program on a display: the window it opens on a fresh data home, and the start-up
// failures of its setup step, each shown in a message window and ending, once that is closed,
// with its one line and status 101. Runs under its own Xvfb.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/local_api.h"
#include "core/http/tests/test_server.h"
#include "shell/tests/program_run.h"
#include "store/sessions.h"
#include "store/sqlite.h"
#include "store/tool_calls.h"

#include <sqlite3.h>
// Last: its macros (None, Status, ...) would rename what follows.
#include <X11/Xlib.h>

namespace brenvik::shell_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous: the program starts a web view under AddressSanitizer on maybe two slow cores.
constexpr auto kPatience = std::chrono::seconds(120);

// What the program needs of the test's own environment to reach the display the way the test
// does; HOME and the rest are left out unless a case adds them.
std::vector<std::string> display_env() {
  std::vector<std::string> env = sanitizer_env();
  for (const char* name :
       {"DISPLAY", "GDK_BACKEND", "LIBGL_ALWAYS_SOFTWARE", "WEBKIT_DISABLE_COMPOSITING_MODE",
        "NO_AT_BRIDGE", "GTK_USE_PORTAL", "GSETTINGS_BACKEND", "XDG_RUNTIME_DIR", "XDG_DATA_HOME",
        "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "PATH"})
    if (const char* value = ::getenv(name))
      env.push_back(std::string(name) + "=" + value);
  // The local model probe asks a closed port on this computer, never the network.
  env.push_back("BRENVIK_LOCAL_MODELS_URL=http://127.0.0.1:9");
  return env;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

constexpr const char kFrame[] = "Failed to setup app: error encountered during setup hook: ";

// The first line of what a program prints, when it exits 0.
std::optional<std::string> output_of(const std::vector<std::string>& argv) {
  auto run = run_program(argv, display_env());
  if (run.status != 0 || run.out.empty())
    return std::nullopt;
  return run.out;
}

// The program started with `env`, what it prints going to `log`.
pid_t start_program(std::vector<std::string> env, const fs::path& log) {
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = BRENVIK_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The program's exit status once it has ended within `patience`, else (killed then) -1.
int wait_for_exit(pid_t pid, std::chrono::milliseconds patience) {
  auto deadline = Clock::now() + patience;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A visible window named Harvenorquist of the dialog type, once one is on the screen; empty when
// the program ended first (its status then in `status`) or none came.
std::string wait_for_message_window(pid_t pid, int& status) {
  auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    int ended = 0;
    if (::waitpid(pid, &ended, WNOHANG) == pid) {
      status = WIFEXITED(ended) ? WEXITSTATUS(ended) : -1;
      return "";
    }
    auto run =
        run_program({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Harvenorquist$"},
                    display_env());
    std::istringstream windows(run.out);
    for (std::string window; std::getline(windows, window);) {
      auto type = output_of({"/usr/bin/xprop", "-id", window, "_NET_WM_WINDOW_TYPE"});
      if (type && type->find("_NET_WM_WINDOW_TYPE_DIALOG") != std::string::npos)
        return window;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return "";
}

// How a refused start with a display went: the message window's width and the screen's, then,
// once a key closed it, the status and what the program printed.
struct Refusal {
  bool shown = false;
  int width = 0;
  int screen_width = 0;
  int status = -1;
  std::string err;
};

// The number after `label` in xdotool's or xwininfo's words ("Width: 1280").
int number_after(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + label.size());
}

Refusal refused_start(const std::vector<std::string>& env, const fs::path& log,
                      const char* key = "Return") {
  Refusal refusal;
  pid_t pid = start_program(env, log);
  if (pid < 0)
    return refusal;
  int status = -1;
  std::string window = wait_for_message_window(pid, status);
  refusal.shown = !window.empty();
  if (refusal.shown) {
    if (auto geometry = output_of({"/usr/bin/xwininfo", "-id", window}))
      refusal.width = number_after(*geometry, "Width: ");
    if (auto root = output_of({"/usr/bin/xwininfo", "-root"}))
      refusal.screen_width = number_after(*root, "Width: ");
    // Without a window manager the keyboard goes where the focus is put.
    run_program({"/usr/bin/xdotool", "windowfocus", "--sync", window, "key", key}, display_env());
  }
  refusal.status = refusal.shown ? wait_for_exit(pid, std::chrono::seconds(30)) : status;
  refusal.err = read_file(log);
  return refusal;
}

// The page's process (its name cut to 15 characters, as the kernel keeps it).
std::vector<pid_t> page_processes(pid_t program) {
  return children_of(program, "WebKitWebProces");
}

// Whether the program has ended, leaving its status to be collected.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits, while the program runs, until `done` holds; false when the program ended or the
// patience ran out.
bool while_running(pid_t pid, const std::function<bool()>& done,
                   std::chrono::milliseconds patience = kPatience) {
  auto deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() > deadline || has_ended(pid))
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The visible windows named Harvenorquist of the given type ("NORMAL", "DIALOG").
std::vector<std::string> windows_of_type(const std::string& type) {
  std::vector<std::string> found;
  auto run = run_program(
      {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Harvenorquist$"}, display_env());
  std::istringstream windows(run.out);
  for (std::string window; std::getline(windows, window);) {
    auto shown = output_of({"/usr/bin/xprop", "-id", window, "_NET_WM_WINDOW_TYPE"});
    if (shown && shown->find("_NET_WM_WINDOW_TYPE_" + type) != std::string::npos)
      found.push_back(window);
  }
  return found;
}

// Asks a window to close as a window manager's close button (Alt+F4) does: WM_DELETE_WINDOW.
bool ask_to_close(const std::string& window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr)
    return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(window);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
  XCloseDisplay(display);  // sends it
  return sent;
}

// How many ledger events the database holds, read through its -wal when one lies beside it.
int64_t ledger_events(const fs::path& database) {
  auto conn = sql::Connection::open(database.string(), SQLITE_OPEN_READWRITE);
  if (!conn)
    return -1;
  (void)conn->set_busy_timeout(10'000);
  auto count = conn->prepare("SELECT count(*) FROM ledger");
  if (!count || !count->step_row())
    return -1;
  return count->column_int(0);
}

// How many ledger events a copy of the database file alone holds, without the -wal beside it.
int64_t events_in_file_alone(const fs::path& database, const fs::path& scratch) {
  fs::create_directories(scratch);
  fs::copy_file(database, scratch / "brenvik.db", fs::copy_options::overwrite_existing);
  return ledger_events(scratch / "brenvik.db");
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("brenvik-startup-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // A data home with a store written by its own device key.
  fs::path made_home() {
    fs::path home = m_dir / "home";
    fs::create_directories(home);
    auto api = app::create_local_api(home, app::EventSink());
    EXPECT_TRUE(api.has_value()) << api.error().message();
    return home;
  }

  // A data home whose record an earlier process left with `calls` tool calls executing, as a kill
  // does: the program's start records each as interrupted, which it keeps in the -wal until the
  // store is closed.
  fs::path home_with_executing_calls(int calls) {
    fs::path home = m_dir / "home";
    fs::create_directories(home);
    fs::create_directories(m_dir / "work");
    auto api = app::create_local_api(home, app::EventSink());
    EXPECT_TRUE(api.has_value()) << api.error().message();
    if (!api)
      return home;
    Store& store = (*api)->store();
    auto session = start_session(store, "t", (m_dir / "work").string(), "ask", "mock", "m");
    EXPECT_TRUE(session.has_value());
    for (int i = 0; session && i < calls; ++i) {
      const std::string id = "call_" + std::to_string(i);
      EXPECT_TRUE(
          propose_tool_call(store, session->id, id, "read_file", R"({"path":"a.txt"})", "read"));
      EXPECT_TRUE(transition_tool_call(store, id, {"proposed"}, kCallApproved, "policy.decided",
                                       "system", JsonValue::object()));
      EXPECT_TRUE(transition_tool_call(store, id, {"approved"}, kCallExecuting, "tool.started",
                                       "agent", JsonValue::object()));
    }
    return home;
  }

  fs::path m_dir;
};

TEST_F(StartupTest, NoHomeEndsStartUpWithTheSetupFailure) {
  // None of BRENVIK_HOME, HOME or USERPROFILE.
  auto run = refused_start(display_env(), m_dir / "program.log");
  EXPECT_TRUE(run.shown) << run.err;
  EXPECT_EQ(run.status, 101) << run.err;
  EXPECT_EQ(run.err, std::string(kFrame) + "cannot find a home directory; set BRENVIK_HOME\n");
}

TEST_F(StartupTest, DeviceKeyNotOfTheDatabaseEndsStartUp) {
  fs::path home = made_home();
  const std::string database = read_file(home / "brenvik.db");
  ASSERT_FALSE(database.empty());
  const std::string key_path = (home / "device.key").string();
  struct Case {
    const char* key;
    std::string error;
  };
  const Case cases[] = {
      {"1111111111111111111111111111111111111111111111111111111111111111\n",
       "this database was written by another device key"},
      {"not a key\n", key_path + " is not a valid key"},
      {"", key_path + " is not a valid key"},
  };
  for (const auto& c : cases) {
    write_file(home / "device.key", c.key);
    auto env = display_env();
    env.push_back("BRENVIK_HOME=" + home.string());
    auto run = refused_start(env, m_dir / "program.log");
    EXPECT_TRUE(run.shown) << c.key << run.err;
    EXPECT_EQ(run.status, 101) << c.key << run.err;
    EXPECT_EQ(run.err, kFrame + c.error + "\n") << c.key;
    // Nothing of the store or the key is touched.
    EXPECT_EQ(read_file(home / "brenvik.db"), database) << c.key;
    EXPECT_EQ(read_file(home / "device.key"), c.key);
  }
}

// An empty database, or one that is a link, beside the key that wrote a ledger ends start-up
// with its one line; nothing is created, not even through the link.
TEST_F(StartupTest, AnEmptyOrLinkedDatabaseEndsStartUp) {
  fs::path made = made_home();
  const std::string key = read_file(made / "device.key");
  struct Case {
    const char* name;
    std::optional<fs::path> link;  // else an empty file
  };
  const Case cases[] = {
      {"empty", std::nullopt},
      {"dangling", m_dir / "outside.db"},
      {"linked", made / "brenvik.db"},
  };
  for (const auto& c : cases) {
    fs::path home = m_dir / c.name;
    fs::create_directories(home);
    write_file(home / "device.key", key);
    if (c.link)
      fs::create_symlink(*c.link, home / "brenvik.db");
    else
      write_file(home / "brenvik.db", "");
    auto env = display_env();
    env.push_back("BRENVIK_HOME=" + home.string());
    auto run = refused_start(env, m_dir / "program.log");
    EXPECT_TRUE(run.shown) << c.name << run.err;
    EXPECT_EQ(run.status, 101) << c.name << run.err;
    EXPECT_EQ(run.err, kFrame + (home / "brenvik.db").string() +
                           " is empty (or a link); move it away to start a new record\n")
        << c.name;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(home))
      left.push_back(entry.path().filename().string());
    EXPECT_EQ(left.size(), 2u) << c.name;  // the key and the database, as they were
    EXPECT_EQ(read_file(home / "device.key"), key);
    EXPECT_FALSE(fs::exists(m_dir / "outside.db")) << c.name;
  }
}

// A database that SQLite cannot read: the message window names it and says what to do (its text is
// the line's, see the message window's own tests); closed with a key, the program ends with 101;
// without a display, only the display's line. The data home is left as it was.
TEST_F(StartupTest, ADatabaseThatDoesNotReadIsShownInAMessageWindow) {
  fs::path made = made_home();
  const std::string key = read_file(made / "device.key");
  const std::string database = read_file(made / "brenvik.db");
  struct Case {
    const char* name;
    std::string bytes;
    std::string wrong;
    const char* key;
    bool with_key = true;
  };
  const std::string what_to_do = "move it away to start a new record";
  const Case cases[] = {
      {"noise", std::string(8192, '\x5a'), " is not a database file; " + what_to_do, "Return"},
      {"cut", database.substr(0, database.size() / 2),
       " is a damaged database file; put a sound copy of it in its place, or " + what_to_do,
       "Escape"},
      // Without a key too, what stands in the way is the file, not the key.
      {"noise without a key", std::string(8192, '\x5a'), " is not a database file; " + what_to_do,
       "Return", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deep enough that the path is longer than the screen is wide in any font.
    fs::path home = m_dir / c.name / std::string(200, 'd') / std::string(200, 'e');
    fs::create_directories(home);
    if (c.with_key)
      write_file(home / "device.key", key);
    write_file(home / "brenvik.db", c.bytes);
    auto env = display_env();
    env.push_back("BRENVIK_HOME=" + home.string());
    auto run = refused_start(env, m_dir / "program.log", c.key);
    EXPECT_TRUE(run.shown) << run.err;
    EXPECT_GT(run.width, 0);
    EXPECT_LE(run.width, run.screen_width);
    EXPECT_EQ(run.status, 101) << run.err;
    EXPECT_EQ(run.err, kFrame + (home / "brenvik.db").string() + c.wrong + "\n");
    std::vector<std::string> display_free;
    for (const auto& e : env)
      if (!e.starts_with("DISPLAY="))
        display_free.push_back(e);
    auto headless = run_program({BRENVIK_PROGRAM}, display_free);
    EXPECT_EQ(headless.status, 101);
    EXPECT_EQ(headless.err,
              "brenvik: cannot open a display; the window needs a graphical session\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(home))
      left.push_back(entry.path().filename().string());
    EXPECT_EQ(left.size(), c.with_key ? 2u : 1u);
    EXPECT_EQ(read_file(home / "brenvik.db"), c.bytes);
    if (c.with_key) {
      EXPECT_EQ(read_file(home / "device.key"), key);
    }
  }
}

TEST_F(StartupTest, FreshHomeOpensTheWindow) {
  fs::path home = m_dir / "home";
  auto env = display_env();
  env.push_back("BRENVIK_HOME=" + home.string());
  const fs::path log = m_dir / "program.log";
  pid_t pid = start_program(env, log);
  ASSERT_GT(pid, 0);

  // The window, once it is on the screen; the setup step has run by then.
  std::string window;
  bool exited = false;
  auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    if (auto found = output_of(
            {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Harvenorquist$"})) {
      window = found->substr(0, found->find('\n'));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::optional<std::string> geometry, hints;
  if (!window.empty()) {
    geometry = output_of({"/usr/bin/xdotool", "getwindowgeometry", window});
    hints = output_of({"/usr/bin/xprop", "-id", window, "WM_NORMAL_HINTS"});
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_FALSE(exited) << read_file(log);
  ASSERT_FALSE(window.empty()) << "no window named Harvenorquist\n" << read_file(log);
  ASSERT_TRUE(geometry.has_value());
  EXPECT_NE(geometry->find("Geometry: 1180x760"), std::string::npos) << *geometry;
  ASSERT_TRUE(hints.has_value());
  EXPECT_NE(hints->find("program specified minimum size: 380 by 560"), std::string::npos) << *hints;
  // The setup step made the data home, its key and its store.
  EXPECT_TRUE(fs::exists(home / "device.key"));
  EXPECT_TRUE(fs::exists(home / "brenvik.db"));
}

// The window closed as a person closes it (its close button, Alt+F4): the program ends with 0 and
// the record is whole in brenvik.db itself, so a copy of that one file, without the -wal beside
// it, holds every event, those the program recorded included.
TEST_F(StartupTest, AClosedWindowLeavesTheWholeRecordInTheDatabaseFile) {
  const fs::path home = home_with_executing_calls(3);
  const fs::path database = home / "brenvik.db";
  const int64_t before = ledger_events(database);
  ASSERT_GT(before, 0);
  auto env = display_env();
  env.push_back("BRENVIK_HOME=" + home.string());
  const fs::path log = m_dir / "program.log";
  pid_t pid = start_program(env, log);
  ASSERT_GT(pid, 0);
  std::vector<std::string> windows;
  const bool shown = while_running(pid, [&] {
    windows = windows_of_type("NORMAL");
    return !windows.empty() && ledger_events(database) >= before + 3;
  });
  if (!shown)
    wait_for_exit(pid, std::chrono::milliseconds(0));
  ASSERT_TRUE(shown) << "no window, or the three calls not recorded as interrupted\n"
                     << read_file(log);
  EXPECT_TRUE(ask_to_close(windows[0]));
  EXPECT_EQ(wait_for_exit(pid, kPatience), 0) << read_file(log);
  // The copy first: opening the database itself may take the -wal in.
  const int64_t alone = events_in_file_alone(database, m_dir / "copy");
  EXPECT_GE(alone, before + 3);
  EXPECT_EQ(alone, ledger_events(database));
}

// After three ends of its page within a minute the window shows a message. Put away with Escape,
// the page loads again and the program goes on; its Close ends the program as closing the
// window does, with the record whole in brenvik.db.
TEST_F(StartupTest, TheKeepsStoppingMessageLoadsThePageAgainOrEndsTheProgram) {
  const fs::path home = m_dir / "home";
  const fs::path database = home / "brenvik.db";
  // Each page that starts on the welcome (a new data home) looks once for a model on this
  // computer: a stand-in server counts those looks, so that a page's process is ended only once
  // its page runs.
  std::atomic<int> looks{0};
  brenvik::testing::TestServer models;
  models.server().Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    ++looks;
    res.status = 404;
  });
  models.start();
  std::vector<std::string> env;
  for (const std::string& e : display_env())
    if (!e.starts_with("BRENVIK_LOCAL_MODELS_URL="))
      env.push_back(e);
  env.push_back("BRENVIK_LOCAL_MODELS_URL=" + models.url() + "/v1");
  env.push_back("BRENVIK_HOME=" + home.string());
  const fs::path log = m_dir / "program.log";
  pid_t pid = start_program(env, log);
  ASSERT_GT(pid, 0);
  pid_t page = 0;
  int pages = 1;  // the pages loaded so far, this one included
  // Ends the page's process three times, each time once a new page runs, and gives the message.
  auto stop_page_three_times = [&]() -> std::string {
    for (int end = 1; end <= 3; ++end) {
      std::vector<pid_t> now;
      if (!while_running(pid, [&] {
            now = page_processes(pid);
            return now.size() == 1 && now[0] != page && looks >= pages;
          }))
        return "";
      page = now[0];
      ::kill(page, SIGKILL);
      if (end < 3)
        ++pages;
    }
    std::vector<std::string> messages;
    while_running(pid, [&] {
      messages = windows_of_type("DIALOG");
      return !messages.empty();
    });
    return messages.empty() ? "" : messages[0];
  };
  // Ends a program that a failed step leaves running.
  auto finish = [&] { wait_for_exit(pid, std::chrono::milliseconds(0)); };

  std::string message = stop_page_three_times();
  if (message.empty())
    finish();
  ASSERT_FALSE(message.empty()) << "no message after three ends of the page\n" << read_file(log);
  // Without a window manager the keyboard goes where the focus is put.
  run_program({"/usr/bin/xdotool", "windowfocus", "--sync", message, "key", "Escape"},
              display_env());
  ++pages;
  const bool loaded = while_running(pid, [&] {
    auto now = page_processes(pid);
    return now.size() == 1 && now[0] != page && looks >= pages &&
           windows_of_type("DIALOG").empty() && windows_of_type("NORMAL").size() == 1;
  });
  if (!loaded)
    finish();
  ASSERT_TRUE(loaded) << "after Escape: no page, or the message still shown\n" << read_file(log);

  message = stop_page_three_times();
  if (message.empty())
    finish();
  ASSERT_FALSE(message.empty()) << "no second message\n" << read_file(log);
  // The focus is on "Load again", the last button; Close is the one before it.
  run_program({"/usr/bin/xdotool", "windowfocus", "--sync", message, "key", "shift+Tab", "space"},
              display_env());
  EXPECT_EQ(wait_for_exit(pid, kPatience), 0) << read_file(log);
  // The copy first: opening the database itself may take the -wal in.
  const int64_t alone = events_in_file_alone(database, m_dir / "copy");
  EXPECT_EQ(alone, ledger_events(database));
}

}  // namespace
}  // namespace brenvik::shell_test
