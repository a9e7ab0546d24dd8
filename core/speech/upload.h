#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brenvik::speech {

// The largest recording sent for transcription: 24 MiB.
inline constexpr size_t kMaxRecordingBytes = 24u * 1024 * 1024;

// The file extension of an upload for its MIME type (parameters ignored); "webm" for anything
// not known.
std::string_view audio_extension(std::string_view mime);

// Refuses a MIME type that could change the upload's framing: control characters, quotation
// marks and line breaks.
Result<void> check_media_type(std::string_view mime);

// 12 bytes from the system's random source: a recording cannot guess them.
std::array<uint8_t, 12> boundary_bytes();

// "brenvik-" and the boundary bytes as 24 lowercase hex digits.
std::string speech_boundary();

// The multipart/form-data body of a transcription: the fields "model", "response_format"
// ("json") and, when not empty, "language", then the recording as the part "file" named
// "speech.<extension>". Built in one buffer; the recording is copied once.
std::string transcription_body(std::string_view boundary, std::string_view model,
                               std::string_view language, std::string_view mime,
                               std::string_view recording);

}  // namespace brenvik::speech
