/*
 * Asks servers which models they have during onboarding. It uses the Anthropic model list to check
 * a key, a local OpenAI-compatible model list to find models, and that server's model description
 * endpoint to learn whether each model can call tools. detect_model ties these together: it takes
 * the key path or the local path and sorts local models by tool support into a Detection. Every
 * request shares one time limit, and probes of loopback addresses skip any proxy. The local probes
 * turn every failure into an empty answer instead of an error.
 */
#include "core/onboarding/probes.h"

#include "base/json_reader.h"

namespace brenvik::onboarding {
namespace {

// Model lists and model descriptions are small; a larger body is cut and then not JSON.
constexpr size_t kMaxProbeBody = 8u << 20;

// Sent as the anthropic-version header of the key check. The test server answers 400 to any other
// value.
constexpr std::string_view kAnthropicVersion = "2026-10-21";

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/')
    text.remove_suffix(1);
  return text;
}

// A probe of a server on this computer goes straight to it, past any proxy of the environment.
http::ClientOptions probe_options(std::string_view address) {
  http::ClientOptions options = onboarding_client_options();
  auto url = http::Url::parse(address);
  // An address that does not parse keeps the default proxy behaviour.
  options.no_proxy = url && url->is_loopback();
  return options;
}

// The body of a request that got an answer, read as JSON; nothing on any failure.
std::optional<JsonValue> json_answer(const http::Request& request, std::stop_token stop) {
  // The status is not looked at. Any answer whose body, read up to kMaxProbeBody, parses as JSON
  // is returned.
  http::Client client(probe_options(request.url));
  auto response = client.send(request, stop);
  if (!response)
    return std::nullopt;
  auto body = response->read_body(kMaxProbeBody);
  if (!body)
    return std::nullopt;
  auto value = parse_json(*body);
  if (!value)
    return std::nullopt;
  return std::move(*value);
}

}  // namespace

http::ClientOptions onboarding_client_options() {
  http::ClientOptions options;
  options.timeout = kProbeTimeout;
  return options;
}

std::optional<std::vector<std::string>> probe_local_models(std::string_view base_url,
                                                           const std::optional<std::string>& key,
                                                           std::stop_token stop) {
  http::Request request;
  request.url = std::string(without_trailing_slashes(base_url)) + "/models";
  if (key)
    request.headers.push_back({"Authorization", "Bearer " + *key});
  auto answer = json_answer(request, stop);
  // The answer must be an object whose "data" is an array. A top-level array, an HTML error page
  // or an empty body all give nothing.
  if (!answer || !answer->is_object())
    return std::nullopt;
  auto data = answer->find("data");
  if (data == answer->end() || !data->is_array())
    return std::nullopt;
  std::vector<std::string> ids;
  // Items that are not objects, or whose "id" is missing or not a string, are skipped without
  // failing the list.
  for (const auto& item : *data) {
    if (!item.is_object())
      continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string())
      ids.push_back(id->get<std::string>());
  }
  // The list can be empty when the server answers with an empty "data". detect_model treats that
  // case like no answer.
  return ids;
}

Result<void> check_anthropic_key(std::string_view key, std::stop_token stop,
                                 std::string_view api_base) {
  http::Request request;
  request.url = std::string(api_base) + "/v1/models";
  request.headers.push_back({"x-api-key", std::string(key)});
  request.headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
  // Only the status is used. The body is never read, and the key itself is never put into an error
  // message.
  http::Client client(probe_options(request.url));
  auto response = client.send(request, stop);
  if (!response)
    return fail("could not reach the Anthropic API (" + response.error().message() + ")");
  int status = response->status();
  if (status == 200)
    return {};
  // 401 and 403 both mean the key was refused. Any other status, such as 429, is reported by its
  // status text.
  if (status == 401 || status == 403)
    return fail("the Anthropic API did not accept this key");
  return fail("the Anthropic API answered " + http::status_text(status));
}

ToolSupport model_tool_support(std::string_view root_url, std::string_view model,
                               std::stop_token stop) {
  http::Request request;
  request.method = "POST";
  request.url = std::string(root_url) + "/api/show";
  request.headers.push_back({"Content-Type", "application/json"});
  JsonValue body = JsonValue::object();
  body["model"] = std::string(model);
  // The body is {"model": name}. A 404 with a plain-text body fails to parse as JSON and so counts
  // as Unknown.
  request.body = to_json_text(body);
  auto answer = json_answer(request, stop);
  if (!answer || !answer->is_object())
    return ToolSupport::Unknown;
  auto capabilities = answer->find("capabilities");
  if (capabilities == answer->end() || !capabilities->is_array())
    return ToolSupport::Unknown;
  for (const auto& capability : *capabilities)
    if (capability.is_string() && capability.get<std::string>() == "tools")
      return ToolSupport::Yes;
  // The answer had a capabilities array, but "tools" was not in it.
  return ToolSupport::No;
}

Detection detect_model(const std::optional<std::string>& anthropic_key, std::string_view local_base,
                       std::stop_token stop, std::string_view api_base) {
  // With a key, the local server is never contacted, even when the key is refused.
  if (anthropic_key) {
    auto checked = check_anthropic_key(*anthropic_key, stop, api_base);
    if (checked)
      return AnthropicKey{};
    return AnthropicKey{checked.error().message()};
  }
  auto offered = probe_local_models(local_base, std::nullopt, stop);
  // No answer and an empty list both count as nothing found.
  if (!offered || offered->empty())
    return NothingFound{};
  std::string_view root = without_trailing_slashes(local_base);
  while (root.ends_with("/v1"))
    root.remove_suffix(3);
  std::vector<std::string> with_tools;
  std::vector<std::string> unknown;
  std::vector<std::string> without_tools;
  for (const auto& model : *offered) {
    // Models are asked one after another in the listed order, each with its own request and time
    // limit.
    switch (model_tool_support(root, model, stop)) {
      case ToolSupport::Yes:
        with_tools.push_back(model);
        break;
      case ToolSupport::Unknown:
        unknown.push_back(model);
        break;
      case ToolSupport::No:
        without_tools.push_back(model);
        break;
    }
  }
  // Local models are offered only if at least one of them is not known to lack tools.
  if (with_tools.empty() && unknown.empty())
    return LocalWithoutTools{std::move(without_tools)};
  with_tools.insert(with_tools.end(), unknown.begin(), unknown.end());
  // Models known to use tools come first, followed by the unknown ones. Models known to lack tools
  // are dropped, and the base is kept exactly as given, trailing slash and all.
  return LocalModel{std::string(local_base), std::move(with_tools)};
}

}  // namespace brenvik::onboarding
