#pragma once

// Serving the embedded front end: a request path resolved in the asset table with fallbacks (so
// every address of the page gives the entry page), the file decompressed, its media type, and
// for a page the content security policy to send with it.
//
//   auto asset = serve_asset("/settings");  // the entry page, with its policy
//
// Read-only over a static table: safe on any thread.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brenvik::shell {

struct ServedAsset {
  std::string entry;                  // the table's path that answered, e.g. "/index.html"
  std::string bytes;                  // the file, decompressed
  std::string_view media_type;        // e.g. "text/html"
  std::optional<std::string> policy;  // the content security policy, for a page only
};

// The path of a request: one trailing "/" dropped, percent escapes decoded, "/" in front; the
// empty path is "/index.html".
std::string normalize_request_path(std::string_view path);

// The table entry answering the path: the path, then with ".html", then with "/index.html",
// then "/index.html". Nothing when even that is missing.
std::optional<std::string> resolve_asset(std::string_view request_path);

// The media type from the file's name, then from its first bytes.
std::string_view media_type_of(std::string_view path, std::string_view bytes);

// The policy sent with every page: the fixed directives, then "script-src 'self'" and the
// digest of each script of the table.
std::string page_policy();

// The answer to a request of the window, or "asset not found: {path}".
Result<ServedAsset> serve_asset(std::string_view request_path);

// One Brotli stream, whole; an error when it is damaged, cut or larger than `limit`.
Result<std::string> brotli_decompress(std::string_view stream, size_t expected_size);

}  // namespace brenvik::shell
