#!/usr/bin/env bash
# Sets up everything the project needs and builds both engine modules. Idempotent: a second run
# installs nothing and rebuilds only what changed.
#   system packages: Eigen 3.4 and GoogleTest from Debian
#   .venv:           a Python 3.13 virtual environment with the packages of requirements-dev.txt
#   build/:          both extension modules and the C++ tests
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

system_packages=(libeigen3-dev libgtest-dev)
missing=()
for package in "${system_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python313() {
  local candidate
  for candidate in "$(command -v python3.13 2>/dev/null || true)" /root/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13; do
    [[ -n "$candidate" && -x "$candidate" ]] && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null && { echo "$candidate"; return; }
  done
  echo "python3.13 not found" >&2
  return 1
}

venv="$root/.venv"
if [[ ! -x "$venv/bin/python" ]]; then
  "$(find_python313)" -m venv "$venv"
fi
stamp="$venv/.requirements.sha256"
wanted="$(sha256sum requirements-dev.txt | cut -d' ' -f1)"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$wanted" ]]; then
  "$venv/bin/python" -m pip install -q -r requirements-dev.txt
  echo "$wanted" > "$stamp"
fi

build="$root/build"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  "$venv/bin/cmake" -S "$root" -B "$build" -G Ninja \
    -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
    -DPython_EXECUTABLE="$venv/bin/python" \
    -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" \
    -DVELQUOR_BUILD_TESTS=ON >/dev/null
fi
"$venv/bin/cmake" --build "$build" --parallel "$(nproc)"
