/*
 * Tests the settings layer: finding the data home from the environment, loading and saving
 * config.json, changing it through a callback, and finding and storing keys in secrets.json. Each
 * test makes a TempHome and passes its path to the functions, while ScopedEnv sets or clears one
 * environment variable for its scope. Later tests check that a file that does not read is never
 * written over and that writes leave no ".tmp" file behind. They also check that threads writing
 * at once lose no change and that a writer killed mid-write leaves the old or the new file whole.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "app/data_home.h"
#include "app/tests/app_test_env.h"
#include "base/json_reader.h"

namespace brenvik::app {
namespace {

using testing::mode_of;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempHome;
using testing::write_text;

// The cases give the order: BRENVIK_HOME is used as is, else HOME and then USERPROFILE with
// ".brenvik" appended. A later variable counts only when every earlier one is unset.
TEST(AppSettings, DataHomeComesFromTheEnvironmentInItsOrder) {
  TempHome tmp;
  std::string base = tmp.path().string();
  struct Case {
    std::optional<std::string> brenvik_home, home, profile;
    std::string expected;  // empty: the error
  };
  const Case cases[] = {
      {base + "/explicit/deeper", base + "/h", base + "/p", base + "/explicit/deeper"},
      {std::nullopt, base + "/h", base + "/p", base + "/h/.brenvik"},
      {std::nullopt, std::nullopt, base + "/p", base + "/p/.brenvik"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // A nullopt value clears the variable, so all three are set anew in each round and nothing
    // carries into the next case.
    ScopedEnv a("BRENVIK_HOME", c.brenvik_home), b("HOME", c.home), d("USERPROFILE", c.profile);
    auto home = resolve_data_home();
    if (c.expected.empty()) {
      ASSERT_FALSE(home);
      EXPECT_EQ(home.error().message(), "cannot find a home directory; set BRENVIK_HOME");
      continue;
    }
    ASSERT_TRUE(home) << home.error().message();
    EXPECT_EQ(home->string(), c.expected);
    // The made directory must be owner-only, the nested "explicit/deeper" path included.
    EXPECT_EQ(mode_of(*home), 0700u) << c.expected;
  }
}

TEST(AppSettings, DataHomeThatCannotBeMadeNamesItsPath) {
  TempHome tmp;
  // "file" is a regular file, so a directory under it cannot be made, and the error must name that
  // full path.
  write_text(tmp / "file", "x");
  ScopedEnv home("BRENVIK_HOME", (tmp / "file" / "inside").string());
  auto made = resolve_data_home();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "cannot create " + (tmp / "file" / "inside").string());
}

TEST(AppSettings, ConfigThatDoesNotReadIsTheDefault) {
  TempHome home;
  // Cut-off JSON, an array, null, a member of the wrong type, an invalid byte and empty text all
  // load as the default Config, not as an error.
  for (const char* text : {"{", "[]", "null", "{\"provider\": 3}", "\xff", ""}) {
    write_text(home / "config.json", text);
    EXPECT_EQ(load_config(home.path()), Config{}) << text;
  }
  std::filesystem::remove(home / "config.json");
  EXPECT_EQ(load_config(home.path()), Config{});
  // A FIFO in its place is not waited on.
  ASSERT_EQ(::mkfifo((home / "config.json").c_str(), 0600), 0);
  EXPECT_EQ(load_config(home.path()), Config{});
}

TEST(AppSettings, SavedConfigHasItsFourKeysAndDropsAnEmptyServerList) {
  TempHome home;
  ASSERT_TRUE(save_config(home.path(), Config{}));
  // A default Config still writes its four keys as null, indented by two spaces and with no final
  // newline. mcp_servers is left out because it is empty.
  EXPECT_EQ(read_text(home / "config.json"),
            "{\n  \"provider\": null,\n  \"model\": null,\n  \"base_url\": null,\n  \"mode\": "
            "null\n}");

  Config config;
  config.provider = "openai";
  config.mcp_servers["files"].command = "npx";
  ASSERT_TRUE(save_config(home.path(), config));
  EXPECT_EQ(load_config(home.path()), config);
  config.mcp_servers.clear();
  ASSERT_TRUE(save_config(home.path(), config));
  EXPECT_EQ(read_text(home / "config.json").find("mcp_servers"), std::string::npos);
  // The temporary file the save writes through must be gone once it succeeds.
  EXPECT_FALSE(std::filesystem::exists(home / "config.json.tmp"));
}

TEST(AppSettings, UpdateConfigKeepsTheFileWhenTheChangeFails) {
  TempHome home;
  Config config;
  config.model = "m";
  ASSERT_TRUE(save_config(home.path(), config));
  // The callback changes the model and then fails. update_config returns that same error and
  // writes nothing, so the file still holds "m".
  auto failed = update_config(home.path(), [](Config& c) -> Result<void> {
    c.model = "other";
    return fail("no");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no");
  EXPECT_EQ(load_config(home.path()).model, "m");
}

TEST(AppSettings, SecretsAreFoundInTheEnvironmentFirstThenTheFile) {
  TempHome home;
  struct Case {
    const char* what;
    std::optional<std::string> brenvik_env, openai_env;
    const char* file;  // nullptr: no file
    std::optional<std::string> expected;
  };
  // Any name in the environment wins over the file, and an empty variable counts as unset. In the
  // file the first name holding text wins, even empty text, and other member types are skipped. A
  // file that is not valid JSON or not an object yields nullopt.
  const Case cases[] = {
      {"env wins over the file", std::nullopt, "env-key", R"({"BRENVIK_OPENAI_API_KEY": "f"})",
       "env-key"},
      {"first name in the environment", "b", "o", nullptr, "b"},
      {"empty env does not hide the file", "", std::nullopt, R"({"OPENAI_API_KEY": "f"})", "f"},
      {"empty text in the file is found", std::nullopt, std::nullopt,
       R"({"BRENVIK_OPENAI_API_KEY": "", "OPENAI_API_KEY": "x"})", ""},
      {"non-text members are skipped", std::nullopt, std::nullopt,
       R"({"BRENVIK_OPENAI_API_KEY": 5, "OPENAI_API_KEY": "x"})", "x"},
      {"invalid file", std::nullopt, std::nullopt, "{", std::nullopt},
      {"not an object", std::nullopt, std::nullopt, R"(["x"])", std::nullopt},
      {"nothing anywhere", std::nullopt, std::nullopt, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv a("BRENVIK_OPENAI_API_KEY", c.brenvik_env), b("OPENAI_API_KEY", c.openai_env);
    // Each case starts with no secrets file, so the previous case's file is not read.
    std::filesystem::remove(home / "secrets.json");
    if (c.file)
      write_text(home / "secrets.json", c.file);
    EXPECT_EQ(find_secret(home.path(), {"BRENVIK_OPENAI_API_KEY", "OPENAI_API_KEY"}), c.expected);
  }
}

TEST(AppSettings, StoringASecretKeepsTheOthersAndMakesTheFileOwnerOnly) {
  TempHome home;
  // Both variables are cleared so that the find_secret check reads the file and not an inherited
  // value.
  ScopedEnv a("ANTHROPIC_API_KEY", std::nullopt), b("BRENVIK_STT_API_KEY", std::nullopt);
  struct Case {
    const char* before;  // nullptr: no file
    const char* after;
  };
  // A missing or null file gets a new object indented by two spaces. An existing object is edited
  // as text: a known member's value is replaced where it stands, and a new member is appended
  // after the last one in the file's own indentation.
  const Case cases[] = {
      {nullptr, "{\n  \"ANTHROPIC_API_KEY\": \"k\"\n}"},
      // The others stay where the file has them.
      {R"({"BRENVIK_STT_API_KEY": "s", "ANTHROPIC_API_KEY": "old"})",
       R"({"BRENVIK_STT_API_KEY": "s", "ANTHROPIC_API_KEY": "k"})"},
      // Only the member written changes: escapes, big numbers and the layout stay.
      {"{\n    \"note\": \"caf\\u00e9\",\n    \"k\\u0041\": 123456789012345678901234567890\n}\n",
       "{\n    \"note\": \"caf\\u00e9\",\n    \"k\\u0041\": 123456789012345678901234567890,\n"
       "    \"ANTHROPIC_API_KEY\": \"k\"\n}\n"},
      {"null", "{\n  \"ANTHROPIC_API_KEY\": \"k\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before ? c.before : "(none)");
    std::filesystem::remove(home / "secrets.json");
    if (c.before) {
      write_text(home / "secrets.json", c.before);
      ::chmod((home / "secrets.json").c_str(), 0644);
    }
    ASSERT_TRUE(store_secret(home.path(), "ANTHROPIC_API_KEY", "k"));
    EXPECT_EQ(read_text(home / "secrets.json"), c.after);
    EXPECT_EQ(mode_of(home / "secrets.json"), 0600u);
    EXPECT_EQ(find_secret(home.path(), {"ANTHROPIC_API_KEY"}), "k");
  }
}

// A settings file that exists but does not read is never written over: every writer fails
// naming the file and why, the bytes stay, and readers go on with the defaults. A missing file
// is still created.
TEST(AppSettings, ASettingsFileThatDoesNotReadIsNeverWrittenOver) {
  // Cleared so that the find_secret check can only see the file.
  ScopedEnv a("ANTHROPIC_API_KEY", std::nullopt);
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::string why;  // after "{path}: "
  };
  auto text = [](std::string bytes) {
    return [bytes](const std::filesystem::path& path) { write_text(path, bytes); };
  };
  // The two parser messages carry a line and a column. 17 MiB of spaces is refused by size, and
  // the FIFO, the dangling link and the folder are refused before any read.
  const Case cases[] = {
      {"wrong type", text(R"({"model": "m", "voice": {"enabled": "yes"}})"),
       "invalid type: string \"yes\", expected a boolean at line 1 column 37"},
      {"cut off", text(R"({"model": "m", "mcp_s)"),
       "EOF while parsing a string at line 1 column 22"},
      {"a FIFO", [](const std::filesystem::path& path) { ::mkfifo(path.c_str(), 0600); },
       "not a regular file"},
      {"a link to a missing file",
       [](const std::filesystem::path& path) {
         std::filesystem::create_symlink(path.parent_path() / "gone", path);
       },
       "a link to a missing file"},
      {"17 MiB", text(std::string(17u << 20, ' ')), "File too large"},
      {"a folder",
       [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
       "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* file : {"config.json", "secrets.json"}) {
      TempHome home;
      const std::filesystem::path path = home / file;
      c.make(path);
      // symlink_status keeps the dangling link from counting as regular. Only regular files are
      // read for the byte check, since reading a FIFO or a folder would block or fail.
      const bool regular = std::filesystem::is_regular_file(std::filesystem::symlink_status(path));
      const std::string before = regular ? read_text(path) : "";
      const std::string named = path.string() + ": ";
      if (file == std::string("config.json")) {
        auto updated = update_config(home.path(), [](Config& config) -> Result<void> {
          config.model = "changed";
          return {};
        });
        ASSERT_FALSE(updated);
        // update_config and save_config must fail with the same message: the "cannot change
        // settings" prefix, the path, then the reason.
        EXPECT_EQ(updated.error().message(), "cannot change settings: " + named + c.why);
        auto saved = save_config(home.path(), Config{});
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message(), updated.error().message());
        EXPECT_EQ(load_config(home.path()), Config{});
      } else if (!c.why.starts_with("invalid type")) {
        auto stored = store_secret(home.path(), "ANTHROPIC_API_KEY", "k");
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().message(), "cannot store the key: " + named + c.why);
        EXPECT_EQ(find_secret(home.path(), {"ANTHROPIC_API_KEY"}), std::nullopt);
      }
      if (regular) {
        EXPECT_EQ(read_text(path), before) << file;
      }
      // A writer that fails must not leave its temporary file behind either.
      EXPECT_FALSE(std::filesystem::exists(home / (std::string(file) + ".tmp"))) << file;
    }
  }
  // Secrets that are JSON but no object.
  for (const char* text : {"[1, 2]", "\"text\"", "5", "true"}) {
    TempHome home;
    write_text(home / "secrets.json", text);
    // Well-formed JSON that is not an object is refused with its own reason, and its bytes stay.
    auto stored = store_secret(home.path(), "ANTHROPIC_API_KEY", "k");
    ASSERT_FALSE(stored) << text;
    EXPECT_EQ(stored.error().message(),
              "cannot store the key: " + (home / "secrets.json").string() + ": not a JSON object");
    EXPECT_EQ(read_text(home / "secrets.json"), text);
  }
  // Missing files are still created.
  TempHome home;
  // With no files present, a change that does nothing and a store both succeed and make the files.
  ASSERT_TRUE(update_config(home.path(), [](Config&) -> Result<void> { return {}; }));
  ASSERT_TRUE(store_secret(home.path(), "ANTHROPIC_API_KEY", "k"));
  EXPECT_EQ(find_secret(home.path(), {"ANTHROPIC_API_KEY"}), "k");
}

// Permission bits do not stop root, so this case needs another user.
TEST(AppSettings, AnUnreadableSettingsFileIsNeverWrittenOver) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root reads every file";
  TempHome home;
  write_text(home / "config.json", R"({"model": "m"})");
  ::chmod((home / "config.json").c_str(), 0200);
  // Mode 0200 lets the owner write but not read, so the read fails and the update stops instead of
  // writing over the file.
  auto updated = update_config(home.path(), [](Config&) -> Result<void> { return {}; });
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(),
            "cannot change settings: " + (home / "config.json").string() + ": Permission denied");
}

TEST(AppSettings, ASettingsFileThatIsALinkIsReplacedNotFollowed) {
  TempHome home;
  write_text(home / "elsewhere", "keep");
  // A link already sits at the temporary name. The store must replace it rather than write through
  // it, so "elsewhere" keeps its bytes and secrets.json ends up a plain file.
  std::filesystem::create_symlink(home / "elsewhere", home / "secrets.json.tmp");
  ASSERT_TRUE(store_secret(home.path(), "OPENAI_API_KEY", "k"));
  EXPECT_EQ(read_text(home / "elsewhere"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(home / "secrets.json"));
}

// 8 threads each store 10 distinct names, 80 members in all. Any lost read-modify-write would
// leave fewer.
TEST(AppSettings, ConcurrentSecretsAreAllKept) {
  TempHome home;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&home, i] {
      for (int round = 0; round < 10; ++round)
        EXPECT_TRUE(store_secret(home.path(), "S" + std::to_string(i) + "_" + std::to_string(round),
                                 std::to_string(i)));
    });
  for (auto& t : threads)
    t.join();
  auto secrets = parse_json(read_text(home / "secrets.json"));
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->size(), 80u);
}

// 8 threads times 5 rounds give 40 server names, each added by its own update.
TEST(AppSettings, ConcurrentConfigUpdatesAreAllKept) {
  TempHome home;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&home, i] {
      for (int round = 0; round < 5; ++round)
        EXPECT_TRUE(update_config(home.path(), [&](Config& c) -> Result<void> {
          c.mcp_servers["s" + std::to_string(i) + "_" + std::to_string(round)].command = "x";
          return {};
        }));
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(load_config(home.path()).mcp_servers.size(), 40u);
}

// A child rewrites the file in a loop until it is killed; whatever moment the kill comes, the
// file left is one of the two versions, whole.
TEST(AppSettings, WritersKilledMidWriteLeaveTheOldOrTheNewFile) {
  TempHome home;
  Config a, b;
  a.model = "a";
  b.model = std::string(200'000, 'b');  // large enough that a write takes a while
  ASSERT_TRUE(save_config(home.path(), a));
  ASSERT_TRUE(store_secret(home.path(), "OPENAI_API_KEY", "a"));
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child alternates between the two versions forever and never returns into the test. Only
    // SIGKILL ends it.
    if (child == 0) {
      for (int i = 0;; ++i) {
        (void)save_config(home.path(), i % 2 ? a : b);
        (void)store_secret(home.path(), "OPENAI_API_KEY", i % 2 ? "a" : *b.model);
      }
    }
    // The delay steps through 13 values, from 500 µs up to 500 + 997 × 12 = 12464 µs, so the kill
    // lands at different points of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 997 * (round % 13)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    Config now = load_config(home.path());
    EXPECT_TRUE(now == a || now == b) << "round " << round;
    auto secret = parse_json(read_text(home / "secrets.json"));
    ASSERT_TRUE(secret) << "round " << round;
    // A parsed file that lacks the key gives "", which matches neither version and fails the
    // check.
    std::string value = secret->value("OPENAI_API_KEY", "");
    EXPECT_TRUE(value == "a" || value == *b.model) << "round " << round;
  }
}

}  // namespace
}  // namespace brenvik::app
