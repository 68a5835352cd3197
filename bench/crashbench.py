#!/usr/bin/python3
"""How much audio a crash costs: the real program records speech on both sources against the development service
and is killed with SIGKILL at random moments of a recording; started again, it finishes the recording from its
journal. For each kill, the seconds of each source captured before the kill that never reached the service
(target: at most 2 s).

usage (the private keyring, display and sound server of the tests):
  scripts/with-keyring scripts/with-display scripts/with-sound-server \\
    /usr/bin/python3 bench/crashbench.py --nuvra BUILD/src/app/nuvra --devservice BUILD/tools/devservice/nuvra-devservice \\
    [--runs 10] [--length 180] [--seed N]

Each run records for a moment drawn uniformly from 2 s to --length seconds (the length of the recording the kill
interrupts), kills, restarts and checks the recovery as the end-to-end test does (meeting ended with minutes, the
notice shown, no extension meeting followed, nothing left on disk).
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from endtoend import Screen, Service, end_all, kill_and_recover, log, program_env, sign_in  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nuvra", required=True)
    parser.add_argument("--devservice", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--length", type=float, default=180)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    for needed in ("PULSE_SERVER", "DISPLAY", "NUVRA_TEST_KEYRING"):
        if not os.environ.get(needed):
            print(f"needs {needed}: run under scripts/with-keyring, with-display and with-sound-server")
            return 2
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    draw = random.Random(seed)
    moments = [round(draw.uniform(2, args.length), 1) for _ in range(args.runs)]
    log(f"seed {seed}: kills after {moments} s")

    work = tempfile.mkdtemp(prefix="nuvra-crashbench.")
    home = os.path.join(work, "home")
    chunk_dir = os.path.join(work, "tmp")
    os.makedirs(home)
    os.makedirs(chunk_dir)
    processes = []
    service = None
    rows = []
    try:
        processes.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"]))
        service = Service(args.devservice, work)
        env = program_env(service, home, tmpdir=chunk_dir)
        program_log = open(os.path.join(work, "nuvra.log"), "w")
        processes.append(subprocess.Popen([args.nuvra], env=env, stdout=program_log, stderr=subprocess.STDOUT))
        screen = Screen()
        sign_in(screen, service)
        service.sign_in()

        for run, moment in enumerate(moments, 1):
            captured, reached = kill_and_recover(args.nuvra, env, screen, service, work, chunk_dir, home,
                                                 processes, f"Queda {run}", moment)
            rows.append((run, moment, captured, reached))
            log(f"run {run}: lost mic {captured['mic'] - reached['mic']:.2f} s, "
                f"tab {captured['tab'] - reached['tab']:.2f} s")
    except Exception:
        path = os.path.join(work, "nuvra.log")
        if os.path.exists(path):
            print("--- nuvra.log\n" + open(path, errors="replace").read()[-4000:])
        raise
    finally:
        end_all(processes, service, work)

        print(f"\nseed {seed}; seconds of audio lost per kill (captured before the kill, minus what reached the "
              "service)")
        print(f"{'run':>3} {'kill at':>8} {'mic':>7} {'tab':>7}")
        for run, moment, captured, reached in rows:
            print(f"{run:>3} {moment:>7.1f}s {captured['mic'] - reached['mic']:>6.2f}s "
                  f"{captured['tab'] - reached['tab']:>6.2f}s")
        for source in ("mic", "tab"):
            lost = [captured[source] - reached[source] for _, _, captured, reached in rows]
            if lost:
                print(f"{source}: mean {statistics.mean(lost):.2f} s, max {max(lost):.2f} s "
                      f"({'within' if max(lost) <= 2 else 'OVER'} the 2 s target)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
