// Skill jobs through `brenvik-harness api`: the "skill" events of a build from first report to
// its end, one job at a time, stops by the person, by a spending limit and by closing the core.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http/tests/test_server.h"
#include "harness/tests/agent_run_support.h"
#include "harness/tests/api_process.h"
#include "harness/tests/skill_book.h"
#include "ledger/hash.h"
#include "ledger/keys.h"
#include "store/ledger_reads.h"
#include "store/open.h"

namespace brenvik::harness_test {
namespace {

namespace fs = std::filesystem;

// The first n characters (Unicode scalar values) of UTF-8 text.
std::string first_chars(const std::string& text, size_t n) {
  size_t at = 0;
  for (size_t seen = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && seen++ == n)
      break;
  }
  return text.substr(0, at);
}

// A model server whose answers never come: each request is counted and held until the test
// ends.
class SilentModel {
 public:
  SilentModel() {
    m_server.server().Post("/v1/chat/completions",
                           [this](const httplib::Request&, httplib::Response& res) {
                             {
                               std::lock_guard lock(m_mutex);
                               ++m_asked;
                             }
                             m_changed.notify_all();
                             m_server.hold(std::chrono::minutes(5));
                             res.status = 503;
                           });
    m_server.start();
  }

  std::string base_url() const { return m_server.url() + "/v1"; }

  bool wait_asked(int count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_asked >= count; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_asked = 0;
  brenvik::testing::TestServer m_server;  // last: its handlers go before the rest
};

class SkillJobApi : public SkillBookTest {
 protected:
  SkillJobApi() { script(book_notes()); }

  // The steps that the next job's mock answers with.
  void script(const json& steps) {
    write_text(script_path(), steps.dump());
    write_text(home() / "demo-script.json", steps.dump());
  }

  json add_args(const std::string& name, const fs::path& document) {
    return {{"path", document.string()}, {"name", name}, {"mode", "study"}, {"kind", "technical"}};
  }

  // Starts a job on `model`, which never answers, and waits until the model is asked (the
  // builder has then reported the first chapter). Empty when it is never asked.
  std::string start_stalled_job(ApiProcess& api, SilentModel& model) {
    configure({{"provider", "openai"}, {"model", "slow"}, {"base_url", model.base_url()}});
    const std::string job =
        api.result("skill.add", add_args("slow", book_md()))["job"].get<std::string>();
    return model.wait_asked(1) ? job : std::string();
  }

  // Every "skill" event of the job, waiting for its end.
  static std::vector<json> job_events(ApiProcess& api, const std::string& job) {
    auto ended = api.wait_event("skill", [&](const json& p) {
      return p["job"] == job && p["state"] != "reading" && p["state"] != "distilling" &&
             p["state"] != "saving";
    });
    EXPECT_TRUE(ended) << "no end of " << job;
    std::vector<json> out;
    for (const json& line : api.lines())
      if (line.contains("event") && line["event"] == "skill" && line["payload"]["job"] == job)
        out.push_back(line["payload"]);
    return out;
  }
};

json status(const std::string& job, const std::string& state, int chapter, int chapters,
            const json& cost, const json& error = nullptr) {
  return {{"job", job},           {"state", state}, {"chapter", chapter},
          {"chapters", chapters}, {"cost", cost},   {"error", error}};
}

TEST_F(SkillJobApi, AJobReportsEachChapterAndMakesTheSkill) {
  ApiProcess api(home().string(), {"--script", script_path().string()});
  // Surrounding white space of the name, mode and kind does not count.
  json added = api.result("skill.add", {{"path", book_md().string()},
                                        {"name", " guide\n"},
                                        {"mode", " study "},
                                        {"kind", "\ttechnical"}});
  const std::string job = added["job"];
  EXPECT_EQ(added, (json{{"job", job}}));
  ASSERT_EQ(job.size(), 25u);
  EXPECT_TRUE(job.starts_with("skilljob_"));
  EXPECT_EQ(job.find_first_not_of("0123456789abcdef", 9), std::string::npos);

  // The mock's calls have no price: the cost is 0 until the first call is recorded, then null.
  std::vector<json> events = job_events(api, job);
  EXPECT_EQ(events,
            (std::vector<json>{
                status(job, "reading", 0, 0, 0.0), status(job, "distilling", 1, 3, 0.0),
                status(job, "distilling", 2, 3, nullptr), status(job, "distilling", 3, 3, nullptr),
                status(job, "saving", 3, 3, nullptr), status(job, "ready", 3, 3, nullptr)}));
  EXPECT_EQ(events.front()["cost"].dump(), "0.0");
  EXPECT_EQ(api.result("skill.job", {{"job", job}}), events.back());
  // A stop after the end changes nothing.
  EXPECT_EQ(api.result("skill.stop", {{"job", job}}), events.back());

  json listed = api.result("skills");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "guide");
  EXPECT_EQ(listed[0]["chapters"], kChapters);
  EXPECT_EQ(listed[0]["description"], "Notes from book.md");
  EXPECT_EQ(listed[0]["untrusted"], true);
  json shown = api.result("skill.show", {{"name", "guide"}});
  ASSERT_EQ(shown["chapters"].size(), static_cast<size_t>(kChapters));
  EXPECT_NE(shown["index"].get<std::string>().find("## Chapters"), std::string::npos);
  EXPECT_NE(
      api.result("skill.read", {{"name", "guide"}, {"file", shown["chapters"][1]["file"]}})["text"]
          .get<std::string>()
          .find("The notes of chapter 2."),
      std::string::npos);
  // A second skill of the same name is refused before anything starts.
  EXPECT_EQ(api.error("skill.add", add_args("guide", book_md())),
            "A skill with that name already exists");
  EXPECT_EQ(api.error("skill.job", {{"job", "skilljob_0000000000000000"}}), "Unknown skill job");
  EXPECT_EQ(api.finish(), 0);

  // Jobs live in memory only.
  ApiProcess again(home().string());
  EXPECT_EQ(again.error("skill.job", {{"job", job}}), "Unknown skill job");
  EXPECT_EQ(again.error("skill.stop", {{"job", job}}), "Unknown skill job");
  EXPECT_EQ(again.finish(), 0);
}

TEST_F(SkillJobApi, APricedModelsCostGrowsChapterByChapter) {
  write_text(home() / "prices.json",
             R"({"version":"t","currency":"USD","models":[)"
             R"({"model":"mock","from":"2026-01-01","input":3.00,"output":15.00}]})");
  ApiProcess api(home().string());
  const std::string job =
      api.result("skill.add", add_args("priced", book_docx()))["job"].get<std::string>();
  std::vector<json> events = job_events(api, job);
  ASSERT_EQ(events.size(), 6u);
  // Each call: 1000 input and 200 output tokens at 3 and 15 dollars a million.
  const double call = 0.006;
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(events[i].dump());
    const double calls = i <= 1 ? 0 : static_cast<double>(std::min<size_t>(i - 1, 3));
    ASSERT_TRUE(events[i]["cost"].is_number_float());
    EXPECT_NEAR(events[i]["cost"].get<double>(), calls * call, 1e-9);
  }
  EXPECT_EQ(events.back()["state"], "ready");
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(SkillJobApi, AFailedBuildKeepsTheFirst300CharactersOfItsError) {
  std::string why;
  while (why.size() < 500 * 2)  // two bytes per "é"
    why += "é.";
  why = first_chars(why, 500);
  script(json::array({{{"fail", why}}}));
  ApiProcess api(home().string());
  const std::string job =
      api.result("skill.add", add_args("fails", book_md()))["job"].get<std::string>();
  std::vector<json> events = job_events(api, job);
  const std::string message =
      "the model failed on chapter 1 of 3; the notes written so far are "
      "kept for another try: " +
      why;
  EXPECT_EQ(events.back(), status(job, "failed", 1, 3, 0.0, first_chars(message, 300)));
  EXPECT_EQ(api.result("skills"), json::array());
  // The failed job no longer blocks another.
  script(json::array({notes_step(1), notes_step(2), notes_step(3)}));
  const std::string next =
      api.result("skill.add", add_args("fails", book_md()))["job"].get<std::string>();
  EXPECT_EQ(job_events(api, next).back()["state"], "ready");
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(SkillJobApi, ASpendingLimitStopsTheJobWithItsReason) {
  Output set = harness({"append-event", "--data", home().string(), "limit.set",
                        R"({"action":"stop","max_calls":1,"scope":"day"})"});
  ASSERT_EQ(set.status, 0) << set.text;
  ApiProcess api(home().string());
  const std::string job =
      api.result("skill.add", add_args("limited", book_md()))["job"].get<std::string>();
  std::vector<json> events = job_events(api, job);
  EXPECT_EQ(events.back(), status(job, "stopped", 2, 3, nullptr, "Spending limit reached"));
  EXPECT_EQ(api.result("verify")["ok"], true);
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(SkillJobApi, OneJobAtATimeAndAStopEndsIt) {
  SilentModel model;
  ApiProcess api(home().string());
  const std::string job = start_stalled_job(api, model);
  ASSERT_FALSE(job.empty());
  // Asked, so the builder has reported the first chapter.
  EXPECT_EQ(api.result("skill.job", {{"job", job}}), status(job, "distilling", 1, 3, 0.0));
  EXPECT_EQ(api.error("skill.add", add_args("other", book_md())),
            "A document is already being processed");

  // The stop never waits: the reply shows the state of the moment.
  json stopping = api.result("skill.stop", {{"job", job}});
  EXPECT_TRUE(stopping == status(job, "distilling", 1, 3, 0.0) ||
              stopping == status(job, "stopped", 1, 3, 0.0))
      << stopping.dump();
  std::vector<json> events = job_events(api, job);
  EXPECT_EQ(events.back(), status(job, "stopped", 1, 3, 0.0));
  EXPECT_EQ(api.result("skill.job", {{"job", job}}), events.back());
  EXPECT_EQ(api.result("skills"), json::array());

  // Once it has ended another is accepted.
  configure({{"provider", "mock"}, {"model", "mock"}});
  const std::string next =
      api.result("skill.add", add_args("other", book_md()))["job"].get<std::string>();
  EXPECT_EQ(job_events(api, next).back()["state"], "ready");
  EXPECT_EQ(api.finish(), 0);
}

// At the end of input the core closes: the job is stopped, not waited for.
TEST_F(SkillJobApi, ClosingTheCoreStopsARunningJob) {
  SilentModel model;
  ApiProcess api(home().string());
  const std::string job = start_stalled_job(api, model);
  ASSERT_FALSE(job.empty());
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_EQ(api.finish(), 0);
  // The model would have held its answer for five minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::minutes(2));
  std::vector<json> events;
  for (const json& line : api.lines())
    if (line.contains("event") && line["payload"]["job"] == job)
      events.push_back(line["payload"]);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), status(job, "stopped", 1, 3, 0.0));
}

// The ledger's "skill.added" events: session and data, read from the database itself.
std::vector<std::pair<std::optional<std::string>, json>> skill_added(const fs::path& home) {
  std::vector<std::pair<std::optional<std::string>, json>> out;
  auto key = parse_signing_key(read_text(home / "device.key"));
  if (!key)
    return out;
  auto store = open_store((home / "brenvik.db").string(), std::move(*key));
  if (!store)
    return out;
  auto events = events_of_kind(*store, "skill.added");
  if (events)
    for (const StoredEvent& event : *events)
      out.emplace_back(event.session, json(event.data));
  return out;
}

// A build killed after its folder is in place and before its record: the next start that is
// alone on the data home records it from the folder, in the build's session, once; then the
// skill can be removed and built again as any other.
TEST_F(SkillJobApi, ASkillKilledBeforeItsRecordIsRecordedAtTheNextStartAlone) {
  std::string folder;
  std::string build_session;
  {
    ApiProcess doomed(home().string(), {"--script", script_path().string(), "--hold-skill-record"});
    doomed.result("skill.add", add_args("guide", book_md()));
    auto held = doomed.wait_for([](const json& l) { return l.contains("held"); });
    ASSERT_TRUE(held);
    folder = (*held)["held"];
    for (const json& session : doomed.result("sessions"))
      if (session["title"] == "Skill guide from book.md")
        build_session = session["id"];
    ::kill(doomed.pid(), SIGKILL);
    doomed.finish();
  }
  EXPECT_EQ(folder, (home() / "skills" / "guide").string());
  ASSERT_FALSE(build_session.empty());
  EXPECT_TRUE(skill_added(home()).empty());

  const json expected = {
      {"chapters", kChapters},
      {"index_sha256", hash_hex(read_text(home() / "skills" / "guide" / "SKILL.md"))},
      {"kind", "technical"},
      {"mode", "study"},
      {"name", "guide"},
      {"source", "book.md"},
      {"source_sha256", hash_hex(read_text(book_md()))}};
  for (int start = 0; start < 2; ++start) {
    ApiProcess alone(home().string(), {"--script", script_path().string()});
    json listed = alone.result("skills");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "guide");
    EXPECT_EQ(alone.result("verify")["ok"], true);
    EXPECT_EQ(alone.finish(), 0);
    auto recorded = skill_added(home());
    ASSERT_EQ(recorded.size(), 1u) << "start " << start;
    EXPECT_EQ(recorded[0].first, build_session);
    EXPECT_EQ(recorded[0].second, expected);
  }

  ApiProcess again(home().string(), {"--script", script_path().string()});
  EXPECT_EQ(again.error("skill.add", add_args("guide", book_md())),
            "A skill with that name already exists");
  again.result("skill.remove", {{"name", "guide"}});
  const std::string job =
      again.result("skill.add", add_args("guide", book_md()))["job"].get<std::string>();
  EXPECT_EQ(job_events(again, job).back()["state"], "ready");
  EXPECT_EQ(again.result("verify")["ok"], true);
  EXPECT_EQ(again.finish(), 0);
  EXPECT_EQ(skill_added(home()).size(), 2u);
  // Its own record is the last word on it: the next start adds nothing.
  ApiProcess last(home().string());
  EXPECT_EQ(last.finish(), 0);
  EXPECT_EQ(skill_added(home()).size(), 2u);
}

TEST_F(SkillJobApi, RefusedAddsStartNothing) {
  const std::string book = book_md().string();
  const std::string folder = dir().string();
  fs::create_directories(home() / "skills");
  fs::create_symlink(dir() / "nowhere", home() / "skills" / "taken");
  const std::string bad_name =
      "a skill's name is 1 to 40 lowercase letters, digits or hyphens, such as `ddia` (got `";
  const std::string full_path =
      "the document must be given as a full path, such as "
      "/home/me/book.pdf";
  struct Case {
    json args;
    std::string error;
    json config = json();  // config.json for this case, when given
  };
  const json none = json::object();
  const Case cases[] = {
      {json(), "missing `path`"},
      // The path is checked before the name is read.
      {{{"path", "book.md"}}, full_path},
      {{{"path", ""}, {"name", "a"}}, full_path},
      {{{"path", folder + "/none.md"}}, "there is no file at " + folder + "/none.md"},
      {{{"path", folder}}, folder + " is not a file; choose a document"},
      {{{"path", book}}, "missing `name`"},
      {{{"path", book}, {"name", 7}}, "missing `name`"},
      {{{"path", book}, {"name", " Guide "}}, bad_name + "Guide`)"},
      {{{"path", book}, {"name", "guide"}}, "the mode is `study` or `reference` (got ``)"},
      {{{"path", book}, {"name", "guide"}, {"mode", 1}},
       "the mode is `study` or `reference` (got ``)"},
      {{{"path", book}, {"name", "guide"}, {"mode", " Study "}},
       "the mode is `study` or `reference` (got `Study`)"},
      {{{"path", book}, {"name", "guide"}, {"mode", "study"}},
       "the kind of document is `technical` or `prose` (got ``)"},
      {{{"path", book}, {"name", "guide"}, {"mode", "reference"}, {"kind", "poetry "}},
       "the kind of document is `technical` or `prose` (got `poetry`)"},
      {{{"path", book}, {"name", "taken"}, {"mode", "study"}, {"kind", "prose"}},
       "A skill with that name already exists"},
      {add_args("guide", book_md()), "connect a model first", none},
      {add_args("guide", book_md()), "connect a model first", {{"provider", "mock"}}},
      {add_args("guide", book_md()),
       "unknown provider `nope` (anthropic, openai, mock)",
       {{"provider", "nope"}, {"model", "m"}}},
      {add_args("guide", book_md()),
       "the price file is not valid: ",
       {{"provider", "mock"}, {"model", "mock"}}},
  };

  ApiProcess api(home().string());
  const json ledger = api.result("verify");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    if (!c.config.is_null())
      configure(c.config);
    if (c.error.starts_with("the price file"))
      write_text(home() / "prices.json", "{ broken");
    std::string error = api.error("skill.add", c.args);
    if (c.error.starts_with("the price file"))
      EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    else
      EXPECT_EQ(error, c.error);
  }
  for (const json& args : {json(), json{{"job", 5}}})
    for (const char* method : {"skill.job", "skill.stop"})
      EXPECT_EQ(api.error(method, args), "missing `job`");
  EXPECT_EQ(api.error("skill.stop", {{"job", "skilljob_0000000000000000"}}), "Unknown skill job");
  EXPECT_EQ(api.result("verify"), ledger);
  EXPECT_EQ(api.result("skills"), json::array());
  for (const json& line : api.lines())
    EXPECT_FALSE(line.contains("event")) << line.dump();

  // Nothing was left running: a good request starts at once.
  fs::remove(home() / "prices.json");
  const std::string job =
      api.result("skill.add", add_args("guide", book_md()))["job"].get<std::string>();
  EXPECT_EQ(job_events(api, job).back()["state"], "ready");
  EXPECT_EQ(api.finish(), 0);
}

}  // namespace
}  // namespace brenvik::harness_test
