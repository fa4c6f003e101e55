"""Random hostile arguments for every quor_ext function and the quor entry
points (fuzz_calls.py), in a subprocess so that a crash fails this test
instead of ending pytest. About 15 seconds of calls; QUOR_FUZZ_SEED picks
another seed (the default one replays the same calls)."""
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).parent
SECONDS = 15


def test_hostile_calls_fail_cleanly_and_write_only_their_outputs():
    seed = int(os.environ.get("QUOR_FUZZ_SEED", "20261215"))
    run = subprocess.run([sys.executable, str(HERE / "fuzz_calls.py"), str(seed), str(SECONDS)],
                         capture_output=True, text=True, timeout=SECONDS + 120)
    lines = [line for line in run.stdout.splitlines() if not line.startswith("[")]
    report = "\n".join(lines[-5:] + run.stderr.splitlines()[-20:])
    # A negative status is the signal that ended the process (a crash).
    assert run.returncode == 0, f"status {run.returncode}:\n{report}"
    assert lines and lines[-1].startswith("calls "), report
    assert int(lines[-1].split()[1]) > 0
