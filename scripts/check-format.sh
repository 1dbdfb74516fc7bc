#!/usr/bin/env bash
# Fails when a C++ file differs from the checked-in .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files 'cpp/*.cpp' 'cpp/*.h' 'nodejs/*.cpp' 'nodejs/*.h' 'portable/*.cpp' | xargs clang-format --dry-run --Werror
echo "formatting: ok"
