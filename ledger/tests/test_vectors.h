#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "base/json_reader.h"

namespace brenvik {

// The vectors that make_vectors.py computed with hashlib and cryptography.
inline JsonValue load_ledger_vectors() {
  std::ifstream in(std::string(BRENVIK_SOURCE_DIR) + "/ledger/tests/vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_json(text.str());
  if (!parsed)
    fatal("ledger/tests/vectors.json: " + parsed.error().message());
  return *parsed;
}

}  // namespace brenvik
