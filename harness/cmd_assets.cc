// assets: what the window is served for each request path (every file of the table when none is
// given), one JSON line each, without the window itself.

#include <openssl/evp.h>

#include <cstdio>

#include "base/hex.h"
#include "harness/harness.h"
#include "shell/assets.h"
#include "shell/assets_table.h"

namespace brenvik::harness {
namespace {

std::string sha256_hex(std::string_view bytes) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return to_hex(std::span<const uint8_t>(digest, length));
}

Result<nlohmann::json> assets_command(Args& args) {
  std::vector<std::string> paths = TRY(args.rest());
  if (paths.empty())
    for (const auto& asset : shell::embedded_assets())
      paths.emplace_back(asset.path);
  for (const auto& path : paths) {
    shell::ServedAsset served = TRY(shell::serve_asset(path));
    nlohmann::json line = {
        {"path", path},      {"entry", served.entry},       {"type", served.media_type},
        {"policy", nullptr}, {"size", served.bytes.size()}, {"sha256", sha256_hex(served.bytes)}};
    if (served.policy)
      line["policy"] = *served.policy;
    std::puts(line.dump().c_str());
  }
  return nlohmann::json(nlohmann::json::value_t::discarded);
}

Registration assets_reg{"assets", "assets [PATH...]", &assets_command};

}  // namespace
}  // namespace brenvik::harness
