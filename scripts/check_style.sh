#!/usr/bin/env bash
# Checks the project's style without changing a file: clang-format on C++,
# ruff on Python and, given a Python environment with quor installed
# (QUOR_TYPECHECK_PYTHON, for the type stub of quor_ext), mypy on python/quor.
# Every failure says the command that fixes it; all checks run before it fails.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/style_tools.sh
failed=0

echo "-- clang-format"
if CLANG_FORMAT=$(clang_format_bin); then
    if ! cpp_files | xargs "$CLANG_FORMAT" --dry-run --Werror --style=file; then
        echo "C++ formatting differs from .clang-format; fix with: bash scripts/format.sh" >&2
        failed=1
    fi
else
    failed=1
fi

echo "-- ruff"
if ! "$PYTHON" -m ruff check --quiet "${PYTHON_PATHS[@]}"; then
    echo "ruff found problems; fix what it can with: bash scripts/format.sh" \
        "(the rest by hand, as listed above)" >&2
    failed=1
fi

if [ -n "${QUOR_TYPECHECK_PYTHON:-}" ]; then
    echo "-- mypy"
    if ! "$PYTHON" -m mypy --python-executable "$QUOR_TYPECHECK_PYTHON"; then
        echo "mypy found type errors in python/quor (listed above); fix them by hand and" \
            "rerun: $PYTHON -m mypy --python-executable $QUOR_TYPECHECK_PYTHON" >&2
        failed=1
    fi
fi
exit $failed
