#include <cstdio>

int main() {
  std::puts(
      "brenvik: the window is not built yet; this build holds the ledger's records, keys and "
      "approvals and the message formats, which the tests exercise");
  return 0;
}
