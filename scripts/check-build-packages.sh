#!/usr/bin/env bash
# Fails when configuring the release preset needs a package that only the test command installs
# (a package of a scripts/packages/*.test list), so that scripts/run.sh works on a machine that
# has only the *.build packages. Configures in a scratch folder where pkg-config cannot see the
# test packages' .pc files and CMake cannot find their package configurations.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

read -r -a test_packages <<<"$(cat scripts/packages/*.test | sed 's/#.*//' | tr '\n' ' ')"
read -r -a build_packages <<<"$(cat scripts/packages/*.build | sed 's/#.*//' | tr '\n' ' ')"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/pc"

# Files that a test package brings and no build package does.
declare -A build_files=()
while IFS= read -r f; do build_files[$f]=1; done < <(
  dpkg -L "${build_packages[@]}" 2>/dev/null | grep -E '\.pc$|/cmake/' || true)
hidden_pc=()
cmake_args=()
for p in "${test_packages[@]}"; do
  while IFS= read -r f; do
    [[ -n "${build_files[$f]:-}" ]] && continue
    case "$f" in
      *.pc) hidden_pc+=("$(basename "$f")") ;;
      */cmake/*Config.cmake | */cmake/*-config.cmake)
        name=$(basename "$f")
        name=${name%Config.cmake}
        name=${name%-config.cmake}
        cmake_args+=("-DCMAKE_DISABLE_FIND_PACKAGE_${name}=ON") ;;
    esac
  done < <(dpkg -L "$p" 2>/dev/null | grep -E '\.pc$|/cmake/' || true)
done
# GoogleTest is found by CMake's own module, not by a configuration file of the package.
cmake_args+=("-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON")

# Every .pc file pkg-config would see, except the hidden ones.
search=$(pkg-config --variable pc_path pkg-config)
IFS=: read -r -a pc_dirs <<<"$search"
for d in "${pc_dirs[@]}"; do
  [[ -d "$d" ]] || continue
  for f in "$d"/*.pc; do
    [[ -e "$f" ]] || continue
    name=$(basename "$f")
    skip=0
    for h in "${hidden_pc[@]}"; do [[ "$h" == "$name" ]] && skip=1 && break; done
    ((skip)) || [[ -e "$scratch/pc/$name" ]] || ln -s "$f" "$scratch/pc/$name"
  done
done

log="$scratch/configure.log"
if PKG_CONFIG_LIBDIR="$scratch/pc" PKG_CONFIG_PATH="" \
    cmake --preset release -B "$scratch/build" "${cmake_args[@]}" >"$log" 2>&1; then
  echo "configuring the release preset needs no test package (hidden: ${hidden_pc[*]:-none})"
else
  cat "$log"
  echo "configuring the release preset needs a package of a *.test list (see above)"
  exit 1
fi
