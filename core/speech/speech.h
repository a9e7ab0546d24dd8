#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/config.h"
#include "core/http/http_client.h"

namespace brenvik::speech {

// Every speech request, from its start to the end of its body, is bounded by this.
inline constexpr std::chrono::milliseconds kSpeechTimeout{120000};

// The options of the client of every speech request.
http::ClientOptions speech_client_options();

struct Transcript {
  std::string text;   // trimmed
  std::string model;  // the transcription model asked for
  uint64_t ms = 0;    // from sending the request to reading its answer
};

struct SpeechAudio {
  std::string audio;
  std::string mime;
  std::string model;
  std::string spoken;  // the text sent, after speakable_text
  uint64_t ms = 0;
};

// Sends a recording to the OpenAI-style transcription service of the settings. A key goes only
// to an https address or to this computer; without one the service must be on this computer.
// The recording must not be empty nor larger than 24 MiB, and its MIME type may hold no
// control characters or quotation marks.
Result<Transcript> transcribe_speech(std::string_view recording, std::string_view mime,
                                     const VoiceConfig& voice,
                                     const std::optional<std::string>& key,
                                     std::stop_token stop = {});

// Reads the speakable part of an answer aloud through the OpenAI-style or ElevenLabs service
// of the settings, under the same address and key rules as transcription.
Result<SpeechAudio> synthesize_speech(std::string_view text, const VoiceConfig& voice,
                                      const std::optional<std::string>& key,
                                      std::stop_token stop = {});

}  // namespace brenvik::speech
