#!/usr/bin/env bash
# Sets up a Debian 12 (x86-64) machine, as root and from Debian's package sources only, to build
# the linux-arm64 prebuilt module and to run the JavaScript tests against it:
#   - the aarch64 cross compiler (g++-aarch64-linux-gnu) and user-mode emulation (qemu-user);
#   - an arm64 Node.js (Debian's nodejs:arm64, Node 18) unpacked with the arm64 libraries it
#     needs into a directory of its own, $QUIVER_ARM64_ROOT (default /opt/quiver-node-arm64).
#     Installing nodejs:arm64 through dpkg would replace the machine's own nodejs, so the
#     packages are only downloaded and unpacked;
#   - the kernel's binfmt_misc entry for aarch64 programs, so that the arm64 node starts arm64
#     child processes (the test runner does) through qemu with QEMU_LD_PREFIX=$QUIVER_ARM64_ROOT.
# Each step is skipped when it is already done, so the script can run before every CI run.
set -euo pipefail
arm64_root="${QUIVER_ARM64_ROOT:-/opt/quiver-node-arm64}"

missing=()
command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
[ -e /usr/libexec/qemu-binfmt/aarch64-binfmt-P ] || missing+=(qemu-user qemu-user-binfmt)
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  updated=
fi
if [ ${#missing[@]} -gt 0 ] || [ -n "${updated+x}" ]; then
  apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Debian's Node 18 and what it loads: its shared library, the C and C++ libraries and the
# JavaScript modules that Debian keeps outside node (the CommonJS lexer for ES module imports,
# acorn, undici for fetch).
packages=(nodejs:arm64 libnode108:arm64 libc6:arm64 libgcc-s1:arm64 libstdc++6:arm64 libuv1:arm64
  libssl3:arm64 libicu72:arm64 libbrotli1:arm64 libc-ares2:arm64 libnghttp2-14:arm64 zlib1g:arm64
  node-acorn node-cjs-module-lexer node-undici node-busboy node-xtend)
if [ ! -x "$arm64_root/usr/bin/node" ]; then
  downloads="$(mktemp -d)"
  trap 'rm -rf "$downloads"' EXIT
  (cd "$downloads" && apt-get download -qq -o APT::Sandbox::User=root "${packages[@]}")
  rm -rf "$arm64_root.partial"
  mkdir -p "$arm64_root.partial"
  for deb in "$downloads"/*.deb; do dpkg-deb -x "$deb" "$arm64_root.partial"; done
  rm -rf "$arm64_root"
  mv "$arm64_root.partial" "$arm64_root"
fi

binfmt=/proc/sys/fs/binfmt_misc
mountpoint -q "$binfmt" || mount -t binfmt_misc binfmt_misc "$binfmt"
if [ ! -e "$binfmt/qemu-aarch64" ]; then
  # The entry Debian's qemu-user-binfmt ships for systemd-binfmt, registered alone.
  printf '%s' "$(cat /usr/lib/binfmt.d/qemu-aarch64.conf)" > "$binfmt/register"
fi

QEMU_LD_PREFIX="$arm64_root" "$arm64_root/usr/bin/node" -e '
  const { arch, version } = process;
  const child = require("node:child_process").execFileSync(process.execPath, ["-p", "process.arch"]);
  if (arch !== "arm64" || String(child).trim() !== "arm64") process.exit(1);
  console.log(`arm64 node ${version} runs under qemu, and so do its child processes`);'
