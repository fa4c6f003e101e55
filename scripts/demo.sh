#!/usr/bin/env bash
# Installs quor and runs it on a built-in example.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
"$PYTHON" -m pip install -q --disable-pip-version-check -r scripts/requirements-test.txt
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$PYTHON" scripts/demo_2d.py
