#include "core/speech/speech_url.h"

#include <gtest/gtest.h>

namespace brenvik::speech {
namespace {

constexpr const char* kHttpsOrLocal = "a speech service is reached over https, or on this computer";
constexpr const char* kCredentials =
    "an address with a user name or password in it is not accepted";

struct Case {
  const char* address;
  const char* error;  // nullptr: accepted
  bool local;
  const char* host;  // the host the request reaches, when accepted
};

TEST(SpeechUrl, AddressesAreJudgedByTheHostTheRequestReaches) {
  const Case cases[] = {
      {"http://localhost:8000/v1", nullptr, true, "localhost"},
      {"http://LocalHost/v1", nullptr, true, "LocalHost"},
      {"HTTP://LOCALHOST:1", nullptr, true, "LOCALHOST"},
      {"http://127.0.0.1:9000", nullptr, true, "127.0.0.1"},
      {"http://127.255.3.4/", nullptr, true, "127.255.3.4"},
      {"http://[::1]:8080/v1", nullptr, true, "[::1]"},
      {"http://[0:0:0:0:0:0:0:1]/", nullptr, true, "[::1]"},
      {"https://localhost/", nullptr, true, "localhost"},
      {"https://api.openai.com/v1", nullptr, false, "api.openai.com"},
      {"https://192.168.1.20/", nullptr, false, "192.168.1.20"},
      {"  http://localhost:8000/v1\n", nullptr, true, "localhost"},
      {"http://loc\talhost/", nullptr, true, "localhost"},
      // Every IPv4 form the standard knows is the address it means.
      {"http://0x7f.1/", nullptr, true, "127.0.0.1"},
      {"http://2130706433/", nullptr, true, "127.0.0.1"},
      {"http://0177.0.0.1/", nullptr, true, "127.0.0.1"},
      {"http://%6cocalhost/", nullptr, true, "localhost"},
      {"http://%31%32%37.0.0.1/", nullptr, true, "127.0.0.1"},
      // The backslash is a slash: the host is 127.0.0.1, "@evil.example" is path.
      {"http://127.0.0.1\\@evil.example/", nullptr, true, "127.0.0.1"},
      {"http:/\\localhost:8000", nullptr, true, "localhost"},
      {"http://localhost#@evil.example", nullptr, true, "localhost"},
      {"http://@localhost/", nullptr, true, "localhost"},
      // Refused.
      {"http://192.168.1.20:8000/v1", kHttpsOrLocal, false, nullptr},
      {"http://api.openai.com/v1", kHttpsOrLocal, false, nullptr},
      {"http://localhost./", kHttpsOrLocal, false, nullptr},
      {"http://localhost.evil.example/", kHttpsOrLocal, false, nullptr},
      {"http://127.0.0.1.evil.example/", kHttpsOrLocal, false, nullptr},
      {"http://[::ffff:127.0.0.1]/", kHttpsOrLocal, false, nullptr},
      {"http://evil.example?@localhost", kHttpsOrLocal, false, nullptr},
      {"ftp://localhost/", kHttpsOrLocal, false, nullptr},
      {"ws://localhost/", kHttpsOrLocal, false, nullptr},
      {"https://user@api.openai.com/", kCredentials, false, nullptr},
      {"https://:secret@api.openai.com/", kCredentials, false, nullptr},
      {"http://user:secret@localhost/", kCredentials, false, nullptr},
      {"http://localhost@evil.example/", kCredentials, false, nullptr},
      {"http://[::1]:80@evil.example/", kCredentials, false, nullptr},
      {"file:///tmp/x", "`file:///tmp/x` names no computer", false, nullptr},
      {"localhost:8000", "`localhost:8000` is not an address", false, nullptr},
      {"not an address", "`not an address` is not an address", false, nullptr},
      {"", "`` is not an address", false, nullptr},
      {"http://1.2.3.4.5/", "`http://1.2.3.4.5/` is not an address", false, nullptr},
      {"http://0x100000000/", "`http://0x100000000/` is not an address", false, nullptr},
      {"http://127.0.0.1./", "`http://127.0.0.1./` is not an address", false, nullptr},
      {"http://0x7f.0.0.1./", "`http://0x7f.0.0.1./` is not an address", false, nullptr},
      {"http://[::1%25lo]/", "`http://[::1%25lo]/` is not an address", false, nullptr},
      {"http://localhost:99999/", "`http://localhost:99999/` is not an address", false, nullptr},
      {"http://a b/", "`http://a b/` is not an address", false, nullptr},
      {"http://user:secret@a b/", "`http://a b/` is not an address", false, nullptr},
  };
  for (const auto& c : cases) {
    auto checked = check_speech_url(c.address);
    if (!c.error) {
      ASSERT_TRUE(checked) << c.address << ": " << checked.error().message();
      EXPECT_EQ(*checked, c.local) << c.address;
      auto url = http::Url::parse(c.address);
      ASSERT_TRUE(url);
      EXPECT_EQ(url->host(), c.host) << c.address;
    } else {
      ASSERT_FALSE(checked) << c.address;
      EXPECT_EQ(checked.error().message(), c.error) << c.address;
    }
  }
}

TEST(SpeechUrl, NulCannotHideTheRestOfTheAddress) {
  using namespace std::string_view_literals;
  auto checked = check_speech_url("http://localhost\0.evil.example/"sv);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message().ends_with("is not an address"));
}

TEST(SpeechUrl, CredentialsNeverShown) {
  EXPECT_EQ(http::shown_address("https://user:secret@host/x"), "https://host/x");
  EXPECT_EQ(http::shown_address("user:secret@host"), "host");
  EXPECT_EQ(http::shown_address("http:\\\\u:p@h"), "http:\\\\h");
  EXPECT_EQ(http::shown_address("https://host/v1?q=@"), "https://host/v1?q=@");
}

TEST(SpeechUrl, EffectiveAddresses) {
  VoiceConfig voice;
  EXPECT_EQ(effective_stt_base(voice), "https://api.openai.com/v1");
  EXPECT_EQ(effective_tts_base(voice), "https://api.openai.com/v1");
  EXPECT_FALSE(stt_is_local(voice));
  voice.tts_provider = "elevenlabs";
  EXPECT_EQ(effective_tts_base(voice), "https://api.elevenlabs.io");
  voice.tts_provider = "ElevenLabs";
  EXPECT_EQ(effective_tts_base(voice), "https://api.openai.com/v1");
  voice.stt_base_url = "http://localhost:8000/v1//";
  voice.tts_base_url = "";
  EXPECT_EQ(effective_stt_base(voice), "http://localhost:8000/v1");
  EXPECT_EQ(effective_tts_base(voice), "");
  EXPECT_TRUE(stt_is_local(voice));
  EXPECT_FALSE(tts_is_local(voice));
  voice.tts_base_url = "http://10.0.0.2:5000";
  EXPECT_FALSE(tts_is_local(voice));
}

}  // namespace
}  // namespace brenvik::speech
