// voice.transcribe and voice.speak take the speech service's address and its key from one
// reading of the settings: another window that changes both at any moment of a request never
// makes the old service receive the new key (nor the new service the old one).

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "app/local_api.h"
#include "app/settings.h"
#include "app/tests/app_test_env.h"
#include "base/base64.h"
#include "core/http/tests/test_server.h"

namespace {

// Asked once, before the file at `armed_path()` is next opened; then disarmed.
std::string& armed_path() {
  static std::string path;
  return path;
}
std::function<void()>& before_open() {
  static std::function<void()> hook;
  return hook;
}
std::atomic<bool> g_armed{false};

int open_next(const char* name, const char* path, int flags, mode_t mode) {
  using Open = int (*)(const char*, int, ...);
  if (g_armed.load() && armed_path() == path && g_armed.exchange(false))
    before_open()();
  static auto next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, name));
  static auto next64 = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open64"));
  return (std::string_view(name) == "open" ? next : next64)(path, flags, mode);
}

mode_t mode_of_call(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of_call(flags, args);
  va_end(args);
  return open_next("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of_call(flags, args);
  va_end(args);
  return open_next("open64", path, flags, mode);
}

namespace brenvik::app {
namespace {

using testing::ScopedEnv;
using testing::TempHome;

// A speech service on 127.0.0.1 that notes the Authorization header of every request.
class SpeechService {
 public:
  SpeechService() {
    auto note = [this](const httplib::Request& req) {
      std::lock_guard lock(m_mutex);
      m_keys.push_back(req.get_header_value("Authorization"));
    };
    m_server.server().Post("/v1/audio/transcriptions",
                           [note](const httplib::Request& req, httplib::Response& res) {
                             note(req);
                             res.set_content(R"({"text": "heard"})", "application/json");
                           });
    m_server.server().Post("/v1/audio/speech",
                           [note](const httplib::Request& req, httplib::Response& res) {
                             note(req);
                             res.set_content("ID3-audio", "audio/mpeg");
                           });
    m_server.start();
  }
  std::string base() const { return m_server.url() + "/v1"; }
  std::vector<std::string> keys() {
    std::lock_guard lock(m_mutex);
    return m_keys;
  }

 private:
  brenvik::testing::TestServer m_server;
  std::mutex m_mutex;
  std::vector<std::string> m_keys;
};

// Whether some holder has the data home's settings lock now.
bool settings_locked(const std::filesystem::path& home) {
  int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);  // lets go of the lock when it was free
  return held;
}

TEST(AppVoiceSettings, AServiceReceivesOnlyTheKeyStoredWithItsAddress) {
  struct Method {
    const char* name;
    const char* key_name;
    std::optional<std::string> VoiceConfig::*address;
    JsonValue params;
  };
  const Method methods[] = {
      {"voice.transcribe", "BRENVIK_STT_API_KEY", &VoiceConfig::stt_base_url,
       JsonValue{{"audio", to_base64("RIFF-recording")}, {"mime", "audio/wav"}}},
      {"voice.speak", "BRENVIK_TTS_API_KEY", &VoiceConfig::tts_base_url,
       JsonValue{{"text", "Read this aloud."}}},
  };
  for (const Method& method : methods) {
    SCOPED_TRACE(method.name);
    ScopedEnv env(method.key_name, std::nullopt);
    TempHome home;
    SpeechService before;
    SpeechService after;
    // Another window's change: the key and the address it goes with.
    auto move_to = [&](SpeechService& service, const std::string& key) {
      return change_settings(home.path(), {{method.key_name, key}},
                             [&](Config& config) -> Result<void> {
                               VoiceConfig& voice = config.voice.emplace();
                               voice.enabled = true;
                               voice.*method.address = service.base();
                               return {};
                             });
    };
    ASSERT_TRUE(move_to(before, "key-before"));
    auto api = create_local_api(home.path(), EventSink());
    ASSERT_TRUE(api) << api.error().message();

    // The change comes as the request opens secrets.json; while the request holds the settings
    // lock for its reading, it waits for the request to have read.
    bool waited = false;
    armed_path() = (home / "secrets.json").string();
    before_open() = [&] {
      if (settings_locked(home.path())) {
        waited = true;
      } else {
        ASSERT_TRUE(move_to(after, "key-after"));
      }
    };
    g_armed = true;
    auto answer = handle_local_request(**api, method.name, method.params);
    g_armed = false;
    ASSERT_TRUE(answer) << answer.error().message();
    if (waited) {
      ASSERT_TRUE(move_to(after, "key-after"));
    }
    EXPECT_EQ(before.keys(), std::vector<std::string>{"Bearer key-before"});
    EXPECT_EQ(after.keys(), std::vector<std::string>{});

    // The next request goes to the new service with its own key.
    ASSERT_TRUE(handle_local_request(**api, method.name, method.params));
    EXPECT_EQ(before.keys(), std::vector<std::string>{"Bearer key-before"});
    EXPECT_EQ(after.keys(), std::vector<std::string>{"Bearer key-after"});
  }
}

}  // namespace
}  // namespace brenvik::app
