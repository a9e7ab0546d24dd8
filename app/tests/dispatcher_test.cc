/*
 * Checks the dispatcher's method table against a written list of the front end's method names. The
 * list goes into a set, and its size is checked so that a name typed twice in the list cannot
 * hide. Each table row is then checked for a non-null function and for a name not seen before.
 * Last, the set of offered names must equal the list exactly.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace brenvik::app {
namespace {

// Every name the front end calls, written out here rather than read from the table, so that a
// row lost, renamed or left without its method shows.
TEST(Dispatcher, EveryMethodOfTheLocalSurfaceIsOffered) {
  const std::set<std::string_view> expected = {"sessions",
                                               "session.new",
                                               "session.mode",
                                               "send",
                                               "resume",
                                               "busy",
                                               "events",
                                               "verify",
                                               "approvals",
                                               "decide",
                                               "undo",
                                               "plan",
                                               "level",
                                               "usage",
                                               "budget",
                                               "grants",
                                               "grant.add",
                                               "grant.revoke",
                                               "mcp.list",
                                               "mcp.add",
                                               "mcp.remove",
                                               "mcp.trust",
                                               "memories",
                                               "memory.remove",
                                               "schedules",
                                               "schedule.add",
                                               "schedule.remove",
                                               "devices",
                                               "device.revoke",
                                               "device.pair",
                                               "model.detect",
                                               "model.list_local",
                                               "model.connect_local",
                                               "model.connect_anthropic",
                                               "voice.status",
                                               "voice.configure",
                                               "voice.transcribe",
                                               "voice.speak",
                                               "demo.start",
                                               "status",
                                               "skills",
                                               "skill.estimate",
                                               "skill.add",
                                               "skill.job",
                                               "skill.stop",
                                               "skill.show",
                                               "skill.read",
                                               "skill.active",
                                               "skill.export",
                                               "skill.remove",
                                               "graph.status",
                                               "graph.ensure",
                                               "graph.map",
                                               "graph.build",
                                               "graph.cancel"};
  // A std::set drops repeats, so this count catches a name written twice in the list above. If
  // "skill.job" appeared twice, the set would hold 54 names and the test would stop here, before
  // any comparison with the table.
  ASSERT_EQ(expected.size(), 55u);
  // Collects the table's names as a set, so the final comparison does not depend on the order of
  // the rows.
  std::set<std::string_view> offered;
  for (const MethodRow& row : method_table()) {
    // A row without a function would be offered but could not be called. EXPECT rather than ASSERT
    // lets the loop go on, so every such row is named in one run.
    EXPECT_NE(row.fn, nullptr) << row.name;
    // insert returns false in .second when the name is already present, so a row repeated in the
    // table is reported by its name.
    EXPECT_TRUE(offered.insert(row.name).second) << "twice: " << row.name;
  }
  // Set equality fails both ways: a name the table lacks, and a table row not on the list.
  EXPECT_EQ(offered, expected);
}

}  // namespace
}  // namespace brenvik::app
