/*
 * Holds the subcommand table, the word parsing that every subcommand shares, and the dispatcher
 * run_main. Each Registration object adds its name, usage and function to one function-local map
 * while static objects are being initialised. run_main looks up argv[1], wraps the remaining words
 * in Args, calls the function, and prints either its JSON or an {"error"} object on standard
 * output. Args consumes words as it reads them: option(), options() and flag() erase what they
 * match. A command must therefore take every option before positional() or rest(), which refuse
 * any leftover word that still looks like an option.
 */
#include "harness/harness.h"

#include <filesystem>
#include <map>

#include "app/data_home.h"
#include "app/device_key.h"
#include "base/regular_file.h"
#include "base/utf8.h"

namespace brenvik::harness {

namespace {

struct Command {
  std::string usage;
  CommandFn fn;
};

// A function-local static is built on first use, so registrations made from other files' static
// initialisers find the table ready whatever the order in which those files are initialised.
std::map<std::string, Command>& commands() {
  static std::map<std::string, Command> table;
  return table;
}

// "--" alone is two characters long, so it is not an option and passes through as a positional
// word.
bool is_option(const std::string& word) {
  return word.size() > 2 && word.starts_with("--");
}

}  // namespace

Registration::Registration(std::string name, std::string usage, CommandFn fn) {
  // emplace leaves an existing entry in place, so when two registrations share a name the first
  // one made wins.
  commands().emplace(std::move(name), Command{std::move(usage), std::move(fn)});
}

// Scans every word, not just the first match, so a repeat anywhere is caught. For example,
// ["--a","1","x","--a","2"] matches at 0, leaving ["x","--a","2"], and then matches again at 1,
// which fails with "given twice".
Result<std::optional<std::string>> Args::option(std::string_view name) {
  std::optional<std::string> value;
  for (size_t i = 0; i < m_words.size();) {
    if (m_words[i] != name) {
      ++i;
      continue;
    }
    if (value)
      return fail("option `" + std::string(name) + "` is given twice");
    // The name is the last word, so there is no word after it to use as its value.
    if (i + 1 >= m_words.size())
      return fail("option `" + std::string(name) + "` needs a value");
    value = m_words[i + 1];
    // The name and its value are erased together, and i is not advanced, because the next unread
    // word has slid into position i.
    m_words.erase(m_words.begin() + static_cast<long>(i),
                  m_words.begin() + static_cast<long>(i) + 2);
  }
  return value;
}

// Unlike option(), repeats are expected here and are collected in command-line order, with no
// check for a second occurrence.
Result<std::vector<std::string>> Args::options(std::string_view name) {
  std::vector<std::string> values;
  for (size_t i = 0; i < m_words.size();) {
    if (m_words[i] != name) {
      ++i;
      continue;
    }
    if (i + 1 >= m_words.size())
      return fail("option `" + std::string(name) + "` needs a value");
    values.push_back(m_words[i + 1]);
    m_words.erase(m_words.begin() + static_cast<long>(i),
                  m_words.begin() + static_cast<long>(i) + 2);
  }
  return values;
}

Result<std::string> Args::required(std::string_view name) {
  auto value = TRY(option(name));
  if (!value)
    return fail("option `" + std::string(name) + "` is required");
  return *value;
}

bool Args::flag(std::string_view name) {
  bool found = false;
  // Every occurrence of the flag is removed, so a repeated flag reads as given once and never
  // reaches the unknown-option check.
  std::erase_if(m_words, [&](const std::string& word) {
    if (word != name)
      return false;
    found = true;
    return true;
  });
  return found;
}

Result<std::vector<std::string>> Args::rest() {
  // Only words longer than two that start with "--" count as options, so a single-dash word such
  // as "-x" is returned as positional.
  for (const auto& word : m_words)
    if (is_option(word))
      return fail("unknown option `" + word + "`");
  return m_words;
}

Result<std::vector<std::string>> Args::positional(size_t count) {
  auto words = TRY(rest());
  if (words.size() != count)
    return fail("expected " + std::to_string(count) + " argument" + (count == 1 ? "" : "s") +
                ", got " + std::to_string(words.size()));
  return words;
}

Result<std::string> read_input_file(const std::string& path) {
  // 64 << 20 is 67,108,864 bytes, which is the 64 MiB named in the error text.
  constexpr size_t kLimit = 64u << 20;
  auto text = read_regular_file(path, kLimit, FollowLink::Yes);
  if (!text)
    return fail("cannot read " + path + ": " + text.error().message());
  if (text->size() > kLimit)
    return fail("cannot read " + path + ": the file is larger than 64 MiB");
  return std::move(*text);
}

Result<Store> open_data(const std::string& dir) {
  // The program's own start-up steps, so that the harness refuses what the program refuses.
  std::filesystem::path home = TRY(app::create_private_dir(dir));
  return app::open_store_with_device_key(home);
}

}  // namespace brenvik::harness

namespace {

int print_usage(FILE* to) {
  std::fputs("usage: brenvik-harness COMMAND [ARGS...]\ncommands:\n", to);
  for (const auto& [name, command] : brenvik::harness::commands())
    std::fprintf(to, "  %s\n", command.usage.c_str());
  // Help asked for on stdout exits 0; a usage printed because no command was given exits 1.
  return to == stdout ? 0 : 1;
}

int print_error(const std::string& text) {
  // Words from the command line may be any bytes; the answer stays valid JSON.
  std::puts(nlohmann::json{{"error", brenvik::to_valid_utf8(text)}}.dump().c_str());
  return 1;
}

}  // namespace

namespace brenvik::harness {
// Defined here so main() can reach the table without exposing it in the header.
int run_main(int argc, char** argv) {
  // No subcommand was given, so the usage goes to stderr and the exit code is 1.
  if (argc < 2)
    return print_usage(stderr);
  std::string name = argv[1];
  if (name == "--help" || name == "-h")
    return print_usage(stdout);
  auto found = commands().find(name);
  if (found == commands().end())
    return print_error("unknown command `" + name + "`");
  Args args(std::vector<std::string>(argv + 2, argv + argc));
  try {
    auto result = found->second.fn(args);
    if (!result)
      return print_error(result.error().message());
    // A discarded JSON value is the signal that the command has already printed its own output, so
    // nothing more is written.
    if (result->is_discarded())
      return 0;  // the command wrote its own output
    // Compact output without ASCII escaping; the replace handler turns invalid UTF-8 inside
    // strings into replacement characters instead of throwing.
    std::puts(result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
  } catch (const std::exception& e) {
    return print_error(e.what());
  }
}
}  // namespace brenvik::harness
