#!/usr/bin/env bash
# Fails when a source includes a layer it may not use. The library's folders are its layers,
# bottom up: base (value types), io (streams and the header), distance (kernels and spaces),
# hnswalg (the graph), index (the typed index). Each may include only itself and the layers
# listed for it below, always through the folder ("base/matrix.h"). The binding (nodejs/)
# may include every layer but the graph, which it reaches through the index layer alone.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A may_include=(
  [base]="base"
  [io]="base io"
  [distance]="base distance"
  [hnswalg]="base io distance hnswalg"
  [index]="base io distance hnswalg index"
  [binding]="base io distance index"
)

failures=0
fail() {
  echo "$1"
  failures=$((failures + 1))
}

# check FILE LAYER: every quoted include of FILE that names a library header must be in a layer
# LAYER may include; in the library every quoted include must name one.
check() {
  local file="$1" layer="$2" target folder
  while IFS= read -r target; do
    if [ ! -f "cpp/src/$target" ]; then
      [ "$layer" = binding ] && continue
      fail "$file includes \"$target\", which is no library header under its layer folder"
      continue
    fi
    folder="${target%%/*}"
    case " ${may_include[$layer]} " in
      *" $folder "*) ;;
      *) fail "$file ($layer) includes \"$target\": the $layer layer may not use $folder" ;;
    esac
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
}

while IFS= read -r file; do
  relative="${file#cpp/src/}"
  layer="${relative%%/*}"
  if [ "$layer" = "$relative" ] || [ -z "${may_include[$layer]+set}" ] || [ "$layer" = binding ]; then
    fail "$file is outside the layer folders (${!may_include[*]})"
    continue
  fi
  check "$file" "$layer"
done < <(git ls-files 'cpp/src/*.h' 'cpp/src/*.cpp')

while IFS= read -r file; do
  check "$file" binding
done < <(git ls-files 'nodejs/*.h' 'nodejs/*.cpp')

if [ "$failures" -gt 0 ]; then
  echo "layers: $failures include(s) against the layer order"
  exit 1
fi
echo "layers: ok"
