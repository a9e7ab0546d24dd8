// Grants, remembered notes and schedules through `brenvik-harness api` on temporary data homes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "app/device_key.h"
#include "harness/tests/api_process.h"
#include "store/memories.h"
#include "store/sessions.h"

namespace brenvik::harness_test {
namespace {

// Wall-clock milliseconds, read before and after a request to bound the times the server stamps.
int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Any of these as minutes overflows the 64-bit millisecond range when multiplied by 60,000.
constexpr uint64_t kTwoTo62 = uint64_t{1} << 62;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
// The largest number of minutes whose milliseconds still fit: only adding the current time
// overflows.
constexpr int64_t kMaxMinutes = std::numeric_limits<int64_t>::max() / 60'000;

// Each test gets a fresh temporary home and a work folder in which "link" is a symlink to "real".
class Access : public ::testing::Test {
 protected:
  Access() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(work() / "real");
    std::filesystem::create_symlink(work() / "real", work() / "link");
  }

  std::filesystem::path home() const { return m_tmp.path() / "home"; }
  std::filesystem::path work() const { return m_tmp.path() / "work"; }
  // Canonical, so it matches the fully resolved roots and workspaces that the server stores.
  std::string real() const { return std::filesystem::canonical(work() / "real").string(); }

  TempFolder m_tmp;
};

json ledger_of(ApiProcess& api) {
  return api.result("status")["ledger"];
}

TEST_F(Access, GrantsAreBuiltFromTheirKindAndValue) {
  ApiProcess api(home().string());
  std::string missing = (work() / "gone").string();
  struct Case {
    json args;
    json scope;                   // null: the error is expected
    const char* error = nullptr;  // with a null scope
  };
  // Paths resolve through symlinks, "." and ".."; only a JSON true gives write access, so 1 does
  // not. Commands split on any whitespace. Domains lowercase ASCII letters only, keeping a leading
  // space and non-ASCII letters as written.
  const Case cases[] = {
      {{{"kind", "path"}, {"value", (work() / "link").string()}},
       {{"type", "path"}, {"root", real()}, {"write", false}}},
      {{{"kind", "path"}, {"value", (work() / "real" / ".").string()}, {"write", true}},
       {{"type", "path"}, {"root", real()}, {"write", true}}},
      {{{"kind", "path"}, {"value", (work() / "link" / ".." / "real").string()}, {"write", 1}},
       {{"type", "path"}, {"root", real()}, {"write", false}}},
      {{{"kind", "path"}, {"value", missing}}, nullptr, "the folder {} does not exist"},
      {{{"kind", "path"}, {"value", ""}}, nullptr, "the folder  does not exist"},
      {{{"kind", "command"}, {"value", "  a   b  c "}},
       {{"type", "command"}, {"program", "a"}, {"args", {"b", "c"}}}},
      {{{"kind", "command"}, {"value", "\tgit\npush"}, {"write", true}},
       {{"type", "command"}, {"program", "git"}, {"args", {"push"}}}},
      {{{"kind", "command"}, {"value", "ls"}}, {{"type", "command"}, {"program", "ls"}}},
      {{{"kind", "command"}, {"value", "   "}}, nullptr, "missing program"},
      {{{"kind", "command"}, {"value", ""}}, nullptr, "missing program"},
      {{{"kind", "domain"}, {"value", "ExAmple.COM"}},
       {{"type", "domain"}, {"host", "example.com"}}},
      {{{"kind", "domain"}, {"value", " Ünï.Org"}}, {{"type", "domain"}, {"host", " Ünï.org"}}},
      {{{"kind", "tool"}, {"value", "read_file"}}, nullptr, "unknown grant kind `tool`"},
      {{{"kind", "Path"}, {"value", "/"}}, nullptr, "unknown grant kind `Path`"},
      // The kind's own faults come before a bad `minutes`.
      {{{"kind", "tool"}, {"value", "x"}, {"minutes", kU64Max}},
       nullptr,
       "unknown grant kind `tool`"},
  };
  // Counts the grants that succeeded; the list must grow by exactly one per success, which shows
  // that no error case added a grant.
  size_t made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json reply = api.request("grant.add", c.args);
    if (c.scope.is_null()) {
      std::string error = c.error;
      if (auto at = error.find("{}"); at != std::string::npos)
        error.replace(at, 2, missing);
      // An error reply holds only the error text and the echoed request id.
      EXPECT_EQ(reply, (json{{"error", error}, {"id", reply["id"]}}));
      continue;
    }
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    json grants = api.result("grants");
    ASSERT_EQ(grants.size(), ++made);
    const json& grant = grants.back();
    EXPECT_EQ(grant["id"], reply["result"]["id"]);
    EXPECT_TRUE(grant["id"].get<std::string>().starts_with("g_"));
    // "g_" followed by 16 characters gives 18.
    EXPECT_EQ(grant["id"].get<std::string>().size(), 18u);
    EXPECT_EQ(grant["scope"], c.scope);
    EXPECT_EQ(grant, (json{{"active", true},
                           {"budget", nullptr},
                           {"expires_at", nullptr},
                           {"id", grant["id"]},
                           {"scope", c.scope},
                           {"used", 0}}));
  }
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(Access, GrantLimitsAndRevocationShowInTheList) {
  ApiProcess api(home().string());
  struct Case {
    const char* name;
    json minutes;  // discarded: not given
    json uses;
    bool active;
    json budget;
    bool expires;
  };
  // A discarded value means the key is left out of the request entirely.
  const json none(json::value_t::discarded);
  // A fractional, text or omitted value for minutes or uses is ignored. Zero or negative minutes
  // expire at once, making the grant inactive. Zero uses gives a budget of 0 and an inactive
  // grant. 2^32+1 uses becomes a budget of 1, while 4294967295 is kept as it is.
  const Case cases[] = {
      {"fractional minutes", 2.5, none, true, nullptr, false},
      {"minutes as text", "5", none, true, nullptr, false},
      {"zero minutes", 0, none, false, nullptr, true},
      {"one minute", 1, none, true, nullptr, true},
      {"past minutes", -5, none, false, nullptr, true},
      {"negative uses", none, -3, true, nullptr, false},
      {"fractional uses", none, 1.5, true, nullptr, false},
      {"uses as text", none, "2", true, nullptr, false},
      {"zero uses", none, 0, false, 0, false},
      {"uses past 2^32", none, (uint64_t{1} << 32) + 1, true, 1, false},
      {"largest uses", none, 4294967295u, true, 4294967295u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json args = {{"kind", "domain"}, {"value", c.name}};
    if (!c.minutes.is_discarded())
      args["minutes"] = c.minutes;
    if (!c.uses.is_discarded())
      args["uses"] = c.uses;
    // The expiry must fall between before+ms and after+ms; for one minute, ms is 60,000.
    int64_t before = wall_ms();
    std::string id = api.result("grant.add", args)["id"];
    int64_t after = wall_ms();
    json grant = api.result("grants").back();
    EXPECT_EQ(grant["id"], id);
    EXPECT_EQ(grant["active"], c.active);
    EXPECT_EQ(grant["budget"], c.budget);
    EXPECT_EQ(grant["used"], 0);
    if (!c.expires) {
      EXPECT_EQ(grant["expires_at"], nullptr);
      continue;
    }
    ASSERT_TRUE(grant["expires_at"].is_number_integer());
    // Only integer minute cases expire, so reading minutes as an int64 is valid here.
    int64_t ms = c.minutes.get<int64_t>() * 60'000;
    EXPECT_GE(grant["expires_at"].get<int64_t>(), before + ms);
    EXPECT_LE(grant["expires_at"].get<int64_t>(), after + ms);
  }

  // A revoked grant stays in the list, marked inactive. A second revoke, and an unknown id, both
  // fail because only active grants are found.
  std::string id = api.result("grant.add", {{"kind", "domain"}, {"value", "revoked.org"}})["id"];
  size_t count = api.result("grants").size();
  EXPECT_EQ(api.result("grant.revoke", {{"id", id}}), (json{{"ok", true}}));
  json grants = api.result("grants");
  ASSERT_EQ(grants.size(), count);
  EXPECT_EQ(grants.back()["id"], id);
  EXPECT_EQ(grants.back()["active"], false);
  EXPECT_EQ(api.error("grant.revoke", {{"id", id}}), "not found: active grant " + id);
  EXPECT_EQ(api.error("grant.revoke", {{"id", "g_0000000000000000"}}),
            "not found: active grant g_0000000000000000");
  EXPECT_EQ(api.finish(), 0);
}

// Minutes whose milliseconds leave the 64-bit range are refused at their place, after the
// scope and before anything is recorded.
TEST_F(Access, OutOfRangeMinutesRecordNothing) {
  ApiProcess api(home().string());
  json before = ledger_of(api);
  // The domain grant refuses all five values. The blank command reports its scope fault first. For
  // schedules, values of 0 or below fail the minimum; positive values fail the range check, except
  // kMaxMinutes, which passes it and fails only when the current time is added.
  const json minutes[] = {kTwoTo62, kU64Max, kI64Min, kMaxMinutes, -kMaxMinutes - 1};
  for (const json& m : minutes) {
    SCOPED_TRACE(m.dump());
    EXPECT_EQ(api.error("grant.add", {{"kind", "domain"}, {"value", "a.org"}, {"minutes", m}}),
              "`minutes` is out of range");
    EXPECT_EQ(api.error("grant.add", {{"kind", "command"}, {"value", " "}, {"minutes", m}}),
              "missing program");
    EXPECT_EQ(
        api.error("schedule.add", {{"workspace", real()}, {"every_minutes", m}, {"prompt", "p"}}),
        m.is_number_unsigned() || m.get<int64_t>() > 0
            ? (m == json(kMaxMinutes) ? "invalid state: schedule time out of range"
                                      : "`every_minutes` is out of range")
            : "`every_minutes` must be at least 1");
  }
  // The range fault comes before a missing prompt.
  EXPECT_EQ(api.error("schedule.add", {{"workspace", real()}, {"every_minutes", kU64Max}}),
            "`every_minutes` is out of range");
  EXPECT_EQ(api.result("grants"), json::array());
  EXPECT_EQ(api.result("schedules"), json::array());
  EXPECT_EQ(ledger_of(api), before);
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(Access, SchedulesAreAddedListedAndRemoved) {
  ApiProcess api(home().string());
  json before = ledger_of(api);
  std::string missing = (work() / "gone").string();
  struct Case {
    json args;
    const char* error;
  };
  // The workspace is checked first, so a missing folder beats a bad interval or a missing prompt.
  // The interval must be an integer of at least 1. The prompt must be present and not null.
  const Case faults[] = {
      {{{"workspace", missing}, {"every_minutes", 0}, {"prompt", "p"}},
       "that folder does not exist"},
      {{{"workspace", missing}, {"every_minutes", 5}}, "that folder does not exist"},
      {{{"workspace", ""}, {"every_minutes", 5}, {"prompt", "p"}}, "that folder does not exist"},
      {{{"workspace", real()}, {"every_minutes", 0}, {"prompt", "p"}},
       "`every_minutes` must be at least 1"},
      {{{"workspace", real()}, {"every_minutes", "5"}, {"prompt", "p"}},
       "`every_minutes` must be at least 1"},
      {{{"workspace", real()}, {"every_minutes", 2.5}, {"prompt", "p"}},
       "`every_minutes` must be at least 1"},
      {{{"workspace", real()}, {"every_minutes", -1}, {"prompt", "p"}},
       "`every_minutes` must be at least 1"},
      {{{"workspace", real()}, {"prompt", "p"}}, "`every_minutes` must be at least 1"},
      {{{"workspace", real()}, {"every_minutes", 5}}, "missing `prompt`"},
      {{{"workspace", real()}, {"every_minutes", 5}, {"prompt", nullptr}}, "missing `prompt`"},
  };
  for (const Case& c : faults)
    EXPECT_EQ(api.error("schedule.add", c.args), c.error) << c.args.dump();
  // Failed adds leave the ledger exactly as it was.
  EXPECT_EQ(ledger_of(api), before);

  int64_t start = wall_ms();
  // A workspace given through the symlink and "." is stored as its canonical path, and an empty
  // prompt is accepted.
  json first = api.result(
      "schedule.add",
      {{"workspace", (work() / "link" / ".").string()}, {"every_minutes", 5}, {"prompt", ""}});
  int64_t end = wall_ms();
  EXPECT_TRUE(first["id"].get<std::string>().starts_with("sch_"));
  // "sch_" followed by 16 characters gives 20; every_ms is 5 × 60,000 = 300,000.
  EXPECT_EQ(first["id"].get<std::string>().size(), 20u);
  EXPECT_EQ(first, (json{{"every_ms", 300'000},
                         {"id", first["id"]},
                         {"next_at", first["next_at"]},
                         {"prompt", ""},
                         {"session_id", nullptr},
                         {"workspace", real()}}));
  EXPECT_GE(first["next_at"].get<int64_t>(), start + 300'000);
  EXPECT_LE(first["next_at"].get<int64_t>(), end + 300'000);
  json second = api.result("schedule.add",
                           {{"workspace", real()}, {"every_minutes", 1}, {"prompt", "tidy up"}});
  EXPECT_EQ(second["every_ms"], 60'000);
  EXPECT_EQ(api.result("schedules"), json::array({first, second}));

  EXPECT_EQ(api.result("schedule.remove", {{"id", first["id"]}}), (json{{"ok", true}}));
  EXPECT_EQ(api.result("schedules"), json::array({second}));
  EXPECT_EQ(api.error("schedule.remove", {{"id", first["id"]}}),
            "not found: schedule " + first["id"].get<std::string>());
  EXPECT_EQ(api.error("schedule.remove", {{"id", "sch_x"}}), "not found: schedule sch_x");
  // Three events: two adds and one remove; the two failed removes add nothing.
  EXPECT_EQ(ledger_of(api)["events"], before["events"].get<int64_t>() + 3);
  EXPECT_EQ(api.finish(), 0);
}

// Every firing makes a session of its own; the list tells them from the user's conversations, so
// that a restart can open the user's.
TEST_F(Access, SessionsThatASchedulesFiringStartedAreMarked) {
  // A two-step script: one "ok" answers the user's message and the other answers the scheduled
  // firing.
  std::ofstream(home() / "config.json") << json{{"provider", "mock"}, {"model", "demo"}}.dump();
  std::filesystem::path steps = m_tmp.path() / "script.json";
  std::ofstream(steps) << json::array({{{"text", "ok"}}, {{"text", "ok"}}}).dump();
  json mine;
  {
    ApiProcess api(home().string(), {"--script", steps.string(), "--pause-ms", "0"});
    mine = api.result("session.new", {{"workspace", real()}});
    EXPECT_EQ(mine["scheduled"], false);
    api.result("send", {{"session", mine["id"]}, {"text", "hello"}});
    ASSERT_TRUE(api.wait_event("run"));
    api.result("schedule.add", {{"workspace", real()}, {"every_minutes", 1}, {"prompt", "check"}});
    EXPECT_EQ(api.finish(), 0);
  }
  {
    // Opened directly once the first process has finished; next_at is set to 0 so the schedule is
    // already due when the second process starts.
    auto store = app::open_store_with_device_key(home());
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(store->read([](sql::Connection& c) -> Result<void> {
      TRY(c.exec("UPDATE schedules SET next_at = 0"));
      return {};
    }));
  }
  ApiProcess api(home().string(),
                 {"--script", steps.string(), "--pause-ms", "0", "--tick-ms", "100"});
  api.result("schedules");  // the first request starts the tick
  // Waits for a run whose session is not the user's, which can only be the scheduled firing.
  ASSERT_TRUE(api.wait_event("run", [&](const json& p) { return p["session"] != mine["id"]; }));
  json sessions = api.result("sessions");
  ASSERT_EQ(sessions.size(), 2u) << sessions.dump();
  json run = sessions[0], conversation = sessions[1];  // the run is the latest activity
  EXPECT_EQ(run["title"], "scheduled: check");
  EXPECT_EQ(run["scheduled"], true);
  EXPECT_EQ(conversation["id"], mine["id"]);
  EXPECT_EQ(conversation["scheduled"], false);
  // The scheduled run's prompt is newer than the user's last message, which is still the newest
  // of the conversation.
  json events = api.result("events", {{"session", mine["id"]}});
  // Ends holding the seq of the conversation's last msg.user event.
  json last_user;
  for (const json& e : events)
    if (e["kind"] == "msg.user")
      last_user = e["seq"];
  EXPECT_EQ(conversation["last_user_seq"], last_user);
  EXPECT_GT(run["last_user_seq"], last_user);
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(Access, MemoriesListNewestFirstAndAreRemovedById) {
  std::vector<int64_t> ids;
  {
    auto store = app::open_store_with_device_key(home());
    ASSERT_TRUE(store) << store.error().message();
    auto made = store->write([&](StoreTransaction& tx) -> Result<void> {
      Session session = TRY(start_session(tx, "notes", real(), "ask", "mock", "demo"));
      // 502 notes in one transaction, so the two oldest fall outside a 500-item list.
      for (int i = 0; i < 502; ++i)
        ids.push_back(TRY(commit_memory(tx, session.id, "note " + std::to_string(i))).id);
      return {};
    });
    ASSERT_TRUE(made) << made.error().message();
  }
  ApiProcess api(home().string());
  // A parameter that is not an object is ignored by the list method.
  json memories = api.result("memories", json::array({"ignored"}));
  ASSERT_EQ(memories.size(), 500u);
  EXPECT_EQ(memories[0]["id"], ids.back());
  EXPECT_EQ(memories[0]["text"], "note 501");
  // Newest first, capped at 500: the list ends at ids[2], and after the newest is removed it ends
  // at ids[1].
  EXPECT_EQ(memories[499]["id"], ids[2]);
  EXPECT_TRUE(memories[0]["source_seq"].is_number_unsigned());
  EXPECT_TRUE(memories[0]["created_at"].is_number());

  json before = ledger_of(api);
  EXPECT_EQ(api.result("memory.remove", {{"id", ids.back()}}), (json{{"ok", true}}));
  EXPECT_EQ(ledger_of(api)["events"], before["events"].get<int64_t>() + 1);
  json after = api.result("memories");
  ASSERT_EQ(after.size(), 500u);
  EXPECT_EQ(after[0]["text"], "note 500");
  EXPECT_EQ(after[499]["id"], ids[1]);

  before = ledger_of(api);
  std::string gone = std::to_string(ids.back());
  struct Case {
    json id;
    std::string error;
  };
  // Any integer id that does not exist is echoed back in the not-found text, even 2^64−1 and the
  // int64 minimum. A text, fractional or null id counts as missing.
  const Case cases[] = {
      {ids.back(), "not found: memory " + gone},
      {-1, "not found: memory -1"},
      {kU64Max, "not found: memory 18446744073709551615"},
      {kI64Min, "not found: memory -9223372036854775808"},
      {gone, "missing `id`"},
      {2.5, "missing `id`"},
      {nullptr, "missing `id`"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(api.error("memory.remove", {{"id", c.id}}), c.error) << c.id.dump();
  EXPECT_EQ(ledger_of(api), before);
  EXPECT_EQ(api.finish(), 0);
}

// Each method's parameters, malformed in each way, and the exact text; none moves the ledger.
TEST_F(Access, MalformedParamsGiveTheirTextsAndRecordNothing) {
  ApiProcess api(home().string());
  json before = ledger_of(api);
  struct Case {
    const char* method;
    json args;
    const char* error;
  };
  // Null, an array, a number, a string and an empty object each give the method's first required
  // field as missing, while the list methods ignore them and return empty arrays.
  const json no_object[] = {json(), json::array({"value", "kind"}), json(5), json("id"),
                            json::object()};
  for (const json& args : no_object) {
    SCOPED_TRACE(args.dump());
    const Case cases[] = {
        {"grant.add", args, "missing `value`"},    {"grant.revoke", args, "missing `id`"},
        {"memory.remove", args, "missing `id`"},   {"schedule.add", args, "missing `workspace`"},
        {"schedule.remove", args, "missing `id`"},
    };
    for (const Case& c : cases)
      EXPECT_EQ(api.error(c.method, c.args), c.error) << c.method;
    for (const char* method : {"grants", "memories", "schedules"})
      EXPECT_EQ(api.result(method, args), json::array()) << method;
  }
  // Fields must have the expected JSON type, or they count as missing. An empty kind still reaches
  // the kind check, and an empty id still reaches the lookup, failing as not found with an empty
  // name.
  const Case cases[] = {
      {"grant.add", {{"value", nullptr}, {"kind", "domain"}}, "missing `value`"},
      {"grant.add", {{"value", 3}, {"kind", "domain"}}, "missing `value`"},
      {"grant.add", {{"value", json::array({"a"})}, {"kind", "domain"}}, "missing `value`"},
      {"grant.add", {{"value", "a.org"}}, "missing `kind`"},
      {"grant.add", {{"value", "a.org"}, {"kind", nullptr}}, "missing `kind`"},
      {"grant.add", {{"value", "a.org"}, {"kind", json::object()}}, "missing `kind`"},
      {"grant.add", {{"value", "a.org"}, {"kind", ""}}, "unknown grant kind ``"},
      {"grant.add", {{"value", "a.org"}, {"kind", "Domain"}}, "unknown grant kind `Domain`"},
      {"grant.revoke", {{"id", nullptr}}, "missing `id`"},
      {"grant.revoke", {{"id", 7}}, "missing `id`"},
      {"grant.revoke", {{"id", ""}}, "not found: active grant "},
      {"memory.remove", {{"id", "7"}}, "missing `id`"},
      {"memory.remove", {{"id", true}}, "missing `id`"},
      {"schedule.add", {{"workspace", nullptr}}, "missing `workspace`"},
      {"schedule.add", {{"workspace", 1}, {"every_minutes", 1}}, "missing `workspace`"},
      {"schedule.remove", {{"id", false}}, "missing `id`"},
      {"schedule.remove", {{"id", ""}}, "not found: schedule "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(api.error(c.method, c.args), c.error) << c.method << " " << c.args.dump();
  EXPECT_EQ(ledger_of(api), before);
  EXPECT_EQ(api.finish(), 0);
}

}  // namespace
}  // namespace brenvik::harness_test
