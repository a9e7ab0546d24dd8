// MCP tool calls as a run feels them: tools/call round trips through the client, over a child's
// pipes to the scripted stand-in server and over HTTP to a server on 127.0.0.1, each beside the
// bare exchange of the same bytes with the same server measured in the same run (raw lines
// through pipes to the same program; bare POSTs through the same HTTP client).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/bench_support.h"
#include "core/http/http_client.h"
#include "core/mcp/mcp_connections.h"
#include "core/sandbox/spawner.h"

namespace brenvik {
namespace {

// The Python server script, found by string concatenation with the source directory macro.
const std::string kStandIn = BRENVIK_SOURCE_DIR "/core/mcp/tests/stand_in_server.py";
const JsonValue kArguments = {{"message", "hello from the benchmark"}};

// The same parameters as call_tool sends, so the bare exchanges carry the same bytes.
JsonValue call_params() {
  return JsonValue{{"arguments", kArguments}, {"name", "echo"}};
}

// tools/call of the echo tool, again and again, on the one server of `config`.
void run_tool_calls(benchmark::State& state, const McpServerConfig& config) {
  // One server named s, so the tool is addressed as mcp__s__echo.
  auto connections = connect_mcp_servers({{"s", config}});
  if (connections.empty()) {
    state.SkipWithError("the server did not connect");
    return;
  }
  for (auto _ : state) {
    // A failed call reports its error and ends the benchmark.
    auto result = McpClient::call_tool(connections, "mcp__s__echo", kArguments, {});
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(result->text);
  }
  // One item per call, so rates are calls per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_StdioToolCall(benchmark::State& state) {
  McpServerConfig config;
  config.command = "/usr/bin/python3";
  config.args = {kStandIn};
  run_tool_calls(state, config);
}

void BM_StdioRawLine(benchmark::State& state) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends from being inherited across exec except where passed as the
  // child's stdin and stdout.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    state.SkipWithError("no pipes");
    return;
  }
  sandbox::SpawnRequest request;
  request.path = "/usr/bin/python3";
  request.argv = {"/usr/bin/python3", kStandIn};
  request.stdin_fd = in[0];
  request.stdout_fd = out[1];
  // The parent then closes the child's ends, so the child is the only writer to out; once it
  // exits, read returns 0 and the loop stops.
  auto child = sandbox::spawn_child(request);
  ::close(in[0]);
  ::close(out[1]);
  if (!child) {
    state.SkipWithError(child.error().message().c_str());
    return;
  }
  std::string buffer;
  uint64_t id = 1;
  char chunk[8192];
  for (auto _ : state) {
    // One newline-terminated request per iteration, with a rising id.
    std::string line = mcp_request_text(id++, "tools/call", call_params()) + "\n";
    // Loops until the whole line is written, since write may take only part.
    for (size_t done = 0; done < line.size();) {
      ssize_t n = ::write(in[1], line.data() + done, line.size() - done);
      if (n <= 0)
        break;
      done += static_cast<size_t>(n);
    }
    size_t end;
    // Reads until a full line is buffered; bytes past the newline stay for the next iteration,
    // because only up to the newline is erased.
    while ((end = buffer.find('\n')) == std::string::npos) {
      ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) {
        state.SkipWithError("the stand-in closed its output");
        return;
      }
      buffer.append(chunk, static_cast<size_t>(n));
    }
    benchmark::DoNotOptimize(buffer.data());
    buffer.erase(0, end + 1);
  }
  ::close(in[1]);
  ::close(out[0]);
  state.SetItemsProcessed(state.iterations());
}

// An MCP endpoint that answers every request at once in plain JSON.
class HttpServer {
 public:
  // A request without an id gets 202 and no body; tools/list offers only echo, and tools/call
  // echoes the message back as text.
  HttpServer() {
    m_server.Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
      auto message = JsonValue::parse(req.body, nullptr, false);
      if (!message.is_object() || !message.contains("id")) {
        res.status = 202;
        return;
      }
      JsonValue result = JsonValue::object();
      if (message["method"] == "tools/list")
        result["tools"] = JsonValue::array({{{"name", "echo"}}});
      if (message["method"] == "tools/call")
        result["content"] = JsonValue::array(
            {{{"type", "text"}, {"text", message["params"]["arguments"]["message"]}}});
      res.set_content(
          JsonValue{{"id", message["id"]}, {"jsonrpc", "2.0"}, {"result", result}}.dump(),
          "application/json");
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::jthread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop lets listen return, and m_thread, declared last, is destroyed first and joins before
  // m_server is destroyed.
  ~HttpServer() { m_server.stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/mcp"; }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::jthread m_thread;
};

// One server for the process, started on first use and shared by both HTTP benchmarks.
HttpServer& http_server() {
  static HttpServer server;
  return server;
}

void BM_HttpToolCall(benchmark::State& state) {
  McpServerConfig config;
  config.url = http_server().url();
  run_tool_calls(state, config);
}

void BM_HttpBarePost(benchmark::State& state) {
  // Without a proxy, the loopback request goes straight to the server.
  http::Client client(http::ClientOptions{.no_proxy = true});
  uint64_t id = 1;
  for (auto _ : state) {
    http::Request request;
    request.method = "POST";
    request.url = http_server().url();
    request.headers = {{"content-type", "application/json"},
                       {"accept", "application/json, text/event-stream"}};
    request.body = mcp_request_text(id++, "tools/call", call_params());
    auto response = client.send(request);
    if (!response) {
      state.SkipWithError(response.error().message().c_str());
      return;
    }
    // The body is read up to 1 << 20 = 1,048,576 bytes.
    auto body = response->read_body(1 << 20);
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall time, since the other side is a child process or the server's thread.
BENCHMARK(BM_StdioRawLine)->UseRealTime();
BENCHMARK(BM_StdioToolCall)->UseRealTime();
BENCHMARK(BM_HttpBarePost)->UseRealTime();
BENCHMARK(BM_HttpToolCall)->UseRealTime();

void print_summary(const bench::BaselineReporter& reporter) {
  std::printf("Speed of tools/call beside the bare exchange in this run (goal at least 0.8):\n");
  // Speed is the base time over ours: 40 µs bare and 50 µs tool call give 0.80, just at the goal.
  auto speed = [&](const char* name, const char* base) {
    auto a = reporter.seconds(name);
    auto b = reporter.seconds(base);
    if (a && b && *a > 0)
      std::printf("%-20s %.2f of %s\n", name, *b / *a, base);
  };
  speed("BM_StdioToolCall", "BM_StdioRawLine");
  speed("BM_HttpToolCall", "BM_HttpBarePost");
}

}  // namespace
}  // namespace brenvik

int main(int argc, char** argv) {
  return brenvik::bench::run_benchmarks(argc, argv, brenvik::print_summary);
}
