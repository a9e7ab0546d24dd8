#pragma once

// Pairing a phone by a one-time code: the code's hash waits in the meta value "pairing" for five
// minutes; the phone proves it knows the code over the Noise channel, and a right code is used
// up in the same store transaction that read it, so two phones can never both pair with it.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/store.h"

namespace brenvik {

inline constexpr std::string_view kPairingMetaKey = "pairing";
inline constexpr int64_t kPairingValidMs = 300'000;

// A fresh code (5 random bytes as 10 lowercase hex characters); stores {"expires","hash"} under
// "pairing", replacing any pending code.
Result<std::string> create_pairing_code(Store& store);

// True only for the pending code before its expiry, and then the code is used up ("pairing"
// becomes "{}"). A wrong or expired code gives false and leaves the stored value as it is. A
// stored value that is not JSON fails with the JSON reader's message.
Result<bool> check_pairing_code(Store& store, std::string_view code);
// The same at a given time in milliseconds, for tests.
Result<bool> check_pairing_code(Store& store, std::string_view code, int64_t now);

// The host as the link carries it: a host name (letters, digits and hyphens in dot-separated
// labels of 1 to 63, at most 253 in all, not ending in a number), an IPv4 address in dotted
// quad, or an IPv6 address with or without brackets, which the link always writes in brackets.
// Anything else (a space, "&", a control character, a port) fails with "`host` is not a host
// name or an IP address", so that no text can change what the link's other parts say.
Result<std::string> pairing_link_host(std::string_view host);

// The link with this computer's Noise public key (a key pair is made and stored when the store has
// none): "brenvik://pair?host={}&port={}&key={}&code={}", the host checked by pairing_link_host.
Result<std::string> make_pairing_uri(Store& store, std::string_view host, uint16_t port,
                                     std::string_view code);

// The link with the public key given: "brenvik://pair?host={}&port={}&key={}&code={}", the
// parts put in as they are (the host must have passed pairing_link_host).
std::string format_pairing_uri(std::string_view host, uint16_t port, std::string_view key_hex,
                               std::string_view code);

// The link as a QR code at error correction level M, drawn as SVG: a 4-module light margin,
// square modules of the smallest whole size that makes the picture at least 240 units wide.
// Fails only when the link does not fit any QR version.
Result<std::string> render_pairing_qr(std::string_view link);

}  // namespace brenvik
