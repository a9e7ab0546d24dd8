#include "core/speech/upload.h"

#include "base/hex.h"
#include "base/random.h"
#include "base/utf8.h"

namespace brenvik::speech {
namespace {

constexpr std::string_view kCrlf = "\r\n";

void add_form_field(std::string& body, std::string_view boundary, std::string_view name,
                    std::string_view value) {
  body.append("--").append(boundary).append(kCrlf);
  body.append("Content-Disposition: form-data; name=\"").append(name).append("\"");
  body.append(kCrlf).append(kCrlf).append(value).append(kCrlf);
}

}  // namespace

std::string_view audio_extension(std::string_view mime) {
  std::string_view type = trim_white_space(mime.substr(0, mime.find(';')));
  if (type == "audio/ogg")
    return "ogg";
  if (type == "audio/mp4" || type == "audio/m4a" || type == "audio/x-m4a")
    return "m4a";
  if (type == "audio/mp3" || type == "audio/mpeg")
    return "mp3";
  if (type == "audio/wav" || type == "audio/wave" || type == "audio/x-wav")
    return "wav";
  return "webm";
}

Result<void> check_media_type(std::string_view mime) {
  for (char c : mime) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '"')
      return fail("the recording's media type may not hold quotation marks or control characters");
  }
  return {};
}

std::array<uint8_t, 12> boundary_bytes() {
  std::array<uint8_t, 12> bytes{};
  if (auto filled = fill_random(bytes); !filled)
    fatal("os randomness: " + filled.error().message());
  return bytes;
}

std::string speech_boundary() {
  return "brenvik-" + to_hex(boundary_bytes());
}

std::string transcription_body(std::string_view boundary, std::string_view model,
                               std::string_view language, std::string_view mime,
                               std::string_view recording) {
  std::string body;
  body.reserve(recording.size() + 512 + model.size() + language.size() + mime.size());
  add_form_field(body, boundary, "model", model);
  add_form_field(body, boundary, "response_format", "json");
  if (!language.empty())
    add_form_field(body, boundary, "language", language);
  body.append("--").append(boundary).append(kCrlf);
  body.append("Content-Disposition: form-data; name=\"file\"; filename=\"speech.");
  body.append(audio_extension(mime)).append("\"").append(kCrlf);
  body.append("Content-Type: ").append(mime).append(kCrlf).append(kCrlf);
  body.append(recording);
  body.append(kCrlf).append("--").append(boundary).append("--").append(kCrlf);
  return body;
}

}  // namespace brenvik::speech
