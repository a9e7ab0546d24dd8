#include "app/device_methods.h"

#include <string>

#include "app/local_api.h"
#include "app/params.h"
#include "daemon/pairing.h"
#include "store/devices.h"

namespace brenvik::app {
namespace {

// How long a pairing code stays valid, as the reply shows it.
constexpr int64_t kPairingValidMinutes = kPairingValidMs / 60'000;

}  // namespace

Result<JsonValue> method_devices(LocalApi& api, const JsonValue&) {
  JsonValue out = JsonValue::array();
  for (const Device& device : TRY(list_devices(api.store())))
    out.push_back(device.to_value());
  return out;
}

Result<JsonValue> method_device_revoke(LocalApi& api, const JsonValue& params) {
  std::string key_id = TRY(get_required_field(params, "key_id"));
  TRY(revoke_device(api.store(), key_id));
  return JsonValue{{"ok", true}};
}

Result<JsonValue> method_device_pair(LocalApi& api, const JsonValue& params) {
  uint16_t asked = port_param(params, "port", api.options().phone_port);
  // Every parameter is checked before the listener starts or a new code replaces one still shown.
  std::string host = TRY(get_required_field(params, "host"));
  TRY(pairing_link_host(host));
  uint16_t port = TRY(start_phone_listener(api, asked));
  std::string code = TRY(create_pairing_code(api.store()));
  std::string uri = TRY(make_pairing_uri(api.store(), host, port, code));
  std::string svg = TRY(render_pairing_qr(uri));
  return JsonValue{{"port", port},
                   {"qr_svg", std::move(svg)},
                   {"uri", std::move(uri)},
                   {"valid_minutes", kPairingValidMinutes}};
}

}  // namespace brenvik::app
