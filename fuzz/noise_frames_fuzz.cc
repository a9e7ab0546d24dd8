// Bytes from a phone, at every point where the computer reads them: as handshake messages 1 and
// 3 to the responder, as transport bodies after a handshake with fixed keys (their plaintext
// assembled into application messages), and as request text. The first byte picks the point; the
// rest is split into messages by 2-byte big-endian lengths, as on the wire. Nothing may crash,
// and a failed handshake must stay failed.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/json_members.h"
#include "daemon/frames.h"
#include "daemon/noise.h"
#include "daemon/remote_methods.h"

namespace {

using namespace brenvik;

constexpr std::array<uint8_t, 17> kPrologue = {'b', 'r', 'e', 'n', 'v', 'i', 'k', '.', 'r',
                                               'e', 'm', 'o', 't', 'e', '.', 'v', '1'};

NoiseKey fixed_key(uint8_t fill) {
  NoiseKey key;
  key.fill(fill);
  return key;
}

std::vector<std::span<const uint8_t>> split_messages(std::span<const uint8_t> bytes) {
  std::vector<std::span<const uint8_t>> out;
  while (bytes.size() >= 2 && out.size() < 64) {
    size_t length = (size_t(bytes[0]) << 8) | bytes[1];
    bytes = bytes.subspan(2);
    length = std::min(length, bytes.size());
    out.push_back(bytes.first(length));
    bytes = bytes.subspan(length);
  }
  return out;
}

NoiseHandshake responder() {
  static const NoiseKey server = fixed_key(0x11);
  static const NoiseKey ephemeral = fixed_key(0x22);
  return NoiseHandshake::create({.role = NoiseRole::Responder,
                                 .prologue = kPrologue,
                                 .local_static_private = server,
                                 .ephemeral_private = ephemeral})
      .value();
}

NoiseHandshake initiator() {
  static const NoiseKey phone = fixed_key(0x33);
  static const NoiseKey ephemeral = fixed_key(0x44);
  static const NoiseKey server_public = noise_public_key(fixed_key(0x11)).value();
  return NoiseHandshake::create({.role = NoiseRole::Initiator,
                                 .prologue = kPrologue,
                                 .local_static_private = phone,
                                 .remote_static_public = server_public,
                                 .ephemeral_private = ephemeral})
      .value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  if (data[0] % 5 == 4) {  // request text
    auto request = brenvik::daemon::parse_remote_request(
        std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (request)
      for (const char* name : {"code", "name", "sign_pub", "session", "text", "workspace"})
        (void)brenvik::get_required_field(request->params, name);
    return 0;
  }
  auto messages = split_messages(std::span<const uint8_t>(data + 1, size - 1));
  if (messages.empty())
    return 0;
  switch (data[0] % 5) {
    case 0: {  // message 1 from the phone, then anything as message 3
      auto r = responder();
      if (!r.read_message(messages[0])) {
        if (r.write_message({}))
          __builtin_trap();
        return 0;
      }
      (void)r.write_message({}).value();
      if (messages.size() > 1 && r.read_message(messages[1]))
        (void)r.split().value();
      break;
    }
    case 1: {  // a real message 1, then the bytes as message 3
      auto i = initiator();
      auto r = responder();
      (void)r.read_message(i.write_message({}).value()).value();
      (void)r.write_message({}).value();
      if (r.read_message(messages[0]))
        (void)r.split().value();
      break;
    }
    default: {  // a completed handshake, then the bytes as transport bodies (2) or as the
                // plaintext of bodies the phone seals (3)
      auto i = initiator();
      auto r = responder();
      (void)r.read_message(i.write_message({}).value()).value();
      (void)i.read_message(r.write_message({}).value()).value();
      (void)r.read_message(i.write_message({}).value()).value();
      auto phone = i.split().value();
      auto transport = r.split().value();
      FrameAssembler assembler;
      std::vector<uint8_t> sealed(kNoiseMaxMessage + kNoiseTagSize);
      for (auto body : messages) {
        if (data[0] % 5 == 3) {
          size_t n = phone.send.encrypt({}, body, sealed.data()).value();
          body = std::span<const uint8_t>(sealed.data(), n);
        }
        if (!assembler.add(transport.receive, body))
          break;
        for (;;) {
          auto message = assembler.take();
          if (!message || !*message)
            break;
          if ((*message)->size() > kMaxFrameSize)
            __builtin_trap();
        }
      }
      break;
    }
  }
  return 0;
}
