#include "core/speech/speech.h"

#include "base/json_reader.h"
#include "base/shown_value.h"
#include "base/utf8.h"
#include "core/speech/speakable.h"
#include "core/speech/speech_url.h"
#include "core/speech/upload.h"

namespace brenvik::speech {
namespace {

constexpr size_t kMaxTranscriptBody = 16u << 20;
constexpr size_t kMaxAudioBody = 64u << 20;
constexpr size_t kErrorBodyChars = 300;
constexpr size_t kMiB = 1024 * 1024;

using Clock = std::chrono::steady_clock;

uint64_t elapsed_ms(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The start of a failing answer's body as it may be shown: valid UTF-8, the key never in it.
std::string error_excerpt(std::string body, const std::optional<std::string>& key) {
  if (key && !key->empty()) {
    for (size_t at = body.find(*key); at != std::string::npos; at = body.find(*key, at))
      body.replace(at, key->size(), "[key]");
  }
  return std::string(cut_scalars(to_valid_utf8(body), kErrorBodyChars));
}

// The checked address of one request. The key rule holds for every request, not only when an
// address is saved: a key travels only to an accepted address, and without a key the service
// must be on this computer. The composed address is checked too, so that no path can change
// the host.
Result<http::Url> speech_target(std::string_view base, std::string_view path,
                                const std::optional<std::string>& key,
                                std::string_view missing_key) {
  auto base_check = check_speech_url(base);
  std::string address = std::string(base) + std::string(path);
  auto url = http::Url::parse(address);
  Result<bool> url_check = false;
  if (url)
    url_check = check_speech_url(*url, address);
  else
    url_check = tl::unexpected(url.error());
  bool local = base_check && *base_check && url_check && *url_check;
  if (!key && !local)
    return fail(std::string(missing_key) + http::shown_address(base));
  if (!base_check)
    return tl::unexpected(base_check.error());
  if (!url_check)
    return tl::unexpected(url_check.error());
  return std::move(*url);
}

Result<http::Response> send(const http::Url& url, http::Request& request, std::stop_token stop) {
  request.target = url;
  http::ClientOptions options = speech_client_options();
  // Plain http is allowed only because the service is on this computer: a proxy of the
  // environment would carry the recording and the key to another one.
  options.no_proxy = url.is_loopback();
  http::Client client(options);
  return client.send(request, stop);
}

// The audio's MIME type from the answer's content-type, when it names an audio type.
std::string audio_mime(const http::Response& response) {
  const std::string* header = response.header("content-type");
  if (header) {
    bool visible = true;
    for (char c : *header) {
      auto byte = static_cast<unsigned char>(c);
      visible = visible && (byte == '\t' || (byte >= 0x20 && byte < 0x7f));
    }
    std::string_view type =
        trim_white_space(std::string_view(*header).substr(0, header->find(';')));
    if (visible && type.starts_with("audio/"))
      return std::string(type);
  }
  return "audio/mpeg";
}

bool is_voice_id(std::string_view voice) {
  for (char c : voice) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok)
      return false;
  }
  return true;
}

}  // namespace

http::ClientOptions speech_client_options() {
  http::ClientOptions options;
  options.timeout = kSpeechTimeout;
  return options;
}

Result<Transcript> transcribe_speech(std::string_view recording, std::string_view mime,
                                     const VoiceConfig& voice,
                                     const std::optional<std::string>& key, std::stop_token stop) {
  if (recording.empty())
    return fail("the recording is empty");
  if (recording.size() > kMaxRecordingBytes)
    return fail("the recording is too long: " + std::to_string(recording.size() / kMiB) +
                " MB, and the most is " + std::to_string(kMaxRecordingBytes / kMiB) + " MB");
  TRY(check_media_type(mime));
  std::string base = effective_stt_base(voice);
  http::Url target = TRY(
      speech_target(base, "/audio/transcriptions", key, "speech to text needs an API key for "));
  std::string model = voice.stt_model ? *voice.stt_model : "whisper-1";
  std::string boundary = speech_boundary();
  std::string language = voice.language ? *voice.language : "";

  http::Request request;
  request.method = "POST";
  request.headers.push_back({"content-type", "multipart/form-data; boundary=" + boundary});
  if (key)
    request.headers.push_back({"Authorization", "Bearer " + *key});
  request.body = transcription_body(boundary, model, language, mime, recording);

  auto start = Clock::now();
  auto response = send(target, request, stop);
  if (!response)
    return tl::unexpected(response.error().context(
        "could not reach the speech-to-text service at " + http::shown_address(base)));
  std::string body = TRY(response->read_body(kMaxTranscriptBody));
  if (!response->success())
    return fail("speech to text failed (" + http::status_text(response->status()) +
                "): " + error_excerpt(std::move(body), key));
  auto answer = parse_json(body);
  if (!answer)
    return fail("the speech-to-text service answered with something that is not JSON");
  Transcript transcript;
  transcript.model = std::move(model);
  if (answer->is_object()) {
    auto text = answer->find("text");
    if (text != answer->end() && text->is_string())
      transcript.text = std::string(trim_white_space(text->get<std::string>()));
  }
  transcript.ms = elapsed_ms(start);
  return transcript;
}

Result<SpeechAudio> synthesize_speech(std::string_view text, const VoiceConfig& voice,
                                      const std::optional<std::string>& key, std::stop_token stop) {
  SpeechAudio out;
  out.spoken = speakable_text(text);
  if (out.spoken.empty())
    return fail("there is nothing to read aloud");
  std::string base = effective_tts_base(voice);
  constexpr std::string_view kMissingKey = "text to speech needs an API key for ";
  if (!key && !tts_is_local(voice))
    return fail(std::string(kMissingKey) + http::shown_address(base));

  std::string provider = voice.tts_provider ? *voice.tts_provider : "openai";
  std::string path;
  http::Request request;
  request.method = "POST";
  request.headers.push_back({"content-type", "application/json"});
  JsonValue body = JsonValue::object();
  if (provider == "openai") {
    out.model = voice.tts_model ? *voice.tts_model : "tts-1";
    body["input"] = out.spoken;
    body["model"] = out.model;
    body["response_format"] = "mp3";
    body["voice"] = voice.voice && !voice.voice->empty() ? *voice.voice : "onyx";
    path = "/audio/speech";
    if (key)
      request.headers.push_back({"Authorization", "Bearer " + *key});
  } else if (provider == "elevenlabs") {
    if (!voice.voice || voice.voice->empty())
      return fail("choose a voice: ElevenLabs needs the id of a voice");
    if (!is_voice_id(*voice.voice))
      return fail("that is not a voice id");
    out.model = voice.tts_model ? *voice.tts_model : "eleven_multilingual_v2";
    body["model_id"] = out.model;
    body["text"] = out.spoken;
    path = "/v1/text-to-speech/" + *voice.voice + "?output_format=mp3_44100_128";
    if (key)
      request.headers.push_back({"xi-api-key", *key});
  } else {
    return fail("unknown text-to-speech provider `" + shown_value(provider) + "`");
  }
  request.body = to_json_text(body);
  http::Url target = TRY(speech_target(base, path, key, kMissingKey));

  auto start = Clock::now();
  auto response = send(target, request, stop);
  if (!response)
    return tl::unexpected(response.error().context(
        "could not reach the text-to-speech service at " + http::shown_address(base)));
  if (!response->success()) {
    std::string failed = response->read_body(kMaxTranscriptBody).value_or("");
    return fail("text to speech failed (" + http::status_text(response->status()) +
                "): " + error_excerpt(std::move(failed), key));
  }
  out.mime = audio_mime(*response);
  out.audio = TRY(response->read_body(kMaxAudioBody + 1));
  if (out.audio.size() > kMaxAudioBody)
    return fail("the text-to-speech service sent more than " +
                std::to_string(kMaxAudioBody / kMiB) + " MB of audio");
  if (out.audio.empty())
    return fail("the text-to-speech service sent no audio");
  out.ms = elapsed_ms(start);
  return out;
}

}  // namespace brenvik::speech
