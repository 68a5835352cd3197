#!/usr/bin/python3
"""The real program against the development service, driven as a person would.

Runs under scripts/with-keyring, scripts/with-display and scripts/with-sound-server (a private D-Bus session with
a keyring, an X display, a sound server whose virtual microphone is fed through the sink "micfeed" and whose
speakers are the sink "speakers"). It finds the controls through the accessibility tree (AT-SPI), clicks and types
with xdotool, plays espeak-ng speech into the microphone and the speakers, and checks what the service received.
"""

import argparse
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", flush=True)


def wait_for(what, predicate, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


class Service:
    """The development service in a process of its own, and a client of its API for the checks."""

    def __init__(self, binary, workdir):
        self.email = "demo@nuvra.local"
        self.password = secrets.token_urlsafe(12)
        port_file = os.path.join(workdir, "port")
        env = dict(os.environ, NUVRA_DEV_PASSWORD=self.password, NUVRA_DEV_EMAIL=self.email)
        self.log_file = open(os.path.join(workdir, "service.log"), "w")
        self.process = subprocess.Popen([binary, "--port-file", port_file], env=env, stderr=self.log_file)
        port = wait_for("the development service", lambda: os.path.exists(port_file) and open(port_file).read().strip(), 10)
        self.url = f"http://127.0.0.1:{port}"
        self.key = None

    def call(self, method, path, body=None):
        request = urllib.request.Request(self.url + path, method=method,
                                         data=None if body is None else json.dumps(body).encode())
        request.add_header("Content-Type", "application/json")
        if self.key:
            request.add_header("Authorization", "Bearer " + self.key)
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read())

    def sign_in(self):
        self.key = self.call("POST", "/api/auth/login", {"email": self.email, "password": self.password})["key"]

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.log_file.close()


class Screen:
    """The program's accessible objects, and a mouse and keyboard on the X display."""

    def __init__(self):
        import pyatspi  # only here: the script must be able to report a skip without it
        self.atspi = pyatspi

    def app(self):
        desktop = self.atspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            child = desktop.getChildAtIndex(i)
            if child is not None and child.name == "nuvra":
                return child
        return None

    def find_all(self, predicate):
        found = []

        def walk(node):
            if node is None:
                return
            try:
                if predicate(node):
                    found.append(node)
                for i in range(node.childCount):
                    walk(node.getChildAtIndex(i))
            except Exception:  # an object that went away while walking
                pass

        walk(self.app())
        return found

    def showing(self, node):
        return node.getState().contains(self.atspi.STATE_SHOWING)

    def control(self, role, name):
        matches = self.find_all(lambda n: n.getRoleName() == role and n.name == name and self.showing(n))
        return matches[0] if matches else None

    def names(self, role):
        return [n.name for n in self.find_all(lambda n: n.getRoleName() == role and self.showing(n))]

    def click(self, node):
        extents = node.queryComponent().getExtents(self.atspi.DESKTOP_COORDS)
        x, y = extents.x + extents.width // 2, extents.y + extents.height // 2
        log(f"clicking {node.name!r} at {x},{y}")
        # Press and release apart, as a hand does. ("mousemove --sync … click" loses the click when the pointer is
        # already there, as for the second click on the stop button.)
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
        time.sleep(0.1)
        subprocess.run(["xdotool", "mousedown", "1"], check=True)
        time.sleep(0.05)
        subprocess.run(["xdotool", "mouseup", "1"], check=True)

    def type(self, text):
        subprocess.run(["xdotool", "type", "--delay", "25", text], check=True)

    def dump(self):
        lines = []

        def walk(node, depth):
            try:
                try:
                    extents = node.queryComponent().getExtents(self.atspi.DESKTOP_COORDS)
                    where = f" at {extents.x},{extents.y} {extents.width}x{extents.height}"
                except NotImplementedError:
                    where = ""
                lines.append("  " * depth + f"{node.getRoleName()} {node.name!r}{where}"
                             f"{' showing' if self.showing(node) else ''}")
                for i in range(node.childCount):
                    walk(node.getChildAtIndex(i), depth + 1)
            except Exception:
                pass

        app = self.app()
        if app:
            walk(app, 0)
        return "\n".join(lines)


def speech(directory, name, text):
    path = os.path.join(directory, name + ".wav")
    subprocess.run(["espeak-ng", "-v", "pt-br", "-s", "150", "-w", path, text], check=True)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nuvra", required=True)
    parser.add_argument("--devservice", required=True)
    args = parser.parse_args()
    for needed, why in (("PULSE_SERVER", "scripts/with-sound-server"), ("DISPLAY", "scripts/with-display"),
                        ("NUVRA_TEST_KEYRING", "scripts/with-keyring")):
        if not os.environ.get(needed):
            print(f"SKIP: needs {why}")
            return SKIP
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        print("SKIP: needs python3-pyatspi")
        return SKIP

    work = tempfile.mkdtemp(prefix="nuvra-e2e.")
    home = os.path.join(work, "home")
    chunk_dir = os.path.join(work, "tmp")
    os.makedirs(home)
    os.makedirs(chunk_dir)
    processes = []
    service = None
    try:
        # The accessibility bus, which the program joins and this script reads.
        processes.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"]))
        service = Service(args.devservice, work)
        log(f"development service at {service.url}")

        env = dict(os.environ, NUVRA_SERVICE_URL=service.url, QT_QPA_PLATFORM="xcb",
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_DATA_HOME=os.path.join(home, "data"),
                   TMPDIR=chunk_dir)
        env.pop("NUVRA_SPEECH_MODEL", None)  # no model: the server transcribes the uploaded chunks
        program_log = open(os.path.join(work, "nuvra.log"), "w")
        nuvra = subprocess.Popen([args.nuvra], env=env, stdout=program_log, stderr=subprocess.STDOUT)
        processes.append(nuvra)
        screen = Screen()

        email = wait_for("the sign-in pane", lambda: screen.control("text", "E-mail"), 30)
        log("signing in")
        screen.click(email)
        screen.type(service.email)
        screen.click(screen.control("password text", "Senha"))
        screen.type(service.password)
        screen.click(screen.control("push button", "Entrar"))

        record = wait_for("the record button", lambda: screen.control("push button", "Gravar reunião"), 30)
        screen.click(screen.control("text", "Nome da reunião (opcional)"))
        screen.type("Teste de ponta a ponta")
        log("starting the recording")
        screen.click(record)
        stop = wait_for("the recording to run", lambda: screen.control("push button", "Encerrar e gerar ata"), 30)

        voices = tempfile.mkdtemp(dir=work)
        you = speech(voices, "voce", "Bom dia a todos. Eu sou a voz do microfone e hoje vamos falar do "
                                     "cronograma do projeto e das entregas da semana que vem.")
        them = speech(voices, "eles", "Olá, aqui quem fala são os participantes do outro lado da chamada. "
                                      "Nós ouvimos tudo pelo alto-falante do computador.")
        log("playing speech into the microphone and the speakers")
        players = [subprocess.Popen(["paplay", "-d", "micfeed", you]),
                   subprocess.Popen(["paplay", "-d", "speakers", them])]
        for player in players:
            assert player.wait(60) == 0, "paplay failed"

        def transcript_lines():
            names = screen.names("list item")
            return names if any("do microfone" in n for n in names) and any(
                "do som do computador" in n for n in names) else None

        lines = wait_for("transcript lines of both sources in the panel", transcript_lines, 60, step=0.5)
        log(f"the panel shows: {lines}")

        log("stopping with two clicks")
        screen.click(stop)
        time.sleep(1)  # a person's second click, not a double click
        screen.click(wait_for("the stop button to ask for confirmation",
                              lambda: screen.control("push button", "Clique de novo para encerrar"), 5, step=0.05))
        wait_for("the stop to begin", lambda: screen.control("push button", "Encerrando…") or screen.control(
            "push button", "Gravar reunião"), 5)
        wait_for("the recording to end", lambda: screen.control("push button", "Gravar reunião"), 120)

        service.sign_in()
        meetings = [m for m in service.call("GET", "/api/meetings") if m["title"] == "Teste de ponta a ponta"]
        assert len(meetings) == 1, f"expected the recorded meeting on the service, got {meetings}"
        meeting = meetings[0]
        assert meeting["status"] == "done" and meeting["hasNotes"], f"the meeting was not stopped: {meeting}"
        texts = [s["text"] for s in service.call("GET", f"/api/meetings/{meeting['id']}/transcript")["segments"]]
        log(f"the service holds: {texts}")
        assert any(t.endswith("recebido do microfone.") for t in texts), "no chunk of the microphone arrived"
        assert any(t.endswith("recebido do som do computador.") for t in texts), "no chunk of the speakers arrived"
        left = [name for name in os.listdir(chunk_dir) if name.endswith(".m4a")]
        assert not left, f"chunk files left in the temporary directory: {left}"
        log("passed")
        return 0
    except Exception:
        try:
            print(Screen().dump())
        except Exception:
            pass
        for name in ("nuvra.log", "service.log"):
            path = os.path.join(work, name)
            if os.path.exists(path):
                print(f"--- {name}\n" + open(path, errors="replace").read()[-4000:])
        raise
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
