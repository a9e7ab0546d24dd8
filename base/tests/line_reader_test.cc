/*
 * Tests LineReader, which gathers fed bytes and gives back whole lines one at a time, through both
 * the copying feed and the owning feed_owned. A line feed ends a line, and one carriage return
 * just before it is dropped. Bytes after the last feed stay pending and are counted by
 * unfinished(). event_stream_data returns what follows "data:".
 */
#include "base/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvik {
namespace {

// Every line the pieces give, fed one after the other, and the unfinished bytes left.
std::pair<std::vector<std::string>, size_t> lines_of(const std::vector<std::string>& pieces,
                                                     bool moved) {
  LineReader reader;
  std::vector<std::string> lines;
  // piece is taken by value, so feed_owned can move from it without touching the caller's vector.
  for (std::string piece : pieces) {
    if (moved)
      reader.feed_owned(std::move(piece));
    else
      reader.feed(piece);
    // Lines are drained after each feed, since one piece can complete several lines or none.
    while (auto line = reader.next_line())
      lines.emplace_back(*line);
  }
  return {lines, reader.unfinished()};
}

TEST(LineReader, LinesComeWholeHoweverTheBytesAreCut) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> lines;
    size_t unfinished;
  };
  const Case cases[] = {
      {"line feeds", "a\nbb\n\nccc\n", {"a", "bb", "", "ccc"}, 0},
      {"a carriage return before the feed is dropped", "a\r\nb\r\r\n\r\n", {"a", "b\r", ""}, 0},
      {"a lone carriage return ends nothing", "a\rb\n", {"a\rb"}, 0},
      {"an unfinished last line is never given", "a\nbcd", {"a"}, 3},
      {"nothing", "", {}, 0},
  };
  for (const Case& c : cases) {
    // Pieces of 1, 2 and 3 bytes, and one piece larger than the body, check that a "\r\n" split
    // across feeds still drops the "\r".
    for (size_t size : {size_t{1}, size_t{2}, size_t{3}, c.body.size() + 1}) {
      std::vector<std::string> pieces;
      for (size_t at = 0; at < c.body.size(); at += size)
        pieces.push_back(c.body.substr(at, size));
      for (bool moved : {false, true}) {
        auto [lines, unfinished] = lines_of(pieces, moved);
        EXPECT_EQ(lines, c.lines) << c.name << " " << size;
        EXPECT_EQ(unfinished, c.unfinished) << c.name << " " << size;
      }
    }
  }
}

TEST(LineReader, LongLinesAndClearing) {
  LineReader reader(size_t{4} << 20);
  const std::string big(3 << 20, 'z');
  const std::string body = "1\n" + big + "\n" + big + "y\n2\n";
  std::vector<std::string> lines;
  for (size_t at = 0; at < body.size(); at += 65521) {
    reader.feed(body.substr(at, 65521));
    while (auto line = reader.next_line())
      lines.emplace_back(*line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"1", big, big + "y", "2"}));

  reader.feed("half a line");
  EXPECT_EQ(reader.unfinished(), 11u);
  // clear() drops the pending bytes, so the next feed starts a fresh line.
  reader.clear();
  EXPECT_EQ(reader.unfinished(), 0u);
  reader.feed("new\n");
  EXPECT_EQ(reader.next_line(), "new");
  EXPECT_EQ(reader.next_line(), std::nullopt);
}

TEST(LineReader, EventStreamDataIsWhatFollowsTheColon) {
  EXPECT_EQ(event_stream_data("data: {\"a\":1}"), " {\"a\":1}");
  EXPECT_EQ(event_stream_data("data:x"), "x");
  EXPECT_EQ(event_stream_data("data:"), "");
  // Only a lowercase "data:" at the very start counts, so a leading space, a missing colon or
  // another field gives nullopt.
  for (const char* other : {"event: message", ": comment", "Data: x", " data: x", "", "data"})
    EXPECT_EQ(event_stream_data(other), std::nullopt) << other;
}

}  // namespace
}  // namespace brenvik
