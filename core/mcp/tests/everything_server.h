#pragma once

// The reference MCP server from the npm registry (installed by `npm ci` in core/mcp/tests), over
// standard input and output or over streamable HTTP on 127.0.0.1.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/sandbox/spawner.h"

namespace brenvik::testing {

inline const std::string kMcpTestDir = BRENVIK_SOURCE_DIR "/core/mcp/tests";
inline const std::string kEverything =
    kMcpTestDir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Fails with a clear message when the package is not installed.
inline void require_everything() {
  if (!std::filesystem::exists(kEverything))
    throw std::runtime_error("the test MCP server is missing: run `npm ci` in " + kMcpTestDir);
}

// Started over standard input and output by the client itself; `marker` is an extra argument
// the server ignores, so that its processes can be found.
inline McpServerConfig everything_stdio(const std::string& marker = "") {
  require_everything();
  McpServerConfig config;
  config.command = "node";
  config.args = {kEverything, "stdio"};
  if (!marker.empty())
    config.args.push_back(marker);
  return config;
}

// The server in streamable-HTTP mode, as a child of the test; killed when dropped.
class EverythingHttp {
 public:
  EverythingHttp() {
    require_everything();
    m_dir = std::filesystem::temp_directory_path() /
            ("mcp-everything-" + std::to_string(::getpid()) + "-" + std::to_string(++s_count));
    std::filesystem::create_directories(m_dir);
    auto port_file = m_dir / "port";
    sandbox::SpawnRequest request;
    request.path = "node";
    request.argv = {"node", "--import", kMcpTestDir + "/listen_on_loopback.mjs", kEverything,
                    "streamableHttp"};
    request.env =
        std::vector<std::string>{"PATH=" + std::string(::getenv("PATH")), "HOME=" + m_dir.string(),
                                 "PORT=0", "BRENVIK_PORT_FILE=" + port_file.string()};
    auto child = sandbox::spawn_child(request);
    if (!child)
      throw std::runtime_error("cannot start the test MCP server: " + child.error().message());
    m_child.emplace(std::move(*child));
    // Node takes a moment to start: wait for the port (generously, for a busy machine).
    for (int i = 0; i < 120000 && !std::filesystem::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::ifstream in(port_file);
    if (!(in >> m_port))
      throw std::runtime_error("the test MCP server did not start listening");
  }
  ~EverythingHttp() {
    m_child.reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/mcp"; }

  McpServerConfig config() const {
    McpServerConfig config;
    config.url = url();
    return config;
  }

 private:
  static inline int s_count = 0;
  std::filesystem::path m_dir;
  std::optional<sandbox::Child> m_child;
  int m_port = 0;
};

}  // namespace brenvik::testing
