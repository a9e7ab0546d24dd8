#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/config.h"
#include "core/http/url.h"

namespace brenvik::speech {

// The rule for speech addresses: https anywhere, plain http only to this computer, and never a
// user name or password. The result tells whether the address is on this computer.
Result<bool> check_speech_url(std::string_view address);

// check_speech_url's rule for an address already parsed.
Result<bool> check_speech_url(const http::Url& url, std::string_view address);

// The effective service addresses, every trailing "/" removed.
std::string effective_stt_base(const VoiceConfig& voice);
std::string effective_tts_base(const VoiceConfig& voice);

// Whether the effective address passes the check and is on this computer.
bool stt_is_local(const VoiceConfig& voice);
bool tts_is_local(const VoiceConfig& voice);

}  // namespace brenvik::speech
