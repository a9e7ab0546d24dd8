#include "core/providers/sse.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/http/http_client.h"

namespace brenvik::providers {
namespace {

// A body given as chunks, then an end or a read error.
ChunkReader chunks(std::vector<std::string> pieces, std::optional<Error> error = std::nullopt) {
  auto queue = std::make_shared<std::deque<std::string>>(pieces.begin(), pieces.end());
  return [queue, error]() -> Result<std::optional<std::string>> {
    if (!queue->empty()) {
      std::string chunk = std::move(queue->front());
      queue->pop_front();
      return chunk;
    }
    if (error)
      return tl::unexpected(*error);
    return std::nullopt;
  };
}

// Every value of the body as compact JSON texts, or the error that ended it.
std::vector<std::string> values_of(SseReader reader) {
  std::vector<std::string> out;
  while (true) {
    auto value = reader.next_json();
    if (!value) {
      out.push_back("error: " + value.error().message());
      return out;
    }
    if (!*value)
      return out;
    out.push_back(to_json_text(**value));
  }
}

std::vector<std::string> values_of(std::string body) {
  return values_of(SseReader(chunks({std::move(body)})));
}

TEST(Sse, LinesGiveValuesAsTheFormatSays) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string body;
    V values;
  };
  const Case cases[] = {
      {"no space", "data:{\"a\":1}\n", V{R"({"a":1})"}},
      {"one space", "data: {\"a\":1}\n", V{R"({"a":1})"}},
      {"several spaces and a tab", "data: \t  {\"a\":1}\n", V{R"({"a":1})"}},
      {"crlf", "data: {\"a\":1}\r\n", V{R"({"a":1})"}},
      {"space before data", " data: {\"a\":1}\n", V{}},
      {"upper case", "DATA: {\"a\":1}\n", V{}},
      {"event name then empty object", "event: message_start\ndata: {}\n\n", V{"{}"}},
      {"two lines without a blank", "data: 1\ndata: [2]\n", V{"1", "[2]"}},
      {"document split over two lines", "data: {\"a\":\ndata: 1}\n", V{}},
      {"DONE and bare data", "data: [DONE]\ndata:\ndata: \ndata: \"x\"\n", V{"\"x\""}},
      {"comments, ids, retries", ": keep-alive\nid: 7\nretry: 10\n:\n\ndata: true\n", V{"true"}},
      {"carriage returns only", "data: 1\rdata: 2\r", V{}},
      {"lone carriage return inside", "data: 1\rdata: 2\n", V{}},
      {"unfinished last line", "data: 1\ndata: 2", V{"1"}},
      {"trailing text after the document", "data: {} x\n", V{}},
      {"invalid utf-8 in a string",
       "data: \"a\xFF"
       "b\"\n",
       V{"\"a\xEF\xBF\xBD"
         "b\""}},
      {"unicode white space at the end", "data: 5\xE2\x80\x83\n", V{"5"}},
      {"too deep", "data: " + std::string(129, '[') + std::string(129, ']') + "\ndata: 0\n",
       V{"0"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(values_of(c.body), c.values) << c.name;
}

TEST(Sse, DataLinesAreHandedOverWithoutTheirLineEnds) {
  // Chunks that end exactly at a line end, and one that holds several lines.
  SseReader reader(
      chunks({"data: a\r\n", "data:b\n", ": x\ndata:\ndata: c\r\nevent: e\n", "dat", "a: {}\n"}));
  std::vector<std::string> payloads;
  while (true) {
    auto payload = reader.next_data();
    ASSERT_TRUE(payload) << payload.error().message();
    if (!*payload)
      break;
    payloads.emplace_back(**payload);
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{" a", "b", "", " c", " {}"}));
}

TEST(Sse, ChunkBoundariesChangeNothing) {
  // Line ends of both kinds, a comment, and a three-byte character split at every place.
  std::string body =
      ": ping\r\nevent: content_block_delta\r\n"
      "data: {\"text\":\"caf\xC3\xA9 \xE2\x82\xAC\"}\r\n\r\n"
      "data: {\"n\":2}\n\ndata: [DONE]\n";
  std::vector<std::string> whole = values_of(body);
  ASSERT_EQ(whole.size(), 2u);
  for (size_t cut = 0; cut <= body.size(); ++cut)
    for (size_t cut2 = cut; cut2 <= body.size(); cut2 += 7) {
      std::vector<std::string> pieces{body.substr(0, cut), body.substr(cut, cut2 - cut),
                                      body.substr(cut2)};
      std::erase(pieces, std::string());
      EXPECT_EQ(values_of(SseReader(chunks(pieces))), whole) << cut << " " << cut2;
    }
  std::vector<std::string> bytes;
  for (char c : body)
    bytes.emplace_back(1, c);
  EXPECT_EQ(values_of(SseReader(chunks(bytes))), whole);
}

TEST(Sse, ReadErrorsAndOverlongLinesEndTheStream) {
  EXPECT_EQ(values_of(SseReader(chunks({"data: 1\n", "data: 2"}, Error("connection reset")))),
            (std::vector<std::string>{"1",
                                      "error: the connection to the model dropped "
                                      "mid-answer: connection reset"}));
  // A stop keeps its own error, told by its kind and not by its words.
  EXPECT_EQ(values_of(SseReader(chunks({"data: 1\n"}, Error("stopped", ErrorKind::Cancelled)))),
            (std::vector<std::string>{"1", "error: stopped"}));
  EXPECT_EQ(values_of(SseReader(chunks({"data: 1\n"}, Error(std::string(http::kCancelled))))),
            (std::vector<std::string>{"1",
                                      "error: the connection to the model dropped mid-answer: the "
                                      "request was cancelled"}));

  // A line that never ends is refused once it passes the limit; lines under it pass.
  std::vector<std::string> endless(40, std::string(100, 'x'));
  endless.insert(endless.begin(), "data: 1\n");
  EXPECT_EQ(values_of(SseReader(chunks(endless), 1000)),
            (std::vector<std::string>{"1", "error: the model sent a line longer than 1000 bytes"}));
  std::string long_line = "data: \"" + std::string(900, 'y') + "\"\n";
  EXPECT_EQ(values_of(SseReader(chunks({long_line}), 1000)).size(), 1u);

  // Lines of megabytes, read in chunks that cut them anywhere, come out whole between their
  // neighbours; at the default limit a line just past 16 MiB is still refused.
  std::string big(3 << 20, 'z');
  std::string body = "data: 1\ndata: \"" + big + "\"\ndata: \"" + big + "y\"\ndata: 2\n";
  std::vector<std::string> pieces;
  for (size_t at = 0; at < body.size(); at += 65521)
    pieces.push_back(body.substr(at, 65521));
  EXPECT_EQ(values_of(SseReader(chunks(pieces))),
            (std::vector<std::string>{"1", "\"" + big + "\"", "\"" + big + "y\"", "2"}));
  std::vector<std::string> overlong(257, std::string(size_t{1} << 16, 'x'));
  overlong.front() = "data: ";
  EXPECT_EQ(values_of(SseReader(chunks(overlong))),
            (std::vector<std::string>{"error: the model sent a line longer than 16 MiB"}));

  // Finished readers keep their answer.
  SseReader reader(chunks({"data: 1\n"}, Error("gone")));
  ASSERT_TRUE(reader.next_json());
  EXPECT_FALSE(reader.next_json());
  EXPECT_FALSE(reader.next_json());
  SseReader ended(chunks({}));
  EXPECT_FALSE(*ended.next_json());
  EXPECT_FALSE(*ended.next_json());
}

}  // namespace
}  // namespace brenvik::providers
