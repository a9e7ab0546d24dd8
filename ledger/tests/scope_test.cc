/*
 * Checks Scope serialisation. to_json writes compact JSON with the type tag first and fields in
 * declaration order, and to_value builds a value that is written sorted. from_json and from_value
 * read both back to equal scopes. The reader also accepts the tag anywhere, ignores unknown fields
 * and takes a positional array form. Invalid UTF-8 in a root and malformed input are refused, with
 * messages the tests match by substring.
 */
#include "ledger/scope.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

TEST(Scope, CompactJsonInDeclarationOrder) {
  struct Case {
    Scope scope;
    const char* json;
  };
  // Absent args are omitted while an empty list is written as [], so the two command scopes stay
  // distinct through a round trip.
  const Case cases[] = {
      {Scope{Scope::Path{"/home/u/w", true}}, R"({"type":"path","root":"/home/u/w","write":true})"},
      {Scope{Scope::Command{"git", std::nullopt}}, R"({"type":"command","program":"git"})"},
      {Scope{Scope::Command{"git", std::vector<std::string>{}}},
       R"({"type":"command","program":"git","args":[]})"},
      {Scope{Scope::Command{"git", std::vector<std::string>{"status", "-s"}}},
       R"({"type":"command","program":"git","args":["status","-s"]})"},
      {Scope{Scope::Domain{"example.org"}}, R"({"type":"domain","host":"example.org"})"},
      {Scope{Scope::Tool{"mcp__fs__read"}}, R"({"type":"tool","name":"mcp__fs__read"})"},
  };
  for (const auto& c : cases) {
    auto json = c.scope.to_json();
    ASSERT_TRUE(json) << json.error().message();
    EXPECT_EQ(*json, c.json);
    auto back = Scope::from_json(*json);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.scope);
    auto value = c.scope.to_value();
    ASSERT_TRUE(value);
    EXPECT_EQ(*Scope::from_value(*value), c.scope);
  }
  // The value form is written sorted, like all event data.
  EXPECT_EQ(to_json_text(*Scope{Scope::Path{"/w", false}}.to_value()),
            R"({"root":"/w","type":"path","write":false})");
  // With no args, the value has no args key at all rather than a null one.
  Scope no_args{Scope::Command{"git", std::nullopt}};
  EXPECT_FALSE(no_args.to_value()->contains("args"));
}

TEST(Scope, InvalidUtf8RootIsRefused) {
  // A 0xFF byte cannot appear in UTF-8, so both writers refuse this root with the same message.
  Scope s{Scope::Path{"/w/\xFF", false}};
  ASSERT_FALSE(s.to_json());
  EXPECT_EQ(s.to_json().error().message(), "path contains invalid UTF-8 characters");
  ASSERT_FALSE(s.to_value());
  EXPECT_EQ(s.to_value().error().message(), "path contains invalid UTF-8 characters");
}

TEST(Scope, ReadsTagAnywhereAndOtherForms) {
  auto s = Scope::from_json(R"({"write":false,"extra":1,"root":"/w","type":"path"})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (Scope{Scope::Path{"/w", false}}));
  // args set to null reads the same as absent args.
  s = Scope::from_json(R"({"type":"command","program":"git","args":null})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (Scope{Scope::Command{"git", std::nullopt}}));
  // The array form is the tag followed by the fields by position, and a command's args may be left
  // off.
  s = Scope::from_json(R"(["command","git",["log"]])");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (Scope{Scope::Command{"git", std::vector<std::string>{"log"}}}));
  s = Scope::from_json(R"(["command","git"])");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (Scope{Scope::Command{"git", std::nullopt}}));
  s = Scope::from_json(R"(["path","/w",true])");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (Scope{Scope::Path{"/w", true}}));
  s = Scope::from_json(R"(["tool","t"])");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (Scope{Scope::Tool{"t"}}));
}

TEST(Scope, RefusesMalformedScopes) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Each message is matched as a substring, so these cases fix the error kind and field name but
  // not the position text. A repeated field is refused rather than the last one winning.
  const Case cases[] = {
      {R"({"root":"/w","write":true})", "missing field `type`"},
      {R"({"type":"file","root":"/w"})",
       "unknown variant \"file\", expected one of `path`, `command`, `domain`, `tool`"},
      {R"({"type":"path","root":"/w"})", "missing field `write`"},
      {R"({"type":"path","root":"/w","write":"yes"})", "invalid type"},
      {R"({"type":"command"})", "missing field `program`"},
      {R"({"type":"command","program":"git","args":"status"})", "invalid type"},
      {R"({"type":"command","program":"git","args":[1]})", "invalid type"},
      {R"({"type":"domain"})", "missing field `host`"},
      {R"({"type":"tool"})", "missing field `name`"},
      {R"({"type":"tool","name":"a","name":"b"})", "duplicate field `name`"},
      {R"("path")", "invalid type"},
      {R"(["path","/w"])", "invalid length"},
      {R"(["path","/w","yes"])", "invalid type"},
      {R"([])", "invalid length"},
      {R"(["nope","x"])", "unknown variant"},
      {"{", "EOF"},
  };
  for (const auto& c : cases) {
    auto s = Scope::from_json(c.json);
    ASSERT_FALSE(s) << c.json;
    EXPECT_NE(s.error().message().find(c.error), std::string::npos)
        << c.json << " gave " << s.error().message();
  }
}

}  // namespace
}  // namespace brenvik
