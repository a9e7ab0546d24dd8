#pragma once

// The phone listener's accept loop and the threads that serve each connection.
//
//   UniqueFd listener = TRY(bind_phone_listener(7311));
//   auto loop = TRY(accept_phones(std::move(listener), server, [] { /* ended for good */ }));
//   ...
//   loop.reset();   // stops accepting, ends every connection and joins every thread
//
// Each accepted socket gets one thread (handshake, then requests and notices) and, once the
// handshake is done, a socket reader. Caps keep strangers from taking every descriptor and
// thread: handshakes in progress, in all and per peer address, unpaired connections (each also
// limited in time), connections in all, and descriptors (a few are always left to the rest of the
// program); a connection over a cap is closed at once.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"
#include "base/task_group.h"
#include "base/unique_fd.h"

namespace brenvik::daemon {

class SessionServer;

struct PhoneLimits {
  size_t handshakes = 32;
  size_t handshakes_per_peer = 4;
  size_t unpaired = 16;
  size_t connections = 256;
  std::chrono::milliseconds handshake_time = std::chrono::seconds(10);
  std::chrono::milliseconds unpaired_time = std::chrono::seconds(60);
  std::chrono::milliseconds send_timeout = std::chrono::seconds(30);
};

// A listening TCP socket on 0.0.0.0 (or the address given) and the port (0: any free port).
Result<UniqueFd> bind_phone_listener(uint16_t port, const char* address = "0.0.0.0");

// The port a listening socket is bound to.
uint16_t listening_port(int fd);

class PhoneAcceptLoop {
 public:
  // `wake`: an eventfd, made by accept_phones.
  PhoneAcceptLoop(UniqueFd listener, UniqueFd wake, SessionServer& server,
                  std::function<void()> on_end, PhoneLimits limits);
  // Stops accepting, ends every connection and joins every thread it started.
  ~PhoneAcceptLoop();
  PhoneAcceptLoop(const PhoneAcceptLoop&) = delete;
  PhoneAcceptLoop& operator=(const PhoneAcceptLoop&) = delete;

  uint16_t port() const { return m_port; }
  // True once the loop has ended for good (its listener closed); `on_end` has run then.
  bool ended() const { return m_ended; }
  // Connections being served now, handshakes included.
  size_t connection_count() const;

 private:
  enum class Stage { Handshake, Unpaired, Open };
  class Slot;

  void accept_loop();
  void serve(UniqueFd socket, in_addr_t peer);
  // Waits for the stop or the time; true when stopping.
  bool pause(std::chrono::milliseconds time);

  SessionServer& m_server;
  const PhoneLimits m_limits;
  std::function<void()> m_on_end;
  UniqueFd m_listener;
  UniqueFd m_wake;  // an eventfd, readable once stopping
  uint16_t m_port = 0;
  std::stop_source m_stop;
  std::atomic<bool> m_ended = false;

  mutable Mutex m_mutex;
  size_t m_live GUARDED_BY(m_mutex) = 0;
  size_t m_handshakes GUARDED_BY(m_mutex) = 0;
  std::map<in_addr_t, size_t> m_handshakes_by_peer GUARDED_BY(m_mutex);
  size_t m_unpaired GUARDED_BY(m_mutex) = 0;

  // One thread per connection; each watches m_stop.
  TaskGroup m_connections;
  std::thread m_thread;  // last: started once everything above exists
};

// Starts the accept loop on a bound, listening socket. Transient failures of accept (out of
// descriptors or memory, a connection aborted before it was taken) are waited out; only a
// listener that no longer works ends the loop, and then `on_end` runs once. Fails, starting
// nothing and closing the listener, with the server's Noise key error when its stored key pair
// does not read, or with "cannot start the phone listener: {}" (kind Io) when the descriptor
// that wakes the loop cannot be made.
Result<std::unique_ptr<PhoneAcceptLoop>> accept_phones(UniqueFd listener, SessionServer& server,
                                                       std::function<void()> on_end = {},
                                                       PhoneLimits limits = {});

}  // namespace brenvik::daemon
