#!/usr/bin/python3
"""The whole program measured from outside, as a user runs it.

Runs the real `nuvra` (build it as Release) on the private servers of the test scripts (sound server, keyring,
display) against the development service, and reports from /proc, so that nothing inside the program is changed
by the measurement:
  - signed-in idle: the process's CPU share for IDLE seconds;
  - recording both sources in server mode (live mode with --live) for MINUTES minutes with espeak-ng speech looping into the microphone and
    the speakers: CPU share of the process and of each thread (by name), resident memory sampled every 10 s with
    its slope (MiB per hour, fitted after the first fifth of the run);
  - signed-out idle: CPU share for IDLE seconds;
  - start-up: time from launch to the first mapped panel window, CPU spent and peak memory by then, against a bare
    Qt frameless window built by this script, and the same window linked with the program's libraries (FFmpeg,
    OpenBLAS, libpulse, libsecret…: what loading them alone costs), median of RUNS alternating runs.
CPU share = (utime + stime) / wall time, in % of one core.

The controls are found through the accessibility tree (Qt's AT-SPI bridge on, as in the end-to-end test; this
script registers no event listener, so the bridge has no one to send events to while it measures). Qt 6.4 reads
the desktop's accessibility switch only once at start, so it cannot be turned off for the measured spans.

usage:
  scripts/with-sound-server scripts/with-keyring scripts/with-display \
      /usr/bin/python3 bench/programbench.py --nuvra BUILD/src/app/nuvra --devservice BUILD/tools/devservice/nuvra-devservice \
      [--minutes 3] [--idle 60] [--runs 7] [--skip-startup] [--skip-recording] [--perf DIR] [--echo]
      [--panel shown|hidden|both] [--versus-ffmpeg] [--live MODEL_DIR] [--samples FILE]

--panel hidden measures the recording with the panel hidden by its own hide button (what the panel's widgets
still cost when nobody sees them); both measures MINUTES shown, then MINUTES hidden, in the same recording.
--idle 0 leaves the idle spans out.

--samples FILE writes each memory sample (span, seconds into it, VmRSS and RssAnon in kB) to FILE as it is taken,
so that a long run can be read while it runs. A run longer than 100 minutes also prints the slope over its last
100 minutes.

--live MODEL_DIR turns transcription on this computer on from the menu, with the Whisper model in MODEL_DIR, before
anything is measured: the recording is then in live mode, both sources speaking without a pause.

--echo adds a path from the speakers into the microphone (a loopback, 80 ms, -10 dB), as laptop speakers without
headphones, and the user then speaks in turns: the echo canceller has an echo to take away. Without it, the
canceller finds none and stops processing the microphone after its first seconds.

--versus-ffmpeg also runs what a user could run instead, for as long and with the same speech playing, before
and after the program's recording: two `ffmpeg` processes, each taking one source from the sound server
(`-f pulse`) to 16 kHz mono AAC with the same fast coder at 32 kb/s in 6 s `.m4a` segments (capture, resampling,
encoding and segmenting; no echo cancelling, no uploads, no window). It prints the program's CPU as a ratio of
the pair's (the mean of before and after), and the wakes of both, counted as context switches (voluntary and
involuntary) of all threads.

--perf DIR also samples the process with `perf record --call-graph dwarf` during each measured span (DIR/signed-in-idle.data,
DIR/recording.data, DIR/signed-out-idle.data); read them per thread with
`perf report -i DIR/recording.data --sort comm,dso,sym`. Sampling costs CPU of its own: the shares printed in such
a run are a little higher.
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
from endtoend import Screen, Service, end_all, program_env, sign_in, speech, turn_on_this_computer, wait_for  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
HIDE = "Esconder o painel (continua no ícone da bandeja)"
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
    """(ticks, wake-ups) per thread name (threads of the same name added up)."""
    result = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
            fields = open(f"/proc/{pid}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
            wakes = status_value(f"{pid}/task/{tid}", "voluntary_ctxt_switches")
        except OSError:
            continue
        ticks, woke = result.get(name, (0, 0))
        result[name] = (ticks + int(fields[11]) + int(fields[12]), woke + wakes)
    return result


def status_value(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def process_wakes(pid):
    """Context switches, voluntary and involuntary, of all the process's threads so far."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            total += status_value(f"{pid}/task/{tid}", "voluntary_ctxt_switches")
            total += status_value(f"{pid}/task/{tid}", "nonvoluntary_ctxt_switches")
        except OSError:
            continue
    return total


def share(ticks, seconds):
    return 100.0 * ticks / TICKS / seconds


class Profile:
    """perf samples of one process over a span, when a folder for them was given."""

    def __init__(self, folder, name, pid):
        self.process = None
        if folder:
            os.makedirs(folder, exist_ok=True)
            # DWARF call graphs: the libraries we call are built without frame pointers.
            self.process = subprocess.Popen(["perf", "record", "-q", "--call-graph", "dwarf,16384", "-F", "499",
                                             "-p", str(pid), "-o",
                                             os.path.join(folder, name + ".data")],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process:
            self.process.send_signal(signal.SIGINT)
            self.process.wait(60)


def idle_share(pid, seconds, perf=None, name=None):
    with Profile(perf, name, pid):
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


# Waits for the first window of a process to be mapped (no window manager: top-level windows are the root's
# children) and reports, at that moment, the monotonic time, the CPU the process has spent (its threads' run
# time, in ns) and its peak memory. Small windows (a tray icon) do not count.
MAP_WATCH = r"""
#include <xcb/xcb.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long cpu_ns(int pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR *dir = opendir(path);
    long long total = 0;
    struct dirent *entry;
    while (dir && (entry = readdir(dir))) {
        char stat[128];
        snprintf(stat, sizeof stat, "/proc/%d/task/%s/schedstat", pid, entry->d_name);
        FILE *f = fopen(stat, "r");
        long long ns = 0;
        if (f && fscanf(f, "%lld", &ns) == 1)
            total += ns;
        if (f)
            fclose(f);
    }
    if (dir)
        closedir(dir);
    return total;
}

static long peak_kib(int pid)
{
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *f = fopen(path, "r");
    long kib = 0;
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "VmHWM:", 6) == 0)
            kib = atol(line + 6);
    if (f)
        fclose(f);
    return kib;
}

int main(void)
{
    xcb_connection_t *c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c))
        return 1;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_request_check(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask));
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), NULL);
    printf("ready\n");
    fflush(stdout);
    int pid = 0;
    if (scanf("%d", &pid) != 1)
        return 1;
    xcb_generic_event_t *event;
    while ((event = xcb_wait_for_event(c))) {
        if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long cpu = cpu_ns(pid);
            long peak = peak_kib(pid);
            xcb_window_t w = ((xcb_map_notify_event_t *)event)->window;
            xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), NULL);
            xcb_get_property_reply_t *p =
                xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom->atom, XCB_ATOM_CARDINAL, 0, 1), NULL);
            int owner = p && xcb_get_property_value_length(p) == 4 ? *(int *)xcb_get_property_value(p) : 0;
            if (owner == pid && g && g->width >= 100 && g->height >= 100) {
                printf("%lld %lld %ld\n", now.tv_sec * 1000000000LL + now.tv_nsec, cpu, peak);
                return 0;
            }
            free(g);
            free(p);
        }
        free(event);
    }
    return 1;
}
"""


def first_map(command, env, watcher, timeout=20):
    """Launches command; returns (ms to its first mapped window, CPU ms, peak KiB by then) and ends it."""
    watch = subprocess.Popen([watcher], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    process = None
    try:
        if watch.stdout.readline().strip() != "ready":
            raise RuntimeError("the map watcher did not start")
        started = time.monotonic_ns()
        process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        watch.stdin.write(f"{process.pid}\n")
        watch.stdin.flush()
        out, _ = watch.communicate(timeout=timeout)
        mapped, cpu, peak = (int(v) for v in out.split())
        return (mapped - started) / 1e6, cpu / 1e6, peak
    finally:
        if watch.poll() is None:
            watch.kill()
        if process:
            process.terminate()
            process.wait(10)


# The libraries the program loads at start besides Qt Widgets (with everything they load in turn); FFmpeg and
# OpenBLAS are opened later, when first needed.
PROGRAM_LIBRARIES = ["Qt6Network", "Qt6DBus", "libsecret-1", "libpulse", "webrtc-audio-processing", "xcb"]


def compile_program(work, name, source, packages, link_all=False):
    path = os.path.join(work, name)
    suffix = ".cpp" if "QApplication" in source else ".c"
    open(path + suffix, "w").write(source)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs"] + packages, check=True, capture_output=True,
                           text=True).stdout.split()
    if link_all:
        flags = ["-Wl,--no-as-needed"] + flags
    subprocess.run(["g++" if suffix == ".cpp" else "gcc", "-O2", "-fPIC", path + suffix, "-o", path] + flags,
                   check=True)
    return path


def measure_startup(nuvra, env, runs, work):
    bare = compile_program(work, "bare", BARE_WINDOW, ["Qt6Widgets"])
    # The same window loading the program's libraries: how much of the difference is the loading alone.
    loaded = compile_program(work, "bare-loaded", BARE_WINDOW, ["Qt6Widgets"] + PROGRAM_LIBRARIES, link_all=True)
    watcher = compile_program(work, "mapwatch", MAP_WATCH, ["xcb"])
    programs = {"nuvra": [nuvra], "bare Qt window": [bare], "bare + libraries": [loaded]}
    results = {name: [] for name in programs}
    for _ in range(runs):
        for name, command in programs.items():
            results[name].append(first_map(command, env, watcher))
    print("start-up to a mapped window (median of %d alternating runs; CPU: all threads' run time):" % runs)
    for name, rows in results.items():
        wall, cpu, peak = (statistics.median(r[i] for r in rows) for i in range(3))
        print(f"  {name:16s} {wall:6.0f} ms wall, {cpu:5.0f} ms CPU, {peak / 1024:5.1f} MiB peak")


def measure_ffmpeg_pair(seconds, work, label):
    """The bare job as two ffmpeg processes, one per source: (CPU % of one core, wakes per second)."""
    def pactl(*words):
        return subprocess.run(["pactl", *words], check=True, capture_output=True, text=True).stdout.strip()

    sources = {"mic": pactl("get-default-source"), "tab": pactl("get-default-sink") + ".monitor"}
    out = tempfile.mkdtemp(dir=work, prefix="ffmpeg-")
    pair = [subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "pulse",
                              "-i", source, "-ac", "1", "-ar", "16000", "-c:a", "aac", "-aac_coder", "fast",
                              "-b:a", "32k", "-f", "segment", "-segment_time", "6",
                              os.path.join(out, f"{name}%03d.m4a")])
            for name, source in sources.items()]
    try:
        time.sleep(5)  # as the program is given: the connections and first files are set up
        started = time.monotonic()
        ticks0 = sum(cpu_ticks(p.pid) for p in pair)
        wakes0 = sum(process_wakes(p.pid) for p in pair)
        time.sleep(seconds)
        wall = time.monotonic() - started
        ticks = sum(cpu_ticks(p.pid) for p in pair) - ticks0
        wakes = sum(process_wakes(p.pid) for p in pair) - wakes0
    finally:
        for p in pair:
            p.send_signal(signal.SIGINT)  # ffmpeg closes its last segment whole
        for p in pair:
            p.wait(30)
    segments = len([f for f in os.listdir(out) if f.endswith(".m4a")])
    cpu, rate = share(ticks, wall), wakes / wall
    print(f"ffmpeg pair ({label}), {wall / 60:.1f} min: {cpu:.2f} % of one core, {rate:.0f} wakes/s, "
          f"{segments} segments")
    return cpu, rate


def measure_recording(pid, seconds, perf, panel, named, mode="server mode", samples=None):
    """CPU of the process and its threads, and its memory, over a span of the recording: (CPU %, wakes/s)."""
    with Profile(perf, f"recording-{panel}" if named else "recording", pid):
        started, ticks0, threads0 = time.monotonic(), cpu_ticks(pid), thread_ticks(pid)
        switches0 = process_wakes(pid)
        rss, anon = [], []

        def sample(at):
            rss.append((at, status_value(pid, "VmRSS")))
            anon.append((at, status_value(pid, "RssAnon")))
            if samples:
                samples.write(f"{panel}\t{at:.0f}\t{rss[-1][1]}\t{anon[-1][1]}\n")
                samples.flush()

        while time.monotonic() - started < seconds:
            sample(time.monotonic() - started)
            time.sleep(min(10, max(0.0, seconds - (time.monotonic() - started))))
        wall = time.monotonic() - started
        ticks, threads = cpu_ticks(pid) - ticks0, thread_ticks(pid)
        switches = process_wakes(pid) - switches0
    sample(wall)
    print(f"recording both sources, {mode}, panel {panel}, {wall / 60:.1f} min: "
          f"{share(ticks, wall):.2f} % of one core, {switches / wall:.0f} wakes/s (all context switches)")
    print("  per thread: CPU, and how often it woke (blocking waits that ended, per second)")
    for name, (value, wakes) in sorted(threads.items(), key=lambda kv: -(kv[1][0] - threads0.get(kv[0], (0, 0))[0])):
        used = value - threads0.get(name, (0, 0))[0]
        woke = wakes - threads0.get(name, (0, 0))[1]
        if used or woke:
            print(f"  {name:18s} {share(used, wall):.3f} %  {woke / wall:6.1f} wakes/s")
    after = [s for s in rss if s[0] >= wall / 5]
    print(f"  resident memory {rss[0][1] / 1024:.1f} -> {rss[-1][1] / 1024:.1f} MiB, "
          f"slope {slope_mib_per_hour(after):.2f} MiB/h after the first fifth "
          f"(anonymous memory {slope_mib_per_hour([s for s in anon if s[0] >= wall / 5]):.2f} MiB/h; the "
          "rest is library pages read in as new code runs)")
    if wall > 100 * 60:
        # A long run: what it settles to, once the start's growth is well past.
        last = [s for s in rss if s[0] >= wall - 100 * 60]
        last_anon = [s for s in anon if s[0] >= wall - 100 * 60]
        print(f"  over the last 100 minutes: {last[0][1] / 1024:.1f} -> {last[-1][1] / 1024:.1f} MiB, slope "
              f"{slope_mib_per_hour(last):.2f} MiB/h (anonymous memory {slope_mib_per_hour(last_anon):.2f} MiB/h)")
    return share(ticks, wall), switches / wall


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nuvra", required=True)
    parser.add_argument("--devservice", required=True)
    parser.add_argument("--minutes", type=float, default=3)
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--skip-startup", action="store_true")
    parser.add_argument("--skip-recording", action="store_true")
    parser.add_argument("--perf", metavar="DIR")
    parser.add_argument("--echo", action="store_true")
    parser.add_argument("--panel", choices=["shown", "hidden", "both"], default="shown")
    parser.add_argument("--versus-ffmpeg", action="store_true")
    parser.add_argument("--live", metavar="MODEL_DIR")
    parser.add_argument("--samples", metavar="FILE")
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
        recording_env = program_env(service, home)
        if args.live:
            recording_env["NUVRA_SPEECH_MODEL"] = os.path.abspath(args.live)
        nuvra = subprocess.Popen([args.nuvra], env=recording_env, stdout=program_log, stderr=subprocess.STDOUT)
        processes.append(nuvra)
        screen = Screen()
        sign_in(screen, service)
        wait_for("the record button", lambda: screen.control("push button", "Gravar reunião"), 30)
        time.sleep(2)

        if args.live:
            turn_on_this_computer(screen)
            print(f"live mode on, with the model in {args.live}; resident {status_value(nuvra.pid, 'VmRSS')} kB")
        if args.idle > 0:
            idle = idle_share(nuvra.pid, args.idle, args.perf, "signed-in-idle")
            print(f"signed in, idle: {idle:.3f} % of one core over {args.idle:.0f} s")

        if args.echo:
            # Laptop speakers: the output reaches the microphone 80 ms later, about 10 dB down (the volume is
            # cubic: 0.68³), so the echo canceller has an echo to take away.
            loopback = subprocess.run(["pactl", "load-module", "module-loopback", "source=speakers.monitor",
                                       "sink=micfeed", "latency_msec=80"],
                                      check=True, capture_output=True, text=True).stdout.strip()
            inputs = subprocess.run(["pactl", "list", "short", "sink-inputs"], check=True, capture_output=True,
                                    text=True).stdout.splitlines()
            for line in inputs:
                fields = line.split()
                if len(fields) > 1 and fields[1] == loopback:
                    subprocess.run(["pactl", "set-sink-input-volume", fields[0], "68%"], check=True)
        voices = tempfile.mkdtemp(dir=work)
        you = speech(voices, "voce", "Bom dia a todos, vamos revisar o cronograma do projeto e as entregas da semana.")
        them = speech(voices, "eles", "Olá, aqui falam os participantes do outro lado da chamada, pelo alto-falante.")
        # With an echo, the user speaks in turns (4 s of silence after each sentence), as in a call: the
        # canceller learns the echo's path while the other side talks alone.
        pause = 4 if args.echo else 0
        players = [subprocess.Popen(["sh", "-c", f'while :; do paplay -d {sink} "{wav}"; sleep {rest}; done'],
                                    start_new_session=True)
                   for sink, wav, rest in (("micfeed", you, pause), ("speakers", them, 0))]
        seconds = args.minutes * 60
        # The peer runs before and after the program's recording, with the same speech: the machine's noise
        # drifts, and the mean of both is what the program is held against.
        peer = [measure_ffmpeg_pair(seconds, work, "before")] if args.versus_ffmpeg else []

        screen.click(wait_for("the record button", lambda: screen.control("push button", "Gravar reunião"), 30))
        stop = wait_for("the recording to run", lambda: screen.control("push button", "Encerrar e gerar ata"), 30)
        time.sleep(5)  # the first chunk files and connections are set up
        spans = ["shown", "hidden"] if args.panel == "both" else [args.panel]
        samples = open(args.samples, "w", buffering=1) if args.samples else None
        if samples:
            samples.write(f"# panel\tseconds\tVmRSS kB\tRssAnon kB\t(pid {nuvra.pid})\n")
        measured = {}
        for panel in spans:
            if panel == "hidden":
                # The panel's own hide button (the display has a tray): nothing of the panel is on screen.
                screen.click(wait_for("the hide button", lambda: screen.control("push button", HIDE), 10))
                wait_for("the panel to hide", lambda: not screen.control("push button", HIDE), 10)
                time.sleep(2)
            measured[panel] = measure_recording(nuvra.pid, seconds, args.perf, panel, len(spans) > 1,
                                                "live mode" if args.live else "server mode", samples)
            if panel == "hidden":
                # A second launch brings the panel back, as the desktop's menu entry does.
                subprocess.run([args.nuvra], env=program_env(service, home), timeout=30, check=True)
                stop = wait_for("the panel to come back",
                                lambda: screen.control("push button", "Encerrar e gerar ata"), 10)
        service.sign_in()
        recording = [m for m in service.call("GET", "/api/meetings") if m.get("status") == "recording"]
        if recording:
            segments = service.call("GET", f"/api/meetings/{recording[0]['id']}/transcript")["segments"]
            print(f"  the transcript the panel holds by then: {len(segments)} lines")
        if not args.versus_ffmpeg:
            for player in players:
                os.killpg(player.pid, signal.SIGTERM)
                player.wait(10)
            players = []

        screen.click(stop)
        time.sleep(1)
        screen.click(wait_for("the confirmation", lambda: screen.control("push button", "Clique de novo para encerrar"),
                              5, step=0.05))
        wait_for("the recording to end", lambda: screen.control("push button", "Gravar reunião"), 180)
        if args.versus_ffmpeg:
            peer.append(measure_ffmpeg_pair(seconds, work, "after"))
            for player in players:
                os.killpg(player.pid, signal.SIGTERM)
                player.wait(10)
            players = []
            pair_cpu = statistics.fmean(c for c, _ in peer)
            pair_wakes = statistics.fmean(w for _, w in peer)
            for panel, (cpu, wakes) in measured.items():
                print(f"versus the ffmpeg pair (panel {panel}): CPU {cpu:.2f} / {pair_cpu:.2f} % = "
                      f"{cpu / pair_cpu:.2f}x, wakes {wakes:.0f} / {pair_wakes:.0f} per second")
        screen.click(wait_for("the sign-out link", lambda: screen.control("push button", "Sair da conta"), 10))
        wait_for("the sign-in pane", lambda: screen.control("text", "E-mail"), 30)
        time.sleep(2)
        if args.idle > 0:
            idle = idle_share(nuvra.pid, args.idle, args.perf, "signed-out-idle")
            print(f"signed out, idle: {idle:.3f} % of one core over {args.idle:.0f} s")
        return 0
    finally:
        for player in players:
            os.killpg(player.pid, signal.SIGTERM)
        end_all(processes, service, work)


if __name__ == "__main__":
    sys.exit(main())
