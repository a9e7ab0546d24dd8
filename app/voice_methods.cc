#include "app/voice_methods.h"

#include <optional>
#include <string>
#include <utility>

#include "app/local_api.h"
#include "app/params.h"
#include "app/settings.h"
#include "base/base64.h"
#include "base/utf8.h"
#include "core/speech/speech.h"
#include "core/speech/speech_url.h"
#include "ledger/event_kinds.h"
#include "store/append.h"

namespace brenvik::app {
namespace {

constexpr std::string_view kSttKey = "BRENVIK_STT_API_KEY";
constexpr std::string_view kTtsKey = "BRENVIK_TTS_API_KEY";

JsonValue text_or_null(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue();
}

JsonValue voice_status(const std::filesystem::path& home) {
  VoiceConfig voice = load_config(home).voice.value_or(VoiceConfig{});
  bool stt_local = speech::stt_is_local(voice);
  bool tts_local = speech::tts_is_local(voice);
  JsonValue stt{{"base_url", text_or_null(voice.stt_base_url)},
                {"local", stt_local},
                {"model", text_or_null(voice.stt_model)},
                {"ready", stt_local || find_secret(home, {kSttKey}).has_value()}};
  JsonValue tts{{"base_url", text_or_null(voice.tts_base_url)},
                {"local", tts_local},
                {"model", text_or_null(voice.tts_model)},
                {"provider", voice.tts_provider.value_or("openai")},
                {"ready", tts_local || find_secret(home, {kTtsKey}).has_value()},
                {"voice", text_or_null(voice.voice)}};
  return JsonValue{{"enabled", voice.enabled},
                   {"language", text_or_null(voice.language)},
                   {"stt", std::move(stt)},
                   {"tts", std::move(tts)}};
}

// The voice settings with the request's changes: a boolean `enabled` replaces it; each text is
// trimmed and sets the setting, or clears it when nothing is left. Then both addresses are
// checked, so that no change is kept with an address that a key must not travel to.
Result<VoiceConfig> changed_voice(VoiceConfig voice, const JsonValue& params) {
  if (std::optional<bool> enabled = optional_bool(params, "enabled"))
    voice.enabled = *enabled;
  for (const VoiceTextField& field : kVoiceTextFields) {
    std::optional<std::string> text = optional_setting_text(params, field.name);
    if (!text)
      continue;
    TRY(check_setting_size(field.name, *text));
    if (text->empty())
      (voice.*field.member).reset();
    else
      voice.*field.member = std::move(*text);
  }
  if (voice.stt_base_url)
    TRY(speech::check_speech_url(*voice.stt_base_url));
  if (voice.tts_base_url)
    TRY(speech::check_speech_url(*voice.tts_base_url));
  return voice;
}

// The voice settings when voice is on, with the key named `key_name`: read as one, so that a
// change of both made meanwhile never sends one service's key to the other's address.
Result<std::pair<VoiceConfig, std::optional<std::string>>> voice_on(
    const std::filesystem::path& home, std::string_view key_name) {
  auto [config, key] = load_config_and_secret(home, {key_name});
  if (!config.voice || !config.voice->enabled)
    return fail("voice is off: turn it on in Settings", ErrorKind::Other);
  return std::pair(std::move(*config.voice), std::move(key));
}

}  // namespace

Result<JsonValue> method_voice_status(LocalApi& api, const JsonValue&) {
  return voice_status(api.data_home());
}

Result<JsonValue> method_voice_configure(LocalApi& api, const JsonValue& params) {
  const std::filesystem::path& home = api.data_home();
  // Checked before any key is stored; applied again under the settings lock, on the file as it
  // is then, so that a change made meanwhile by another request is kept.
  // A config.json that does not read is refused before any key is stored.
  Config current = TRY(config_for_change(home));
  TRY(changed_voice(current.voice.value_or(VoiceConfig{}), params));
  constexpr std::pair<std::string_view, std::string_view> kKeys[] = {{"stt_key", kSttKey},
                                                                     {"tts_key", kTtsKey}};
  for (auto [field, name] : kKeys)
    if (std::optional<std::string> key = optional_setting_text(params, field))
      TRY(check_setting_size(field, *key));
  // An empty key stores nothing: a stored key is never removed here.
  SecretChanges keys;
  for (auto [field, name] : kKeys) {
    std::optional<std::string> key = optional_setting_text(params, field);
    if (key && !key->empty())
      keys.emplace_back(name, std::move(*key));
  }
  TRY(change_settings(home, keys, [&params](Config& config) -> Result<void> {
    const VoiceConfig before = config.voice.value_or(VoiceConfig{});
    VoiceConfig after = TRY(changed_voice(before, params));
    // Nothing to change writes nothing, not even a voice section where there was none.
    if (after != before)
      config.voice = std::move(after);
    return {};
  }));
  return voice_status(home);
}

Result<JsonValue> method_voice_transcribe(LocalApi& api, const JsonValue& params) {
  auto [voice, key] = TRY(voice_on(api.data_home(), kSttKey));
  std::string audio = TRY(get_required_field(params, "audio"));
  std::optional<std::string> recording = from_base64(audio);
  if (!recording)
    return fail("the recording could not be read", ErrorKind::InvalidInput);
  audio.clear();
  audio.shrink_to_fit();
  std::string mime = optional_text(params, "mime").value_or("audio/webm");
  speech::Transcript heard = TRY(speech::transcribe_speech(*recording, mime, voice, key));
  JsonValue data{{"bytes", recording->size()},
                 {"chars", count_scalars(heard.text)},
                 {"local", speech::stt_is_local(voice)},
                 {"model", heard.model},
                 {"ms", heard.ms}};
  TRY(append_event(api.store(), optional_text(params, "session"), kind::kVoiceHeard, "human",
                   data));
  return JsonValue{{"ms", heard.ms}, {"text", std::move(heard.text)}};
}

Result<JsonValue> method_voice_speak(LocalApi& api, const JsonValue& params) {
  auto [voice, key] = TRY(voice_on(api.data_home(), kTtsKey));
  std::string text = TRY(get_required_field(params, "text"));
  speech::SpeechAudio spoken = TRY(speech::synthesize_speech(text, voice, key));
  JsonValue data{{"bytes", spoken.audio.size()},
                 {"chars", count_scalars(spoken.spoken)},
                 {"local", speech::tts_is_local(voice)},
                 {"model", spoken.model},
                 {"ms", spoken.ms}};
  TRY(append_event(api.store(), optional_text(params, "session"), kind::kVoiceSpoken, "agent",
                   data));
  return JsonValue{{"audio", to_base64(spoken.audio)}, {"mime", std::move(spoken.mime)}};
}

}  // namespace brenvik::app
