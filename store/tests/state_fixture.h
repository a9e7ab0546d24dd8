#pragma once

// A store on a fresh file with helpers for looking at the ledger it writes.

#include <string>

#include "ledger/event.h"
#include "store/tests/test_store.h"

namespace brenvik::testing {

class StateTest : public StoreTest {
 protected:
  // The seq of the ledger's last event.
  uint64_t head_seq();
  // The body of the ledger's last event.
  EventBody last_event();
  // The body of the event with this seq.
  EventBody event_at(uint64_t seq);
  // How many events of this kind the ledger holds.
  int64_t events_of_kind(const std::string& kind);
  // The compact text of an event's data, members sorted.
  static std::string data_text(const EventBody& body);
  // A new session's id.
  std::string add_session();
  // Runs a statement on the store's connection outside any transaction.
  void exec(const std::string& sql);
};

}  // namespace brenvik::testing
