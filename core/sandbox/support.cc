/*
 * Turns a SandboxSupport into the helper's one-line probe report and back, and judges from its
 * fields how much of the sandbox holds. Parsing reads only the first line as space-separated
 * key=value words; unix and inet are compared as text, the rest as decimal or 0x-prefixed hex
 * numbers, and anything unknown or malformed leaves its field at false or 0.
 */
#include "core/sandbox/support.h"

#include <charconv>
#include <cstdio>

#include "core/sandbox/landlock.h"

namespace brenvik::sandbox {

bool SandboxSupport::filesystem_full() const {
  // Every bit of kFsAllV3 must be handled; a mask missing any of them, such as the probe's
  // fs=0x3fff at ABI 2, is not full.
  return available && (handled_fs & landlock::kFsAllV3) == landlock::kFsAllV3;
}

bool SandboxSupport::network_restricted() const {
  // TCP counts as ruled either by Landlock's net mask or by the filter refusing inet, e.g.
  // "net=0x0 unix=refused inet=refused" passes.
  return available && unix_sockets_refused &&
         ((handled_net & landlock::kNetAll) == landlock::kNetAll || inet_refused);
}

bool SandboxSupport::full() const {
  return filesystem_full() && network_restricted() && unix_sockets_refused;
}

std::string format_probe_report(const SandboxSupport& support) {
  char line[160];
  std::snprintf(line, sizeof(line), "abi=%d fs=0x%llx net=0x%llx scoped=0x%llx unix=%s inet=%s\n",
                support.abi, static_cast<unsigned long long>(support.handled_fs),
                static_cast<unsigned long long>(support.handled_net),
                static_cast<unsigned long long>(support.scoped),
                support.unix_sockets_refused ? "refused" : "open",
                support.inet_refused ? "refused" : "ruled");
  return line;
}

namespace {

bool parse_number(std::string_view text, uint64_t& out) {
  int base = 10;
  // std::from_chars takes no "0x" prefix, so it is stripped here; "0x" alone then fails as empty.
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty())
    return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  // The end check rejects trailing text such as "12x"; overflow sets ec.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

SandboxSupport parse_probe_report(std::string_view text, bool available) {
  SandboxSupport support;
  support.available = available;
  // Unavailable yields all defaults, whatever the text says.
  if (!available)
    return support;
  if (auto newline = text.find('\n'); newline != std::string_view::npos)
    text = text.substr(0, newline);
  while (!text.empty()) {
    size_t space = text.find(' ');
    std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    size_t eq = word.find('=');
    if (eq == std::string_view::npos)
      continue;
    std::string_view key = word.substr(0, eq);
    std::string_view value = word.substr(eq + 1);
    uint64_t number = 0;
    if (key == "unix") {
      // Any other value, such as "maybe", leaves it false.
      support.unix_sockets_refused = value == "refused";
    } else if (key == "inet") {
      support.inet_refused = value == "refused";
    } else if (parse_number(value, number)) {
      // An ABI above kMaxAbi stays 0.
      if (key == "abi" && number <= static_cast<uint64_t>(landlock::kMaxAbi))
        support.abi = static_cast<int>(number);
      else if (key == "fs")
        support.handled_fs = number;
      else if (key == "net")
        support.handled_net = number;
      else if (key == "scoped")
        support.scoped = number;
    }
  }
  return support;
}

}  // namespace brenvik::sandbox
