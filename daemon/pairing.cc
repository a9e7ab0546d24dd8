/*
 * Creates and checks one-time pairing codes, validates the host a pairing link names, builds the
 * link and draws it as an SVG QR code. A code leaves create_pairing_code for the user, and
 * check_pairing_code clears it when it comes back matching and in time. make_pairing_uri first
 * checks the host, then loads or makes the key pair, then formats the link; render_pairing_qr
 * takes the finished link.
 */
#include "daemon/pairing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <qrcodegen/qrcodegen.hpp>

#include <array>
#include <limits>
#include <stdexcept>

#include "base/hex.h"
#include "base/id.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/random.h"
#include "daemon/noise_keys.h"
#include "ledger/hash.h"
#include "store/ledger_reads.h"

namespace brenvik {

namespace {

// kQuietZone is the margin width in modules; kMinPictureUnits is the least picture width that the
// unit size must reach.
constexpr int kQuietZone = 4;
constexpr int kMinPictureUnits = 240;
constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxHostLabel = 63;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and inner hyphens in labels of 1 to 63; a last label of digits only would be
// a mistyped IPv4 address ("10.0.0", "10.0.0.256").
bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostName)
    return false;
  // all_digits is reset for each label, so only the last label decides. For example, "10.0.0"
  // fails, while "host1.example" passes.
  bool all_digits = false;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('.', start);
    std::string_view label =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty() || label.size() > kMaxHostLabel || label.front() == '-' ||
        label.back() == '-')
      return false;
    all_digits = true;
    for (char c : label) {
      if (!is_ascii_alnum(c) && c != '-')
        return false;
      all_digits = all_digits && c >= '0' && c <= '9';
    }
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return !all_digits;
}

bool is_address(int family, std::string_view text) {
  std::string copy(text);  // NUL-terminated, and a NUL inside makes it fail
  if (copy.find('\0') != std::string::npos)
    return false;
  // The buffer is sized for IPv6, the larger of the two families, so it serves both.
  unsigned char out[sizeof(in6_addr)];
  return ::inet_pton(family, copy.c_str(), out) == 1;
}

}  // namespace

Result<std::string> create_pairing_code(Store& store) {
  // Five random bytes become ten hex characters.
  std::array<uint8_t, 5> bytes{};
  TRY(fill_random(bytes));
  std::string code = to_hex(bytes);
  int64_t now = now_ms();
  // Written by hand: the keys must stay in this order.
  std::string value = "{\"expires\":" + std::to_string(now + kPairingValidMs) + ",\"hash\":\"" +
                      hash_hex(code) + "\"}";
  auto stored = set_meta(store, kPairingMetaKey, value);
  if (!stored)
    return tl::unexpected(stored.error());
  return code;
}

Result<bool> check_pairing_code(Store& store, std::string_view code) {
  return check_pairing_code(store, code, now_ms());
}

Result<bool> check_pairing_code(Store& store, std::string_view code, int64_t now) {
  // Only a hash of the code is stored, so the offered code is hashed once before the transaction
  // and then compared as text.
  const std::string offered = hash_hex(code);
  auto checked = store.write([&](StoreTransaction& tx) -> Result<bool> {
    auto value = TRY(get_meta(tx, kPairingMetaKey));
    if (!value)
      return false;
    JsonValue pending = TRY(parse_json(*value));
    if (!pending.is_object())
      return false;
    auto hash = pending.find("hash");
    if (hash == pending.end() || !hash->is_string() ||
        hash->get_ref<const std::string&>() != offered)
      return false;
    // expires stays 0 when it is absent, not an integer, or an unsigned value above the int64
    // range, so any positive now treats the code as expired.
    int64_t expires = 0;
    auto at = pending.find("expires");
    if (at != pending.end() && at->is_number_integer()) {
      if (at->is_number_unsigned()) {
        uint64_t wide = at->get<uint64_t>();
        expires = wide > uint64_t(std::numeric_limits<int64_t>::max()) ? 0 : int64_t(wide);
      } else {
        expires = at->get<int64_t>();
      }
    }
    // A now equal to expires already counts as expired.
    if (now >= expires)
      return false;
    // Only the transaction that still finds the same text clears it.
    return replace_meta_if(tx, kPairingMetaKey, *value, "{}");
  });
  if (!checked)
    return tl::unexpected(checked.error());
  return *checked;
}

Result<std::string> pairing_link_host(std::string_view host) {
  if (is_address(AF_INET, host) || is_host_name(host))
    return std::string(host);
  std::string_view inner = host;
  // Brackets are stripped only as a matched pair, so "[::1]" and "::1" both come out as "[::1]".
  if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']')
    inner = inner.substr(1, inner.size() - 2);
  if (is_address(AF_INET6, inner))
    return "[" + std::string(inner) + "]";
  return fail("`host` is not a host name or an IP address", ErrorKind::InvalidInput);
}

Result<std::string> make_pairing_uri(Store& store, std::string_view host, uint16_t port,
                                     std::string_view code) {
  std::string link_host = TRY(pairing_link_host(host));
  // This may write a new key pair into the store when none is kept.
  auto keys = TRY(daemon::load_noise_keys(store));
  return format_pairing_uri(link_host, port, to_hex(keys.public_key), code);
}

std::string format_pairing_uri(std::string_view host, uint16_t port, std::string_view key_hex,
                               std::string_view code) {
  std::string link = "brenvik://pair?host=";
  link += host;
  link += "&port=" + std::to_string(port) + "&key=";
  link += key_hex;
  link += "&code=";
  link += code;
  return link;
}

Result<std::string> render_pairing_qr(std::string_view link) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::optional<QrCode> qr;
  try {
    std::vector<uint8_t> bytes(link.begin(), link.end());
    // Byte mode for every link (what the library's own choice gives one), level M kept as is.
    qr.emplace(QrCode::encodeSegments({QrSegment::makeBytes(bytes)}, QrCode::Ecc::MEDIUM, 1, 40, -1,
                                      false));
  } catch (const std::exception& e) {
    // A link too long for version 40 makes the library throw, and that throw is turned into this
    // failure.
    return fail(std::string("the pairing link does not fit in a QR code: ") + e.what(),
                ErrorKind::InvalidInput);
  }
  const int side = qr->getSize() + 2 * kQuietZone;
  // unit is a rounded-up division. For example, version 1 has 21 modules, giving a side of 29 and
  // a unit of (240+28)/29 = 9, so the picture is 261 units wide; a unit of 8 would give only 232.
  const int unit = std::max(1, (kMinPictureUnits + side - 1) / side);
  const std::string total = std::to_string(side * unit);
  const std::string u = std::to_string(unit);
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + total +
         "\" height=\"" + total + "\" viewBox=\"0 0 " + total + " " + total +
         "\" shape-rendering=\"crispEdges\">\n";
  // A white background covers the whole picture, including the quiet zone, because only dark
  // modules are drawn after it.
  svg += "<rect x=\"0\" y=\"0\" width=\"" + total + "\" height=\"" + total + "\" fill=\"#fff\"/>\n";
  svg += "<path fill=\"#000\" d=\"";
  bool first = true;
  for (int y = 0; y < qr->getSize(); ++y) {
    for (int x = 0; x < qr->getSize(); ++x) {
      if (!qr->getModule(x, y))
        continue;
      if (!first)
        svg += ' ';
      first = false;
      // Each dark module becomes one unit square in the path, offset by the quiet zone. With a
      // unit of 9, module (0,0) becomes M36,36h9v9h-9z, and a space separates each square from the
      // one before.
      svg += 'M' + std::to_string((x + kQuietZone) * unit) + ',' +
             std::to_string((y + kQuietZone) * unit) + 'h' + u + 'v' + u + 'h' + '-' + u + 'z';
    }
  }
  svg += "\"/>\n</svg>\n";
  return svg;
}

}  // namespace brenvik
