# Sourced by scripts/format.sh and scripts/check_style.sh: the files under the
# style rules and the pinned tools of $PYTHON (scripts/requirements-tools.txt),
# by default those of the environment that scripts/test.sh makes.
if [ -z "${PYTHON:-}" ]; then
    PYTHON=python3
    if [ -x build/tools-venv/bin/python ]; then PYTHON=build/tools-venv/bin/python; fi
fi
PYTHON_PATHS=(python tests/python bench)

# Every tracked C++ file (the repository's own, never the build trees).
cpp_files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -- '*.h' '*.cpp'
    else
        find include src python tests examples -name '*.h' -o -name '*.cpp'
    fi
}

# The clang-format binary of the pip package clang-format, so that every machine
# uses the pinned release, whatever else is on PATH.
clang_format_bin() {
    "$PYTHON" -c 'import clang_format; print(clang_format.get_executable("clang-format"))' \
        2>/dev/null || {
        echo "clang-format is missing: $PYTHON -m pip install -r scripts/requirements-tools.txt" \
            "(or run scripts/test.sh once, which makes build/tools-venv)" >&2
        return 1
    }
}
