/*
 * Implements the local surface's grant, memory and schedule methods. Each takes the LocalApi and a
 * JSON parameter object, checks its parameters, calls one store function on api.store(), and
 * returns a JSON reply, or the first failure that TRY passes back. Adding a grant turns its kind
 * and value into a Scope through grant_scope. Listing grants marks each one active or not against
 * a single clock reading. Ids and minute counts arrive as JsonInteger and are range-checked before
 * they reach the store.
 */
#include "app/access_methods.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/local_api.h"
#include "app/params.h"
#include "base/ascii.h"
#include "base/id.h"
#include "base/real_path.h"
#include "base/shown_value.h"
#include "base/utf8.h"
#include "ledger/policy.h"
#include "store/grants.h"
#include "store/memories.h"
#include "store/schedules.h"

namespace brenvik::app {
namespace {

// The number of most recent memories that method_memories asks the store for.
constexpr uint32_t kMemoryListLimit = 500;

JsonValue ok_reply() {
  return JsonValue{{"ok", true}};
}

// The words of a text split at Unicode white space.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = 0;
    // Bytes that are not valid UTF-8 never split a word and are kept in it as they are; the loop
    // relies on decode_utf8 moving pos past what it read.
    bool valid = decode_utf8(text, pos, c);
    // Runs of white space give one split, because an empty word is never pushed: "ls  -la" gives
    // {"ls", "-la"}.
    if (valid && is_white_space(c)) {
      if (!word.empty())
        words.push_back(std::move(word));
      // After the move the string's contents are unspecified, so it is cleared before the next
      // word is built.
      word.clear();
    } else {
      word.append(text.substr(start, pos - start));
    }
  }
  if (!word.empty())
    words.push_back(std::move(word));
  return words;
}

// A path must resolve through real_path to an existing folder, a command's first word is its
// program, and a domain is lowercased in ASCII; any other kind fails.
Result<Scope> grant_scope(const std::string& kind, const std::string& value,
                          const JsonValue& params) {
  if (kind == "path") {
    std::optional<std::string> root = real_path(value);
    if (!root)
      return fail("the folder " + shown_value(value) + " does not exist", ErrorKind::NotFound);
    return Scope{Scope::Path{*root, optional_flag(params, "write")}};
  }
  if (kind == "command") {
    std::vector<std::string> words = words_of(value);
    if (words.empty())
      return fail("missing program", ErrorKind::InvalidInput);
    std::string program = std::move(words.front());
    words.erase(words.begin());
    std::optional<std::vector<std::string>> args;
    // A lone program leaves args as nullopt rather than an empty list: "git" gives no args, while
    // "git status" gives {"status"}.
    if (!words.empty())
      args = std::move(words);
    return Scope{Scope::Command{std::move(program), std::move(args)}};
  }
  if (kind == "domain")
    return Scope{Scope::Domain{ascii_lower(value)}};
  return fail("unknown grant kind `" + shown_value(kind) + "`", ErrorKind::InvalidInput);
}

// A grant with now equal to expires_at is already expired, and one with a budget of 3 is spent
// after 3 uses.
bool grant_active(const Grant& grant, int64_t now) {
  if (grant.revoked)
    return false;
  if (grant.expires_at && now >= *grant.expires_at)
    return false;
  if (grant.budget && grant.used >= *grant.budget)
    return false;
  return true;
}

}  // namespace

Result<JsonValue> method_grants(LocalApi& api, const JsonValue&) {
  int64_t now = now_ms();
  std::vector<Grant> grants = TRY(list_grants(api.store()));
  JsonValue out = JsonValue::array();
  for (const Grant& grant : grants) {
    JsonValue value = TRY(grant_to_value(grant));
    // The stored revoked flag is dropped because active, which takes it into account, replaces it.
    value.erase("revoked");
    value["active"] = grant_active(grant, now);
    out.push_back(std::move(value));
  }
  return out;
}

Result<JsonValue> method_grant_add(LocalApi& api, const JsonValue& params) {
  // value is read before kind, so a request that lacks both reports value.
  std::string value = TRY(get_required_field(params, "value"));
  std::string kind = TRY(get_required_field(params, "kind"));
  Scope scope = TRY(grant_scope(kind, value, params));
  std::optional<int64_t> expires_at;
  if (std::optional<JsonInteger> minutes = integer_param(params, "minutes")) {
    // Checked: a huge number of minutes must not wrap into some other expiry.
    std::optional<int64_t> ms = minutes_to_ms(*minutes);
    int64_t at = 0;
    if (!ms || __builtin_add_overflow(now_ms(), *ms, &at))
      return fail("`minutes` is out of range", ErrorKind::InvalidInput);
    expires_at = at;
  }
  std::optional<uint32_t> budget = count_param(params, "uses");
  Grant grant = TRY(issue_grant(api.store(), scope, expires_at, budget));
  return JsonValue{{"id", grant.id}};
}

Result<JsonValue> method_grant_revoke(LocalApi& api, const JsonValue& params) {
  std::string id = TRY(get_required_field(params, "id"));
  TRY(revoke_grant(api.store(), id));
  return ok_reply();
}

Result<JsonValue> method_memories(LocalApi& api, const JsonValue&) {
  std::vector<Memory> memories = TRY(recent_memories(api.store(), kMemoryListLimit));
  JsonValue out = JsonValue::array();
  for (const Memory& memory : memories)
    out.push_back(memory.to_value());
  return out;
}

Result<JsonValue> method_memory_remove(LocalApi& api, const JsonValue& params) {
  std::optional<JsonInteger> id = integer_param(params, "id");
  if (!id)
    return fail("missing `id`", ErrorKind::InvalidInput);
  std::optional<int64_t> row = id->as_i64();
  // The error prints the sign and magnitude as sent, so an id beyond int64 reads as an unknown
  // memory rather than as bad input.
  if (!row)  // past every row id there can be
    return tl::unexpected(not_found_error("memory " + std::string(id->negative ? "-" : "") +
                                          std::to_string(id->magnitude)));
  TRY(remove_memory(api.store(), *row));
  return ok_reply();
}

Result<JsonValue> method_schedules(LocalApi& api, const JsonValue&) {
  std::vector<Schedule> schedules = TRY(list_schedules(api.store()));
  JsonValue out = JsonValue::array();
  for (const Schedule& schedule : schedules)
    out.push_back(schedule.to_value());
  return out;
}

Result<JsonValue> method_schedule_add(LocalApi& api, const JsonValue& params) {
  std::string workspace = TRY(get_required_field(params, "workspace"));
  std::optional<std::string> path = real_path(workspace);
  if (!path)
    return fail("that folder does not exist", ErrorKind::NotFound);
  std::optional<JsonInteger> every = integer_param(params, "every_minutes");
  // A missing value, zero and a negative all get the same message, so the store only ever receives
  // an interval of at least one minute.
  if (!every || every->negative || every->magnitude == 0)
    return fail("`every_minutes` must be at least 1", ErrorKind::InvalidInput);
  // Checked: a huge interval must not wrap into a negative or tiny one.
  std::optional<int64_t> every_ms = minutes_to_ms(*every);
  if (!every_ms)
    return fail("`every_minutes` is out of range", ErrorKind::InvalidInput);
  std::string prompt = TRY(get_required_field(params, "prompt"));
  // The resolved path is stored rather than the text that was sent, forced into valid UTF-8.
  Schedule schedule = TRY(create_schedule(api.store(), prompt, to_valid_utf8(*path), *every_ms));
  return schedule.to_value();
}

Result<JsonValue> method_schedule_remove(LocalApi& api, const JsonValue& params) {
  std::string id = TRY(get_required_field(params, "id"));
  TRY(remove_schedule(api.store(), id));
  return ok_reply();
}

}  // namespace brenvik::app
