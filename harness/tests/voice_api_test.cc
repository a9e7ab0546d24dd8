// The voice methods through `brenvik-harness api`, against a speech service on 127.0.0.1 that
// speaks the OpenAI-style transcription and speech protocol.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "core/http/tests/test_server.h"
#include "harness/tests/api_process.h"

namespace brenvik::harness_test {
namespace {

// Reads the whole file as raw bytes, with no newline translation, so WAV data and JSON files
// compare byte for byte.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A WAV file spoken by espeak-ng.
std::string spoken_recording(const std::filesystem::path& folder) {
  // The path is put in single quotes for the shell. A failing espeak-ng gives an empty string,
  // which the size check in the test turns into a clear failure.
  std::filesystem::path wav = folder / "speech.wav";
  std::string command = "espeak-ng -w '" + wav.string() + "' 'add bread to my shopping list'";
  if (std::system(command.c_str()) != 0)
    return {};
  return read_file(wav);
}

// One request as the speech service received it. `files` holds the multipart parts of a
// transcription upload by field name.
struct Seen {
  std::string path;
  std::string authorization;
  std::string body;
  httplib::MultipartFormDataMap files;
};

// Transcription and speech as the OpenAI-style service answers them.
class SpeechService {
 public:
  SpeechService() {
    // The handler answers every POST path and runs on the server's thread. It records each request
    // under the mutex, since the test reads `seen()` from its own thread. The transcription reply
    // pads its text with spaces and a newline, which the tests expect to come back trimmed.
    m_server.server().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      m_seen.push_back({req.path, req.get_header_value("Authorization"), req.body, req.files});
      if (req.path.ends_with("/audio/transcriptions")) {
        res.set_content(R"({"text":"  add bread to my list \n"})", "application/json");
      } else {
        // Any other path is treated as speech and answered with whatever `speak_with` last set.
        res.status = m_speech_status;
        res.set_content(m_audio, m_audio_type);
      }
    });
    // The server starts only after the route is registered, so no request can arrive before the
    // handler exists.
    m_server.start();
  }

  // Changes the status, body and content type that later speech requests get. Requests already
  // answered keep what they got.
  void speak_with(int status, std::string audio, std::string type) {
    std::lock_guard lock(m_mutex);
    m_speech_status = status;
    m_audio = std::move(audio);
    m_audio_type = std::move(type);
  }

  // Returns a copy taken under the lock, so the caller can inspect it while the server goes on
  // appending.
  std::vector<Seen> seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

  // The harness is given this base URL, so the requests it makes arrive on paths under `/v1`, such
  // as `/v1/audio/transcriptions`.
  std::string url() const { return m_server.url() + "/v1"; }

 private:
  std::mutex m_mutex;
  std::vector<Seen> m_seen;
  int m_speech_status = 200;
  // These 5 default bytes are why the first `voice.spoken` event records `bytes` 5.
  std::string m_audio = "fooba";
  std::string m_audio_type = "audio/mpeg";
  // Members are destroyed in reverse order, so the server stops before the mutex and vectors its
  // handler uses are destroyed.
  testing::TestServer m_server;
};

// The ledger's events of one kind: {session, actor, data} each.
std::vector<json> events_of_kind(const std::filesystem::path& db, const std::string& kind) {
  // Opens the ledger read-only and keeps the bodies in `seq` order. Each event is cut down to its
  // actor's `t` field, its data and its session. EXPECT rather than ASSERT is used because a
  // function returning a value cannot use ASSERT.
  sqlite3* conn = nullptr;
  std::vector<json> out;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn, "SELECT body FROM ledger WHERE kind = ? ORDER BY seq", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  // SQLITE_TRANSIENT makes SQLite copy the kind text when it binds it.
  sqlite3_bind_text(stmt, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string body(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    json event = json::parse(body);
    out.push_back(
        {{"actor", event["actor"]["t"]}, {"data", event["data"]}, {"session", event["session"]}});
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return out;
}

class Voice : public ::testing::Test {
 protected:
  // If the runner had these keys set, requests would carry an Authorization header and the
  // empty-header checks would fail.
  Voice() {
    // The keys come from secrets.json here, never from the environment of the test's runner.
    for (const char* name : {"BRENVIK_STT_API_KEY", "BRENVIK_TTS_API_KEY"})
      ::unsetenv(name);
    // The harness process is pointed at this folder, and config.json, secrets.json and brenvik.db
    // appear inside it.
    std::filesystem::create_directories(home());
  }

  std::filesystem::path home() const { return m_tmp.path() / "home"; }
  std::string config() const { return read_file(home() / "config.json"); }
  std::string secrets() const { return read_file(home() / "secrets.json"); }

  // Voice on, both services at the stand-in.
  void turn_on(ApiProcess& api) {
    json reply = api.request(
        "voice.configure",
        {{"enabled", true}, {"stt_base_url", m_service.url()}, {"tts_base_url", m_service.url()}});
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
  }

  // m_tmp is declared before m_service, so the temporary folder outlives the server.
  TempFolder m_tmp;
  SpeechService m_service;
};

TEST_F(Voice, ConfigureChangesOnlyWhatItIsGiven) {
  ApiProcess api(home().string());
  json off = {
      {"enabled", false},
      {"language", nullptr},
      {"stt", {{"base_url", nullptr}, {"local", false}, {"model", nullptr}, {"ready", false}}},
      {"tts",
       {{"base_url", nullptr},
        {"local", false},
        {"model", nullptr},
        {"provider", "openai"},
        {"ready", false},
        {"voice", nullptr}}}};
  // With voice off, `voice.status` reports every field, null where unset, with tts provider
  // `openai`.
  EXPECT_EQ(api.result("voice.status"), off);
  // Nothing to change writes nothing: no settings file appears.
  for (const json& params : {json(), json::array({1}), json(5), json("enabled"), json::object(),
                             json{{"enabled", "yes"}, {"language", 5}}, json{{"enabled", false}},
                             json{{"stt_model", ""}, {"stt_key", " "}}})
    EXPECT_EQ(api.result("voice.configure", params), off) << params.dump();
  EXPECT_FALSE(std::filesystem::exists(home() / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(home() / "secrets.json"));

  json on = api.result("voice.configure", {{"enabled", true},
                                           {"stt_base_url", "  " + m_service.url() + "/  "},
                                           {"stt_model", " whisper-large "},
                                           {"tts_provider", " Something Else "},
                                           {"voice", "nova"},
                                           {"language", "\ten\n"},
                                           {"tts_key", "  sk-tts  "}});
  EXPECT_EQ(on, (json{{"enabled", true},
                      {"language", "en"},
                      {"stt",
                       {{"base_url", m_service.url() + "/"},
                        {"local", true},
                        {"model", "whisper-large"},
                        {"ready", true}}},
                      {"tts",
                       {{"base_url", nullptr},
                        {"local", false},
                        {"model", nullptr},
                        {"provider", "Something Else"},
                        {"ready", true},
                        {"voice", "nova"}}}}));
  EXPECT_EQ(json::parse(secrets()), (json{{"BRENVIK_TTS_API_KEY", "sk-tts"}}));

  // `expect` edits the running status into what the call should return. A null `expect` means the
  // status is unchanged and neither file is rewritten.
  struct Case {
    const char* name;
    json params;
    std::function<void(json&)> expect;  // the change to the status before; none: nothing written
  };
  const Case cases[] = {
      {"blanks clear a text",
       {{"stt_model", "   "}, {"voice", ""}},
       [](json& s) {
         s["stt"]["model"] = nullptr;
         s["tts"]["voice"] = nullptr;
       }},
      {"values of another type leave the settings",
       {{"enabled", "false"}, {"stt_model", 5}, {"language", nullptr}, {"voice", {"x"}}},
       nullptr},
      {"an empty key keeps the stored one", {{"tts_key", ""}, {"stt_key", "   "}}, nullptr},
      {"the values stored already",
       {{"enabled", true},
        {"language", " en"},
        {"tts_provider", "Something Else"},
        {"tts_key", "sk-tts"}},
       nullptr},
      {"enabled false", {{"enabled", false}}, [](json& s) { s["enabled"] = false; }},
  };
  // A file replaced is a new file.
  auto identity = [this](const char* name) {
    struct stat st {};
    ::stat((home() / name).c_str(), &st);
    return std::pair(st.st_ino, st.st_dev);
  };
  json status = on;
  // The cases run in order on one process, so each starts from the settings the previous case
  // left. For example, " en" equals the stored "en" once it is trimmed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config_was = identity("config.json");
    const auto secrets_was = identity("secrets.json");
    if (c.expect)
      c.expect(status);
    EXPECT_EQ(api.result("voice.configure", c.params), status);
    EXPECT_EQ(api.result("voice.status"), status);
    if (!c.expect) {
      EXPECT_EQ(identity("config.json"), config_was);
      EXPECT_EQ(identity("secrets.json"), secrets_was);
    }
  }
  // No case gave a new non-blank key, so the stored tts key survives every case unchanged.
  EXPECT_EQ(json::parse(secrets()), (json{{"BRENVIK_TTS_API_KEY", "sk-tts"}}));
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(Voice, RefusedAddressesChangeNothing) {
  ApiProcess api(home().string());
  turn_on(api);
  std::string config_before = config();
  json status_before = api.result("voice.status");
  const std::string https_or_local = "a speech service is reached over https, or on this computer";
  struct Case {
    json params;
    std::string error;
  };
  const Case cases[] = {
      {{{"stt_base_url", "http://198.51.100.7/v1"}, {"stt_key", "sk-new"}}, https_or_local},
      {{{"tts_base_url", " http://example.com "}, {"tts_key", "sk-new"}, {"enabled", false}},
       https_or_local},
      {{{"tts_base_url", "https://user:pw@example.com/v1"}},
       "an address with a user name or password in it is not accepted"},
      {{{"stt_base_url", "http://127.0.0.1:1@198.51.100.7/"}},
       "an address with a user name or password in it is not accepted"},
  };
  // A refused request changes nothing at all: keys and `enabled` sent alongside a refused address
  // are not stored either, and secrets.json never appears.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(api.error("voice.configure", c.params), c.error);
    EXPECT_EQ(config(), config_before);
    EXPECT_FALSE(std::filesystem::exists(home() / "secrets.json"));
  }
  EXPECT_EQ(api.result("voice.status"), status_before);
  EXPECT_EQ(api.finish(), 0);
}

// With voice on, a malformed request is refused before either service is asked, and records
// nothing.
TEST_F(Voice, MalformedRequestsReachNoServiceAndRecordNothing) {
  ApiProcess api(home().string());
  turn_on(api);
  // The ledger part of `status` is kept so the test can show afterwards that no refused call
  // recorded anything.
  json ledger = api.result("status")["ledger"];
  struct Case {
    const char* method;
    json params;
    std::string error;
  };
  // Any value of `audio` or `text` that is not a string reads as missing. The base64 must be
  // strict: padded, with no spaces or newlines. Empty audio and whitespace-only text get their own
  // messages, and a media type with CR or LF is refused.
  const Case refused[] = {
      {"voice.transcribe", json(), "missing `audio`"},
      {"voice.transcribe", json::array({"UklGRg=="}), "missing `audio`"},
      {"voice.transcribe", {{"audio", nullptr}}, "missing `audio`"},
      {"voice.transcribe", {{"audio", 5}}, "missing `audio`"},
      {"voice.transcribe", {{"audio", {"UklGRg=="}}}, "missing `audio`"},
      {"voice.transcribe", {{"audio", "not base64"}}, "the recording could not be read"},
      {"voice.transcribe", {{"audio", "UklGRg"}}, "the recording could not be read"},
      {"voice.transcribe", {{"audio", " UklGRg=="}}, "the recording could not be read"},
      {"voice.transcribe", {{"audio", "UklGRg==\n"}}, "the recording could not be read"},
      {"voice.transcribe", {{"audio", ""}}, "the recording is empty"},
      {"voice.transcribe",
       {{"audio", "UklGRg=="}, {"mime", "audio/wav\r\nX: y"}},
       "the recording's media type may not hold quotation marks or control characters"},
      {"voice.speak", json(), "missing `text`"},
      {"voice.speak", json::array({"hello"}), "missing `text`"},
      {"voice.speak", {{"text", nullptr}}, "missing `text`"},
      {"voice.speak", {{"text", 1}}, "missing `text`"},
      {"voice.speak", {{"text", {{"a", "b"}}}}, "missing `text`"},
      {"voice.speak", {{"text", ""}}, "there is nothing to read aloud"},
      {"voice.speak", {{"text", " \n\t "}}, "there is nothing to read aloud"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    EXPECT_EQ(api.error(c.method, c.params), c.error);
  }
  EXPECT_EQ(api.result("status")["ledger"], ledger);
  EXPECT_EQ(api.finish(), 0);
  // The service is checked after `finish()`, so the process has exited and cannot still be sending
  // requests.
  EXPECT_TRUE(m_service.seen().empty());
}

TEST_F(Voice, TranscribesARealRecordingAndRecordsIt) {
  std::string recording = spoken_recording(m_tmp.path());
  ASSERT_GT(recording.size(), 1000u) << "espeak-ng made no recording";
  // The voice-off message is checked before the fixture turns voice on, and it wins even over
  // audio that is not base64.
  ApiProcess api(home().string());
  // Voice off: its text comes before the recording is looked at.
  for (const json& params : {json(), json{{"audio", "not base64"}}})
    EXPECT_EQ(api.error("voice.transcribe", params), "voice is off: turn it on in Settings");
  turn_on(api);

  std::string audio = to_base64(recording);
  json heard = api.result("voice.transcribe",
                          {{"audio", audio}, {"mime", "audio/wav"}, {"session", "s_voice"}});
  ASSERT_TRUE(heard.is_object());
  EXPECT_EQ(heard["text"], "add bread to my list");
  ASSERT_TRUE(heard["ms"].is_number_unsigned());
  // The reply holds exactly two members: the trimmed text and the elapsed milliseconds.
  EXPECT_EQ(heard.size(), 2u);
  // Without `mime` the recording goes as webm; a `session` that is no text means none.
  json again = api.result("voice.transcribe", {{"audio", audio}, {"session", 7}});
  EXPECT_EQ(again["text"], "add bread to my list");
  EXPECT_EQ(api.finish(), 0);

  auto seen = m_service.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/audio/transcriptions");
  // No key is configured, so no Authorization header is sent, and the model defaults to
  // `whisper-1`.
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[0].files.find("file")->second.content, recording);
  EXPECT_EQ(seen[0].files.find("file")->second.content_type, "audio/wav");
  EXPECT_EQ(seen[0].files.find("model")->second.content, "whisper-1");
  EXPECT_EQ(seen[1].files.find("file")->second.content_type, "audio/webm");

  auto events = events_of_kind(home() / "brenvik.db", "voice.heard");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (json{{"actor", "human"},
                             {"data",
                              {{"bytes", recording.size()},
                               {"chars", 20},
                               {"local", true},
                               {"model", "whisper-1"},
                               {"ms", heard["ms"]}}},
                             {"session", "s_voice"}}));
  // The second call passed session 7, which is not text, so its event has a null session.
  EXPECT_EQ(events[1]["session"], nullptr);
}

TEST_F(Voice, TheConfiguredModelIsTheOneRecorded) {
  ApiProcess api(home().string());
  turn_on(api);
  // A second configure with only model and key keeps `enabled` and both URLs from `turn_on`.
  api.result("voice.configure", {{"stt_model", "whisper-large-v3"}, {"stt_key", "sk-stt"}});
  api.result("voice.transcribe", {{"audio", "UklGRg=="}});
  EXPECT_EQ(api.finish(), 0);
  auto seen = m_service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].files.find("model")->second.content, "whisper-large-v3");
  // The decoded upload is 4 bytes, which the event records as `bytes` 4. The key is sent as a
  // Bearer token.
  EXPECT_EQ(seen[0].files.find("file")->second.content, "RIFF");
  EXPECT_EQ(seen[0].authorization, "Bearer sk-stt");
  auto events = events_of_kind(home() / "brenvik.db", "voice.heard");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["model"], "whisper-large-v3");
  EXPECT_EQ(events[0]["data"]["bytes"], 4);
}

TEST_F(Voice, SpeaksInPaddedBase64AndRecordsIt) {
  ApiProcess api(home().string());
  EXPECT_EQ(api.error("voice.speak", json()), "voice is off: turn it on in Settings");
  turn_on(api);
  json spoken = api.result("voice.speak", {{"text", "Good morning"}, {"session", "s_1"}});
  // The reply is the service's audio in padded base64, with the content type given as `mime`.
  EXPECT_EQ(spoken, (json{{"audio", "Zm9vYmE="}, {"mime", "audio/mpeg"}}));
  std::string binary("\x00\xff\xfe\x01", 4);
  m_service.speak_with(200, binary, "audio/ogg; codecs=opus");
  EXPECT_EQ(api.result("voice.speak", {{"text", "again"}}),
            (json{{"audio", "AP/+AQ=="}, {"mime", "audio/ogg"}}));
  m_service.speak_with(500, "overloaded", "text/plain");
  // A failed speech call reports the status, its reason phrase and the service's body.
  EXPECT_EQ(api.error("voice.speak", {{"text", "once more"}}),
            "text to speech failed (500 Internal Server Error): overloaded");
  EXPECT_EQ(api.finish(), 0);

  auto seen = m_service.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/v1/audio/speech");
  // The defaults are model `tts-1`, format mp3 and voice `onyx`.
  EXPECT_EQ(json::parse(seen[0].body), (json{{"input", "Good morning"},
                                             {"model", "tts-1"},
                                             {"response_format", "mp3"},
                                             {"voice", "onyx"}}));
  auto events = events_of_kind(home() / "brenvik.db", "voice.spoken");
  // Three requests but only two events: the call that failed with 500 records nothing.
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[0]["data"]["ms"].is_number_unsigned());
  // `chars` 12 is the length of "Good morning", `bytes` 5 is the size of the default audio, and
  // the actor is `agent`.
  EXPECT_EQ(events[0], (json{{"actor", "agent"},
                             {"data",
                              {{"bytes", 5},
                               {"chars", 12},
                               {"local", true},
                               {"model", "tts-1"},
                               {"ms", events[0]["data"]["ms"]}}},
                             {"session", "s_1"}}));
  EXPECT_EQ(events[1]["data"]["bytes"], 4);
  EXPECT_EQ(events[1]["session"], nullptr);
}

// Each change of config.json is made under one lock: a server added while the voice settings
// change is kept beside them.
TEST_F(Voice, ConfigureAndAnMcpServerAddedAtOnceAreBothKept) {
  ApiProcess api(home().string());
  const std::string stand_in = BRENVIK_SOURCE_DIR "/core/mcp/tests/stand_in_server.py";
  constexpr int kRounds = 6;
  // Both commands are written before either reply is awaited, so the add and the configure reach
  // config.json at the same time.
  for (int round = 0; round < kRounds; ++round) {
    std::string n = std::to_string(round);
    api.write_line(json{{"id", "mcp" + n},
                        {"cmd", "mcp.add"},
                        {"args", {{"command", {"python3", stand_in, "plain"}}, {"name", "s" + n}}}}
                       .dump());
    api.write_line(json{{"id", "voice" + n},
                        {"cmd", "voice.configure"},
                        {"args", {{"language", "l" + n}, {"stt_model", "m" + n}}}}
                       .dump());
    for (const std::string& id : {"mcp" + n, "voice" + n}) {
      // Replies are matched by id, since they may come back in either order.
      auto reply = api.wait_for([&](const json& l) { return l.value("id", json()) == id; });
      ASSERT_TRUE(reply && reply->contains("result")) << id << ": " << reply.value_or(json());
    }
    json config = json::parse(this->config());
    // After round n the file must hold all n+1 servers added so far and the latest voice values. A
    // lost write would drop one of them.
    EXPECT_EQ(config["mcp_servers"].size(), size_t(round + 1));
    EXPECT_TRUE(config["mcp_servers"].contains("s" + n));
    EXPECT_EQ(config["voice"]["language"], "l" + n);
    EXPECT_EQ(config["voice"]["stt_model"], "m" + n);
  }
  EXPECT_EQ(api.finish(), 0);
}

}  // namespace
}  // namespace brenvik::harness_test
