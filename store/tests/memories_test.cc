/*
 * Tests memories kept in the store. A commit appends an agent event whose data holds only the hash
 * of the text, and stores the text as a blob and as a row that the full-text index picks up. A
 * search turns free text into a match expression with memory_match_query: each word is quoted, the
 * words are joined with OR, and every other character is dropped. Results are ranked and cut to a
 * limit. Removal is logged as a human event and fails on an unknown id.
 */
#include "store/memories.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ledger/hash.h"
#include "store/tests/state_fixture.h"

namespace brenvik::testing {
namespace {

using MemoriesTest = StateTest;

// Keeps the result order, so comparisons also check ranking and recency order.
std::vector<std::string> texts(const std::vector<Memory>& memories) {
  std::vector<std::string> out;
  for (const auto& m : memories)
    out.push_back(m.text);
  return out;
}

// Operator words such as AND, NOT and NEAR come out as plain quoted words, repeated words are
// kept, and input with no word characters gives an empty expression.
TEST(MemoryMatchQuery, QuotesEveryWordAndDropsSyntax) {
  struct Case {
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"git push, rebase?", R"("git" OR "push" OR "rebase")"},
      {"don't", R"("don" OR "t")"},
      {"", ""},
      {" ,.?!\"'*()-+:^ ", ""},
      {"a AND b OR NOT c NEAR(d e)",
       R"("a" OR "AND" OR "b" OR "OR" OR "NOT" OR "c" OR "NEAR" OR "d" OR "e")"},
      {"\"quoted\" col:val* ^start", R"("quoted" OR "col" OR "val" OR "start")"},
      {"x x", R"("x" OR "x")"},
      {"Café naïve", "\"Caf\xC3\xA9\" OR \"na\xC3\xAFve\""},
      {"Привет, мир",
       "\"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\" OR \"\xD0\xBC\xD0\xB8\xD1\x80\""},
      // Arabic-Indic digits (Nd), a Roman numeral (Nl) and a superscript two (No) are word parts.
      {"\xD9\xA3\xD9\xA4 \xE2\x85\xAB x\xC2\xB2",
       "\"\xD9\xA3\xD9\xA4\" OR \"\xE2\x85\xAB\" OR \"x\xC2\xB2\""},
      // Ill-formed bytes separate words and never reach the expression.
      {"ab\xFF"
       "cd",
       R"("ab" OR "cd")"},
  };
  // Printing the query shows which case failed.
  for (const auto& c : cases)
    EXPECT_EQ(memory_match_query(c.query), c.expected) << c.query;
}

TEST_F(MemoriesTest, CommitRecordsEventBlobAndRow) {
  std::string session = add_session();
  auto m = commit_memory(store(), session, "the deploy key lives in vault");
  ASSERT_TRUE(m) << m.error().message();
  // source_seq is the seq of the event the commit appended, which is now the ledger head.
  EXPECT_EQ(m->source_seq, head_seq());
  EventBody event = last_event();
  EXPECT_EQ(event.kind, "memory.committed");
  EXPECT_EQ(event.actor.t, "agent");
  EXPECT_EQ(event.session, session);
  // The event carries the hash of the text instead of the text itself.
  EXPECT_EQ(data_text(event), "{\"text\":\"" + hash_hex("the deploy key lives in vault") + "\"}");
  EXPECT_EQ(event.ts, m->created_at);

  // Only one word has to match, since the words are joined with OR; case and the question mark do
  // not matter.
  auto found = search_memories(store(), "where is the VAULT?", 10);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front(), *m);
  // The JSON keys come out in alphabetical order.
  EXPECT_EQ(to_json_text(m->to_value()), "{\"created_at\":" + std::to_string(m->created_at) +
                                             ",\"id\":" + std::to_string(m->id) +
                                             ",\"source_seq\":" + std::to_string(m->source_seq) +
                                             ",\"text\":\"the deploy key lives in vault\"}");

  // The same text twice: two memories, two events, one blob.
  ASSERT_TRUE(commit_memory(store(), session, "the deploy key lives in vault"));
  EXPECT_EQ(events_of_kind("memory.committed"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM memories"), 2);
  // Each commit adds its own row and event, but the identical text is stored as a single blob.
  EXPECT_EQ(count("SELECT count(*) FROM blobs"), 1);
}

TEST_F(MemoriesTest, RecentNewestFirst) {
  std::string session = add_session();
  for (const char* text : {"one", "two", "three"})
    ASSERT_TRUE(commit_memory(store(), session, text));
  // A limit of 2 returns the two latest commits, newest first; a limit above the count returns all
  // three.
  EXPECT_EQ(texts(*recent_memories(store(), 2)), (std::vector<std::string>{"three", "two"}));
  EXPECT_EQ(texts(*recent_memories(store(), 10)),
            (std::vector<std::string>{"three", "two", "one"}));
}

TEST_F(MemoriesTest, SearchAcrossScriptsAndCase) {
  std::string session = add_session();
  const char* notes[] = {
      "Plain ASCII note about Rebase",
      "Le caf\xC3\xA9 est tr\xC3\xA8s BON",  // accented Latin
      "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2 \xD0\xBC\xD0\xB8\xD1\x80",  // ПРИВЕТ мир
      "unrelated words only",
  };
  for (const char* note : notes)
    ASSERT_TRUE(commit_memory(store(), session, note));
  struct Case {
    const char* query;
    const char* finds;
  };
  // Each query differs in case from its note and must find that note alone; the trailing "!" in
  // the last query is dropped as syntax.
  const Case cases[] = {
      {"REBASE", notes[0]},
      {"rebase", notes[0]},
      {"CAF\xC3\x89", notes[1]},                                       // CAFÉ
      {"tr\xC3\x88s", notes[1]},                                       // trÈs
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", notes[2]},  // привет
      {"\xD0\x9C\xD0\x98\xD0\xA0!", notes[2]},                         // МИР!
  };
  for (const auto& c : cases) {
    auto found = search_memories(store(), c.query, 10);
    ASSERT_TRUE(found) << c.query << ": " << found.error().message();
    EXPECT_EQ(texts(*found), std::vector<std::string>{c.finds}) << c.query;
  }
}

TEST_F(MemoriesTest, QuerySyntaxNeverReachesTheIndex) {
  std::string session = add_session();
  ASSERT_TRUE(commit_memory(store(), session, "NEAR the AND gate, NOT far"));
  ASSERT_TRUE(commit_memory(store(), session, "col val start"));
  // Each of these would be query syntax if passed through raw; the search must not fail on any of
  // them.
  for (const char* query : {"\"", "AND", "NOT", "NEAR(", "a OR", "col:val", "val*", "^start", "(((",
                            "-x", "\"unterminated", "{col}: x", "a + b"}) {
    auto found = search_memories(store(), query, 10);
    EXPECT_TRUE(found) << query << ": " << found.error().message();
  }
  // NOT is searched as an ordinary word, so it finds the note that contains it.
  EXPECT_EQ(search_memories(store(), "NOT", 10)->size(), 1u);
  // col:val is split into "col" OR "val", which finds the second note.
  EXPECT_EQ(search_memories(store(), "col:val", 10)->size(), 1u);
  // Queries without words find nothing and touch nothing.
  EXPECT_TRUE(search_memories(store(), "", 10)->empty());
  EXPECT_TRUE(search_memories(store(), "?!.,", 10)->empty());
  // A very long query is cut to its first words.
  std::string many = "gate";
  // The query ends up with 20001 words. Only the first 256 are kept, so "gate", the first word,
  // still finds its note.
  for (int i = 0; i < 20000; ++i)
    many += " w" + std::to_string(i);
  auto found = search_memories(store(), many, 10);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->size(), 1u);
  std::string match = memory_match_query(many + " far");
  // 256 kept words with two quote marks each, which gives 512; "far", appended after the cut, is
  // gone.
  EXPECT_EQ(std::count(match.begin(), match.end(), '"'), 2 * 256);
  EXPECT_EQ(match.find("far"), std::string::npos);
}

TEST_F(MemoriesTest, RankAndLimit) {
  std::string session = add_session();
  ASSERT_TRUE(commit_memory(store(), session, "alpha"));
  ASSERT_TRUE(commit_memory(store(), session, "alpha beta alpha beta"));
  ASSERT_TRUE(commit_memory(store(), session, "gamma"));
  auto found = search_memories(store(), "alpha beta", 10);
  ASSERT_TRUE(found);
  // The note that holds both words twice ranks above the one that holds alpha once, and gamma
  // matches neither word.
  EXPECT_EQ(texts(*found), (std::vector<std::string>{"alpha beta alpha beta", "alpha"}));
  EXPECT_EQ(search_memories(store(), "alpha beta", 1)->size(), 1u);
}

TEST_F(MemoriesTest, RemoveDropsFromSearchAndRecordsEvent) {
  std::string session = add_session();
  auto m = commit_memory(store(), session, "forget me");
  ASSERT_TRUE(m);
  ASSERT_TRUE(remove_memory(store(), m->id));
  EventBody event = last_event();
  EXPECT_EQ(event.kind, "memory.removed");
  EXPECT_EQ(event.actor.t, "human");
  // Removal is a human act outside any session, so the event has no session.
  EXPECT_EQ(event.session, std::nullopt);
  EXPECT_EQ(data_text(event), "{\"memory_id\":" + std::to_string(m->id) + "}");
  EXPECT_TRUE(search_memories(store(), "forget", 10)->empty());
  uint64_t head = head_seq();
  auto again = remove_memory(store(), m->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "not found: memory " + std::to_string(m->id));
  // The failed second removal leaves the ledger head where it was.
  EXPECT_EQ(head_seq(), head);
}

}  // namespace
}  // namespace brenvik::testing
