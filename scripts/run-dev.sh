#!/usr/bin/env bash
# Installs the packages, builds the service, makes the demo archives and starts
# it in development mode from the repository root (serving ./content).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCRATELENS_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
if [ -f scripts/make-samples.py ]; then /usr/bin/python3 scripts/make-samples.py; fi
exec ./build/cratelens
