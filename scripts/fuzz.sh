#!/usr/bin/env bash
# Builds the libFuzzer drivers with clang (ASan + UBSan), makes their seed corpora with the
# index itself, and runs each for the given number of seconds (default 30).
#   scripts/fuzz.sh [seconds per driver]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-30}"
cd "$root"
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIVER_BUILD_FUZZERS=ON \
  -DQUIVER_BUILD_MODULE=OFF -DQUIVER_SANITIZE=address,undefined >/dev/null
cmake --build build-fuzz --parallel "${QUIVER_JOBS:-$(nproc)}" >/dev/null

corpus=build-fuzz/corpus
rm -rf "$corpus" && mkdir -p "$corpus/load" "$corpus/ops"
build-fuzz/make_fuzz_corpus "$corpus/load" "$corpus/ops"
# Views read what loads read: the same seeds.
cp -r "$corpus/load" "$corpus/view"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for driver in load ops view; do
  echo "== ${driver}_fuzzer for ${seconds}s"
  log="build-fuzz/${driver}.log"
  if ! build-fuzz/${driver}_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/${driver}-" "$corpus/$driver" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "${driver}_fuzzer failed; the input is saved under build-fuzz/${driver}-*"
    exit 1
  fi
  grep -E '^Done|stat::number_of_executed_units|stat::peak_rss_mb' "$log"
done
