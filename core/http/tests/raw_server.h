/*
 * The constructor binds a listening socket to a port the system picks on loopback and then starts
 * a jthread that runs serve(), and the destructor stops and joins that thread before it closes the
 * listener. serve() takes one connection at a time: read_request() gathers its bytes, the bytes
 * are appended to m_requests under m_mutex, the canned reply is sent, and the connection is
 * closed. requests() hands out a copy under the same lock. Both loops poll in 20 ms steps, so a
 * stop request is seen within about that time.
 */
#pragma once

// A bare TCP server on 127.0.0.1 that records the exact bytes of each request (head and a body
// framed by Content-Length) and answers every one with the same canned bytes, then closes. It
// exists for the tests that assert request bytes exactly, header order included, which an HTTP
// library's parsed request no longer shows.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brenvik::testing {

class RawServer {
 public:
  explicit RawServer(std::string reply) : m_reply(std::move(reply)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address carries port 0, so bind lets the system choose the port, and getsockname
    // writes the chosen port back into the same address.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_listener, 8) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
    m_port = ntohs(address.sin_port);
    // Started only after the listener and m_port are set, since serve() reads the listener at
    // once.
    m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  ~RawServer() {
    // Stopping and joining before close keeps serve() from polling or accepting on a descriptor
    // that is already closed.
    m_thread.request_stop();
    m_thread.join();
    ::close(m_listener);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  int port() const { return m_port; }

  std::vector<std::string> requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd ready{m_listener, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0)
        continue;
      int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0)
        continue;
      std::string request = read_request(connection, stop);
      {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
      }
      size_t sent = 0;
      while (sent < m_reply.size()) {
        // MSG_NOSIGNAL makes a client that has already gone away give an error return instead of
        // SIGPIPE, and the loop then drops the rest of the reply.
        ssize_t n = ::send(connection, m_reply.data() + sent, m_reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
          break;
        sent += static_cast<size_t>(n);
      }
      ::close(connection);
    }
  }

  static std::string read_request(int connection, const std::stop_token& stop) {
    std::string data;
    size_t want = std::string::npos;
    char buffer[4096];
    // Ends once the head and Content-Length bytes of body are in, when the peer closes or fails,
    // or on a stop request. Bytes past that length in the last chunk are kept.
    while (!stop.stop_requested() && (want == std::string::npos || data.size() < want)) {
      pollfd ready{connection, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0)
        continue;
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0)
        break;
      data.append(buffer, static_cast<size_t>(n));
      size_t head_end = data.find("\r\n\r\n");
      if (want == std::string::npos && head_end != std::string::npos) {
        size_t body = 0;
        // Only this exact, case-sensitive spelling before the blank line counts, and 16 is its
        // length. For example, a head whose "\r\n\r\n" starts at 40 with "Content-Length: 5" gives
        // want = 40 + 4 + 5 = 49.
        size_t at = data.find("Content-Length: ");
        if (at != std::string::npos && at < head_end)
          body = std::strtoull(data.c_str() + at + 16, nullptr, 10);
        want = head_end + 4 + body;
      }
    }
    return data;
  }

  std::string m_reply;
  int m_listener = -1;
  int m_port = 0;
  std::mutex m_mutex;
  std::vector<std::string> m_requests;
  std::jthread m_thread;
};

}  // namespace brenvik::testing
