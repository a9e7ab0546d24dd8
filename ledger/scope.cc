/*
 * Reads and writes the JSON forms of Scope. Writing goes through to_json for compact text with
 * "type" first, or through to_value for an object value. Both refuse a Path root that is not valid
 * UTF-8. Reading goes through read_scope, which takes either a tagged object or a positional array
 * whose first element is the tag. read_tag turns the tag into the variant index 0 to 3 that both
 * switches rely on.
 */
#include "ledger/scope.h"

#include "base/json_reader.h"
#include "base/utf8.h"

namespace brenvik {
namespace {

// Named in the error for an empty array, and passed to RecordFields::read.
constexpr std::string_view kExpected = "internally tagged enum Scope";
constexpr std::string_view kInvalidRoot = "path contains invalid UTF-8 characters";

Result<std::vector<std::string>> read_args(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::Array)
    return tl::unexpected(node.type_error("a sequence"));
  std::vector<std::string> args;
  args.reserve(node.items.size());
  for (const auto& item : node.items)
    args.push_back(TRY(item.as_string()));
  return args;
}

// A missing member (null pointer) and a JSON null both mean no argument constraint. An empty array
// is different: it is kept and written back as an empty array.
Result<std::optional<std::vector<std::string>>> read_optional_args(const JsonNode* node) {
  if (node == nullptr || node->kind == JsonNode::Kind::Null)
    return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(TRY(read_args(*node)));
}

// The variant index of a tag, or the reader's error naming the four tags.
Result<size_t> read_tag(const JsonNode& node) {
  std::string tag = TRY(node.as_string("a string naming the scope type"));
  // The order of these tags must match the order of Scope's variant alternatives.
  constexpr std::string_view kTags[] = {"path", "command", "domain", "tool"};
  for (size_t i = 0; i < 4; ++i)
    if (tag == kTags[i])
      return i;
  std::string shown;
  write_json_string(shown, tag);
  return tl::unexpected(node.error_here("unknown variant " + shown +
                                        ", expected one of `path`, `command`, `domain`, `tool`"));
}

// The positional forms are ["path", "/srv", true], ["command", "ls"] or ["command", "ls", ["-l"]],
// ["domain", "h"] and ["tool", "t"].
Result<Scope> read_array(const JsonNode& node) {
  if (node.items.empty())
    return tl::unexpected(node.error_here("invalid length 0, expected " + std::string(kExpected)));
  const auto& f = node.items;
  size_t tag = TRY(read_tag(f[0]));
  switch (tag) {
    case 0: {
      TRY(expect_length(node, 3, "struct variant Scope::Path"));
      // One value a statement: leaving an initializer at a failed TRY would skip destroying
      // the values made before it.
      std::string root = TRY(f[1].as_string());
      bool write = TRY(f[2].as_bool());
      return Scope{Scope::Path{std::move(root), write}};
    }
    // Two elements or three pass; any other length gets the three-element error.
    case 1: {
      // The argument list may be left off the end: it is optional.
      if (f.size() != 2)
        TRY(expect_length(node, 3, "struct variant Scope::Command"));
      Scope::Command c{TRY(f[1].as_string()), std::nullopt};
      if (f.size() == 3)
        c.args = TRY(read_optional_args(&f[2]));
      return Scope{std::move(c)};
    }
    case 2:
      TRY(expect_length(node, 2, "struct variant Scope::Domain"));
      return Scope{Scope::Domain{TRY(f[1].as_string())}};
    // read_tag returns only 0 to 3, so the default case is the tool tag.
    default:
      TRY(expect_length(node, 2, "struct variant Scope::Tool"));
      return Scope{Scope::Tool{TRY(f[1].as_string())}};
  }
}

Result<Scope> read_scope(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::Array)
    return read_array(node);
  // Members of other variants may be present; each case reads only the ones it needs.
  auto fields = TRY(RecordFields::read(
      node, {"type", "root", "write", "program", "args", "host", "name"}, kExpected));
  size_t tag = TRY(read_tag(*TRY(fields.require("type"))));
  auto text = [&](std::string_view name) -> Result<std::string> {
    // A missing member fails with require's error, and a non-string value with as_string's error.
    return TRY(fields.require(name))->as_string();
  };
  switch (tag) {
    case 0: {
      Scope::Path p;
      p.root = TRY(text("root"));
      p.write = TRY(TRY(fields.require("write"))->as_bool());
      return Scope{std::move(p)};
    }
    case 1: {
      Scope::Command c;
      c.program = TRY(text("program"));
      c.args = TRY(read_optional_args(fields.find("args")));
      return Scope{std::move(c)};
    }
    case 2:
      return Scope{Scope::Domain{TRY(text("host"))}};
    default:
      return Scope{Scope::Tool{TRY(text("name"))}};
  }
}

}  // namespace

Result<std::string> Scope::to_json() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  if (const auto* p = std::get_if<Path>(&value)) {
    // Only the root is checked; on failure the partly written text is dropped with the local
    // string.
    if (!is_valid_utf8(p->root))
      return fail(std::string(kInvalidRoot));
    w.key("type").string("path").key("root").string(p->root).key("write").boolean(p->write);
  } else if (const auto* c = std::get_if<Command>(&value)) {
    w.key("type").string("command").key("program").string(c->program);
    if (c->args) {
      w.key("args").begin_array();
      for (const auto& arg : *c->args)
        w.string(arg);
      w.end_array();
    }
  } else if (const auto* d = std::get_if<Domain>(&value)) {
    w.key("type").string("domain").key("host").string(d->host);
  } else {
    w.key("type").string("tool").key("name").string(std::get<Tool>(value).name);
  }
  w.end_object();
  return out;
}

Result<JsonValue> Scope::to_value() const {
  JsonValue out = JsonValue::object();
  if (const auto* p = std::get_if<Path>(&value)) {
    if (!is_valid_utf8(p->root))
      return fail(std::string(kInvalidRoot));
    out["type"] = "path";
    out["root"] = p->root;
    out["write"] = p->write;
  } else if (const auto* c = std::get_if<Command>(&value)) {
    out["type"] = "command";
    out["program"] = c->program;
    if (c->args)
      out["args"] = *c->args;
  } else if (const auto* d = std::get_if<Domain>(&value)) {
    out["type"] = "domain";
    out["host"] = d->host;
  } else {
    out["type"] = "tool";
    out["name"] = std::get<Tool>(value).name;
  }
  return out;
}

Result<Scope> Scope::from_json(std::string_view text) {
  // A parse error in the text comes back before any scope reading starts.
  return read_scope(TRY(parse_json_node(text)));
}

Result<Scope> Scope::from_value(const JsonValue& value) {
  // An already built value goes through the same read_scope as text does.
  return read_scope(JsonNode::from_value(value));
}

}  // namespace brenvik
