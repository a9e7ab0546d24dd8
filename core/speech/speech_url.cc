#include "core/speech/speech_url.h"
#include "base/shown_value.h"

namespace brenvik::speech {
namespace {

constexpr std::string_view kOpenAiBase = "https://api.openai.com/v1";
constexpr std::string_view kElevenLabsBase = "https://api.elevenlabs.io";

bool accepted_and_local(const std::string& base) {
  auto checked = check_speech_url(base);
  return checked && *checked;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  return text;
}

}  // namespace

Result<bool> check_speech_url(const http::Url& url, std::string_view address) {
  TRY(http::refuse_credentials(url));
  if (url.host_kind() == http::Url::HostKind::None)
    return fail("`" + shown_value(http::shown_address(address)) + "` names no computer");
  bool local = url.is_loopback();
  if (url.scheme() == "https" || (url.scheme() == "http" && local))
    return local;
  return fail("a speech service is reached over https, or on this computer");
}

Result<bool> check_speech_url(std::string_view address) {
  http::Url url = TRY(http::Url::parse(address));
  return check_speech_url(url, address);
}

std::string effective_stt_base(const VoiceConfig& voice) {
  return without_trailing_slashes(voice.stt_base_url ? *voice.stt_base_url
                                                     : std::string(kOpenAiBase));
}

std::string effective_tts_base(const VoiceConfig& voice) {
  if (voice.tts_base_url)
    return without_trailing_slashes(*voice.tts_base_url);
  if (voice.tts_provider && *voice.tts_provider == "elevenlabs")
    return std::string(kElevenLabsBase);
  return std::string(kOpenAiBase);
}

bool stt_is_local(const VoiceConfig& voice) {
  return accepted_and_local(effective_stt_base(voice));
}

bool tts_is_local(const VoiceConfig& voice) {
  return accepted_and_local(effective_tts_base(voice));
}

}  // namespace brenvik::speech
