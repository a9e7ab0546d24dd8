/*
 * Table-driven tests of the tool argument helpers (required_str, string_items, parse_package_list,
 * refuse_nul) and the path helpers (os_error_text, resolve_path). Each case pairs an input with an
 * expected Result: either a value, or a failure whose message must match exactly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/tools/arguments.h"
#include "core/tools/paths.h"
#include "store/tests/test_store.h"

namespace brenvik::tools {
namespace {

namespace fs = std::filesystem;

// Results compared by their value, or by their error's text.
template <typename T>
void expect_same(const Result<T>& actual, const Result<T>& expected) {
  // This is an assert, so the dereferences below are reached only when both hold a value or both
  // hold an error. When the actual result failed, its message is printed.
  ASSERT_EQ(actual.has_value(), expected.has_value()) << (actual ? "" : actual.error().message());
  if (expected)
    EXPECT_EQ(*actual, *expected);
  else
    EXPECT_EQ(actual.error().message(), expected.error().message());
}

// Only a JSON string under the key counts, and an empty string is a value. Numbers, null, arrays,
// a missing key, and arguments that are not an object all fail with the same message.
TEST(Arguments, RequiredStr) {
  struct Case {
    const char* arguments;
    Result<std::string> expected;
  };
  const Result<std::string> missing = fail("missing argument `path`");
  const Case cases[] = {
      {R"({"path": "a"})", std::string("a")},
      {R"({"path": ""})", std::string()},
      {R"({"path": 5})", missing},
      {R"({"path": null})", missing},
      {R"({"path": ["a"]})", missing},
      {R"({})", missing},
      {R"(["path"])", missing},
      {R"("path")", missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    expect_same(required_str(JsonValue::parse(c.arguments), "path"), c.expected);
  }
}

// Only string elements are kept, in order, and nested arrays are not entered. A value that is not
// an array gives an empty list.
TEST(Arguments, StringItemsSkipOtherElements) {
  EXPECT_EQ(string_items(JsonValue::parse(R"(["a", 1, null, "b", ["c"]])")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(string_items(JsonValue("a")).empty());
}

// Extras in brackets and the ==, >= and ~= specifiers are accepted, and duplicates are kept. A
// missing or non-array `packages` gives an empty list rather than an error. Non-string elements
// are skipped, so the 3 is passed over and "-e" is the name reported. A name of 120 characters
// passes and 121 fails. Empty names, spaces, slash, colon, semicolon, quote, non-ASCII bytes and a
// leading dot are all refused.
TEST(Arguments, PackageList) {
  const std::string name120(120, 'a');
  const std::string name121(121, 'a');
  auto refused = [](const std::string& name) -> Result<std::vector<std::string>> {
    return fail("`" + name +
                "` is not a plain package name. Give names as on PyPI, optionally with a version: "
                "numpy, scipy==1.14.1");
  };
  struct Case {
    JsonValue arguments;
    Result<std::vector<std::string>> expected;
  };
  const Case cases[] = {
      {{{"packages", {"numpy", "scipy==1.14.1", "requests[socks]>=2", "torch~=2.3", "numpy"}}},
       std::vector<std::string>{"numpy", "scipy==1.14.1", "requests[socks]>=2", "torch~=2.3",
                                "numpy"}},
      {{{"packages", "numpy"}}, std::vector<std::string>{}},
      {JsonValue::object(), std::vector<std::string>{}},
      {{{"packages", {"numpy", 3, "-e"}}}, refused("-e")},
      {{{"packages", {name120}}}, std::vector<std::string>{name120}},
      {{{"packages", {name121}}}, refused(name121)},
      {{{"packages", {""}}}, refused("")},
      {{{"packages", {"a b"}}}, refused("a b")},
      {{{"packages", {"a/b"}}}, refused("a/b")},
      {{{"packages", {"a:b"}}}, refused("a:b")},
      {{{"packages", {"a;b"}}}, refused("a;b")},
      {{{"packages", {"a'b"}}}, refused("a'b")},
      {{{"packages", {"caf\xc3\xa9"}}}, refused("caf\xc3\xa9")},
      {{{"packages", {".hidden"}}}, refused(".hidden")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    expect_same(parse_package_list(c.arguments), c.expected);
  }
}

TEST(Arguments, NulIsRefusedNamingTheArgument) {
  // The explicit length 4 keeps the embedded NUL; built from a plain char pointer, the string
  // would end at "ls".
  auto refused = refuse_nul("program", std::string("ls\0x", 4));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "argument `program` holds a NUL character");
  EXPECT_TRUE(refuse_nul("program", "ls"));
}

TEST(Paths, OsErrorText) {
  // The text is the system's message for the error number followed by " (os error N)"; 2 is ENOENT
  // on Linux.
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

// The workspace is canonicalised so expected strings carry no symlinks. Components that do not
// exist are accepted unless a ".." follows them: "a/../a/x" works because `a` exists, while
// "a/zz/.." fails. Symlinks are followed even out of the workspace, so link/passwd becomes
// /etc/passwd. An empty path gives the workspace itself; "." parts, doubled and trailing slashes,
// and a trailing slash on the workspace are all dropped.
TEST(Paths, ResolvePath) {
  brenvik::testing::TempDir dir;
  const fs::path w = fs::canonical(dir.path()) / "w";
  fs::create_directories(w / "a");
  fs::create_directory_symlink("/etc", w / "link");
  const std::string ws = w.string();
  struct Case {
    fs::path workspace;
    std::string path;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {w, "a/b/c", ws + "/a/b/c"},
      {w, ws + "/a/../a/x", ws + "/a/x"},
      {w, "a/zz/../x", fail("path does not resolve: a/zz/../x")},
      {w, "a/zz/..", fail("path does not resolve: a/zz/..")},
      {w, "link/passwd", std::string("/etc/passwd")},
      {w, "/", std::string("/")},
      {w, "", ws},
      {w, "./a/./n", ws + "/a/n"},
      {w, "a//n/", ws + "/a/n"},
      {fs::path(ws + "/"), "a", ws + "/a"},
      {w, std::string("a\0b", 3), fail("argument `path` holds a NUL character")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = resolve_path(c.workspace, c.path);
    if (c.expected) {
      ASSERT_TRUE(resolved) << resolved.error().message();
      EXPECT_EQ(resolved->string(), *c.expected);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().message(), c.expected.error().message());
      // Each failing case here is reported as InvalidInput, including the NUL refusal.
      EXPECT_TRUE(resolved.error().is(ErrorKind::InvalidInput));
    }
  }
}

}  // namespace
}  // namespace brenvik::tools
