#!/usr/bin/python3
"""The whole program measured from outside, as a user runs it.

Runs the real `nuvra` (build it as Release) on the private servers of the test scripts (sound server, keyring,
display) against the development service, and reports from /proc, so that nothing inside the program is changed
by the measurement:
  - signed-in idle: the process's CPU share for IDLE seconds;
  - recording both sources in server mode for MINUTES minutes with espeak-ng speech looping into the microphone and
    the speakers: CPU share of the process and of each thread (by name), resident memory sampled every 10 s with
    its slope (MiB per hour, fitted after the first fifth of the run);
  - signed-out idle: CPU share for IDLE seconds;
  - start-up: time from launch to the first mapped panel window, CPU spent and peak memory by then, against a bare
    Qt frameless window built by this script, median of RUNS alternating runs.
CPU share = (utime + stime) / wall time, in % of one core.

The controls are found through the accessibility tree (Qt's AT-SPI bridge on, as in the end-to-end test; this
script registers no event listener, so the bridge has no one to send events to while it measures). Qt 6.4 reads
the desktop's accessibility switch only once at start, so it cannot be turned off for the measured spans.

usage:
  scripts/with-sound-server scripts/with-keyring scripts/with-display \
      /usr/bin/python3 bench/programbench.py --nuvra BUILD/src/app/nuvra --devservice BUILD/tools/devservice/nuvra-devservice \
      [--minutes 3] [--idle 60] [--runs 7] [--skip-startup] [--skip-recording]
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from endtoend import Screen, Service, end_all, program_env, sign_in, speech, wait_for  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
BARE_WINDOW = r"""
#include <QApplication>
#include <QWidget>
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget w(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    w.setAttribute(Qt::WA_TranslucentBackground);
    w.resize(340, 480);
    w.show();
    return app.exec();
}
"""


def cpu_ticks(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def thread_ticks(pid):
    """Ticks per thread name (threads of the same name added up)."""
    result = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
            fields = open(f"/proc/{pid}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        result[name] = result.get(name, 0) + int(fields[11]) + int(fields[12])
    return result


def status_kib(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def share(ticks, seconds):
    return 100.0 * ticks / TICKS / seconds


def idle_share(pid, seconds):
    before, started = cpu_ticks(pid), time.monotonic()
    time.sleep(seconds)
    return share(cpu_ticks(pid) - before, time.monotonic() - started)


def slope_mib_per_hour(samples):
    """Least-squares slope of (seconds, KiB) samples, in MiB per hour."""
    if len(samples) < 2:
        return 0.0
    xs, ys = [s for s, _ in samples], [k / 1024 for _, k in samples]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    var = sum((x - mx) ** 2 for x in xs)
    return 0.0 if var == 0 else sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / var * 3600


def first_map(command, env, timeout=20):
    """Launches command; returns (ms to the first mapped window, CPU ms, peak KiB) and ends it."""
    started = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(process.pid)], check=True,
                       timeout=timeout, stdout=subprocess.DEVNULL)
        wall = (time.monotonic() - started) * 1000
        return wall, cpu_ticks(process.pid) * 1000 / TICKS, status_kib(process.pid, "VmHWM")
    finally:
        process.terminate()
        process.wait(10)


def measure_startup(nuvra, env, runs, work):
    source = os.path.join(work, "bare.cpp")
    open(source, "w").write(BARE_WINDOW)
    bare = os.path.join(work, "bare")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "Qt6Widgets"], check=True, capture_output=True,
                           text=True).stdout.split()
    subprocess.run(["g++", "-O2", "-fPIC", source, "-o", bare] + flags, check=True)
    results = {"nuvra": [], "bare Qt window": []}
    for _ in range(runs):
        results["nuvra"].append(first_map([nuvra], env))
        results["bare Qt window"].append(first_map([bare], env))
    print("start-up to a mapped window (median of %d alternating runs):" % runs)
    for name, rows in results.items():
        wall, cpu, peak = (statistics.median(r[i] for r in rows) for i in range(3))
        print(f"  {name:16s} {wall:6.0f} ms wall, {cpu:5.0f} ms CPU, {peak / 1024:5.1f} MiB peak")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nuvra", required=True)
    parser.add_argument("--devservice", required=True)
    parser.add_argument("--minutes", type=float, default=3)
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--skip-startup", action="store_true")
    parser.add_argument("--skip-recording", action="store_true")
    args = parser.parse_args()
    if not (os.environ.get("PULSE_SERVER") and os.environ.get("DISPLAY") and os.environ.get("NUVRA_TEST_KEYRING")):
        sys.exit("needs scripts/with-sound-server, scripts/with-keyring and scripts/with-display")

    work = tempfile.mkdtemp(prefix="nuvra-bench.")
    home = os.path.join(work, "home")
    os.makedirs(home)
    processes, players = [], []
    service = None
    try:
        service = Service(args.devservice, work)
        env = program_env(service, home, accessible=False)
        if not args.skip_startup:
            measure_startup(args.nuvra, env, args.runs, work)
        if args.skip_recording:
            return 0

        processes.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"]))
        program_log = open(os.path.join(work, "nuvra.log"), "w")
        nuvra = subprocess.Popen([args.nuvra], env=program_env(service, home),
                                 stdout=program_log, stderr=subprocess.STDOUT)
        processes.append(nuvra)
        screen = Screen()
        sign_in(screen, service)
        wait_for("the record button", lambda: screen.control("push button", "Gravar reunião"), 30)
        time.sleep(2)

        print(f"signed in, idle: {idle_share(nuvra.pid, args.idle):.3f} % of one core over {args.idle:.0f} s")

        screen.click(wait_for("the record button", lambda: screen.control("push button", "Gravar reunião"), 30))
        stop = wait_for("the recording to run", lambda: screen.control("push button", "Encerrar e gerar ata"), 30)
        voices = tempfile.mkdtemp(dir=work)
        you = speech(voices, "voce", "Bom dia a todos, vamos revisar o cronograma do projeto e as entregas da semana.")
        them = speech(voices, "eles", "Olá, aqui falam os participantes do outro lado da chamada, pelo alto-falante.")
        players = [subprocess.Popen(["sh", "-c", f'while :; do paplay -d {sink} "{wav}"; done'],
                                    start_new_session=True) for sink, wav in (("micfeed", you), ("speakers", them))]
        time.sleep(5)  # the first chunk files and connections are set up
        seconds = args.minutes * 60
        started, ticks0, threads0 = time.monotonic(), cpu_ticks(nuvra.pid), thread_ticks(nuvra.pid)
        rss = []
        while time.monotonic() - started < seconds:
            rss.append((time.monotonic() - started, status_kib(nuvra.pid, "VmRSS")))
            time.sleep(min(10, max(0.0, seconds - (time.monotonic() - started))))
        wall = time.monotonic() - started
        ticks, threads = cpu_ticks(nuvra.pid) - ticks0, thread_ticks(nuvra.pid)
        rss.append((wall, status_kib(nuvra.pid, "VmRSS")))
        print(f"recording both sources, server mode, {wall / 60:.1f} min: {share(ticks, wall):.2f} % of one core")
        for name, value in sorted(threads.items(), key=lambda kv: -(kv[1] - threads0.get(kv[0], 0))):
            used = value - threads0.get(name, 0)
            if used:
                print(f"  {name:18s} {share(used, wall):.3f} %")
        after = [s for s in rss if s[0] >= wall / 5]
        print(f"  resident memory {rss[0][1] / 1024:.1f} -> {rss[-1][1] / 1024:.1f} MiB, "
              f"slope {slope_mib_per_hour(after):.2f} MiB/h after the first fifth")
        for player in players:
            os.killpg(player.pid, signal.SIGTERM)
            player.wait(10)
        players = []

        screen.click(stop)
        time.sleep(1)
        screen.click(wait_for("the confirmation", lambda: screen.control("push button", "Clique de novo para encerrar"),
                              5, step=0.05))
        wait_for("the recording to end", lambda: screen.control("push button", "Gravar reunião"), 180)
        screen.click(wait_for("the sign-out link", lambda: screen.control("push button", "Sair da conta"), 10))
        wait_for("the sign-in pane", lambda: screen.control("text", "E-mail"), 30)
        time.sleep(2)
        print(f"signed out, idle: {idle_share(nuvra.pid, args.idle):.3f} % of one core over {args.idle:.0f} s")
        return 0
    finally:
        for player in players:
            os.killpg(player.pid, signal.SIGTERM)
        end_all(processes, service, work)


if __name__ == "__main__":
    sys.exit(main())
