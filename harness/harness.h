#pragma once

// brenvik-harness: drives library code end to end from the command line for tests and manual
// checks. Each subcommand prints one JSON value on standard output and exits 0, or prints
// {"error": "<text>"} and exits 1. Built with the tests only, never shipped.
//
// A subcommand lives in a file of its own and registers itself:
//
//   static harness::Registration reg{"verify", "verify --data DIR", &verify_command};
//
// and its function reads its words through `Args`.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "store/store.h"

namespace brenvik::harness {

// The words after the subcommand's name. Options ("--name value" or flags) may stand anywhere;
// the rest are positional, in order.
class Args {
 public:
  explicit Args(std::vector<std::string> words) : m_words(std::move(words)) {}

  // The value of "--name VALUE"; an error when the option is given without a value or twice.
  Result<std::optional<std::string>> option(std::string_view name);
  // Every value of a repeatable "--name VALUE", in order.
  Result<std::vector<std::string>> options(std::string_view name);
  // Like option(), but the option must be given.
  Result<std::string> required(std::string_view name);
  // Whether the flag "--name" is given (and removes it).
  bool flag(std::string_view name);
  // What is left once every option and flag is taken, in order; an error when an unknown
  // option ("--x") remains or the count differs from `count`.
  Result<std::vector<std::string>> positional(size_t count);
  // What is left, without a count check.
  Result<std::vector<std::string>> rest();

 private:
  std::vector<std::string> m_words;
};

using CommandFn = std::function<Result<nlohmann::json>(Args&)>;

struct Registration {
  Registration(std::string name, std::string usage, CommandFn fn);
};

// The whole of a file named on the command line (a script, a configuration): a FIFO, device or
// folder is refused without waiting, and a file past 64 MiB is refused. "cannot read {path}:
// {why}".
Result<std::string> read_input_file(const std::string& path);

// Opens the data home DIR as the program's start-up does (create_private_dir, then
// open_store_with_device_key): the folder, key and database are made when missing, and whatever
// the program refuses (a database without its key, an emptied one, one that is no plain file) is
// refused in its words.
Result<Store> open_data(const std::string& dir);

}  // namespace brenvik::harness
