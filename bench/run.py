"""Prints timings of the quor kernels. Figures only, no pass/fail.

Runs every bench_*.py module next to this file (each has a main()), or only
those named on the command line: python bench/run.py cf2d mc winding
"""
import importlib.util
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent


def main(argv):
    wanted = set(argv)
    for path in sorted(here.glob("bench_*.py")):
        name = path.stem[len("bench_"):]
        if wanted and name not in wanted:
            continue
        found = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        print(f"== {name}")
        module.main()


if __name__ == "__main__":
    main(sys.argv[1:])
