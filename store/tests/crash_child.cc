// The crash test's child: opens the store given on the command line and appends events until it
// is killed, writing the seq of each append that returned to standard output, one per line.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ledger/event.h"
#include "store/append.h"
#include "store/open.h"

int main(int argc, char** argv) {
  using namespace brenvik;
  if (argc != 3) {
    std::fprintf(stderr, "usage: store_crash_child DATABASE KEY_HEX\n");
    return 2;
  }
  auto key = parse_signing_key(argv[2]);
  if (!key)
    return 2;
  auto store = open_store(argv[1], *key);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 3;
  }
  // Bounded, so that a child the test failed to kill still ends.
  for (int i = 0; i < 1'000'000; ++i) {
    JsonValue data = JsonValue::object();
    data["i"] = i;
    data["pad"] = std::string(static_cast<size_t>(i % 300), 'x');
    auto appended = (i % 3 == 0)
                        ? append_blob_event(*store, "s_crash", "msg.user", kActorHuman, "content",
                                            std::string(static_cast<size_t>(i % 5000), 'b'), data)
                        : append_event(*store, std::string("s_crash"), "x", kActorAgent, data);
    if (!appended) {
      std::fprintf(stderr, "%s\n", appended.error().message().c_str());
      return 4;
    }
    std::string line = std::to_string(appended->seq) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return 5;
  }
  return 0;
}
