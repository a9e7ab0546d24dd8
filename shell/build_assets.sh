#!/usr/bin/env bash
# Builds the front end into the build folder and writes the program's asset table from it:
#   build_assets.sh UI_DIR WORK_DIR EMBED_ASSETS OUTPUT.cc
# The window's icon is UI_DIR/art/icons/32x32.png.
# WORK_DIR/dist is the front end's build output; WORK_DIR/brotli its files compressed.
set -euo pipefail
ui=$1 work=$2 embed=$3 output=$4
mkdir -p "$work"
work=$(cd "$work" && pwd)
cd "$ui"
# Reinstall only when the lock file changed since the last install.
if [[ ! -d node_modules ]] || ! cmp -s package-lock.json node_modules/.package-lock.json.installed; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.package-lock.json.installed
fi
npm run --silent build -- --outDir "$work/dist" --emptyOutDir >"$work/build.log" 2>&1 || {
  cat "$work/build.log" >&2
  exit 1
}
rm -rf "$work/brotli"
(cd "$work/dist" && find . -type f -print0) | while IFS= read -r -d '' file; do
  mkdir -p "$work/brotli/$(dirname "$file")"
  brotli --best --force --output="$work/brotli/$file.br" "$work/dist/$file"
done
"$embed" "$work/dist" "$work/brotli" "$ui/art/icons/32x32.png" "$output"
