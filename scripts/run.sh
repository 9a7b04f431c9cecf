#!/usr/bin/env bash
# Sets everything up, builds, and trains the digits example against the AVX2 + FMA engine
# (set ENGINE=_engine_base to use the baseline one).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
PYTHONPATH="$root/build" "$root/.venv/bin/python" "$root/examples/digits.py" "${ENGINE:-_engine_wide}"
