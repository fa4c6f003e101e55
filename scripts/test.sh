#!/usr/bin/env bash
# Builds and runs the whole test suite: the C++ unit tests (optimised, then
# again under AddressSanitizer and UndefinedBehaviorSanitizer, and under
# ThreadSanitizer, which checks the thread pool and the parallel kernels) and the Python
# tests against the installed package. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
export PIP_ROOT_USER_ACTION=ignore  # CI runs as root; pip need not warn about it
JOBS=${JOBS:-$(nproc)}

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

if ! dpkg -s libgtest-dev >/dev/null 2>&1; then
    echo "== installing GoogleTest (Debian libgtest-dev)"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
fi

echo "== installing build and test requirements"
"$PYTHON" -m pip install -q --disable-pip-version-check -r scripts/requirements-test.txt

echo "== C++ unit tests"
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUOR_BUILD_PYTHON=OFF -DQUOR_BUILD_TESTS=ON >/dev/null
cmake --build build/tests -j "$JOBS"
ctest --test-dir build/tests --output-on-failure -j "$JOBS"

echo "== C++ unit tests under ASan + UBSan"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUOR_BUILD_PYTHON=OFF -DQUOR_BUILD_TESTS=ON -DQUOR_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$JOBS"
ctest --test-dir build/asan --output-on-failure -j "$JOBS"

echo "== C++ unit tests under ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUOR_BUILD_PYTHON=OFF -DQUOR_BUILD_TESTS=ON -DQUOR_SANITIZE_THREADS=ON >/dev/null
cmake --build build/tsan -j "$JOBS"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$JOBS"

echo "== Python package"
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation .

echo "== Python tests"
"$PYTHON" -m pytest -q tests/python
