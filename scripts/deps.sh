#!/usr/bin/env bash
# Installs the Debian packages that building (and, with "test", testing) needs; quick when
# everything is there already. Works as root or as a user with sudo.
set -euo pipefail

# Each area of the code lists its packages in scripts/packages/<area>.build (needed to build
# and run) and <area>.test (needed only by the test command).
dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/packages
lists=("$dir"/*.build)
[[ "${1:-}" == "test" ]] && lists+=("$dir"/*.test)
read -r -a packages <<<"$(cat "${lists[@]}" 2>/dev/null | sed 's/#.*//' | tr '\n' ' ')"

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The front end's build needs Node and npm: Debian's own, unless they are installed already.
# Debian's nodejs does not bring npm, so each is looked for on its own.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
