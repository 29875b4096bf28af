#!/usr/bin/env bash
# Debian 12 packages the service, its tests and its benchmarks need.
set -euo pipefail
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  g++ cmake make pkg-config ccache \
  libboost-dev libvips-dev libisal-dev libarchive-dev liblzma-dev libbz2-dev libzstd-dev nlohmann-json3-dev libfmt-dev libssl-dev libgtest-dev \
  unar zstd xz-utils bzip2 iproute2 wrk nginx-light curl bc imagemagick libbrotli-dev \
  libuchardet0 lbzip2 \
  python3 python3-pytest python3-py7zr 7zip zip unzip libarchive-tools \
  chromium \
  clang libclang-rt-14-dev \
  >/dev/null
# The browser tests drive chromium through playwright-core from npm; node and
# npm come from Debian only where the machine has none of its own.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
# The viewer's browser libraries (markdown-it, DOMPurify, highlight.js), pinned
# by scripts/frontend-libs/package-lock.json, into content/static/vendor/.
bash "$(dirname "$0")/install-frontend-libs.sh"
