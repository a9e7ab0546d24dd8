// A change of both settings files (a key in secrets.json with the settings in config.json, as
// voice.configure and model.connect_local make) lands whole or not at all: when a rename or link
// of the real system calls fails, and when the writer is killed at any moment.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "app/settings.h"
#include "app/tests/app_test_env.h"

namespace {

// The fault injector: while set, it is asked before each rename and link of this process and
// answers the error number to fail it with, or 0 to let it through.
std::function<int(std::string_view call, std::string_view from, std::string_view to)>& fault() {
  static std::function<int(std::string_view, std::string_view, std::string_view)> hook;
  return hook;
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int injected(std::string_view call, const char* from, const char* to) {
  if (!fault())
    return 0;
  return fault()(call, from, to);
}

}  // namespace

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (int err = injected("rename", from, to)) {
    errno = err;
    return -1;
  }
  static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  return next(from_dir, from, to_dir, to);
}

extern "C" int rename(const char* from, const char* to) {
  if (int err = injected("rename", from, to)) {
    errno = err;
    return -1;
  }
  static auto next = real<int (*)(const char*, const char*)>("rename");
  return next(from, to);
}

extern "C" int link(const char* from, const char* to) {
  if (int err = injected("link", from, to)) {
    errno = err;
    return -1;
  }
  static auto next = real<int (*)(const char*, const char*)>("link");
  return next(from, to);
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (int err = injected("link", from, to)) {
    errno = err;
    return -1;
  }
  static auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  return next(from_dir, from, to_dir, to, flags);
}

// A rename that must not replace: "rename" when it replaces nothing, "rename_noreplace" first.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) {
  if (int err = injected(flags & RENAME_NOREPLACE ? "rename_noreplace" : "rename", from, to)) {
    errno = err;
    return -1;
  }
  static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return next(from_dir, from, to_dir, to, flags);
}

namespace brenvik::app {
namespace {

using testing::entries_of;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempHome;
using testing::write_text;

bool ends_with_name(std::string_view path, std::string_view name) {
  return path == name || (path.ends_with(name) && path[path.size() - name.size() - 1] == '/');
}

class FaultInjected {
 public:
  explicit FaultInjected(
      std::function<int(std::string_view, std::string_view, std::string_view)> hook) {
    fault() = std::move(hook);
  }
  ~FaultInjected() { fault() = nullptr; }
};

// A change as voice.configure makes it: the key and the settings that go with it.
Result<void> change_both(const std::filesystem::path& home, const std::string& n) {
  return change_settings(home, {{"BRENVIK_STT_API_KEY", "key-" + n}},
                         [&n](Config& config) -> Result<void> {
                           VoiceConfig voice;
                           voice.enabled = true;
                           voice.stt_model = "model-" + n;
                           config.voice = voice;
                           return {};
                         });
}

// A child that makes change after change in `home` until it is killed, which it is at a random
// moment within about four changes' time: kills spread over a few changes, which syncs to the
// disk make long or short.
class KilledChanger {
 public:
  explicit KilledChanger(const std::filesystem::path& home) : m_home(home) {
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(change_both(home, "0"));
    m_change_us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count() /
                  3;
  }
  void run_and_kill(int round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 1;; ++i)
        (void)change_both(m_home, std::to_string(round) + "-" + std::to_string(i));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(m_random() % (4 * m_change_us + 1)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }

 private:
  std::filesystem::path m_home;
  long long m_change_us = 0;
  std::mt19937 m_random{std::random_device{}()};
};

// The number of the change that each file holds now, as a reader finds them.
std::pair<std::string, std::string> pair_of(const std::filesystem::path& home) {
  Config config = load_config(home);
  std::string model = config.voice && config.voice->stt_model ? *config.voice->stt_model : "";
  std::string key = find_secret(home, {"BRENVIK_STT_API_KEY"}).value_or("");
  return {model.empty() ? "" : model.substr(6), key.empty() ? "" : key.substr(4)};
}

const char* const kConfigBefore =
    "{\n  \"provider\": \"mock\",\n  \"voice\": {\"stt_model\": \"model-0\"}\n}";
const char* const kSecretsBefore =
    "{\"BRENVIK_STT_API_KEY\": \"key-0\", \"mine\": 123456789012345678901234567890}";

// Each file's bytes and the data home's names, as before the change, or as after it.
void expect_as_before(const TempHome& home, const std::set<std::string>& names) {
  EXPECT_EQ(read_text(home / "config.json"), kConfigBefore);
  EXPECT_EQ(read_text(home / "secrets.json"), kSecretsBefore);
  EXPECT_EQ(entries_of(home.path()), names);
}

TEST(AppSettingsChange, AFailedRenameLeavesBothFilesAsTheyWere) {
  ScopedEnv env("BRENVIK_STT_API_KEY", std::nullopt);
  struct Case {
    const char* what;
    // Fails the n-th rename (from 1) onto that name, and every later one, with that error.
    std::vector<std::tuple<std::string, int, int>> fails;
    std::string error;  // with {config} and {secrets} for the paths
    bool as_before_at_once = true;
  };
  const Case cases[] = {
      {"secrets.json cannot be replaced",
       {{"secrets.json", 1, ENOSPC}},
       "cannot write {secrets}: No space left on device"},
      {"config.json cannot be replaced",
       {{"config.json", 1, ENOSPC}},
       "cannot write {config}: No space left on device"},
      {"config.json cannot be replaced, nor secrets.json put back",
       {{"config.json", 1, ENOSPC}, {"secrets.json", 2, EIO}},
       "cannot write {config}: No space left on device; cannot put back {secrets}: Input/output "
       "error, which the next start does",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    write_text(home / "config.json", kConfigBefore);
    write_text(home / "secrets.json", kSecretsBefore);
    const std::set<std::string> names = entries_of(home.path());
    std::map<std::string, int> seen;
    Result<void> changed;
    {
      FaultInjected faults([&](std::string_view call, std::string_view, std::string_view to) {
        if (call != "rename")
          return 0;
        for (const auto& [name, from, err] : c.fails)
          if (ends_with_name(to, name) && ++seen[name] >= from)
            return err;
        return 0;
      });
      changed = change_both(home.path(), "1");
    }
    ASSERT_FALSE(changed);
    std::string error = c.error;
    for (const char* name : {"secrets", "config"}) {
      const std::string field = std::string("{") + name + "}";
      if (auto at = error.find(field); at != std::string::npos)
        error.replace(at, field.size(), (home / (std::string(name) + ".json")).string());
    }
    EXPECT_EQ(changed.error().message(), error);
    if (c.as_before_at_once)
      expect_as_before(home, names);
    // The next reader (or start) finds both as they were.
    EXPECT_EQ(pair_of(home.path()), std::make_pair(std::string("0"), std::string("0")));
    expect_as_before(home, names);
    // And the next change goes through whole.
    ASSERT_TRUE(change_both(home.path(), "2"));
    EXPECT_EQ(pair_of(home.path()), std::make_pair(std::string("2"), std::string("2")));
    EXPECT_EQ(entries_of(home.path()), names);
  }
}

// Where the file system makes no second link, the old file is kept as a copy.
TEST(AppSettingsChange, WithoutLinksTheOldFilesAreCopied) {
  ScopedEnv env("BRENVIK_STT_API_KEY", std::nullopt);
  TempHome home;
  write_text(home / "config.json", kConfigBefore);
  write_text(home / "secrets.json", kSecretsBefore);
  const std::set<std::string> names = entries_of(home.path());
  int renames = 0;
  Result<void> changed;
  {
    FaultInjected faults([&](std::string_view call, std::string_view, std::string_view to) {
      if (call == "link")
        return EPERM;
      return ends_with_name(to, "config.json") && call == "rename" && ++renames == 1 ? EIO : 0;
    });
    changed = change_both(home.path(), "1");
  }
  ASSERT_FALSE(changed);
  expect_as_before(home, names);
  ASSERT_TRUE(change_both(home.path(), "1"));
  EXPECT_EQ(pair_of(home.path()), std::make_pair(std::string("1"), std::string("1")));
}

// Where the file system makes no hard links (FAT, many FUSE file systems), the old files are
// kept as copies: a change of both goes through, and one that fails half way is put back from
// the copies, with nothing left beside either file. Some such file systems cannot rename without
// replacing either.
TEST(AppSettingsChange, WhereLinksAreRefusedAChangeOfBothIsMadeOrPutBack) {
  ScopedEnv env("BRENVIK_STT_API_KEY", std::nullopt);
  struct Case {
    const char* what;
    bool linked;    // secrets.json links to a file in a folder of its own
    int noreplace;  // the error of a rename that must not replace, 0 when it works
  };
  const Case cases[] = {
      {"in the data home", false, 0},
      {"in the data home, no rename without replacing", false, EINVAL},
      {"secrets.json linked elsewhere", true, 0},
      {"secrets.json linked elsewhere, no rename without replacing", true, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    TempHome dotfiles;
    const std::filesystem::path secrets = c.linked ? dotfiles / "keys.json" : home / "secrets.json";
    write_text(home / "config.json", kConfigBefore);
    write_text(secrets, kSecretsBefore);
    if (c.linked)
      std::filesystem::create_symlink(secrets, home / "secrets.json");
    const std::set<std::string> home_names = entries_of(home.path());
    const std::set<std::string> dotfile_names = entries_of(dotfiles.path());
    for (bool config_fails : {true, false}) {
      SCOPED_TRACE(config_fails ? "config.json cannot be replaced" : "nothing else fails");
      Result<void> changed;
      {
        FaultInjected faults([&](std::string_view call, std::string_view, std::string_view to) {
          if (call == "link")
            return EPERM;
          if (call == "rename_noreplace")
            return c.noreplace;
          return config_fails && call == "rename" && ends_with_name(to, "config.json") ? EIO : 0;
        });
        changed = change_both(home.path(), "1");
      }
      if (config_fails) {
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().message(),
                  "cannot write " + (home / "config.json").string() + ": Input/output error");
        EXPECT_EQ(read_text(home / "config.json"), kConfigBefore);
        EXPECT_EQ(read_text(secrets), kSecretsBefore);
      } else {
        ASSERT_TRUE(changed) << changed.error().message();
        EXPECT_EQ(pair_of(home.path()), std::make_pair(std::string("1"), std::string("1")));
      }
      EXPECT_EQ(entries_of(home.path()), home_names);
      EXPECT_EQ(entries_of(dotfiles.path()), dotfile_names);
    }
  }
}

// Two data homes whose secrets.json link to one file (a dotfiles folder that two homes share):
// what one keeps of the old content while it changes both files is nothing that the other's
// start takes for a leftover, so a change that fails half way is still put back whole.
TEST(AppSettingsChange, AnotherDataHomesStartLeavesWhatAChangeKeptToPutBack) {
  ScopedEnv env("BRENVIK_STT_API_KEY", std::nullopt);
  TempHome first;
  TempHome second;
  TempHome dotfiles;
  write_text(dotfiles / "keys.json", kSecretsBefore);
  for (const TempHome* home : {&first, &second}) {
    write_text(*home / "config.json", kConfigBefore);
    std::filesystem::create_symlink(dotfiles / "keys.json", *home / "secrets.json");
  }
  const std::set<std::string> kept = entries_of(dotfiles.path());
  Result<void> changed;
  {
    // The other home starts while the first has put the new key in place; then the first
    // cannot put its config.json in place.
    FaultInjected faults([&](std::string_view call, std::string_view, std::string_view to) {
      if (call != "rename" || !ends_with_name(to, "config.json"))
        return 0;
      remove_settings_leftovers(second.path());
      return EIO;
    });
    changed = change_both(first.path(), "1");
  }
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "cannot write " + (first / "config.json").string() + ": Input/output error");
  EXPECT_EQ(read_text(dotfiles / "keys.json"), kSecretsBefore);
  EXPECT_EQ(read_text(first / "config.json"), kConfigBefore);
  EXPECT_EQ(entries_of(dotfiles.path()), kept);
  ASSERT_TRUE(change_both(first.path(), "2"));
  EXPECT_EQ(pair_of(first.path()), std::make_pair(std::string("2"), std::string("2")));
  EXPECT_EQ(entries_of(dotfiles.path()), kept);
}

// A child changes both files again and again until it is killed, at a different moment each
// try; whatever moment the kill comes, the next reader finds both files of one change, and
// nothing the child was writing (keys among it) is left in the data home.
TEST(AppSettingsChange, AWriterKilledAtAnyMomentLeavesBothFilesOfOneChange) {
  ScopedEnv env("BRENVIK_STT_API_KEY", std::nullopt);
  TempHome home;
  KilledChanger changer(home.path());
  const std::set<std::string> names = entries_of(home.path());
  int split_seen = 0;
  for (int round = 0; round < 150; ++round) {
    changer.run_and_kill(round);
    // Read as files, before any reader of the program settles them.
    const bool noted = std::filesystem::exists(home / "settings.change");
    split_seen += noted;
    auto [model, key] = pair_of(home.path());
    EXPECT_EQ(model, key) << "round " << round;
    EXPECT_FALSE(model.empty()) << "round " << round;
    // A start sweeps what the writer left.
    remove_settings_leftovers(home.path());
    EXPECT_EQ(entries_of(home.path()), names) << "round " << round;
  }
  std::printf("kills that left a change half made, undone by the next reader: %d of 150\n",
              split_seen);
}

// The same with secrets.json linked into a folder that a second data home's secrets.json links
// to as well, and that home started after each kill: the first home still finds one change's
// files, and nothing of the killed writer's is left beside the shared file once both have
// started.
TEST(AppSettingsChange, AWriterKilledAtAnyMomentBesideASharedLinkedFileLeavesOneChange) {
  ScopedEnv env("BRENVIK_STT_API_KEY", std::nullopt);
  TempHome home;
  TempHome other;
  TempHome dotfiles;
  write_text(dotfiles / "keys.json", "{}");
  for (const TempHome* at : {&home, &other})
    std::filesystem::create_symlink(dotfiles / "keys.json", *at / "secrets.json");
  KilledChanger changer(home.path());
  const std::set<std::string> names = entries_of(home.path());
  const std::set<std::string> kept = entries_of(dotfiles.path());
  for (int round = 0; round < 100; ++round) {
    changer.run_and_kill(round);
    remove_settings_leftovers(other.path());
    auto [model, key] = pair_of(home.path());
    EXPECT_EQ(model, key) << "round " << round;
    EXPECT_FALSE(model.empty()) << "round " << round;
    remove_settings_leftovers(home.path());
    EXPECT_EQ(entries_of(home.path()), names) << "round " << round;
    EXPECT_EQ(entries_of(dotfiles.path()), kept) << "round " << round;
  }
}

// Two processes on one data home, as two windows: one changes a key with its settings again and
// again, the other changes other settings, and the first is killed. The one that goes on finds
// the first's key with its settings, never with others.
TEST(AppSettingsChange, AProcessGoingOnAfterAnotherIsKilledFindsOneChange) {
  ScopedEnv env("BRENVIK_STT_API_KEY", std::nullopt);
  TempHome home;
  ASSERT_TRUE(change_both(home.path(), "0"));
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 40; ++round) {
    int killed_now[2];
    ASSERT_EQ(::pipe(killed_now), 0);
    pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
      for (int i = 1;; ++i)
        (void)change_both(home.path(), std::to_string(round) + "-" + std::to_string(i));
    }
    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      ::close(killed_now[1]);
      ::fcntl(killed_now[0], F_SETFL, O_NONBLOCK);
      char byte;
      for (int i = 0; ::read(killed_now[0], &byte, 1) != 1; ++i)
        if (!update_config(home.path(), [i](Config& config) -> Result<void> {
              config.mode = i % 2 ? "ask" : "autonomous";
              return {};
            }))
          ::_exit(1);
      auto [model, key] = pair_of(home.path());
      ::_exit(model == key ? 0 : 2);
    }
    ::close(killed_now[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 100'000));
    ::kill(killed, SIGKILL);
    int status = 0;
    ::waitpid(killed, &status, 0);
    ASSERT_EQ(::write(killed_now[1], "k", 1), 1);
    ::close(killed_now[1]);
    ::waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "round " << round;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace brenvik::app
