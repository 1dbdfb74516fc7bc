#!/usr/bin/env bash
# Runs the JavaScript suite against each prebuilt module in prebuilds/ (npm run prebuilds):
# through the package entry, with PREBUILDS_ONLY keeping the loader from build/Release, and the
# tests of values in and out against the module alone, as scripts/test.mjs does for the source
# build. The linux-arm64 module runs on an x86-64 machine under qemu, with the arm64 node that
# scripts/prebuild-toolchain.sh unpacks into $QUIVER_ARM64_ROOT. A module that cannot be run
# fails the check: none is shipped that no test has loaded.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
arm64_root="${QUIVER_ARM64_ROOT:-/opt/quiver-node-arm64}"
cd "$root"
host="$(node -p 'process.platform + "-" + process.arch')"
# QUIVER_JOBS caps the test files run at once on a shared machine, where emulated ones that
# crowd each other would outlast the tests' own time limits.
concurrency=()
[ -z "${QUIVER_JOBS:-}" ] || concurrency=("--test-concurrency=$QUIVER_JOBS")
bare_module_tests=()
for name in arguments conversions add_query vector_input; do bare_module_tests+=("nodejs/tests/$name.test.js"); done

shopt -s nullglob
modules=(prebuilds/*/quiver-node.napi.glibc.node)
[ ${#modules[@]} -gt 0 ] || { echo "prebuilds/ holds no module: run npm run prebuilds first"; exit 1; }
for module in "${modules[@]}"; do
  target="$(basename "$(dirname "$module")")"
  if [ "$target" = "$host" ]; then
    runner=(node)
  elif [ "$target" = linux-arm64 ] && [ "$host" = linux-x64 ]; then
    [ -x "$arm64_root/usr/bin/node" ] ||
      { echo "$target: no arm64 node in $arm64_root; run scripts/prebuild-toolchain.sh (as root)"; exit 1; }
    # Emulated, everything runs about ten times slower: so may the tests' child processes.
    runner=(env "QEMU_LD_PREFIX=$arm64_root" QUIVER_TEST_SLOWDOWN=10 "$arm64_root/usr/bin/node")
  else
    echo "$target: no way to run this module on $host"
    exit 1
  fi
  loaded="$(PREBUILDS_ONLY=1 "${runner[@]}" -p "require('node-gyp-build').resolve('.')")"
  [ "$loaded" = "$root/$module" ] || { echo "$target: the package loads $loaded, not $module"; exit 1; }
  echo "== $target: $("${runner[@]}" -p '`Node.js ${process.version} on ${process.arch}`')"
  start="$(date +%s)"
  PREBUILDS_ONLY=1 "${runner[@]}" --test "${concurrency[@]}" nodejs/tests/
  QUIVER_MODULE="$root/$module" "${runner[@]}" --test "${concurrency[@]}" "${bare_module_tests[@]}"
  echo "== $target: the suite passed in $(( $(date +%s) - start )) s"
done
