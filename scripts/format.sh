#!/usr/bin/env bash
# Rewrites the sources into the project's style: clang-format (.clang-format)
# on the C++ files and ruff's safe fixes on the Python files. What ruff cannot
# fix it lists; scripts/check_style.sh then says what is left.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/style_tools.sh

CLANG_FORMAT=$(clang_format_bin)
cpp_files | xargs "$CLANG_FORMAT" -i --style=file
"$PYTHON" -m ruff check --fix --quiet "${PYTHON_PATHS[@]}" || true
echo "formatted; check with: bash scripts/check_style.sh"
