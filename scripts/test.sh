#!/usr/bin/env bash
# Sets everything up, builds, then runs the C++ tests and the Python tests, the latter once per
# engine module, each in its own interpreter (one interpreter imports only one of the two).
# Exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"

"$root/.venv/bin/ctest" --test-dir build --output-on-failure --parallel "$(nproc)"

for module in _engine_wide _engine_base; do
  echo "== Python tests against $module"
  VELQUOR_ENGINE="$module" PYTHONPATH="$root/build" \
    "$root/.venv/bin/python" -m pytest -q -p no:cacheprovider tests/python "$@"
done
