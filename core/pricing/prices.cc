/*
 * Parses a JSON price table, converts each dollar figure straight from its number token into
 * integer micro-dollars per million tokens, and prices one model answer from it. parse_prices
 * first reads the structure, checking only that figures are numbers, then converts prices and days
 * row by row and stops at the first bad row. load_prices falls back to the table the program
 * carries when the data home has no prices.json. price_call picks a row, rounds each amount and
 * sums with saturation, and usage_event_data packs the answer's usage and the cost for the ledger.
 */
#include "core/pricing/prices.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "base/json_reader.h"
#include "base/regular_file.h"
#include "base/utf8.h"

namespace brenvik::pricing {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr int64_t kMsPerDay = 86'400'000;
// A price file is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxPriceFileBytes = 16u << 20;

// Caps a 128-bit intermediate at the largest 64-bit value instead of letting the cast wrap.
uint64_t saturate(unsigned __int128 value) {
  return value > kMaxU64 ? kMaxU64 : static_cast<uint64_t>(value);
}

// The digits as a number, saturating.
uint64_t digits_value(std::string_view digits) {
  // More than 20 digits always exceeds the 20-digit uint64_t maximum. At most 20 digits fit in 128
  // bits, so the loop cannot overflow. Callers pass ASCII digits only.
  if (digits.size() > 20)
    return kMaxU64;
  unsigned __int128 value = 0;
  for (char c : digits)
    value = value * 10 + static_cast<unsigned>(c - '0');
  return saturate(value);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A date piece: an optional "+", then digits only, within the signed 64-bit range.
std::optional<int64_t> date_piece(std::string_view piece) {
  // The only sign accepted is "+". A "-" fails the digit check, so no piece is negative.
  if (!piece.empty() && piece.front() == '+')
    piece.remove_prefix(1);
  // An empty piece, as in "2026--01", fails, and so does a lone "+".
  if (piece.empty())
    return std::nullopt;
  int64_t value = 0;
  for (char c : piece) {
    if (!is_digit(c))
      return std::nullopt;
    // The check runs before the multiply so value × 10 + digit stays within INT64_MAX. For
    // example, value 922337203685477580 accepts digit 7, reaching exactly the maximum, but rejects
    // digit 8.
    if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10)
      return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Splits on every dash and needs exactly three pieces. "2026-01-31" passes, while "2026-01" and
// "-2026-01-31" (four pieces) fail. Month and day ranges are left to day_ms.
std::optional<int64_t> parse_day(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t dash = text.find('-', start);
    pieces.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos)
      break;
    start = dash + 1;
  }
  if (pieces.size() != 3)
    return std::nullopt;
  std::optional<int64_t> year = date_piece(pieces[0]);
  std::optional<int64_t> month = date_piece(pieces[1]);
  std::optional<int64_t> day = date_piece(pieces[2]);
  if (!year || !month || !day)
    return std::nullopt;
  return day_ms(*year, *month, *day);
}

// Only the node's kind is checked here, so a non-number figure fails while the structure is read,
// before any row is converted.
Result<uint64_t> price_figure(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::Number)
    return tl::unexpected(node.type_error("f64"));
  return 0;  // converted once the whole file has been read
}

// These pointers point into the parsed JSON tree and are valid only while that tree lives, which
// is within parse_prices.
struct RowNodes {
  std::string model;
  std::string from;
  const JsonNode* input = nullptr;
  const JsonNode* output = nullptr;
  const JsonNode* cache_read = nullptr;
  const JsonNode* cache_write = nullptr;
};

// Model, from, input and output are required. The two cache figures may be absent, which leaves
// their pointers null.
Result<RowNodes> read_row(const JsonNode& node) {
  RecordFields fields = TRY(RecordFields::read(
      node, {"model", "from", "input", "output", "cache_read", "cache_write"}, "struct PriceRow"));
  RowNodes row;
  row.model = TRY(TRY(fields.require("model"))->as_string());
  row.from = TRY(TRY(fields.require("from"))->as_string());
  row.input = TRY(fields.require("input"));
  TRY(price_figure(*row.input));
  row.output = TRY(fields.require("output"));
  TRY(price_figure(*row.output));
  row.cache_read = TRY(fields.optional("cache_read"));
  if (row.cache_read)
    TRY(price_figure(*row.cache_read));
  row.cache_write = TRY(fields.optional("cache_write"));
  if (row.cache_write)
    TRY(price_figure(*row.cache_write));
  return row;
}

struct FileNodes {
  std::string version;
  std::string currency;
  std::vector<RowNodes> rows;
};

// The rows are read in order, and the first row that fails ends the read.
Result<FileNodes> read_file(const JsonNode& root) {
  RecordFields fields =
      TRY(RecordFields::read(root, {"version", "currency", "models"}, "struct PriceFile"));
  FileNodes file;
  file.version = TRY(TRY(fields.require("version"))->as_string());
  file.currency = TRY(TRY(fields.require("currency"))->as_string());
  const JsonNode* models = TRY(fields.require("models"));
  if (models->kind != JsonNode::Kind::Array)
    return tl::unexpected(models->type_error("a sequence"));
  for (const JsonNode& item : models->items)
    file.rows.push_back(TRY(read_row(item)));
  return file;
}

// A token that does not convert sets `negative`, which stays set across the calls of one row. An
// absent node gives none and leaves the flag alone.
std::optional<uint64_t> optional_price(const JsonNode* node, bool& negative) {
  if (!node)
    return std::nullopt;
  std::optional<uint64_t> value = micro_dollars_from_token(node->text);
  negative = negative || !value;
  return value;
}

// Computes tokens × price / 10^6, rounded half up. For example, 1,500 tokens at 2,000,000 gives
// (3,000,000,000 + 500,000) / 10^6 = 3,000 micro-dollars. Even two maximal factors plus 500,000
// stay below 2^128.
uint64_t amount(uint64_t tokens, uint64_t price) {
  unsigned __int128 exact = static_cast<unsigned __int128>(tokens) * price + 500'000;
  return saturate(exact / 1'000'000);
}

// Comparing a with max − b avoids computing a sum that wraps.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}

JsonValue optional_count(const std::optional<uint64_t>& count) {
  return count ? JsonValue(*count) : JsonValue(nullptr);
}

}  // namespace

std::optional<uint64_t> micro_dollars_from_token(std::string_view token) {
  size_t pos = 0;
  // The "-" is remembered so that a negative zero still returns 0 below, while any other negative
  // value returns none.
  bool negative = pos < token.size() && token[pos] == '-';
  if (negative)
    ++pos;
  std::string digits;
  // Counts the digits after the point, which are appended to `digits` along with the integer ones.
  int64_t fraction_digits = 0;
  while (pos < token.size() && is_digit(token[pos]))
    digits += token[pos++];
  // At least one integer digit is needed, so ".5" fails. A point with no digits after it, as in
  // "1.", passes.
  if (digits.empty())
    return std::nullopt;
  if (pos < token.size() && token[pos] == '.') {
    ++pos;
    while (pos < token.size() && is_digit(token[pos])) {
      digits += token[pos++];
      ++fraction_digits;
    }
  }
  int64_t exponent = 0;
  if (pos < token.size() && (token[pos] == 'e' || token[pos] == 'E')) {
    ++pos;
    bool exponent_negative = false;
    if (pos < token.size() && (token[pos] == '+' || token[pos] == '-'))
      exponent_negative = token[pos++] == '-';
    size_t first = pos;
    constexpr int64_t kExponentCap = int64_t{1} << 40;  // far past any digit count
    while (pos < token.size() && is_digit(token[pos]))
      exponent = std::min(kExponentCap, exponent * 10 + (token[pos++] - '0'));
    if (pos == first)
      return std::nullopt;
    if (exponent_negative)
      exponent = -exponent;
  }
  if (pos != token.size())
    return std::nullopt;

  // Stripping leading zeros makes the 20-digit checks below measure only significant digits.
  size_t leading = digits.find_first_not_of('0');
  if (leading == std::string::npos)
    return 0;  // zero, of either sign
  if (negative)
    return std::nullopt;
  digits.erase(0, leading);

  // value = digits × 10^(exponent − fraction_digits); micro-dollars are that × 10^6.
  int64_t scale = exponent - fraction_digits + 6;
  if (scale >= 0) {
    // Over 20 digits is past the 64-bit maximum. Exactly 20 can still be past it, and digits_value
    // saturates that case.
    if (static_cast<int64_t>(digits.size()) + scale > 20)
      return kMaxU64;
    return digits_value(digits + std::string(static_cast<size_t>(scale), '0'));
  }
  auto shift = static_cast<uint64_t>(-scale);
  // When every digit and at least one more place are shifted out, the value is below 0.1 and
  // rounds to 0.
  if (shift > digits.size())
    return 0;
  size_t kept = digits.size() - static_cast<size_t>(shift);
  // Since shift is at least 1, digits[kept] is the first dropped digit. It alone decides the
  // rounding.
  bool round_up = digits[kept] >= '5';
  uint64_t whole = digits_value(std::string_view(digits).substr(0, kept));
  return add_saturating(whole, round_up ? 1 : 0);
}

// Month and day are range-checked here because parse_day accepts any non-negative pieces.
std::optional<int64_t> day_ms(int64_t year, int64_t month, int64_t day) {
  if (month < 1 || month > 12 || day < 1)
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 2000 is a leap year, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int64_t month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > month_days)
    return std::nullopt;
  // Days from the civil date (H. Hinnant's algorithm), in 128 bits so no year overflows.
  __int128 y = static_cast<__int128>(year) - (month <= 2 ? 1 : 0);
  __int128 era = (y >= 0 ? y : y - 399) / 400;
  __int128 yoe = y - era * 400;
  __int128 doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Trace for 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135,080; 4 × 146,097 + 135,080 −
  // 719,468 = 0.
  __int128 ms = (era * 146097 + doe - 719468) * kMsPerDay;
  // Days too far from the epoch are refused rather than wrapped.
  if (ms > std::numeric_limits<int64_t>::max() || ms < std::numeric_limits<int64_t>::min())
    return std::nullopt;
  return static_cast<int64_t>(ms);
}

JsonValue CallCost::to_value() const {
  return JsonValue{{"cache_read", cache_read}, {"cache_write", cache_write},
                   {"currency", currency},     {"input", input},
                   {"output", output},         {"pricing_version", pricing_version},
                   {"source", source},         {"total", total}};
}

Result<PriceTable> parse_prices(std::string_view text) {
  auto root = parse_json_node(text);
  // Syntax errors and structure errors share one prefix.
  if (!root)
    return fail("the price file is not valid: " + root.error().message());
  auto file = read_file(*root);
  if (!file)
    return fail("the price file is not valid: " + file.error().message());

  // Rows keep file order. Duplicate model and day pairs are all kept, and price_call takes the
  // last of them.
  PriceTable table{std::move(file->version), std::move(file->currency), {}};
  for (RowNodes& row : file->rows) {
    Price price;
    bool negative = false;
    std::optional<uint64_t> input = optional_price(row.input, negative);
    std::optional<uint64_t> output = optional_price(row.output, negative);
    price.cache_read = optional_price(row.cache_read, negative);
    price.cache_write = optional_price(row.cache_write, negative);
    // Once this check passes, input and output both hold values: their nodes are required, and any
    // failed conversion would have set `negative`.
    if (negative)
      return fail("the price file has a negative price for `" + row.model + "`");
    std::optional<int64_t> from = parse_day(row.from);
    if (!from)
      return fail("`" + row.from + "` is not a date like 2026-01-31");
    price.model = std::move(row.model);
    price.from = *from;
    price.input = *input;
    price.output = *output;
    table.rows.push_back(std::move(price));
  }
  return table;
}

// Parsed on first use and kept for the rest of the program. A function-local static is initialised
// once, even across threads.
const PriceTable& shipped_prices() {
  static const PriceTable table = [] {
    auto parsed = parse_prices(shipped_price_text());
    if (!parsed)
      fatal("the shipped price file is valid");
    return std::move(*parsed);
  }();
  return table;
}

Result<PriceTable> load_prices(const std::filesystem::path& data_home) {
  // A FIFO or device put there must not hang the run or fill the memory.
  auto text = read_regular_file(data_home / "prices.json", kMaxPriceFileBytes, FollowLink::Yes);
  if (!text) {
    // Only a missing file falls back. The shipped table is copied into the result.
    if (text.error().is(ErrorKind::NotFound))
      return shipped_prices();
    return fail("cannot read prices.json: " + text.error().message());
  }
  // Checked again so that a text over the cap is never parsed.
  if (text->size() > kMaxPriceFileBytes)
    return fail("cannot read prices.json: the file is larger than 16 MiB");
  // Invalid UTF-8 is refused before the JSON parse.
  if (!is_valid_utf8(*text))
    return fail("cannot read prices.json: the file is not valid UTF-8");
  return parse_prices(*text);
}

CallCost price_call(const PriceTable& table, const providers::ChatResponse& answer,
                    int64_t now_ms) {
  CallCost cost;
  cost.currency = table.currency;
  cost.pricing_version = table.version;
  // Starts unpriced with zero amounts, which is what the early returns hand back.
  cost.source = std::string(kUnpriced);

  const Price* chosen = nullptr;
  for (const Price& row : table.rows) {
    if (row.model != answer.model || row.from > now_ms)
      continue;
    if (!chosen || row.from >= chosen->from)
      chosen = &row;
  }
  if (!chosen)
    return cost;
  const providers::Usage& usage = answer.usage;
  // If cache tokens of either kind are used and the row has no price for them, the whole call
  // stays unpriced rather than being partly priced.
  if ((usage.cache_read > 0 && !chosen->cache_read) ||
      (usage.cache_write > 0 && !chosen->cache_write))
    return cost;

  cost.input = amount(usage.input, chosen->input);
  cost.output = amount(usage.output, chosen->output);
  // A cache price is dereferenced only when its tokens are nonzero, which the check above ensures
  // has a price.
  cost.cache_read = usage.cache_read > 0 ? amount(usage.cache_read, *chosen->cache_read) : 0;
  cost.cache_write = usage.cache_write > 0 ? amount(usage.cache_write, *chosen->cache_write) : 0;
  // Each sum saturates, so a huge amount caps the total rather than wrapping.
  cost.total = add_saturating(add_saturating(cost.input, cost.cache_read),
                              add_saturating(cost.cache_write, cost.output));
  cost.source = std::string(kPriced);
  return cost;
}

JsonValue usage_event_data(const providers::ChatResponse& answer, const CallCost& cost,
                           uint64_t ms) {
  JsonValue data = JsonValue::object();
  data["model"] = answer.model;
  data["stop"] = answer.stop;
  data["ms"] = ms;
  data["input_tokens"] = answer.usage.input;
  data["cache_read_tokens"] = answer.usage.cache_read;
  data["cache_write_tokens"] = answer.usage.cache_write;
  data["output_tokens"] = answer.usage.output;
  // Null when the answer gives no reasoning count.
  data["reasoning_tokens"] = optional_count(answer.usage.reasoning);
  data["cost"] = cost.to_value();
  // Null rather than 0 when unpriced, so a zero cost and an unknown one stay distinct.
  data["cost_micro_usd"] = cost.source == kPriced ? JsonValue(cost.total) : JsonValue(nullptr);
  data["request_id"] = answer.request_id ? JsonValue(*answer.request_id) : JsonValue(nullptr);
  data["retry"] = false;
  return data;
}

}  // namespace brenvik::pricing
