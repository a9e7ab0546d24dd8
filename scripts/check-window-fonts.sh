#!/usr/bin/env bash
# Fails when the fonts that the *.build packages bring do not let the window show its page:
# the page asks fontconfig for the generic families (ui/src/styles/app.css), so its body text
# needs a proportional sans-serif face, and every character beyond ASCII that the front end's
# sources hold (the marker of a plan's steps, the check marks, the translations) needs a font that
# has it. A font that comes only with a test package (or with whichever font a library happened
# to pull in) would hide a window that scripts/run.sh alone shows in a monospace face or without
# its symbols.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

read -r -a build_packages <<<"$(cat scripts/packages/*.build | sed 's/#.*//' | tr '\n' ' ')"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/fonts"
while IFS= read -r f; do
  ln -sf "$f" "$scratch/fonts/"
done < <(dpkg -L "${build_packages[@]}" 2>/dev/null | grep -E '\.(ttf|otf|ttc)$' || true)
cat >"$scratch/fonts.conf" <<EOF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>$scratch/fonts</dir>
  <cachedir>$scratch/cache</cachedir>
  <include ignore_missing="yes">/etc/fonts/conf.d</include>
</fontconfig>
EOF
export FONTCONFIG_FILE="$scratch/fonts.conf"

status=0
if [[ -z "$(fc-list : family)" ]]; then
  echo "window fonts: no package of a *.build list brings a font"
  exit 1
fi
# fontconfig gives no spacing for a proportional face (100 is monospace, 90 dual width).
read -r family spacing < <(fc-match -f '%{family[0]|translate( ,_)} %{spacing}\n' sans-serif)
family=${family//_/ }
if [[ -n "${spacing:-}" ]]; then
  echo "window fonts: sans-serif is $family, which is not proportional (spacing $spacing)"
  status=1
fi

mapfile -t characters < <(python3 - ui/index.html ui/src <<'EOF'
import pathlib, sys
seen = set()
for top in map(pathlib.Path, sys.argv[1:]):
    for path in [top] if top.is_file() else sorted(top.rglob("*")):
        if path.suffix in (".ts", ".tsx", ".css", ".html"):
            seen |= {c for c in path.read_text(encoding="utf-8") if ord(c) > 0x7F}
for c in sorted(seen):
    print(f"{ord(c):x}")
EOF
)
missing=()
for c in "${characters[@]}"; do
  [[ -n "$(fc-list ":charset=$c" family)" ]] || missing+=("U+${c^^}")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "window fonts: no font of a *.build package has ${missing[*]}"
  status=1
fi
((status == 0)) && echo "window fonts: sans-serif is $family; ${#characters[@]} characters beyond ASCII all found"
exit $status
