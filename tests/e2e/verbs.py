#!/usr/bin/python3
"""The command line's verbs against the real program.

Runs under scripts/with-keyring, scripts/with-display and scripts/with-sound-server. With no program running,
`nuvra status` and `nuvra stop` answer at once and start nothing, and `nuvra show` starts it; signed out, the
verbs that record are refused; signed in (through the panel, as a person does), `nuvra record --title`, `status`,
`status --json`, `stop` and `toggle` record and end meetings the service sees, each refusal with its own exit code
and its Portuguese words on stderr. The running instance's socket is spoken to directly as well: an earlier
version's bare "show", a verb it does not know, and a record that arrives while a stop is finishing. Finally,
with the program closed, `nuvra toggle` opens it and records with the session the keyring kept.
"""

import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from endtoend import SKIP, Screen, Service, end_all, log, program_env, sign_in, speech, unmet, wait_for  # noqa: E402

# Every verb answers within 5 s; this much more is the client's own start and exit on a loaded machine.
BOUND = 5.0
SLACK = 1.5

OK, NOT_RECORDING, NO_INSTANCE, SIGNED_OUT, ALREADY_RECORDING, FINISHING, USAGE = 0, 1, 2, 3, 4, 5, 6


class Verbs:
    def __init__(self, nuvra, env):
        self.nuvra = nuvra
        self.env = env

    def run(self, *words, expect, out=None, err=None):
        """Runs `nuvra words…`; checks the exit code, that it took no longer than the bound, and that stdout or
        stderr match the patterns given (the other stream must then be empty). Returns stdout."""
        started = time.monotonic()
        done = subprocess.run([self.nuvra, *words], env=self.env, capture_output=True, text=True,
                              timeout=BOUND + 10)
        took = time.monotonic() - started
        log(f"nuvra {' '.join(words)} → {done.returncode} in {took:.2f} s; out {done.stdout.strip()!r}, "
            f"err {done.stderr.strip()!r}")
        assert took < BOUND + SLACK, f"nuvra {' '.join(words)} took {took:.1f} s"
        assert done.returncode == expect, f"nuvra {' '.join(words)} exited {done.returncode}, not {expect}"
        if out is not None:
            assert re.fullmatch(out, done.stdout.rstrip("\n")), f"stdout {done.stdout!r} is not {out!r}"
            assert done.stderr == "", f"stderr {done.stderr!r}"
        if err is not None:
            assert re.fullmatch(err, done.stderr.rstrip("\n")), f"stderr {done.stderr!r} is not {err!r}"
            assert done.stdout == "", f"stdout {done.stdout!r}"
        return done.stdout


def instance_socket(runtime):
    return os.path.join(runtime, "nuvra", "instance")


def connect(runtime):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.settimeout(BOUND + 1)
    client.connect(instance_socket(runtime))
    return client


def answer_of(client, line):
    """Sends one request line on a connected socket and reads the one answer line."""
    client.sendall(line)
    received = b""
    while not received.endswith(b"\n"):
        chunk = client.recv(4096)
        if not chunk:
            break
        received += chunk
    client.close()
    return json.loads(received)


def programs(nuvra, home):
    """The processes of this build's program that run with this test's home."""
    found = []
    target = os.path.realpath(nuvra)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") != target:
                continue
            environ = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
        except OSError:
            continue
        if f"HOME={home}".encode() in environ:
            found.append(int(pid))
    return found


def end_programs(nuvra, home):
    for pid in programs(nuvra, home):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    wait_for("the program to end", lambda: not programs(nuvra, home), 20)


def meetings(service, title):
    return [m for m in service.call("GET", "/api/meetings") if m["title"] == title]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nuvra", required=True)
    parser.add_argument("--devservice", required=True)
    args = parser.parse_args()
    if unmet("sound", "display", "keyring"):
        return SKIP

    work = tempfile.mkdtemp(prefix="nuvra-verbs.")
    home = os.path.join(work, "home")
    runtime = os.path.join(work, "run")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    processes = []
    service = None
    try:
        processes.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"]))
        service = Service(args.devservice, work)
        # A runtime folder of this test's own: the socket the verbs travel over is nobody else's.
        env = dict(program_env(service, home), XDG_RUNTIME_DIR=runtime)
        verbs = Verbs(args.nuvra, env)

        log("no program running")
        started = time.monotonic()
        verbs.run("status", expect=NO_INSTANCE, out="fechado")
        # A wait for an instance would last the whole bound.
        assert time.monotonic() - started < BOUND - 1, "status waited for an instance that is not there"
        closed = json.loads(verbs.run("status", "--json", expect=NO_INSTANCE))
        assert closed["state"] == "closed", closed
        verbs.run("stop", expect=NO_INSTANCE, err="O Nuvra IA não está aberto.")
        time.sleep(1)
        assert not programs(args.nuvra, home), "stop started the program"
        assert not os.path.exists(instance_socket(runtime)), "stop started the program"
        verbs.run("dance", expect=USAGE, err="Comando desconhecido: “dance”.*")
        verbs.run("status", "--title", "x", expect=USAGE, err="--title só vale com record.")
        verbs.run("record", "Reunião", expect=USAGE, err="O nome da reunião vai com --title.*")

        log("show opens the program")
        verbs.run("show", expect=OK, out="")
        screen = Screen()
        wait_for("the sign-in pane", lambda: screen.control("text", "E-mail"), 30)
        assert len(programs(args.nuvra, home)) == 1

        log("signed out")
        verbs.run("status", expect=NOT_RECORDING, out="não conectado")
        verbs.run("record", "--title", "Fora da conta", expect=SIGNED_OUT,
                  err="Entre na sua conta no painel do Nuvra IA para gravar.")
        verbs.run("toggle", expect=SIGNED_OUT, err="Entre na sua conta no painel do Nuvra IA para gravar.")
        verbs.run("stop", expect=NOT_RECORDING, err="Nenhuma gravação em andamento.")

        sign_in(screen, service)
        wait_for("the main pane", lambda: screen.control("push button", "Gravar reunião"), 30)
        service.sign_in()
        verbs.run("status", expect=NOT_RECORDING, out="parado")

        log("record, status, stop")
        title = "Reunião de pauta"
        verbs.run("record", "--title", title, expect=OK, out=f'gravando 00:0\\d "{title}"')
        wait_for("the panel's recording face", lambda: screen.control("push button", "Encerrar e gerar ata"), 10)
        voices = tempfile.mkdtemp(dir=work)
        you = speech(voices, "voce", "Bom dia, vamos repassar a pauta da reunião de hoje, item por item, com calma.")
        player = subprocess.Popen(["paplay", "-d", "micfeed", you])
        wait_for("two seconds of recording", lambda: json.loads(verbs.run("status", "--json", expect=OK))[
            "elapsed"] >= 2, 30)
        verbs.run("status", expect=OK, out=f'gravando 00:(0[2-9]|[1-5]\\d) "{title}"')
        state = json.loads(verbs.run("status", "--json", expect=OK))
        assert state["state"] == "recording" and state["title"] == title and state["elapsed"] >= 2, state
        assert re.match(r"gravando 00:(0[2-9]|[1-5]\d)", state["text"]), state
        verbs.run("record", "--title", "Outra", expect=ALREADY_RECORDING, err=f"Já está gravando “{title}”.")
        player.wait(30)
        # Past the first chunk, so that the service heard someone.
        recorded = meetings(service, title)
        assert len(recorded) == 1, recorded
        wait_for("the first chunk at the service", lambda: service.call(
            "GET", f"/api/meetings/{recorded[0]['id']}/transcript")["segments"], 60)
        verbs.run("stop", expect=OK, out="encerrando")
        seen = []

        def stopped():
            done = subprocess.run([args.nuvra, "status"], env=env, capture_output=True, text=True, timeout=10)
            seen.append((done.returncode, done.stdout.strip()))
            return done.returncode == NOT_RECORDING and done.stdout.strip() == "parado"

        wait_for("the stop to end", stopped, 60, step=0.1)
        log(f"status while stopping: {sorted(set(seen))}")
        assert all(code == NOT_RECORDING for code, _ in seen), seen
        assert {text for _, text in seen} <= {"encerrando", "parado"}, seen
        found = meetings(service, title)
        assert len(found) == 1 and found[0]["status"] == "done" and found[0]["hasNotes"], found
        assert screen.control("push button", "Gravar reunião"), "the panel does not show the end"
        verbs.run("stop", expect=NOT_RECORDING, err="Nenhuma gravação em andamento.")

        log("toggle twice")
        default = "Reunião no computador"
        verbs.run("toggle", expect=OK, out=f'gravando 00:0\\d "{default}"')
        assert meetings(service, default), "toggle did not create the meeting"
        wait_for("the panel's recording face", lambda: screen.control("push button", "Encerrar e gerar ata"), 10)
        verbs.run("toggle", expect=OK, out="encerrando")
        wait_for("the toggled recording to end", lambda: screen.control("push button", "Gravar reunião"), 60)

        log("the socket: an earlier version's show, an unknown verb, a record while a stop finishes")
        assert answer_of(connect(runtime), b"show\n") == {"code": OK, "output": ""}
        unknown = answer_of(connect(runtime), b'{"verb":"dance"}\n')
        assert unknown["code"] == USAGE and unknown["error"].startswith("Comando desconhecido: “dance”"), unknown
        verbs.run("record", "--title", "Terceira", expect=OK, out='gravando 00:0\\d "Terceira"')
        later = connect(runtime)
        assert answer_of(connect(runtime), b'{"verb":"stop"}\n') == {"code": OK, "output": "encerrando"}
        finishing = answer_of(later, b'{"verb":"record","title":"Quarta"}\n')
        assert finishing["code"] == FINISHING and "sendo encerrada" in finishing["error"], finishing
        wait_for("the third recording to end", lambda: screen.control("push button", "Gravar reunião"), 60)

        log("toggle opens the program, which records with the session the keyring kept")
        end_programs(args.nuvra, home)
        verbs.run("toggle", expect=OK, out=f'gravando 00:0\\d "{default}"')
        assert len(programs(args.nuvra, home)) == 1
        verbs.run("stop", expect=OK, out="encerrando")
        wait_for("the stop to end", stopped, 60, step=0.1)
        log("passed")
        return 0
    except Exception:
        try:
            print(Screen().dump())
        except Exception:
            pass
        path = os.path.join(work, "service.log")
        if os.path.exists(path):
            print("--- service.log\n" + open(path, errors="replace").read()[-4000:])
        raise
    finally:
        try:
            end_programs(args.nuvra, home)
        finally:
            end_all(processes, service, work)


if __name__ == "__main__":
    sys.exit(main())
