#include "core/speech/speech.h"
#include "core/speech/upload.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "core/http/tests/test_server.h"

namespace brenvik::speech {
namespace {

using testing::TestServer;

// A WAV file spoken by espeak-ng, made once for the whole program.
const std::string& real_recording() {
  static const std::string recording = [] {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("brenvik-speech-" + std::to_string(getpid()) + ".wav"))
                           .string();
    std::string command = "espeak-ng -w '" + path + "' 'add bread to my shopping list'";
    if (std::system(command.c_str()) != 0)
      return std::string();
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::filesystem::remove(path);
    return bytes.str();
  }();
  return recording;
}

struct Seen {
  std::string path;
  std::string query;
  std::string authorization;
  std::string xi_api_key;
  std::string content_type;
  std::string body;
  httplib::MultipartFormDataMap files;
};

// A speech service on 127.0.0.1 that records what reached it and answers as it is told.
class SpeechServer {
 public:
  SpeechServer() {
    m_server.server().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      Seen seen;
      seen.path = req.path;
      for (const auto& [name, value] : req.params)
        seen.query += name + "=" + value;
      seen.authorization = req.get_header_value("Authorization");
      seen.xi_api_key = req.get_header_value("xi-api-key");
      seen.content_type = req.get_header_value("Content-Type");
      seen.body = req.body;
      seen.files = req.files;
      m_seen.push_back(std::move(seen));
      res.status = m_status;
      res.set_content(m_answer, m_answer_type);
    });
    m_server.start();
  }

  void answer(int status, std::string body, std::string type) {
    std::lock_guard lock(m_mutex);
    m_status = status;
    m_answer = std::move(body);
    m_answer_type = std::move(type);
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

  std::string url() const { return m_server.url(); }
  int port() const { return m_server.port(); }

 private:
  std::mutex m_mutex;
  int m_status = 200;
  std::string m_answer = R"({"text":"ok"})";
  std::string m_answer_type = "application/json";
  std::vector<Seen> m_seen;
  TestServer m_server;
};

VoiceConfig stt_at(const std::string& base) {
  VoiceConfig voice;
  voice.enabled = true;
  voice.stt_base_url = base;
  return voice;
}

TEST(Transcription, RealRecordingIsUploadedAsMultipart) {
  const std::string& recording = real_recording();
  ASSERT_GT(recording.size(), 1000u) << "espeak-ng made no recording";
  ASSERT_EQ(recording.substr(0, 4), "RIFF");
  SpeechServer server;
  server.answer(200, "{\"text\":\"  add bread\\n \",\"language\":\"en\"}", "application/json");
  VoiceConfig voice = stt_at(server.url() + "/v1/");
  voice.language = "en";
  auto heard = transcribe_speech(recording, "audio/wav", voice, std::string("sk-test"));
  ASSERT_TRUE(heard) << heard.error().message();
  EXPECT_EQ(heard->text, "add bread");
  EXPECT_EQ(heard->model, "whisper-1");

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/audio/transcriptions");
  EXPECT_EQ(seen[0].authorization, "Bearer sk-test");
  EXPECT_TRUE(seen[0].content_type.starts_with("multipart/form-data; boundary=brenvik-"));
  auto& files = seen[0].files;
  ASSERT_EQ(files.count("file"), 1u);
  EXPECT_EQ(files.find("file")->second.filename, "speech.wav");
  EXPECT_EQ(files.find("file")->second.content_type, "audio/wav");
  EXPECT_EQ(files.find("file")->second.content, recording);
  EXPECT_EQ(files.find("model")->second.content, "whisper-1");
  EXPECT_EQ(files.find("response_format")->second.content, "json");
  EXPECT_EQ(files.find("language")->second.content, "en");
}

TEST(Transcription, AnswersOfTheService) {
  SpeechServer server;
  VoiceConfig voice = stt_at(server.url());
  voice.stt_model = "";
  voice.language = "";
  struct Case {
    int status;
    std::string body;
    const char* type;
    Result<std::string> expected;
  };
  std::string long_error = "sk-live " + std::string(400, 'x');
  const Case cases[] = {
      {200, R"({"text":" word\n"})", "application/json", std::string("word")},
      {200, R"({"duration":1.5})", "application/json", std::string("")},
      {200, R"({"text":5})", "application/json", std::string("")},
      {200, "hello there", "text/plain",
       fail("the speech-to-text service answered with something that is not JSON")},
      {500, long_error, "text/plain",
       fail("speech to text failed (500 Internal Server Error): [key] " + std::string(294, 'x'))},
      {413, "\xff\xfe too big", "text/plain",
       fail("speech to text failed (413 Payload Too Large): \xEF\xBF\xBD\xEF\xBF\xBD too big")},
  };
  for (const auto& c : cases) {
    server.answer(c.status, c.body, c.type);
    auto heard = transcribe_speech("RIFF", "audio/webm;codecs=opus", voice, std::string("sk-live"));
    if (c.expected) {
      ASSERT_TRUE(heard) << c.body << ": " << heard.error().message();
      EXPECT_EQ(heard->text, *c.expected);
      EXPECT_EQ(heard->model, "");  // as configured, even empty
    } else {
      ASSERT_FALSE(heard) << c.body;
      EXPECT_EQ(heard.error(), c.expected.error());
    }
  }
  auto last = server.seen().back();
  EXPECT_EQ(last.files.find("model")->second.content, "");
  EXPECT_EQ(last.files.count("language"), 0u);
  EXPECT_EQ(last.files.find("file")->second.filename, "speech.webm");
  EXPECT_EQ(last.files.find("file")->second.content_type, "audio/webm;codecs=opus");
}

TEST(Transcription, RefusedBeforeAnyRequest) {
  SpeechServer server;
  VoiceConfig local = stt_at(server.url() + "/v1");
  std::string too_long(30'000'000, 'a');
  struct Case {
    std::string recording;
    std::string mime;
    VoiceConfig voice;
    std::optional<std::string> key;
    std::string error;
  };
  const Case cases[] = {
      {"", "audio/wav", VoiceConfig{}, std::nullopt, "the recording is empty"},
      {too_long, "audio/wav", local, std::nullopt,
       "the recording is too long: 28 MB, and the most is 24 MB"},
      {"x", "audio/wav\r\nX-Injected: yes", local, std::nullopt,
       "the recording's media type may not hold quotation marks or control characters"},
      {"x", "audio/wav\"; filename=\"a.exe", local, std::nullopt,
       "the recording's media type may not hold quotation marks or control characters"},
      {"x", "audio/wav", VoiceConfig{}, std::nullopt,
       "speech to text needs an API key for https://api.openai.com/v1"},
      {"x", "audio/wav", stt_at("http://192.168.1.20:8000/v1"), std::nullopt,
       "speech to text needs an API key for http://192.168.1.20:8000/v1"},
      {"x", "audio/wav", stt_at("http://192.168.1.20:8000/v1"), std::string("sk-secret"),
       "a speech service is reached over https, or on this computer"},
      {"x", "audio/wav", stt_at("https://user:hunter2@api.example.com/v1"),
       std::string("sk-secret"), "an address with a user name or password in it is not accepted"},
      {"x", "audio/wav", stt_at("http://user:hunter2@localhost:1/v1"), std::nullopt,
       "speech to text needs an API key for http://localhost:1/v1"},
      {"x", "audio/wav", stt_at("http://user:hunter2@a b/v1"), std::string("sk-secret"),
       "`http://a b/v1` is not an address"},
  };
  for (const auto& c : cases) {
    auto heard = transcribe_speech(c.recording, c.mime, c.voice, c.key);
    ASSERT_FALSE(heard) << c.error;
    EXPECT_EQ(heard.error().message(), c.error);
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST(Transcription, LimitIsTwentyFourMebibytesExactly) {
  SpeechServer server;
  std::string largest(kMaxRecordingBytes, 'a');
  auto heard = transcribe_speech(largest, "audio/ogg", stt_at(server.url()), std::nullopt);
  ASSERT_TRUE(heard) << heard.error().message();
  EXPECT_EQ(server.seen().at(0).files.find("file")->second.content.size(), kMaxRecordingBytes);
  EXPECT_EQ(server.seen().at(0).authorization, "");
}

TEST(Transcription, RequestReachesTheHostThatWasChecked) {
  SpeechServer server;
  std::string port = std::to_string(server.port());
  // A parser that stopped the host at the backslash's "@" would have sent this elsewhere.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:" + port + "\\@evil.example", "/@evil.example/audio/transcriptions"},
      {"http://0x7f.1:" + port + "/v1", "/v1/audio/transcriptions"},
      {"HTTP://LOCALHOST:" + port, "/audio/transcriptions"},
  };
  for (const auto& [base, path] : cases) {
    auto heard = transcribe_speech("x", "audio/wav", stt_at(base), std::nullopt);
    ASSERT_TRUE(heard) << base << ": " << heard.error().message();
    EXPECT_EQ(server.seen().back().path, path) << base;
  }
  auto unreachable =
      transcribe_speech("x", "audio/wav", stt_at("http://127.0.0.1:1"), std::nullopt);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with(
      "could not reach the speech-to-text service at http://127.0.0.1:1: "));
}

VoiceConfig tts_at(const std::string& base, const char* provider) {
  VoiceConfig voice;
  voice.enabled = true;
  voice.tts_base_url = base;
  if (provider)
    voice.tts_provider = provider;
  return voice;
}

// Points the environment's proxies at a server on 127.0.0.1 for one test.
class EnvironmentProxy {
 public:
  EnvironmentProxy() {
    m_server.server().Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++m_requests;
      res.set_content(R"({"text":"via proxy"})", "application/json");
    });
    m_server.start();
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      ::setenv(name, m_server.url().c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  ~EnvironmentProxy() {
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      ::unsetenv(name);
  }
  int requests() const { return m_requests; }

 private:
  std::atomic<int> m_requests{0};
  TestServer m_server;
};

TEST(Speech, ServicesOnThisComputerAreReachedWithoutTheEnvironmentsProxy) {
  SpeechServer server;
  server.answer(200, R"({"text":"direct"})", "application/json");
  EnvironmentProxy proxy;
  std::string port = std::to_string(server.port());
  for (const std::string& base : {"http://127.0.0.1:" + port, "http://localhost:" + port + "/v1"}) {
    auto heard = transcribe_speech("RIFF", "audio/wav", stt_at(base), std::string("sk-local"));
    ASSERT_TRUE(heard) << base << ": " << heard.error().message();
    EXPECT_EQ(heard->text, "direct") << base;
  }
  server.answer(200, "mp3", "audio/mpeg");
  auto spoken = synthesize_speech("hello", tts_at(server.url(), "openai"), std::nullopt);
  ASSERT_TRUE(spoken) << spoken.error().message();
  EXPECT_EQ(spoken->audio, "mp3");
  EXPECT_EQ(server.seen().size(), 3u);
  EXPECT_EQ(proxy.requests(), 0);
}

TEST(Synthesis, OpenAiStyle) {
  SpeechServer server;
  server.answer(200, "ID3 mp3 bytes", "audio/mpeg; charset=binary");
  auto spoken = synthesize_speech("## Plan\n- **Buy** milk\n",
                                  tts_at(server.url() + "/v1/", nullptr), std::string("sk-tts"));
  ASSERT_TRUE(spoken) << spoken.error().message();
  EXPECT_EQ(spoken->audio, "ID3 mp3 bytes");
  EXPECT_EQ(spoken->mime, "audio/mpeg");
  EXPECT_EQ(spoken->model, "tts-1");
  EXPECT_EQ(spoken->spoken, "Plan Buy milk");
  auto seen = server.seen().back();
  EXPECT_EQ(seen.path, "/v1/audio/speech");
  EXPECT_EQ(seen.authorization, "Bearer sk-tts");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.body,
            R"({"input":"Plan Buy milk","model":"tts-1","response_format":"mp3","voice":"onyx"})");

  VoiceConfig chosen = tts_at(server.url(), "openai");
  chosen.voice = "nova";
  chosen.tts_model = "gpt-4o-mini-tts";
  for (const auto& [type, mime] :
       std::vector<std::pair<std::string, std::string>>{{"audio/wav", "audio/wav"},
                                                        {"text/plain", "audio/mpeg"},
                                                        {" audio/ogg ;x", "audio/ogg"}}) {
    server.answer(200, "RIFF", type);
    auto again = synthesize_speech("hello", chosen, std::nullopt);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->mime, mime) << type;
  }
  EXPECT_EQ(
      server.seen().back().body,
      R"({"input":"hello","model":"gpt-4o-mini-tts","response_format":"mp3","voice":"nova"})");
  EXPECT_EQ(server.seen().back().authorization, "");
}

TEST(Synthesis, ElevenLabs) {
  SpeechServer server;
  server.answer(200, "mp3", "audio/mpeg");
  VoiceConfig voice = tts_at(server.url(), "elevenlabs");
  voice.voice = "JBFqnCBsd6RMkjVDRZzb";
  auto spoken = synthesize_speech("Hello *there*", voice, std::string("xi-key"));
  ASSERT_TRUE(spoken) << spoken.error().message();
  EXPECT_EQ(spoken->model, "eleven_multilingual_v2");
  auto seen = server.seen().back();
  EXPECT_EQ(seen.path, "/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb");
  EXPECT_EQ(seen.query, "output_format=mp3_44100_128");
  EXPECT_EQ(seen.xi_api_key, "xi-key");
  EXPECT_EQ(seen.authorization, "");
  EXPECT_EQ(seen.body, R"({"model_id":"eleven_multilingual_v2","text":"Hello there"})");
}

TEST(Synthesis, Failures) {
  SpeechServer server;
  VoiceConfig eleven = tts_at(server.url(), "elevenlabs");
  VoiceConfig eleven_bad = eleven;
  eleven_bad.voice = "../../v1/user";
  VoiceConfig shouting = tts_at(server.url(), "ElevenLabs");
  VoiceConfig remote_eleven;
  remote_eleven.tts_provider = "elevenlabs";
  struct Case {
    std::string text;
    VoiceConfig voice;
    std::optional<std::string> key;
    std::string error;
  };
  const Case cases[] = {
      {"```\ncode only\n```", eleven, std::nullopt, "there is nothing to read aloud"},
      {"hi", remote_eleven, std::nullopt,
       "text to speech needs an API key for https://api.elevenlabs.io"},
      {"hi", VoiceConfig{}, std::nullopt,
       "text to speech needs an API key for https://api.openai.com/v1"},
      {"hi", eleven, std::nullopt, "choose a voice: ElevenLabs needs the id of a voice"},
      {"hi", eleven_bad, std::nullopt, "that is not a voice id"},
      {"hi", shouting, std::nullopt, "unknown text-to-speech provider `ElevenLabs`"},
      // A setting quoted on one line of the error, whatever it holds.
      {"hi", tts_at(server.url(), "eleven\nlabs\a"), std::nullopt,
       "unknown text-to-speech provider `eleven\\nlabs\\u0007`"},
      {"hi", tts_at("http://10.1.2.3/v1", nullptr), std::string("sk"),
       "a speech service is reached over https, or on this computer"},
  };
  for (const auto& c : cases) {
    auto spoken = synthesize_speech(c.text, c.voice, c.key);
    ASSERT_FALSE(spoken) << c.error;
    EXPECT_EQ(spoken.error().message(), c.error);
  }
  EXPECT_TRUE(server.seen().empty());

  VoiceConfig local = tts_at(server.url(), nullptr);
  server.answer(200, "", "audio/mpeg");
  auto empty = synthesize_speech("hi", local, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "the text-to-speech service sent no audio");
  server.answer(401, R"({"error":"bad key sk-own"})", "application/json");
  auto refused = synthesize_speech("hi", local, std::string("sk-own"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            R"(text to speech failed (401 Unauthorized): {"error":"bad key [key]"})");
}

}  // namespace
}  // namespace brenvik::speech
