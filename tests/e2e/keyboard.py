#!/usr/bin/python3
"""The panel without a mouse, as a new user gets it from scripts/run.

Runs under scripts/with-keyring and scripts/with-display. Starts the real program the way scripts/run does
(scripts/with-devservice: the development service, then the program against it), signs in, opens "Mais opções"
through its accessible "ShowMenu" action and by the keyboard, reads the open menu item by item through the
accessibility tree (AT-SPI) as a screen reader would, hides the panel with Ctrl+Shift+H and quits with Ctrl+Q,
both typed as real key events on the X display: the program ends, and with it the development service.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from endtoend import SKIP, Screen, end_all, log, program_env, sign_in, unmet, wait_for  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Account:
    """The demo account that scripts/with-devservice prints, and the address of its service."""

    def __init__(self, output):
        text = wait_for("the development service's account", lambda: "Senha:" in open(output).read() and
                        open(output).read(), 30)
        self.email = re.search(r"E-mail: (\S+)", text).group(1)
        self.password = re.search(r"Senha:\s+(\S+)", text).group(1)
        self.url = re.search(r"(http://127\.0\.0\.1:\d+)", text).group(1)


def key(*names):
    subprocess.run(["xdotool", "key", "--clearmodifiers", *names], check=True)


def panel_active(screen):
    """Whether Qt takes the panel for the active window, as its window's accessible object says."""
    app = screen.app()
    try:
        windows = [app.getChildAtIndex(i) for i in range(app.childCount)] if app else []
        for window in windows:
            if window is not None and window.name == "Nuvra IA":
                # Qt tells a window's activation by an event of its own, not as a change of state: the state
                # this side keeps would be stale.
                window.clear_cache()
                if window.getState().contains(screen.atspi.STATE_ACTIVE):
                    return True
        return False
    except Exception:  # a window that went away meanwhile
        return False


def focus_panel(screen):
    """Gives the panel the keyboard, as a window manager does on a click (this display has none)."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Nuvra IA$"], capture_output=True,
                           text=True).stdout.split()
    assert found, "no panel window on the display"
    # A panel shown again by a second launch can hold the display's focus while Qt takes it for inactive
    # (most runs on some machines), and then it takes no key: the focus goes to the root window first, and
    # once Qt has seen it leave, it comes back as a window manager gives it.
    listing = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, check=True).stdout
    root = next(line.split()[3] for line in listing.splitlines() if "Window id:" in line)
    # Qt's X11 side lets a window go only when no focus comes back within 100 ms, and a panel it already took
    # for inactive shows no change meanwhile: the focus stays away at least that long, and longer on each try
    # until Qt takes the panel for the active window (a loaded machine runs Qt's timer late).
    away = 0.5
    for _ in range(4):
        subprocess.run(["xdotool", "windowfocus", "--sync", root], check=True)
        left = time.monotonic()
        wait_for("Qt to see the focus leave the panel", lambda: not panel_active(screen), 10, step=0.05)
        time.sleep(max(0.0, left + away - time.monotonic()))
        subprocess.run(["xdotool", "windowfocus", "--sync", found[0]], check=True)
        try:
            wait_for("Qt to see the panel take the focus", lambda: panel_active(screen), 2, step=0.05)
            return
        except AssertionError:
            away *= 2
    raise AssertionError("the panel never took the keyboard")


def menu_items(screen):
    return [n.name for n in screen.find_all(lambda n: "menu item" in n.getRoleName() and screen.showing(n))]


def menu_button(screen):
    found = screen.find_all(lambda n: n.name == "Mais opções" and "menu item" not in n.getRoleName()
                            and screen.showing(n))
    return found[0] if found else None


def answers(url):
    try:
        urllib.request.urlopen(url + "/api/me", timeout=2)
    except urllib.error.HTTPError:
        return True
    except OSError:
        return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nuvra", required=True)
    parser.add_argument("--devservice", required=True)
    parser.add_argument("--no-tray", action="store_true", help="the display has no tray (NUVRA_DISPLAY_TRAY=none)")
    args = parser.parse_args()
    if unmet("display", "keyring"):
        return SKIP
    import pyatspi  # there now: unmet found it

    work = tempfile.mkdtemp(prefix="nuvra-keys.")
    home = os.path.join(work, "home")
    os.makedirs(home)
    processes = []
    output = os.path.join(work, "run.log")
    try:
        processes.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"]))
        env = program_env(argparse.Namespace(url=""), home)
        env.pop("NUVRA_SERVICE_URL")
        run = subprocess.Popen([os.path.join(ROOT, "scripts", "with-devservice"), args.nuvra, args.devservice],
                               env=env, stdout=open(output, "w"), stderr=subprocess.STDOUT, start_new_session=True)
        processes.append(run)
        account = Account(output)
        log(f"development service at {account.url}")
        screen = Screen()
        sign_in(screen, account)
        wait_for("the main pane", lambda: screen.control("push button", "Gravar reunião"), 30)
        expected = ["Mostrar ou esconder o painel", "Abrir 127.0.0.1", "Sair da conta",
                    "Avisar quando uma reunião começar", "Transcrição no próprio computador", "Modelo de fala",
                    "Abrir ao entrar no computador", "Fechar o Nuvra IA"]

        log("opening \"Mais opções\" through its accessible action")
        button = wait_for("the menu button", lambda: menu_button(screen), 10)
        action = button.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        assert "ShowMenu" in names, f"the menu button's actions: {names}"
        assert action.doAction(names.index("ShowMenu"))
        items = wait_for("the menu's items in the accessibility tree", lambda: menu_items(screen), 10)
        log(f"the menu reads: {items}")
        assert items == expected, items
        key("Escape")
        wait_for("the menu to close", lambda: not menu_items(screen), 10)

        log("opening it with the keyboard")
        focus_panel(screen)
        button.queryComponent().grabFocus()
        wait_for("the menu button to take the focus",
                 lambda: button.getState().contains(pyatspi.STATE_FOCUSED), 10)
        key("space")
        assert wait_for("the menu by Space", lambda: menu_items(screen), 10) == expected
        key("Escape")
        wait_for("the menu to close", lambda: not menu_items(screen), 10)

        # Without a tray, hiding would leave the panel out of reach: the key minimises it instead.
        if not args.no_tray:
            log("Ctrl+Shift+H hides the panel")
            focus_panel(screen)
            key("ctrl+shift+h")
            wait_for("the panel to hide", lambda: not menu_button(screen), 10)
            # A second launch brings the panel back, as the desktop's menu entry does.
            second = subprocess.run([args.nuvra], env=dict(env, NUVRA_SERVICE_URL=account.url), timeout=30)
            assert second.returncode == 0
            wait_for("the panel to come back", lambda: menu_button(screen), 10)

        log("Ctrl+Q quits")
        field = wait_for("the name field", lambda: screen.control("text", "Nome da reunião (opcional)"), 10)
        focus_panel(screen)
        screen.click(field)
        wait_for("the name field to take the focus", lambda: field.getState().contains(pyatspi.STATE_FOCUSED), 10)
        key("ctrl+q")
        code = run.wait(20)
        assert code == 0, f"scripts/with-devservice ended with {code}"
        assert not answers(account.url), "the development service still answers"
        log("passed")
        return 0
    except Exception:
        try:
            print(Screen().dump())
        except Exception:
            pass
        if os.path.exists(output):
            print("--- program and service\n" + open(output, errors="replace").read()[-4000:])
        raise
    finally:
        # On a failure the program may still run: its whole session goes, the development service with it.
        for process in processes[1:]:
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        end_all(processes, None, work)


if __name__ == "__main__":
    sys.exit(main())
