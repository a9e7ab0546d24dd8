#pragma once

// A cpp-httplib server on 127.0.0.1 and a free port, running on its own thread for one test.
// Handlers that hold a response open wait on `hold`, which the destructor releases, so that a
// test never waits for a slow handler to run out.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace brenvik::testing {

class TestServer {
 public:
  TestServer() {
    m_server.set_keep_alive_timeout(1);
    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
      throw std::runtime_error("test server: cannot bind 127.0.0.1");
  }

  ~TestServer() {
    release();
    m_server.stop();
  }

  // Routes are added before start().
  httplib::Server& server() { return m_server; }

  void start() {
    m_thread = std::jthread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int port() const { return m_port; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  // Waits until release() or the time passes; true when released.
  bool hold(std::chrono::milliseconds at_most) {
    std::unique_lock lock(m_mutex);
    return m_released_cv.wait_for(lock, at_most, [this] { return m_released; });
  }

  void release() {
    {
      std::lock_guard lock(m_mutex);
      m_released = true;
    }
    m_released_cv.notify_all();
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::mutex m_mutex;
  std::condition_variable m_released_cv;
  bool m_released = false;
  std::jthread m_thread;
};

}  // namespace brenvik::testing
