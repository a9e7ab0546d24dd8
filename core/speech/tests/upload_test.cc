#include "core/speech/upload.h"

#include <gtest/gtest.h>

namespace brenvik::speech {
namespace {

TEST(Upload, Extensions) {
  const std::pair<const char*, const char*> cases[] = {
      {"audio/webm;codecs=opus", "webm"},
      {"audio/ogg", "ogg"},
      {" audio/ogg ; codecs=vorbis", "ogg"},
      {"audio/mp4", "m4a"},
      {"audio/m4a", "m4a"},
      {"audio/x-m4a", "m4a"},
      {"audio/mp3", "mp3"},
      {"audio/mpeg", "mp3"},
      {"audio/wav", "wav"},
      {"audio/wave", "wav"},
      {"audio/x-wav", "wav"},
      {"AUDIO/WAV", "webm"},
      {"", "webm"},
      {"video/mp4", "webm"},
  };
  for (const auto& [mime, extension] : cases)
    EXPECT_EQ(audio_extension(mime), extension) << mime;
}

TEST(Upload, MediaTypesThatCouldBreakTheFramingAreRefused) {
  EXPECT_TRUE(check_media_type("audio/webm;codecs=opus"));
  EXPECT_TRUE(check_media_type(""));
  using namespace std::string_view_literals;
  for (std::string_view bad : {"audio/wav\r\nX-Injected: 1"sv, "audio/wav\n"sv, "audio/wav\""sv,
                               "a\tb"sv, "a\x7f"sv, "audio/wav\0x"sv}) {
    auto checked = check_media_type(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().message(),
              "the recording's media type may not hold quotation marks or control characters");
  }
}

TEST(Upload, Body) {
  std::string recording("RIFF\0\r\n--x", 10);
  EXPECT_EQ(transcription_body("b0", "whisper-1", "", "audio/webm;codecs=opus", recording),
            "--b0\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n"
            "--b0\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n"
            "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.webm\"\r\n"
            "Content-Type: audio/webm;codecs=opus\r\n\r\n" +
                recording + "\r\n--b0--\r\n");
  std::string with_language = transcription_body("b1", "m", "pt", "audio/wav", "x");
  EXPECT_NE(with_language.find("name=\"response_format\"\r\n\r\njson\r\n--b1\r\nContent-"
                               "Disposition: form-data; name=\"language\"\r\n\r\npt\r\n--b1\r\n"),
            std::string::npos);
  EXPECT_NE(with_language.find("filename=\"speech.wav\""), std::string::npos);
}

TEST(Upload, BoundariesDiffer) {
  std::string a = speech_boundary();
  std::string b = speech_boundary();
  EXPECT_EQ(a.size(), 8u + 24u);
  EXPECT_TRUE(a.starts_with("brenvik-"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 8), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace brenvik::speech
