#!/usr/bin/env bash
# Builds both modules and the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/, then runs the C++ tests and the Python tests (once per module) against them.
# Leak detection is off: the interpreter itself keeps memory until it exits.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" >/dev/null
cd "$root"
venv="$root/.venv"
build="$root/build-asan"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  "$venv/bin/cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" -DPython_EXECUTABLE="$venv/bin/python" \
    -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" \
    -DVELQUOR_SANITIZE=ON -DVELQUOR_BUILD_TESTS=ON >/dev/null
fi
"$venv/bin/cmake" --build "$build" --parallel "$(nproc)"
export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1
"$venv/bin/ctest" --test-dir "$build" --output-on-failure
preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
for module in _engine_wide _engine_base; do
  echo "== Python tests against $module, sanitized"
  LD_PRELOAD="$preload" VELQUOR_ENGINE="$module" PYTHONPATH="$build" \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python "$@"
done
