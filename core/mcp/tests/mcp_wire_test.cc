/*
 * Tests the wire helpers: request and notification text, the result or error read from a reply,
 * the text and flag read from a tool result, and McpReplyReader, which is fed raw bytes and picks
 * out the reply to one request id. The reader tests feed log lines, notifications, server
 * requests, stale replies and partial lines in both framings, and check that next_reply passes
 * over all but the reply it waits for and leaves later lines buffered for the next request.
 */
#include "core/mcp/mcp_wire.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"

namespace brenvik {
namespace {

// value() throws if a text does not parse, so each input here must be valid JSON.
JsonValue json(std::string_view text) {
  return parse_json(text).value();
}

TEST(McpWire, MessagesAreCompactWithMembersInKeyOrder) {
  // Compared as exact text: keys sorted, no whitespace.
  EXPECT_EQ(
      mcp_request_text(1, "initialize", mcp_initialize_params()),
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
      R"("clientInfo":{"name":"brenvik","version":"0.1.0"},"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(mcp_request_text(2, "tools/list", JsonValue::object()),
            R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  // A notification carries neither id nor params.
  EXPECT_EQ(mcp_notification_text("notifications/initialized"),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

TEST(McpWire, ReplyResultAndErrors) {
  EXPECT_EQ(reply_result(json(R"({"id":1,"result":{"a":1}})")).value(), json(R"({"a":1})"));
  // A reply with neither result nor error gives a null result, not an error.
  EXPECT_EQ(reply_result(json(R"({"id":1})")).value(), JsonValue());
  EXPECT_EQ(reply_result(json(R"({"id":1,"error":{"code":-1,"message":"no such tool"}})"))
                .error()
                .message(),
            "no such tool");
  // An error member that is not an object with a string message falls back to a generic message.
  for (auto text : {R"({"error":{"message":5}})", R"({"error":"bad"})", R"({"error":null})"})
    EXPECT_EQ(reply_result(json(text)).error().message(), "the server returned an error") << text;
}

TEST(McpWire, ToolResultTextAndFlag) {
  struct Case {
    std::string result;
    std::string text;
    bool ok;
  };
  // Only text items count, joined by newlines; ok is false only when isError is the JSON boolean
  // true; a text item without text adds an empty line; content that is missing or not an array
  // gives empty text with ok.
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"one"},{"type":"image","data":"AAAA"},
          {"type":"text","text":"two"}]})",
       "one\ntwo", true},
      {R"({"content":[{"type":"text","text":"bad"}],"isError":true})", "bad", false},
      {R"({"content":[{"type":"text","text":"x"}],"isError":"true"})", "x", true},
      {R"({"content":[{"type":"text"},{"type":"text","text":"b"}]})", "\nb", true},
      {R"({"content":"text"})", "", true},
      {R"({})", "", true},
      {R"(null)", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp_tool_result(json(c.result)), (McpToolResult{c.text, c.ok})) << c.result;
  }
}

TEST(McpReplyReader, FindsTheReplyAmongEverythingElse) {
  McpReplyReader reader(McpFraming::Lines);
  reader.feed("starting up\n");  // a log line
  reader.feed(R"({"jsonrpc":"2.0","method":"notifications/x"})"
              "\n");  // a notification
  reader.feed(R"({"id":7,"jsonrpc":"2.0","method":"ping"})"
              "\n");  // a request of its own
  reader.feed(R"({"id":2,"result":"late"})"
              "\n");  // an abandoned reply
  // The string id "3" does not match the numeric id 3.
  reader.feed(R"({"id":"3","result":"string id"})"
              "\n");
  // A fractional id does not match either; a CRLF ending is accepted.
  reader.feed(R"({"id":3.5,"result":"fraction"})"
              "\r\n");
  reader.feed(R"({"id":3,"res)");
  // next_reply gives an expected holding an optional: the optional is empty while the matching
  // line is incomplete.
  auto none = reader.next_reply(3);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // the reply's line has not ended
  // Ends the pending line; the bytes after it, the reply to id 4, stay buffered.
  reader.feed("ult\":\"yes\"}\r\n{\"id\":4,\"result\":\"next\"}\n");
  auto found = reader.next_reply(3);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((**found)["result"], "yes");
  auto next = reader.next_reply(4);  // what followed stays for the next request
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((**next)["result"], "next");
}

TEST(McpReplyReader, EventStreamTakesDataLines) {
  McpReplyReader reader(McpFraming::EventStream);
  // In event-stream framing only `data:` lines count, with the whitespace around their payload
  // trimmed; event lines, comments, bare JSON lines and data that does not parse are passed over.
  reader.feed(
      "event: message\n"
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n"
      ": a comment\n"
      "data:not json\n"
      "{\"id\":1,\"result\":\"not a data line\"}\n"
      "data: \t{\"id\":1,\"result\":\"reply\"}  \r\n\n");
  auto found = reader.next_reply(1);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((**found)["result"], "reply");
}

// A server numbers its own requests apart from ours, so one may carry the id of the request we
// wait on: it has a method, and a reply never does.
TEST(McpReplyReader, AServerRequestWithOurIdIsNotTheReply) {
  for (auto framing : {McpFraming::Lines, McpFraming::EventStream}) {
    std::string prefix = framing == McpFraming::Lines ? "" : "data: ";
    McpReplyReader reader(framing);
    reader.feed(prefix + R"({"id":2,"jsonrpc":"2.0","method":"ping"})" + "\n");
    reader.feed(prefix + R"({"id":2,"jsonrpc":"2.0","method":"roots/list","params":{}})" + "\n");
    reader.feed(prefix + R"({"id":2,"jsonrpc":"2.0","result":{"tools":[]}})" + "\n");
    auto found = reader.next_reply(2);
    ASSERT_TRUE(found && *found);
    // The two server requests carry id 2 but also a method, so they are skipped; the third, with a
    // result, is the reply.
    EXPECT_EQ(**found, json(R"({"id":2,"jsonrpc":"2.0","result":{"tools":[]}})"));
  }
}

TEST(McpReplyReader, LinesOverTheLimitFailAndAreSkipped) {
  McpReplyReader reader(McpFraming::Lines);
  // 1 << 20 is 1048576 bytes, fed with no newline; 40 chunks come to 40 MiB, more than enough to
  // pass the 16 MiB bound.
  std::string chunk(1 << 20, 'x');
  bool failed = false;
  for (int i = 0; i < 40 && !failed; ++i) {
    reader.feed(chunk);
    auto r = reader.next_reply(1);
    if (!r) {
      EXPECT_EQ(r.error().message(), "a line longer than 16 MiB");
      failed = true;
    }
  }
  ASSERT_TRUE(failed);
  EXPECT_LE(reader.buffered(), chunk.size());  // memory stays bounded
  // One more chunk then ends the overlong line, followed by a reply on a line of its own.
  reader.feed(chunk + "\n{\"id\":2,\"result\":1}\n");
  auto r = reader.next_reply(2);
  ASSERT_TRUE(r && *r);  // the rest of the long line is dropped, the next line read
}

TEST(McpReplyReader, LinesOfChildrenMustBeUtf8) {
  McpReplyReader lines(McpFraming::Lines);
  // In line framing a line that is not valid UTF-8 fails the call, even though a valid reply
  // follows it.
  lines.feed("\xff\xfe log\n{\"id\":1,\"result\":1}\n");
  auto r = lines.next_reply(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a line that is not valid UTF-8");

  McpReplyReader events(McpFraming::EventStream);
  events.feed("data: \xff\ndata: {\"id\":1,\"result\":1}\n");
  auto e = events.next_reply(1);
  EXPECT_TRUE(e && *e);  // a data line that does not parse is skipped
}

}  // namespace
}  // namespace brenvik
