/*
 * Turns a provider name into a chat provider built from the settings as they are at the call.
 * build_provider reads config.json together with the key through read_config_and_secret, checks
 * the server address against is_clear_to_elsewhere, and constructs the provider. make_provider
 * adds "mock", which reads and parses the demonstration script from the data home. Nothing is kept
 * between calls.
 */
#include "app/provider_factory.h"

#include <string>

#include "app/private_files.h"
#include "app/settings.h"
#include "core/http/url.h"
#include "core/providers/anthropic.h"
#include "core/providers/mock.h"
#include "core/providers/openai.h"

namespace brenvik::app {
namespace {

constexpr std::string_view kNoAnthropicKey =
    "no Anthropic API key: set ANTHROPIC_API_KEY, or use --provider openai with a local model";
constexpr std::string_view kAnthropicKeyInClear =
    "the Anthropic key is sent only over https or to this computer";

// Plain http to another computer: whatever is sent can be read on the way.
Result<bool> is_clear_to_elsewhere(std::string_view address) {
  // An address that does not parse fails the build. It does not count as clear or not clear. Any
  // https address is never clear, and an http one is clear unless the Url counts it as loopback.
  http::Url url = TRY(http::Url::parse(address));
  return url.scheme() != "https" && !url.is_loopback();
}

}  // namespace

Result<std::shared_ptr<providers::Provider>> build_provider(const std::filesystem::path& data_home,
                                                            std::string_view name) {
  // Settings that do not read are named as they are, not taken for settings never made. The key
  // is read with them, so that it is never one stored with other settings.
  if (name == "anthropic") {
    auto [config, key] = TRY(read_config_and_secret(data_home, {"ANTHROPIC_API_KEY"}));
    if (!key)
      return fail(std::string(kNoAnthropicKey));
    std::optional<std::string> base;
    // A base_url saved for another provider is ignored here, so `base` stays empty.
    if (config.provider == "anthropic" && config.base_url) {
      // The address is checked before the key is moved into a provider, so a refused address never
      // gets a provider built.
      if (TRY(is_clear_to_elsewhere(*config.base_url)))
        return fail(std::string(kAnthropicKeyInClear), ErrorKind::InvalidInput);
      base = config.base_url;
    }
    return std::make_shared<providers::AnthropicProvider>(std::move(*key), std::move(base));
  }
  if (name == "openai") {
    auto [config, key] =
        TRY(read_config_and_secret(data_home, {"BRENVIK_OPENAI_API_KEY", "OPENAI_API_KEY"}));
    if (!config.base_url)
      return fail(
          "--base-url is required for OpenAI-compatible servers, e.g. "
          "http://localhost:11434/v1 for Ollama");
    // The address is only parsed when there is a key, so without a key an unparsable base_url is
    // not rejected at this point.
    if (key && TRY(is_clear_to_elsewhere(*config.base_url)))
      key.reset();
    return std::make_shared<providers::OpenAiCompatibleProvider>(*config.base_url, std::move(key));
  }
  // Reading config.json first means a broken config.json is reported ahead of the unknown-name
  // error.
  TRY(read_config(data_home));
  return fail("unknown provider `" + std::string(name) + "` (anthropic, openai, mock)",
              ErrorKind::InvalidInput);
}

Result<std::shared_ptr<providers::Provider>> make_provider(const std::filesystem::path& data_home,
                                                           std::string_view name,
                                                           uint64_t pause_ms) {
  if (name != "mock")
    return build_provider(data_home, name);
  // A missing script fails with kind NotFound. Errors from parsing the script pass up unchanged.
  std::string text = TRY(read_small_file(data_home / "demo-script.json"));
  std::vector<providers::ScriptStep> steps = TRY(providers::parse_script(text));
  return std::make_shared<providers::MockProvider>(std::move(steps), pause_ms);
}

}  // namespace brenvik::app
