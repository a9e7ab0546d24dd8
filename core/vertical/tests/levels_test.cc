/*
 * Tests levels.cc against a real store session. Each test starts a session, writes kFile as the
 * installed vertical `lab` under a fresh data home, and parses the same bytes into m_vertical. The
 * helpers append activation events, call change_level and current_level at chosen times, and read
 * back the latest event's data, so a test can check both the returned text and what was recorded.
 * kFile has three levels: basic; trusted, with two checklist items and 30 minutes of validity; and
 * full, with one item and no end. Its single always-ask rule, for make, needs trusted.
 */
#include "core/vertical/levels.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ledger/hash.h"
#include "store/append.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"
#include "store/tests/test_store.h"

namespace brenvik {
namespace {

// Times are in milliseconds, like `now` in levels.cc; kMinute is one minute in those units.
constexpr int64_t kT = 1'700'000'000'000;
constexpr int64_t kMinute = 60'000;

constexpr std::string_view kFile = R"({
  "name": "lab", "version": "1.0",
  "always_ask": [{"tool": "run_command", "programs": ["make"], "reason": "builds",
                  "needs_level": "trusted"}],
  "levels": [{"name": "basic"},
             {"name": "trusted", "description": "more", "checklist": ["Who?", "Why?"],
              "valid_minutes": 30},
             {"name": "full", "checklist": ["Sure?"]}]})";

class LevelsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto s = start_session(store(), "t", "/w", "ask", "mock", "m");
    ASSERT_TRUE(s);
    m_session = s->id;
    m_home = m_dir.path() / "home";
    install(kFile);
    m_vertical = parse_vertical(kFile).value();
  }

  void install(std::string_view bytes) {
    std::filesystem::create_directories(m_home / "verticals");
    // Written in binary so that the bytes on disk equal kFile and hash the same.
    std::ofstream(vertical_file(m_home, "lab"), std::ios::binary) << bytes;
  }

  void activate(const JsonValue& data) {
    ASSERT_TRUE(append_event(store(), m_session, "vertical.activated", "human", data));
  }

  void activate_file() {
    // Records hash_hex(kFile), which load_session_vertical compares against the file's bytes.
    activate({{"name", "lab"}, {"version", "1.0"}, {"hash", hash_hex(kFile)}});
  }

  std::string change(std::string_view level, const JsonValue& answers, int64_t now) {
    auto text = change_level(m_vertical, store(), m_session, level, answers, now);
    // Errors come back as "error: " text so that refusals compare as strings.
    return text ? *text : "error: " + text.error().message();
  }

  CurrentLevel level_at(int64_t now) {
    return current_level(m_vertical, store(), m_session, now).value();
  }

  JsonValue last_data() {
    auto events = events_since(store(), m_session, 0).value();
    return events.back().data;
  }

  std::string m_session;
  std::filesystem::path m_home;
  Vertical m_vertical;
};

TEST_F(LevelsTest, LoadsTheActivatedVerticalAndRefusesAChangedOne) {
  // With no activation there is no vertical, and no error either.
  EXPECT_EQ(load_session_vertical(m_home, store(), m_session).value(), std::nullopt);
  activate({{"version", "1.0"}});  // no name: no vertical
  EXPECT_EQ(load_session_vertical(m_home, store(), m_session).value(), std::nullopt);
  activate_file();
  EXPECT_EQ(load_session_vertical(m_home, store(), m_session).value(), m_vertical);

  std::string edited(kFile);
  // Turns the first "1.0" into "2.0": the file still parses, but its hash no longer matches the
  // recorded one.
  edited[edited.find("1.0")] = '2';
  install(edited);
  auto changed = load_session_vertical(m_home, store(), m_session);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "the vertical `lab` has changed since this session started using it (it was version "
            "1.0). Look at the new file, then run `brenvik vertical use lab --session " +
                m_session + "` to continue with it.");

  // An activation without a version shows "?" in the message.
  activate({{"name", "lab"}, {"hash", hash_hex(kFile)}});
  EXPECT_NE(load_session_vertical(m_home, store(), m_session)
                .error()
                .message()
                .find("(it was version ?)"),
            std::string::npos);
}

TEST_F(LevelsTest, MissingFilesAndUnsafeNamesAreNotInstalled) {
  // Names that fail is_vertical_name and a name with no file get the same not-installed error.
  for (std::string name : {"nothing", "../lab", "a/b", ".."}) {
    activate({{"name", name}, {"version", "1"}, {"hash", hash_hex(kFile)}});
    auto loaded = load_session_vertical(m_home, store(), m_session);
    ASSERT_FALSE(loaded) << name;
    EXPECT_EQ(loaded.error().message(),
              "no vertical named `" + name + "` is installed. See `brenvik vertical list`.");
  }
  // A directory named dir.json is not a regular file, so it is reported as not installed.
  std::filesystem::create_directories(m_home / "verticals" / "dir.json");
  activate({{"name", "dir"}, {"hash", "x"}});
  EXPECT_EQ(load_session_vertical(m_home, store(), m_session).error().message(),
            "no vertical named `dir` is installed. See `brenvik vertical list`.");
  // "{}" with a matching hash reaches parse_vertical, whose error passes through.
  install("{}");
  activate({{"name", "lab"}, {"hash", hash_hex("{}")}});
  EXPECT_EQ(load_session_vertical(m_home, store(), m_session).error().message(),
            "this is not a vertical file: missing field `name` at line 1 column 2");
}

TEST_F(LevelsTest, LevelsOverTime) {
  // current_level never reads the file, so the hash "x" does not matter here.
  activate({{"name", "lab"}, {"hash", "x"}});
  EXPECT_EQ(level_at(kT), CurrentLevel{});
  // " me " is stored trimmed, and "Other", which is no checklist item, is not recorded.
  EXPECT_EQ(change("trusted", {{"Who?", " me "}, {"Why?", "tests"}, {"Other", 1}}, kT),
            "The session is now at the level `trusted`, for 30 minutes.");
  EXPECT_EQ(last_data(), (JsonValue{{"checklist", {{"Who?", "me"}, {"Why?", "tests"}}},
                                    {"level", "trusted"},
                                    {"until", kT + 30 * kMinute},
                                    {"vertical", "lab@1.0"}}));
  // One millisecond before the end the session is still at trusted; at the end it is back at
  // basic.
  EXPECT_EQ(level_at(kT + 30 * kMinute - 1), (CurrentLevel{1, kT + 30 * kMinute}));
  EXPECT_EQ(level_at(kT + 30 * kMinute), CurrentLevel{});

  // Up to full, then down to trusted keeps full's lack of an end; down to basic clears it.
  EXPECT_EQ(change("full", {{"Sure?", "yes"}}, kT), "The session is now at the level `full`.");
  // full has no valid_minutes, so it has no until and holds 1000 minutes later.
  EXPECT_EQ(level_at(kT + 1000 * kMinute), (CurrentLevel{2, std::nullopt}));
  // Moving down from full keeps full's until, which is empty.
  EXPECT_EQ(change("trusted", nullptr, kT), "The session is now at the level `trusted`.");
  EXPECT_EQ(last_data()["checklist"], JsonValue::object());
  EXPECT_EQ(last_data()["until"], nullptr);

  // A new activation starts at the first level again.
  activate({{"name", "lab"}, {"hash", "x"}});
  EXPECT_EQ(level_at(kT), CurrentLevel{});
}

// There is no activation here, so every level change counts.
TEST_F(LevelsTest, MovingDownKeepsTheEndOfTheCurrentLevel) {
  EXPECT_EQ(change("trusted", {{"Who?", "a"}, {"Why?", "b"}}, kT),
            "The session is now at the level `trusted`, for 30 minutes.");
  EXPECT_EQ(change("full", {{"Sure?", "y"}}, kT + kMinute),
            "The session is now at the level `full`.");
  // A raw event gives full an end 90,000 ms after kT.
  ASSERT_TRUE(append_event(store(), m_session, "level.changed", "human",
                           {{"level", "full"}, {"until", kT + 90'000}}));
  // Moving down keeps that end: 90,000 ms floors to 1 minute.
  EXPECT_EQ(change("trusted", nullptr, kT),
            "The session is now at the level `trusted`, for 1 minutes.");
  EXPECT_EQ(last_data()["until"], kT + 90'000);
  // Moving to the first level drops the end.
  EXPECT_EQ(change("basic", nullptr, kT), "The session is now at the level `basic`.");
  EXPECT_EQ(last_data()["until"], nullptr);
}

TEST_F(LevelsTest, ChangeRefusals) {
  struct Case {
    const char* level;
    JsonValue answers;
    std::string expected;
  };
  // An array is not an object, so "Who?" is missing; "   " trims to empty; 3 is not a string.
  const Case cases[] = {
      {"admin", nullptr,
       "error: this vertical has no level `admin`. Its levels are: basic, trusted, full"},
      {"trusted", nullptr, "error: the checklist for `trusted` is not complete. Missing: Who?"},
      {"trusted", JsonValue::array({"a", "b"}),
       "error: the checklist for `trusted` is not complete. Missing: Who?"},
      {"trusted",
       {{"Who?", "me"}, {"Why?", "   "}},
       "error: the checklist for `trusted` is not complete. Missing: Why?"},
      {"trusted",
       {{"Who?", "me"}, {"Why?", 3}},
       "error: the checklist for `trusted` is not complete. Missing: Why?"},
      {"basic", nullptr, "The session is already at the level `basic`. Nothing changed."},
  };
  size_t before = events_since(store(), m_session, 0).value().size();
  for (const Case& c : cases)
    EXPECT_EQ(change(c.level, c.answers, kT), c.expected) << c.level;
  // No case appended an event.
  EXPECT_EQ(events_since(store(), m_session, 0).value().size(), before);

  // A vertical with no levels lists none in the message.
  Vertical none;
  none.name = "x";
  auto refused = change_level(none, store(), m_session, "a", nullptr, kT);
  EXPECT_EQ(refused.error().message(), "this vertical has no level `a`. Its levels are: ");
}

TEST_F(LevelsTest, AHugeValidityHasNoEnd) {
  // UINT64_MAX / 2 exceeds INT64_MAX / 60000, so end_after's first check gives no end.
  m_vertical.levels[1].valid_minutes = UINT64_MAX / 2;
  EXPECT_EQ(change("trusted", {{"Who?", "a"}, {"Why?", "b"}}, kT),
            "The session is now at the level `trusted`.");
  EXPECT_EQ(last_data()["until"], nullptr);
  // This count passes the first check, but kT plus its span passes INT64_MAX, so the addition
  // overflows.
  m_vertical.levels[1].valid_minutes = (INT64_MAX - kT) / kMinute + 1;
  // The session is at trusted with no end, so it first moves down to move up again.
  EXPECT_EQ(change("basic", nullptr, kT), "The session is now at the level `basic`.");
  EXPECT_EQ(change("trusted", {{"Who?", "a"}, {"Why?", "b"}}, kT),
            "The session is now at the level `trusted`.");
}

TEST_F(LevelsTest, LevelGateNamesTheNeededLevel) {
  auto gate = [&](std::string_view tool, std::optional<std::string> program) {
    return check_level_rules(store(), m_session, &m_vertical, tool, program, kT).value();
  };
  // The rule names "make", and the full path matches it, as this expectation shows.
  EXPECT_EQ(gate("run_command", "/usr/bin/make"),
            "this needs the level `trusted` and the session is at `basic`. Ask the person for "
            "that level's checklist, then call activity_level.");
  // ls is not among the rule's programs, and write_file is another tool.
  EXPECT_EQ(gate("run_command", "ls"), std::nullopt);
  EXPECT_EQ(gate("write_file", std::nullopt), std::nullopt);
  // Only the start is compared, to be sure the change went through.
  ASSERT_EQ(change("trusted", {{"Who?", "a"}, {"Why?", "b"}}, kT).substr(0, 5), "The s");
  // At trusted, the needed level is no longer above the current one.
  EXPECT_EQ(gate("run_command", "make"), std::nullopt);
  // A null vertical never gates.
  EXPECT_EQ(check_level_rules(store(), m_session, nullptr, "run_command", "make", kT).value(),
            std::nullopt);
}

}  // namespace
}  // namespace brenvik
