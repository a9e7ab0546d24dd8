#pragma once

// Helpers for provider tests: event-stream answers served by a real HTTP server on 127.0.0.1.

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "core/http/tests/test_server.h"
#include "core/providers/provider.h"

namespace brenvik::testing {

inline JsonValue json(std::string_view text) {
  return JsonValue::parse(text);
}

// A provider call as the layers above it make it: a turn and then a session each put their
// context in front of a failure.
inline Result<providers::ChatResponse> stream_two_layers_up(providers::Provider& provider,
                                                            const providers::ChatRequest& request,
                                                            const providers::TextSink& sink,
                                                            std::stop_token stop) {
  auto turn = [&]() -> Result<providers::ChatResponse> {
    return TRY_CONTEXT(provider.stream(request, sink, stop), "the turn failed");
  };
  return TRY_CONTEXT(turn(), "the session failed");
}

// Runs `call` with a stop token that is requested once `ready` has become true, a moment later so
// that the call is back waiting on its socket; returns what the call returns.
template <typename Call>
auto call_stopped_once(const std::atomic<bool>& ready, Call call) {
  std::stop_source stop;
  std::jthread stopper([&](std::stop_token own) {
    while (!ready && !own.stop_requested())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  return call(stop.get_token());
}

// Answers POSTs to `path` with an error status whose body starts and then stalls until the
// server is released; `sent` becomes true once the start is out.
inline void serve_stalled_error(TestServer& server, const std::string& path,
                                std::atomic<bool>& sent) {
  server.server().Post(path, [&server, &sent](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_chunked_content_provider("application/json",
                                     [&server, &sent](size_t, httplib::DataSink& sink) {
                                       sink.write("{\"error\":", 9);
                                       sent = true;
                                       server.hold(std::chrono::seconds(20));
                                       return false;
                                     });
  });
}

// The body cut into pieces of `size` bytes, so that pieces end inside lines and characters.
inline std::vector<std::string> cut_every(const std::string& body, size_t size) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < body.size(); at += size)
    pieces.push_back(body.substr(at, size));
  return pieces;
}

// Answers POSTs to `path` with the pieces, each written as its own HTTP chunk.
inline void serve_stream(TestServer& server, const std::string& path,
                         std::vector<std::string> pieces, int status = 200) {
  server.server().Post(path, [pieces, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_chunked_content_provider("text/event-stream",
                                     [pieces](size_t, httplib::DataSink& sink) {
                                       for (const std::string& piece : pieces)
                                         if (!sink.write(piece.data(), piece.size()))
                                           return false;
                                       sink.done();
                                       return true;
                                     });
  });
}

// The lines joined with CRLF line ends.
inline std::string crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines)
    out += line + "\r\n";
  return out;
}

// A whole HTTP answer for RawServer: an event stream that ends when the connection closes.
inline std::string raw_stream_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace brenvik::testing
