#!/usr/bin/env bash
# Installs the Debian packages that building (and, with "test", testing) needs; quick when
# everything is there already. Works as root or as a user with sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libssl-dev libsqlite3-dev nlohmann-json3-dev libexpected-dev libicu-dev
  libcurl4-openssl-dev libseccomp-dev
)
if [[ "${1:-}" == "test" ]]; then
  packages+=(
    libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev
    clang libclang-rt-14-dev clang-format python3 python3-cryptography
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
