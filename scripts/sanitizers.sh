#!/usr/bin/env bash
# Runs the C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer, the JavaScript tests
# against a module built with the same instrumentation, and the multi-threaded C++ tests under
# ThreadSanitizer. Any report fails the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${QUIVER_JOBS:-$(nproc)}"
cd "$root"
[ -d node_modules/node-addon-api ] || npm install --ignore-scripts --no-audit --no-fund
addon_api="$(node -p "require('path').resolve(require('node-addon-api').include_dir)")"
node_include="$(node -p "require('path').resolve(process.execPath, '../../include/node')")"

# The TSan run takes the tests that start threads, chosen by name: every test whose suite or
# test name contains "Concurrent" or "Parallel". The plain test build fails a test that starts a
# thread without such a name (cpp/tests/thread_start_check.cpp).
threaded_tests='*Concurrent*:*Parallel*'

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIVER_SANITIZE=address,undefined \
  -DQUIVER_BUILD_TESTS=ON -DNODE_INCLUDE_DIR="$node_include" -DNODE_ADDON_API_DIR="$addon_api" >/dev/null
cmake --build build-asan --parallel "$jobs" >/dev/null
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 build-asan/quiver_tests --gtest_brief=1
# Node itself keeps memory until exit, so leak detection is for the C++ run only.
ASAN_OPTIONS=halt_on_error=1:detect_leaks=0 LD_PRELOAD="$(g++ -print-file-name=libasan.so)" \
  QUIVER_MODULE="$root/build-asan/Release/quiver-node.node" node --test nodejs/tests/

echo "== ThreadSanitizer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIVER_SANITIZE=thread \
  -DQUIVER_BUILD_TESTS=ON -DQUIVER_BUILD_MODULE=OFF >/dev/null
cmake --build build-tsan --parallel "$jobs" >/dev/null
# The deadlock detector serialises every lock of every element through one internal lock,
# which makes these tests a hundred times slower; a deadlock still shows as a hang. The
# longest history keeps both stacks of a report.
TSAN_OPTIONS="halt_on_error=1:detect_deadlocks=0:history_size=7:suppressions=$root/scripts/tsan.supp" build-tsan/quiver_tests --gtest_brief=1 \
  --gtest_filter="$threaded_tests"
