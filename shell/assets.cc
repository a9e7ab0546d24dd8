/*
 * Answers the window's requests from the embedded table. serve_asset normalizes the path and tries
 * it against the table with fallbacks that end at the entry page. It then decompresses the file to
 * its recorded size, types it by name or by its first bytes, and adds the page policy when it is
 * HTML. The other functions are its steps and share only the read-only table.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "base/hex.h"
#include "shell/assets_table.h"

namespace brenvik::shell {
namespace {

constexpr std::string_view kEntryPage = "/index.html";

// The page may load only our own files, style inline, show our images and data images; the
// bridge is a script message handler, so the page connects nowhere.
constexpr std::string_view kDirectives =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'none'; "
    "img-src 'self' data:";

// A binary search, so it depends on embedded_assets being sorted by path; lower_bound lands on the
// first entry not less than the path, which is a match only when equal.
const EmbeddedAsset* find(std::string_view path) {
  auto assets = embedded_assets();
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

std::string normalize_request_path(std::string_view path) {
  // Only one slash goes: "/docs/" becomes "/docs", and "/" becomes empty and so the entry page.
  if (path.ends_with('/'))
    path.remove_suffix(1);
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    int high = -1, low = -1;
    // A "%" counts as an escape only with two more characters after it, both hex digits, so "/a%2"
    // stays as it is while "/a%20b" becomes "/a b".
    if (path[i] == '%' && i + 2 < path.size() && (high = hex_digit(path[i + 1])) >= 0 &&
        (low = hex_digit(path[i + 2])) >= 0) {
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  if (decoded.empty())
    return std::string(kEntryPage);
  if (decoded.front() != '/')
    decoded.insert(decoded.begin(), '/');
  return decoded;
}

std::optional<std::string> resolve_asset(std::string_view request_path) {
  std::string path = normalize_request_path(request_path);
  // For "/settings" the candidates are "/settings", "/settings.html", "/settings/index.html", then
  // "/index.html"; nothing comes back only when the entry page is missing too.
  for (std::string candidate :
       {path, path + ".html", path + "/index.html", std::string(kEntryPage)}) {
    if (find(candidate) != nullptr)
      return candidate;
  }
  return std::nullopt;
}

std::string_view media_type_of(std::string_view path, std::string_view bytes) {
  static constexpr std::pair<std::string_view, std::string_view> kByName[] = {
      {".html", "text/html"},   {".js", "text/javascript"}, {".css", "text/css"},
      {".png", "image/png"},    {".woff2", "font/woff2"},   {".txt", "text/plain"},
      {".svg", "image/svg+xml"}};
  for (const auto& [suffix, type] : kByName)
    if (path.ends_with(suffix))
      return type;
  if (bytes.starts_with("\x89PNG\r\n\x1a\n"))
    return "image/png";
  if (bytes.starts_with("wOF2"))
    return "font/woff2";
  if (bytes.starts_with("<!doctype html") || bytes.starts_with("<!DOCTYPE html"))
    return "text/html";
  return "application/octet-stream";
}

std::string page_policy() {
  std::string policy(kDirectives);
  // Each digest is added after a space, e.g. "...; script-src 'self' 'sha256-A' 'sha256-B'", so
  // scripts run only from our origin or when they match a listed digest.
  policy += "; script-src 'self'";
  for (std::string_view digest : script_digests()) {
    policy += ' ';
    policy += digest;
  }
  return policy;
}

Result<std::string> brotli_decompress(std::string_view stream, size_t expected_size) {
  std::string out(expected_size, '\0');
  size_t size = out.size();
  auto status =
      BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data()));
  // The buffer holds exactly expected_size bytes: a stream needing more room does not succeed, and
  // one giving fewer bytes leaves size short, so both are rejected.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != expected_size)
    return fail("damaged asset stream");
  return out;
}

Result<ServedAsset> serve_asset(std::string_view request_path) {
  auto entry = resolve_asset(request_path);
  if (!entry)
    return fail("asset not found: " + normalize_request_path(request_path), ErrorKind::NotFound);
  // Not null: resolve_asset returned this path only after find matched it.
  const EmbeddedAsset* asset = find(*entry);
  ServedAsset served;
  served.bytes = TRY(brotli_decompress(
      std::string_view(reinterpret_cast<const char*>(asset->brotli), asset->brotli_size),
      asset->size));
  // Typed by the entry that answered, not by the request: "/settings" served as "/index.html" is
  // text/html.
  served.media_type = media_type_of(*entry, served.bytes);
  if (entry->ends_with(".html"))
    served.policy = page_policy();
  served.entry = std::move(*entry);
  return served;
}

}  // namespace brenvik::shell
