#!/usr/bin/python3
"""What a stalled keyring costs a recording, measured on the real program from outside.

Signs the real `nuvra` in against the development service (on the private keyring, display and sound server of
the test scripts), records while espeak-ng speech plays into both sources, stops the keyring daemon (SIGSTOP) for
a while in the middle, then ends the recording and reports, per source, how many seconds of audio the service
received against how long the recording ran, and how many requests the service refused with 401.

usage:
  scripts/with-sound-server scripts/with-keyring scripts/with-display \
      /usr/bin/python3 bench/keyringstall.py --nuvra BUILD/src/app/nuvra --devservice BUILD/tools/devservice/nuvra-devservice \
      [--seconds 60] [--stall-at 15] [--stall 20]
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from endtoend import Screen, Service, end_all, log, program_env, sign_in, speech, wait_for  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nuvra", required=True)
    parser.add_argument("--devservice", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--stall-at", type=float, default=15)
    parser.add_argument("--stall", type=float, default=20)
    args = parser.parse_args()
    daemon = int(os.environ.get("NUVRA_TEST_KEYRING_PID", "0"))
    if not (os.environ.get("PULSE_SERVER") and os.environ.get("DISPLAY") and daemon):
        sys.exit("needs scripts/with-sound-server, scripts/with-keyring and scripts/with-display")

    work = tempfile.mkdtemp(prefix="nuvra-stall.")
    home = os.path.join(work, "home")
    os.makedirs(home)
    processes = []
    service = None
    try:
        processes.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"]))
        service = Service(args.devservice, work)
        env = program_env(service, home)
        program_log = open(os.path.join(work, "nuvra.log"), "w")
        processes.append(subprocess.Popen([args.nuvra], env=env, stdout=program_log, stderr=subprocess.STDOUT))
        screen = Screen()

        sign_in(screen, service)
        record = wait_for("the record button", lambda: screen.control("push button", "Gravar reunião"), 30)
        screen.click(screen.control("text", "Nome da reunião (opcional)"))
        screen.type("Chaveiro parado")
        screen.click(record)
        stop = wait_for("the recording to run", lambda: screen.control("push button", "Encerrar e gerar ata"), 30)
        started = time.monotonic()

        voices = tempfile.mkdtemp(dir=work)
        you = speech(voices, "voce", "Bom dia a todos, vamos revisar o cronograma do projeto e as entregas.")
        them = speech(voices, "eles", "Olá, aqui falam os participantes do outro lado da chamada.")
        # Each player loops in a process group of its own, so that it ends with its paplay.
        players = [subprocess.Popen(["sh", "-c", f'while :; do paplay -d {sink} "{wav}"; done'], start_new_session=True)
                   for sink, wav in (("micfeed", you), ("speakers", them))]

        time.sleep(args.stall_at)
        log(f"keyring daemon stopped for {args.stall} s")
        os.kill(daemon, signal.SIGSTOP)
        try:
            time.sleep(args.stall)
        finally:
            os.kill(daemon, signal.SIGCONT)
        log("keyring daemon running again")
        time.sleep(max(0.0, args.seconds - (time.monotonic() - started)))
        for player in players:
            os.killpg(player.pid, signal.SIGTERM)
            player.wait(10)

        screen.click(stop)
        time.sleep(1)
        screen.click(wait_for("the confirmation", lambda: screen.control("push button", "Clique de novo para encerrar"),
                              5, step=0.05))
        recorded = time.monotonic() - started
        wait_for("the recording to end", lambda: screen.control("push button", "Gravar reunião"), 180)
        signed_in = screen.control("push button", "Gravar reunião") is not None

        service.sign_in()
        meeting = [m for m in service.call("GET", "/api/meetings") if m["title"] == "Chaveiro parado"][0]
        received = {"microfone": 0.0, "som do computador": 0.0}
        for segment in service.call("GET", f"/api/meetings/{meeting['id']}/transcript")["segments"]:
            match = re.match(r"Trecho de ([\d,]+) s recebido do (microfone|som do computador)\.", segment["text"])
            if match:
                received[match.group(2)] += float(match.group(1).replace(",", "."))
        refused = sum(1 for line in open(os.path.join(work, "service.log"), errors="replace") if " 401" in line)
        print(f"recording: {recorded:.1f} s, keyring stopped {args.stall:.0f} s from {args.stall_at:.0f} s")
        for source, seconds in received.items():
            print(f"  {source}: {seconds:.1f} s received, {max(0.0, recorded - seconds):.1f} s missing")
        print(f"  requests refused with 401: {refused}; still signed in at the end: {signed_in}")
        return 0
    finally:
        end_all(processes, service, work)


if __name__ == "__main__":
    sys.exit(main())
