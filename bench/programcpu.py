#!/usr/bin/python3
"""CPU of the whole program while it records both sources in server mode, measured from outside.

Runs the real `nuvra` (build it as Release) against the development service on private servers, the way the
end-to-end test does: it signs in through the accessibility tree, starts a recording, plays speech into the
virtual microphone and the speakers for the whole measurement, and reads the program's user + system CPU time
from /proc/<pid>/stat over that window.

usage (from the repository's root):
  scripts/with-sound-server scripts/with-keyring scripts/with-display \\
    /usr/bin/python3 bench/programcpu.py --nuvra build-release/src/app/nuvra \\
      --devservice build-release/tools/devservice/nuvra-devservice [--seconds 60] [--no-echo-cancellation]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from endtoend import Screen, Service, log, speech, wait_for  # noqa: E402


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime, stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nuvra", required=True)
    parser.add_argument("--devservice", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--no-echo-cancellation", action="store_true")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="nuvra-cpu.")
    home = os.path.join(work, "home")
    config = os.path.join(home, "config")
    os.makedirs(os.path.join(config, "nuvra"))
    os.makedirs(os.path.join(work, "tmp"))
    if args.no_echo_cancellation:
        with open(os.path.join(config, "nuvra", "nuvra.conf"), "w") as settings:
            settings.write("[General]\nnuvra.echoCancellation=false\n")
    processes = []
    service = None
    try:
        processes.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"]))
        service = Service(args.devservice, work)
        env = dict(os.environ, NUVRA_SERVICE_URL=service.url, QT_QPA_PLATFORM="xcb",
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", HOME=home, XDG_CONFIG_HOME=config,
                   XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_DATA_HOME=os.path.join(home, "data"),
                   TMPDIR=os.path.join(work, "tmp"))
        env.pop("NUVRA_SPEECH_MODEL", None)
        nuvra = subprocess.Popen([args.nuvra], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(nuvra)
        screen = Screen()
        screen.click(wait_for("the sign-in pane", lambda: screen.control("text", "E-mail"), 30))
        screen.type(service.email)
        screen.click(screen.control("password text", "Senha"))
        screen.type(service.password)
        screen.click(screen.control("push button", "Entrar"))
        screen.click(wait_for("the record button", lambda: screen.control("push button", "Gravar reunião"), 30))
        stop = wait_for("the recording to run", lambda: screen.control("push button", "Encerrar e gerar ata"), 30)

        voices = tempfile.mkdtemp(dir=work)
        you = speech(voices, "voce", "Bom dia a todos, eu sou a voz do microfone e hoje vamos falar do cronograma.")
        them = speech(voices, "eles", "Olá, aqui falam os participantes do outro lado da chamada, pelo alto-falante.")
        # Both sources busy for the whole window: the far end and the user take turns and overlap.
        players = [subprocess.Popen(["sh", "-c", f"while :; do paplay -d micfeed {you}; sleep 1; done"]),
                   subprocess.Popen(["sh", "-c", f"while :; do paplay -d speakers {them}; done"])]
        processes.extend(players)
        time.sleep(5)  # past the start's own work
        cpu_before, wall_before = cpu_seconds(nuvra.pid), time.monotonic()
        time.sleep(args.seconds)
        cpu = cpu_seconds(nuvra.pid) - cpu_before
        wall = time.monotonic() - wall_before
        for player in players:
            player.terminate()
        print(f"nuvra recording both sources in server mode, echo cancellation "
              f"{'off' if args.no_echo_cancellation else 'on'}: {cpu:.2f} s CPU in {wall:.1f} s = "
              f"{100 * cpu / wall:.2f} % of one core", flush=True)

        screen.click(stop)
        time.sleep(1)
        screen.click(wait_for("the confirmation", lambda: screen.control("push button", "Clique de novo para encerrar"),
                              5, step=0.05))
        wait_for("the recording to end", lambda: screen.control("push button", "Gravar reunião"), 120)
        return 0
    finally:
        for process in reversed(processes):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
        if service:
            service.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
