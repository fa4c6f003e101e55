#!/usr/bin/env bash
# Installs quor with its mesh and picture extras, then runs `quor demo`: a
# built-in torus voxelized in closed form, its grid and picture written to
# build/demo, and the volume from the grid printed beside the exact one.
# Extra arguments go to `quor demo` (e.g. --resolution 128 --method mc).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
export PIP_ROOT_USER_ACTION=ignore  # CI runs as root; pip need not warn about it
PIP=("$PYTHON" -m pip install -q --disable-pip-version-check)
"${PIP[@]}" "cmake>=3.18" ninja "nanobind>=2.4" "scikit-build-core>=0.10" "numpy>=1.22"
"${PIP[@]}" --no-build-isolation ".[mesh,plot]"
# `python -m quor` is the `quor` command of this interpreter, whether or not
# its scripts folder is on PATH.
"$PYTHON" -m quor demo --output build/demo "$@"
