#!/usr/bin/env bash
# Packs the package and installs the tarball into empty projects as a user would: a HOME whose
# npm configuration sets nothing (no nodedir), dependencies from the npm cache where it has them.
#   1. With the prebuilt module for this platform (npm run prebuilds) and no build tools: a PATH
#      without CMake or any C++ compiler. The install must take the prebuilt module, and the
#      tarball and the installed package stay within the size below. The install's time is
#      printed with the load average, not held to a target: a busy machine makes it slower.
#   2. With the source build forced (QUIVER_BUILD_FROM_SOURCE=1), as on a platform without a
#      prebuilt module: the installed package keeps its built module and not the build tree.
# Each installed package is then used through require, the ES module entry and TypeScript.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cache="$(npm config get cache)"
# Sizes are the files' bytes, as npm counts a package's size, not the disk blocks they take;
# the limit is 3 MiB.
max_bytes=3145728
platform="$(node -p 'process.platform + "-" + process.arch')"

[ -e "$root/prebuilds/$platform/quiver-node.napi.glibc.node" ] ||
  { echo "no prebuilt module for $platform: run npm run prebuilds first"; exit 1; }
tarball="$(cd "$work" && npm pack "$root" --silent | tail -n 1)"
tarball_bytes="$(du -sb "$work/$tarball" | cut -f1)"
mkdir -p "$work/home"

# A PATH that holds node, npm and a shell, and no build tools.
bare_path="$work/bin"
mkdir -p "$bare_path"
for tool in node npm sh; do ln -s "$(command -v "$tool")" "$bare_path/$tool"; done
for tool in cmake g++ c++ clang++ cc gcc make; do
  if PATH="$bare_path" command -v "$tool" >/dev/null; then echo "$tool is on the bare PATH"; exit 1; fi
done

# new_project NAME: an empty project in $work/NAME, made the current directory.
new_project() {
  mkdir -p "$work/$1"
  cd "$work/$1"
  printf '{ "name": "user-project", "version": "1.0.0", "private": true }\n' > package.json
}

npm_install() {
  HOME="$work/home" npm_config_cache="$cache" npm_config_update_notifier=false npm install --prefer-offline --no-audit --no-fund --loglevel=error "$@"
}

use_installed_package() {
  node -e "
    const { Index, Space } = require('quiver-node');
    const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
    index.addItems([[0, 0], [1, 1]], [1, 2]);
    if (index.query([0.9, 0.9]).neighbors[0] !== 2) throw new Error('wrong nearest neighbour');"
  node --input-type=module -e "
    import quiver, { Index, Space } from 'quiver-node';
    if (quiver.Index !== Index || new Index({ space: Space.Cosine, numDimensions: 3 }).numDimensions !== 3) process.exit(1);"
  npm_install "$root/node_modules/typescript" >/dev/null
  cat > usage.mts <<'TS'
import { Index, Space } from 'quiver-node';
const index = new Index({ space: Space.Cosine, numDimensions: 3 });
export const label = index.addItem([1, 2, 3]);
export const nearest: number | bigint = index.query([1, 2, 3], 1).neighbors[0];
TS
  # The project has no @types/node: the declarations must not need it.
  node node_modules/typescript/bin/tsc --noEmit --strict --module node16 --moduleResolution node16 usage.mts
}

new_project prebuilt
start="$(date +%s%N)"
PATH="$bare_path" npm_install --foreground-scripts "$work/$tarball" > install.log
install_ms=$(( ($(date +%s%N) - start) / 1000000 ))
installed=node_modules/quiver-node
grep -qx "quiver-node: using the prebuilt module prebuilds/$platform/quiver-node.napi.glibc.node" install.log ||
  { cat install.log; echo "the install did not take the prebuilt module"; exit 1; }
[ ! -e "$installed/build" ] || { echo "the prebuilt install left a build directory"; exit 1; }
installed_bytes="$(du -sb "$installed" | cut -f1)"
echo "prebuilt install without build tools: ${install_ms} ms (load average $(cut -d' ' -f1-3 /proc/loadavg)), tarball ${tarball_bytes} bytes, installed ${installed_bytes} bytes"
[ "$tarball_bytes" -le "$max_bytes" ] || { echo "the tarball is larger than $max_bytes bytes"; exit 1; }
[ "$installed_bytes" -le "$max_bytes" ] || { echo "the installed package is larger than $max_bytes bytes"; exit 1; }
use_installed_package
echo "prebuilt install without build tools: ok"

new_project source
start="$(date +%s%N)"
QUIVER_BUILD_FROM_SOURCE=1 npm_install "$work/$tarball" >/dev/null
install_ms=$(( ($(date +%s%N) - start) / 1000000 ))
test "$(cd "$installed/build" && find . -type f)" = "./Release/quiver-node.node" ||
  { echo "the installed package keeps more of its build tree than the module"; exit 1; }
use_installed_package
echo "source build install: ok (${install_ms} ms, installed $(du -sb "$installed" | cut -f1) bytes)"
