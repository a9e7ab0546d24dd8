#pragma once

// The front end built into the program: the table that the build generates from the front end's
// build output (embed_assets), read-only and lock-free.

#include <cstddef>
#include <span>
#include <string_view>

namespace brenvik::shell {

struct EmbeddedAsset {
  std::string_view path;        // "/" and the path inside the build output, e.g. "/index.html"
  const unsigned char* brotli;  // the file as one Brotli stream
  size_t brotli_size;
  size_t size;  // the file's own size
};

// Every file of the build output, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// For each script file, "'sha256-<base64 of its SHA-256>'", in path order.
std::span<const std::string_view> script_digests();

// The window's icon, a 32 x 32 PNG.
std::span<const unsigned char> window_icon_png();

}  // namespace brenvik::shell
