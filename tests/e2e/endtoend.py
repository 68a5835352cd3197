#!/usr/bin/python3
"""The real program against the development service, driven as a person would.

Runs under scripts/with-keyring, scripts/with-display and scripts/with-sound-server (a private D-Bus session with
a keyring, an X display, a sound server whose virtual microphone is fed through the sink "micfeed" and whose
speakers are the sink "speakers"). It finds the controls through the accessibility tree (AT-SPI), clicks and types
with xdotool, plays espeak-ng speech into the microphone and the speakers, and checks what the service received.
"""

import argparse
import array
import glob
import json
import math
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
import wave

SKIP = 77


# What each private server the tests need is announced by: the variable its script sets, and the script.
NEEDS = {"sound": ("PULSE_SERVER", "scripts/with-sound-server"), "display": ("DISPLAY", "scripts/with-display"),
         "keyring": ("NUVRA_TEST_KEYRING", "scripts/with-keyring")}


def unmet(*needs):
    """True when a test cannot run here, after printing why: a private server it needs is missing, or pyatspi."""
    for need in needs:
        variable, script = NEEDS[need]
        if not os.environ.get(variable):
            print(f"SKIP: needs {script}")
            return True
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        print("SKIP: needs python3-pyatspi")
        return True
    return False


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
        self.audio_dir = os.path.join(workdir, "received")
        env = dict(os.environ, NUVRA_DEV_PASSWORD=self.password, NUVRA_DEV_EMAIL=self.email)
        self.log_file = open(os.path.join(workdir, "service.log"), "w")
        self.process = subprocess.Popen([binary, "--port-file", port_file, "--keep-audio", self.audio_dir], env=env,
                                        stderr=self.log_file)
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
        # "--": a password may begin with a dash.
        subprocess.run(["xdotool", "type", "--delay", "25", "--", text], check=True)

    def type_into(self, field, text):
        """Types text into an empty field as a person does, and again until the field holds it: xdotool types a
        character the keyboard map lacks through a key it remaps for a moment, and a program that reads the key
        late, on a loaded machine, may read it after the map has changed back."""
        for _ in range(3):
            self.click(field)
            wait_for("the field to take the focus", lambda: field.getState().contains(self.atspi.STATE_FOCUSED), 10,
                     step=0.05)
            subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace"], check=True)
            self.type(text)
            try:
                wait_for(f"the field to hold {text!r}", lambda: field.queryText().getText(0, -1) == text, 5, step=0.1)
                return
            except AssertionError:
                log(f"the field holds {field.queryText().getText(0, -1)!r}: typing it again")
        raise AssertionError(f"{text!r} could not be typed")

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


def program_env(service, home, accessible=True, tmpdir=None):
    """The program's environment: pointed at the service, its files under home, no speech model (the server
    transcribes the uploaded chunks), and, when accessible, Qt's AT-SPI bridge on for this script to read."""
    env = dict(os.environ, NUVRA_SERVICE_URL=service.url, QT_QPA_PLATFORM="xcb", HOME=home,
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_STATE_HOME=os.path.join(home, "state"))
    if accessible:
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    if tmpdir:
        env["TMPDIR"] = tmpdir
    # The tests' whisper-tiny, for the recording on this computer: only used once that is turned on.
    tiny = hub_snapshot("openai/whisper-tiny")
    if tiny:
        env["NUVRA_SPEECH_MODEL"] = tiny
    else:
        env.pop("NUVRA_SPEECH_MODEL", None)
    env["HF_HUB_OFFLINE"] = "1"
    return env


def hub_snapshot(repository):
    """The folder of a model in the user's Hugging Face cache, where the test command fetched it; None when it is
    not there."""
    cache = os.environ.get("HF_HUB_CACHE") or (os.path.join(os.environ["HF_HOME"], "hub") if os.environ.get(
        "HF_HOME") else os.path.join(os.path.expanduser("~"), ".cache", "huggingface", "hub"))
    repo = os.path.join(cache, "models--" + repository.replace("/", "--"))
    try:
        commit = open(os.path.join(repo, "refs", "main")).read().strip()
    except OSError:
        return None
    folder = os.path.join(repo, "snapshots", commit)
    return folder if os.path.exists(os.path.join(folder, "model.safetensors")) else None


def sign_in(screen, service):
    """Types the demo account into the sign-in pane and presses "Entrar"."""
    screen.click(wait_for("the sign-in pane", lambda: screen.control("text", "E-mail"), 30))
    screen.type(service.email)
    screen.click(screen.control("password text", "Senha"))
    screen.type(service.password)
    screen.click(screen.control("push button", "Entrar"))


def stop_with_two_clicks(screen, stop):
    """Clicks the stop button, and again once it asks for confirmation, a person's second after the first: not a
    double click, and well within the 4 s the confirmation waits."""
    screen.click(stop)
    first = time.monotonic()
    confirm = wait_for("the stop button to ask for confirmation",
                       lambda: screen.control("push button", "Clique de novo para encerrar"), 3, step=0.05)
    time.sleep(max(0.0, first + 1 - time.monotonic()))
    screen.click(confirm)


def end_all(processes, service, work):
    """Ends what a run started, the newest first, then the service, and removes the run's folder."""
    for process in reversed(processes):
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
    if service:
        service.stop()
    shutil.rmtree(work, ignore_errors=True)


def speech(directory, name, text, voice="pt-br"):
    path = os.path.join(directory, name + ".wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", path, text], check=True)
    return path


def long_speech(directory, name, sentences, voice, seconds):
    """Speech of at least the given length, the sentences said over and over without a long pause."""
    text = ""
    while True:
        text += " " + sentences
        path = speech(directory, name, text, voice)
        with wave.open(path) as w:
            if w.getnframes() / w.getframerate() >= seconds:
                return path


# Half-second windows, and the 50 ms steps in which envelopes are compared.
WINDOW = 0.5
STEP = 0.05
# A window carries speech from this RMS on (espeak-ng's speech is about 0.1, its pauses digital silence).
SPEECH_RMS = 0.01


def rms_steps(samples, rate, step):
    n = int(rate * step)
    return [math.sqrt(sum(x * x for x in samples[i:i + n]) / n) for i in range(0, len(samples) - n + 1, n)]


def read_wav(path):
    with wave.open(path) as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1, path
        samples = array.array("h", w.readframes(w.getnframes()))
        return [x / 32768 for x in samples], w.getframerate()


def received_audio(service, meeting_id, source):
    """What the service received of one source, each chunk decoded and put at its place on the timeline."""
    rate = 16000
    timeline = []
    for path in glob.glob(os.path.join(service.audio_dir, meeting_id, f"{source}-*.m4a")):
        start = int(re.search(r"-(\d+)\.m4a$", path).group(1)) * rate // 1000
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", str(rate), "-"],
                             check=True, capture_output=True).stdout
        samples = array.array("h", raw)
        if len(timeline) < start + len(samples):
            timeline.extend([0.0] * (start + len(samples) - len(timeline)))
        timeline[start:start + len(samples)] = [x / 32768 for x in samples]
    return timeline, rate


def correlation(a, b):
    n = len(a)
    mean_a, mean_b = sum(a) / n, sum(b) / n
    cov = sum((x - mean_a) * (y - mean_b) for x, y in zip(a, b))
    var_a = sum((x - mean_a) ** 2 for x in a)
    var_b = sum((y - mean_b) ** 2 for y in b)
    return cov / math.sqrt(var_a * var_b) if var_a > 0 and var_b > 0 else 0.0


def best_alignment(heard, played):
    """The offset (in steps) at which the played envelope follows the heard one best, and how well."""
    best = (0, -1.0)
    for offset in range(0, max(1, len(heard) - len(played) + 1)):
        c = correlation(heard[offset:offset + len(played)], played)
        if c > best[1]:
            best = (offset, c)
    return best


def listen(service, meeting_id, played):
    """Checks, per source, that the audio the service received is the speech played into it: speech in most
    half-seconds while it played, and an envelope that follows its own speech clearly better than the other's.
    played: source → WAV file. Returns per source (share of half-seconds with speech, own and other correlation)."""
    envelopes = {}
    for source, path in played.items():
        samples, rate = read_wav(path)
        envelopes[source] = rms_steps(samples, rate, STEP)
    found = {}
    for source in played:
        other = "tab" if source == "mic" else "mic"
        samples, rate = received_audio(service, meeting_id, source)
        assert samples, f"nothing of {source} reached the service"
        heard = rms_steps(samples, rate, STEP)
        offset, own = best_alignment(heard, envelopes[source])
        _, crossed = best_alignment(heard, envelopes[other])
        # The half-seconds while its speech played.
        begin = offset * STEP
        end = min(begin + len(envelopes[source]) * STEP, len(samples) / rate)
        windows = rms_steps(samples[int(begin * rate):int(end * rate)], rate, WINDOW)
        share = sum(1 for w in windows if w >= SPEECH_RMS) / len(windows)
        said = rms_steps(read_wav(played[source])[0], read_wav(played[source])[1], WINDOW)
        said_share = sum(1 for w in said if w >= SPEECH_RMS) / len(said)
        log(f"{source}: {share:.0%} of {len(windows)} half-seconds carry speech (the file itself: {said_share:.0%}); "
            f"envelope follows its own speech at {own:.2f}, the other source's at {crossed:.2f}; "
            f"RMS x100 per half-second: {' '.join(str(round(w * 100)) for w in windows[:40])}")
        found[source] = (share, own, crossed)
    return found


def state_folder(home):
    """Where the program keeps the journal of the recording in progress."""
    return os.path.join(home, "state", "nuvra", "recordings")


def files_under(root):
    return [os.path.join(d, f) for d, _, names in os.walk(root) for f in names]


def heard_until(service, meeting_id):
    """How far (in seconds of each source's timeline) the audio that reached the service goes."""
    ends = {"mic": 0.0, "tab": 0.0}
    for segment in service.call("GET", f"/api/meetings/{meeting_id}/transcript")["segments"]:
        source = "mic" if segment.get("name") == "Você" else "tab"
        ends[source] = max(ends[source], segment["end"])
    return ends


def kill_and_recover(nuvra_binary, env, screen, service, work, chunk_dir, home, processes, title, cut_after):
    """Records speech on both sources until the first chunk of each has reached the service, and cut_after seconds
    more, kills the program (processes[-1]) with SIGKILL, starts it again and checks what the recovery made of the
    recording. Returns, per source, the seconds captured before the kill and the seconds that reached the
    service."""
    record = wait_for("the record button", lambda: screen.control("push button", "Gravar reunião"), 30)
    screen.type_into(screen.control("text", "Nome da reunião (opcional)"), title)
    screen.click(record)
    wait_for("the recording to run", lambda: screen.control("push button", "Encerrar e gerar ata"), 30)
    voices = tempfile.mkdtemp(dir=work)
    you = speech(voices, "voce", "Eu falo pelo microfone sem parar até o programa cair, frase após frase.")
    them = speech(voices, "eles", "E nós falamos pelo alto-falante do computador, sem parar também.")
    # Speech on both sources right up to the kill, so that the chunk it cuts short is not silent.
    players = [subprocess.Popen(["sh", "-c", f"while paplay -d {sink} {wav}; do :; done"], start_new_session=True)
               for sink, wav in (("micfeed", you), ("speakers", them))]
    recorded = wait_for("the recording at the service", lambda: [
        m for m in service.call("GET", "/api/meetings") if m["title"] == title], 30)
    wait_for("the first chunk of each source at the service",
             lambda: all(end > 0 for end in heard_until(service, recorded[0]["id"]).values()), 60)
    # Speech into the chunks the kill cuts short, so that they are not silent.
    time.sleep(cut_after)
    nuvra = processes[-1]
    killed_at = time.time()
    nuvra.kill()
    nuvra.wait(10)
    log(f"killed the program with SIGKILL {cut_after:.1f} s after the first chunks reached the service")
    for player in players:
        os.killpg(player.pid, signal.SIGTERM)
        player.wait(10)

    folder = state_folder(home)
    journals = [os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(".json")]
    assert len(journals) == 1, f"expected the journal of the recording, found {journals}"
    assert os.stat(folder).st_mode & 0o777 == 0o700, oct(os.stat(folder).st_mode)
    assert os.stat(journals[0]).st_mode & 0o777 == 0o600, oct(os.stat(journals[0]).st_mode)
    journal = json.load(open(journals[0]))
    log(f"the journal: {journal}")
    assert journal["title"] == title and journal["mode"] == "server", journal
    assert {chunk["source"] for chunk in journal["chunks"]} == {"mic", "tab"}, journal["chunks"]

    log("starting the program again")
    program_log = open(os.path.join(work, "nuvra.log"), "a")
    processes.append(subprocess.Popen([nuvra_binary], env=env, stdout=program_log, stderr=subprocess.STDOUT))
    notice = (f"A gravação de “{title}” foi interrompida quando o Nuvra IA fechou. O que foi gravado foi enviado e "
              "a ata está sendo preparada.")
    followed = []

    def notice_shown():
        # The follower must never take the interrupted recording for one the browser extension makes.
        if screen.control("label", title) or screen.control("push button", "Encerrar e gerar ata"):
            followed.append(time.monotonic())
        return screen.control("label", notice)

    wait_for("the recovery notice", notice_shown, 60, step=0.2)
    # One more round of the follower (every 4 s) after the recovery.
    end = time.monotonic() + 5
    while time.monotonic() < end:
        notice_shown()
        time.sleep(0.2)
    assert not followed, "the panel showed the interrupted recording as an extension meeting"

    meetings = [m for m in service.call("GET", "/api/meetings") if m["title"] == title]
    assert len(meetings) == 1 and meetings[0]["id"] == journal["meetingId"], meetings
    assert meetings[0]["status"] == "done" and meetings[0]["hasNotes"], f"the meeting was not stopped: {meetings[0]}"
    reached = heard_until(service, journal["meetingId"])
    captured = {}
    for source in ("mic", "tab"):
        # Each source's timeline begins with its first audio, which the journal dates.
        captured[source] = (killed_at * 1000 - journal["startedAt"] - journal["sources"][source]) / 1000
        log(f"{source}: {captured[source]:.2f} s captured before the kill, {reached[source]:.2f} s reached the "
            "service")
    chunk_files = [f for f in files_under(chunk_dir) if re.search(r"/(mic|tab)-[^/]*\.m4a(\.adts)?$", f)]
    left = chunk_files + files_under(folder) + files_under(os.path.join(home, "cache", "nuvra", "chunks"))
    assert not left, f"files left behind: {left}"
    return captured, reached


def turn_on_this_computer(screen):
    """Turns transcription on this computer on from the panel's menu and waits until the idle face says the next
    recording stays on the computer."""
    log("turning on transcription on this computer from the menu")
    button = wait_for("the menu button", lambda: [n for n in screen.find_all(
        lambda n: n.name == "Mais opções" and "menu item" not in n.getRoleName()) if screen.showing(n)], 10)[0]
    action = button.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    assert action.doAction(names.index("ShowMenu"))
    item = wait_for("the switch in the menu", lambda: screen.control("menu item",
                                                                      "Transcrição no próprio computador"), 10)
    screen.click(item)
    ready = "A próxima gravação será transcrita neste computador: o áudio não sai dele."
    wait_for("the idle face to say the next recording stays here", lambda: screen.control("label", ready), 120)


def record_on_this_computer(screen, service, work):
    """Turns transcription on this computer on from the menu, records speech into both sources and checks that the
    panel showed lines and the service got caption events, and no audio."""
    turn_on_this_computer(screen)
    title = "Reunião no computador"
    screen.type_into(screen.control("text", "Nome da reunião (opcional)"), title)
    screen.click(screen.control("push button", "Gravar reunião"))
    stop = wait_for("the recording to run", lambda: screen.control("push button", "Encerrar e gerar ata"), 30)
    voices = tempfile.mkdtemp(dir=work)
    # Sentences tiny hears in these voices.
    you = speech(voices, "voce", "Bom dia a todos, vamos começar a reunião de planejamento.", "pt-br+m3")
    them = speech(voices, "eles", "João, você conseguiu falar com o cliente sobre o contrato?", "pt-br+f2")
    players = [subprocess.Popen(["paplay", "-d", "micfeed", you]), subprocess.Popen(["paplay", "-d", "speakers", them])]
    for player in players:
        assert player.wait(60) == 0, "paplay failed"
    lines = wait_for("lines of both sources in the panel", lambda: (lambda names: names if any(
        "Você" in n for n in names) and any("Participantes" in n for n in names) else None)(
        screen.names("list item")), 30, step=0.5)
    log(f"the panel shows: {lines}")
    stop_with_two_clicks(screen, stop)
    wait_for("the recording to end", lambda: screen.control("push button", "Gravar reunião"), 120)

    meetings = [m for m in service.call("GET", "/api/meetings") if m["title"] == title]
    assert len(meetings) == 1 and meetings[0]["status"] == "done" and meetings[0]["hasNotes"], meetings
    segments = service.call("GET", f"/api/meetings/{meetings[0]['id']}/transcript")["segments"]
    log(f"the service holds: {[(s.get('name'), s['text']) for s in segments]}")
    assert {s.get("name") for s in segments} == {"Você", "Participantes"}, segments
    assert not any(s["text"].startswith("Trecho de") for s in segments), "audio reached the service"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nuvra", required=True)
    parser.add_argument("--devservice", required=True)
    parser.add_argument("--speech-seconds", type=float, default=20,
                        help="how long speech plays into each source in the first recording")
    args = parser.parse_args()
    if unmet("sound", "display", "keyring"):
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

        env = program_env(service, home, tmpdir=chunk_dir)
        program_log = open(os.path.join(work, "nuvra.log"), "w")
        nuvra = subprocess.Popen([args.nuvra], env=env, stdout=program_log, stderr=subprocess.STDOUT)
        processes.append(nuvra)
        screen = Screen()

        log("signing in")
        sign_in(screen, service)

        record = wait_for("the record button", lambda: screen.control("push button", "Gravar reunião"), 30)
        screen.type_into(screen.control("text", "Nome da reunião (opcional)"), "Teste de ponta a ponta")
        log("starting the recording")
        screen.click(record)
        stop = wait_for("the recording to run", lambda: screen.control("push button", "Encerrar e gerar ata"), 30)

        voices = tempfile.mkdtemp(dir=work)
        # Speech the whole time, a different voice and text in each source.
        you = long_speech(voices, "voce", "Bom dia a todos, eu sou a voz do microfone e hoje vamos falar do "
                                          "cronograma do projeto e das entregas da semana que vem,",
                          "pt-br+m3", args.speech_seconds)
        them = long_speech(voices, "eles", "olá, aqui quem fala são os participantes do outro lado da chamada e "
                                           "nós ouvimos tudo pelo alto-falante do computador,",
                           "pt-br+f2", args.speech_seconds)
        log("playing speech into the microphone and the speakers")
        players = [subprocess.Popen(["paplay", "-d", "micfeed", you]),
                   subprocess.Popen(["paplay", "-d", "speakers", them])]
        for player in players:
            assert player.wait(args.speech_seconds + 60) == 0, "paplay failed"

        def transcript_lines():
            names = screen.names("list item")
            return names if any("do microfone" in n for n in names) and any(
                "do som do computador" in n for n in names) else None

        lines = wait_for("transcript lines of both sources in the panel", transcript_lines, 60, step=0.5)
        log(f"the panel shows: {lines}")

        log("stopping with two clicks")
        stop_with_two_clicks(screen, stop)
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
        # What a person would hear in what arrived: each source's own speech, not silence, not the other's.
        program_log.flush()
        for line in open(os.path.join(work, "nuvra.log"), errors="replace"):
            if line.startswith("nuvra.audio"):
                log("the program: " + line.rstrip())
        for source, (share, own, crossed) in listen(service, meeting["id"], {"mic": you, "tab": them}).items():
            assert share >= 0.8, f"{source}: only {share:.0%} of the half-seconds carry speech"
            assert own >= 0.5 and own >= crossed + 0.2, \
                f"{source}: its envelope follows its own speech at {own:.2f}, the other source's at {crossed:.2f}"
        left = [name for name in os.listdir(chunk_dir) if name.endswith(".m4a")]
        assert not left, f"chunk files left in the temporary directory: {left}"

        log("recording again, to be killed")
        # Past the first chunk (6 s): one chunk goes up, the next one is cut short by the kill.
        captured, reached = kill_and_recover(args.nuvra, env, screen, service, work, chunk_dir, home, processes,
                                             "Gravação interrompida", 3)
        lost = {source: captured[source] - reached[source] for source in captured}
        assert all(seconds <= 2 for seconds in lost.values()), f"more than 2 s lost: {lost}"

        if hub_snapshot("openai/whisper-tiny") or os.environ.get("CI"):
            record_on_this_computer(screen, service, work)
        else:
            log("no whisper-tiny in the Hugging Face cache (scripts/fetch-model openai/whisper-tiny): the recording "
                "on this computer is left out")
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
        end_all(processes, service, work)


if __name__ == "__main__":
    sys.exit(main())
