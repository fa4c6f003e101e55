#!/usr/bin/env bash
# Checks the project's style without changing a file:
#   format  clang-format on the C++ files (.clang-format)
#   lint    ruff on the Python files (pyproject.toml)
#   types   mypy on python/quor, run by QUOR_TYPECHECK_PYTHON (default: $PYTHON)
#           against that environment's packages and quor_ext stub (scripts/test.sh
#           makes one: QUOR_TYPECHECK_PYTHON=build/venv/bin/python)
# Usage: bash scripts/check_style.sh [format] [lint] [types]   (default: all)
# Every failure says the command that fixes it; all chosen checks run first.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/style_tools.sh
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(format lint types)
failed=0

for check in "${checks[@]}"; do
    case $check in
    format)
        echo "-- clang-format"
        if ! CLANG_FORMAT=$(clang_format_bin); then
            failed=1
        elif ! cpp_files | xargs "$CLANG_FORMAT" --dry-run --Werror --style=file; then
            echo "C++ formatting differs from .clang-format; fix with: bash scripts/format.sh" >&2
            failed=1
        fi
        ;;
    lint)
        echo "-- ruff"
        if ! "$PYTHON" -m ruff check --quiet "${PYTHON_PATHS[@]}"; then
            echo "ruff found problems; fix with: bash scripts/format.sh" \
                "(what it cannot fix stays listed above, to fix by hand)" >&2
            failed=1
        fi
        ;;
    types)
        echo "-- mypy"
        target=${QUOR_TYPECHECK_PYTHON:-$PYTHON}
        # mypy finds no single-file stub in site-packages and refuses
        # site-packages on its search path: it gets a copy of quor_ext.pyi.
        stubs=$(mktemp -d)
        if ! "$target" -c 'import os, quor_ext; print(os.path.dirname(quor_ext.__file__))' \
            2>/dev/null | xargs -I{} cp {}/quor_ext.pyi "$stubs/" 2>/dev/null; then
            echo "mypy needs quor_ext and its stub installed for $target (or set" \
                "QUOR_TYPECHECK_PYTHON, e.g. to build/venv/bin/python after scripts/test.sh)" >&2
            failed=1
        elif ! MYPYPATH="$stubs" "$target" -m mypy; then
            echo "mypy found type errors in python/quor (listed above); fix them by hand," \
                "then rerun: bash scripts/check_style.sh types" >&2
            failed=1
        fi
        rm -rf "$stubs"
        ;;
    *)
        echo "unknown check '$check' (format, lint or types)" >&2
        exit 2
        ;;
    esac
done
exit $failed
