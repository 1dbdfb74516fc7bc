#!/usr/bin/env bash
# Packs the package and installs the tarball into an empty project as a user would: a HOME whose
# npm configuration sets nothing (no nodedir), dependencies from the npm cache where it has them. Then uses it
# from there through require, the ES module entry and TypeScript, and prints the sizes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cache="$(npm config get cache)"

tarball="$(cd "$work" && npm pack "$root" --silent | tail -n 1)"
mkdir -p "$work/home" "$work/project"
cd "$work/project"
printf '{ "name": "user-project", "version": "1.0.0", "private": true }\n' > package.json
HOME="$work/home" npm_config_cache="$cache" npm install --prefer-offline --no-audit --no-fund --loglevel=error \
  "$work/$tarball" "$root/node_modules/typescript" >/dev/null

installed=node_modules/quiver-node
test "$(cd "$installed/build" && find . -type f)" = "./Release/quiver-node.node" ||
  { echo "the installed package keeps more of its build tree than the module"; exit 1; }
node -e "
  const { Index, Space } = require('quiver-node');
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems([[0, 0], [1, 1]], [1, 2]);
  if (index.query([0.9, 0.9]).neighbors[0] !== 2) throw new Error('wrong nearest neighbour');"
node --input-type=module -e "
  import quiver, { Index, Space } from 'quiver-node';
  if (quiver.Index !== Index || new Index({ space: Space.Cosine, numDimensions: 3 }).numDimensions !== 3) process.exit(1);"
cat > usage.mts <<'TS'
import { Index, Space } from 'quiver-node';
const index = new Index({ space: Space.Cosine, numDimensions: 3 });
export const label = index.addItem([1, 2, 3]);
export const nearest: number | bigint = index.query([1, 2, 3], 1).neighbors[0];
TS
# The project has no @types/node: the declarations must not need it.
node node_modules/typescript/bin/tsc --noEmit --strict --module node16 --moduleResolution node16 usage.mts

echo "package: ok (tarball $(du -k "$work/$tarball" | cut -f1) KiB, installed $(du -sk "$installed" | cut -f1) KiB)"
