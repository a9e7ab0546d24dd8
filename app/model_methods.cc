#include "app/model_methods.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/local_api.h"
#include "app/params.h"
#include "app/settings.h"
#include "base/shown_value.h"
#include "core/http/url.h"
#include "core/onboarding/detection.h"
#include "core/onboarding/presets.h"
#include "core/onboarding/probes.h"

namespace brenvik::app {
namespace {

constexpr std::string_view kKeyInClear = "an API key is sent only over https, or to this computer";

std::string anthropic_api(const LocalApi& api) {
  return api.options().anthropic_api.value_or(std::string(onboarding::kAnthropicApi));
}

// A key may go over https, or to this computer; plain http to another computer can be read on
// the way. An address that cannot be read is not trusted with a key either.
bool key_may_travel_to(std::string_view address) {
  auto url = http::Url::parse(address);
  return url && (url->scheme() == "https" || url->is_loopback());
}

// An optional key counts only when it is a non-empty text.
std::optional<std::string> optional_key(const JsonValue& params) {
  std::optional<std::string> key = optional_text(params, "key");
  if (key && key->empty())
    return std::nullopt;
  return key;
}

// A user name or password in a model address would be kept in config.json in the clear. An
// address that does not read is left to the probe, which finds nothing there.
Result<void> check_model_address(std::string_view address) {
  if (auto url = http::Url::parse(address))
    TRY(http::refuse_credentials(*url));
  return {};
}

Result<void> save_choice(LocalApi& api, const std::function<Config(Config)>& choose) {
  return update_config(api.data_home(), [&](Config& config) -> Result<void> {
    config = choose(std::move(config));
    return {};
  });
}

}  // namespace

Result<JsonValue> method_model_detect(LocalApi& api, const JsonValue&) {
  std::optional<std::string> key = find_secret(api.data_home(), {"ANTHROPIC_API_KEY"});
  const char* local = std::getenv("BRENVIK_LOCAL_MODELS_URL");
  std::string base = local ? local : std::string(onboarding::kDefaultLocalModelsUrl);
  onboarding::Detection found = onboarding::detect_model(key, base, {}, anthropic_api(api));
  bool connected = false;
  if (std::holds_alternative<onboarding::AnthropicKey>(found)) {
    TRY(save_choice(
        api, [](Config config) { return onboarding::use_anthropic_model(std::move(config)); }));
    connected = true;
  } else if (auto* model = std::get_if<onboarding::LocalModel>(&found)) {
    // What a server on this computer names is stored only within the same bounds; a name past
    // them is passed over for the next one, so that one odd name hides no usable model.
    TRY(check_setting_size("base_url", model->base));
    TRY(check_model_address(model->base));
    std::erase_if(model->models, [](const std::string& name) {
      return !check_setting_size("model", name).has_value();
    });
    if (model->models.empty())
      return JsonValue{{"connected", false},
                       {"note",
                        "No model on this computer has a name short enough to keep: at "
                        "most " +
                            std::to_string(kMaxSettingBytes) + " bytes."},
                       {"note_code", "names_too_long"},
                       {"note_values", {{"limit", kMaxSettingBytes}}}};
    TRY(save_choice(api, [&](Config config) {
      return onboarding::use_openai_compatible_model(std::move(config), model->base,
                                                     model->models.front());
    }));
    connected = true;
  }
  JsonValue reply = onboarding::detection_note_fields(found);
  reply["connected"] = connected;
  return reply;
}

Result<JsonValue> method_model_list_local(LocalApi&, const JsonValue& params) {
  std::optional<std::string> key = optional_key(params);
  std::string base = TRY(get_required_field(params, "base_url"));
  // Listing is harmless without the key: another computer reached in the clear never sees it.
  if (key && !key_may_travel_to(base))
    key.reset();
  std::optional<std::vector<std::string>> models = onboarding::probe_local_models(base, key);
  JsonValue out = JsonValue::array();
  if (models)
    for (std::string& model : *models)
      out.push_back(std::move(model));
  return out;
}

Result<JsonValue> method_model_connect_local(LocalApi& api, const JsonValue& params) {
  std::string base = TRY(get_required_field(params, "base_url"));
  std::string model = TRY(get_required_field(params, "model"));
  std::optional<std::string> key = optional_key(params);
  TRY(check_setting_size("base_url", base));
  TRY(check_setting_size("model", model));
  if (key)
    TRY(check_setting_size("key", *key));
  // Refused before anything is sent there.
  TRY(check_model_address(base));
  if (key && !key_may_travel_to(base))
    return fail(std::string(kKeyInClear), ErrorKind::InvalidInput);
  std::optional<std::vector<std::string>> models = onboarding::probe_local_models(base, key);
  if (!models)
    return fail("nothing answered at " + shown_value(http::shown_address(base)),
                ErrorKind::NotFound);
  if (std::find(models->begin(), models->end(), model) == models->end())
    return fail(shown_value(http::shown_address(base)) + " does not offer a model named " +
                    shown_value(model),
                ErrorKind::NotFound);
  // Refused before the key is stored, so that nothing of the change is kept.
  SecretChanges keys;
  if (key)
    keys.emplace_back("BRENVIK_OPENAI_API_KEY", *key);
  // The key and the choice are kept together, or neither.
  TRY(change_settings(api.data_home(), keys, [&](Config& config) -> Result<void> {
    config = onboarding::use_openai_compatible_model(std::move(config), base, model);
    return {};
  }));
  return JsonValue{{"connected", true}};
}

Result<JsonValue> method_model_connect_anthropic(LocalApi& api, const JsonValue& params) {
  std::string key = TRY(get_required_field(params, "key"));
  TRY(check_setting_size("key", key));
  TRY(onboarding::check_anthropic_key(key, {}, anthropic_api(api)));
  TRY(change_settings(api.data_home(), {{"ANTHROPIC_API_KEY", key}},
                      [](Config& config) -> Result<void> {
                        config = onboarding::use_anthropic_model(std::move(config));
                        return {};
                      }));
  return JsonValue{{"connected", true}};
}

}  // namespace brenvik::app
