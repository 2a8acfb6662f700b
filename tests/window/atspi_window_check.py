#!/usr/bin/python3
"""The Qt window as a screen reader meets it: read through AT-SPI and driven by key events alone.

    atspi_window_check.py PROGRAM HEX_FILE

Runs inside dbus-run-session on a virtual X display (see CMakeLists.txt), with the simulated
adapter configured by QUORVEL_SIM_CONFIG. Checks that every focusable control has a name and the
expected role, that the adapter list is labelled by its label and the progress bar has a name and
a value, the Tab order and the label's mnemonic; then uploads HEX_FILE with keys only (Alt+U, the
file's name typed into the file dialog, Enter) and checks that each step and the result were
announced as the status line's name changes, in order. Prints what it saw; exits 1 on a failure.
"""
import os
import subprocess
import sys
import time

import pyatspi
from gi.repository import Atspi, GLib

# Generous bounds for a loaded machine: the window appearing under AddressSanitizer, a key's
# effect, and a whole simulated upload (well under a second when idle).
APPEAR_TIMEOUT_S = 120
KEY_TIMEOUT_S = 30
UPLOAD_TIMEOUT_S = 120
# How often the state is read again while waiting.
POLL_S = 0.05

KEY_TAB = 0xFF09
KEY_RETURN = 0xFF0D
# The X modifier mask of Alt (Mod1).
ALT_MASK = 8

# The focusable controls of the idle window with one adapter listed: (role, name). The list's
# field and its drop-down list are named by the list's label.
EXPECTED_FOCUSABLE = sorted([
    ("push button", "Upload"),
    ("combo box", "Quorvel USB adapter"),
    ("text", "Adapter:"),
    ("list", "Adapter:"),
    ("list item", "Quorvel USB adapter"),
    ("push button", "About-Help"),
    ("check box", "Invert DTR RTS"),
    ("check box", "Restore boot"),
])
# Tab from Upload visits these in turn and comes back: (role, name).
EXPECTED_TAB_ORDER = [("push button", "Upload"), ("combo box", "Quorvel USB adapter"),
                      ("push button", "About-Help"), ("check box", "Invert DTR RTS"),
                      ("check box", "Restore boot"), ("push button", "Upload")]
# What the status line says in turn during an upload that finishes.
EXPECTED_STATUS = ["Resetting the adapter", "Sending the firmware", "Upload finished successful."]
WINDOW_TITLE = "Quorvel Loader v1.3b https://quorvel.example"
# The image's bytes an upload sends: the progress bar's value at the end.
UPLOAD_BYTES = 32576

failures = []
context = GLib.MainContext.default()


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what, flush=True)
    if not ok:
        failures.append(what)


def pump():
    while context.iteration(False):
        pass


def wait(condition, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pump()
        result = condition()
        if result:
            return result
        time.sleep(POLL_S)
    print("FAIL: waited %d s for %s" % (seconds, what), flush=True)
    sys.exit(1)


def walk(node):
    yield node
    for child in node:
        if child is not None:
            yield from walk(child)


def state(node, which):
    return node.getState().contains(which)


def key(keysym):
    Atspi.generate_keyboard_event(keysym, None, Atspi.KeySynthType.SYM)


def alt_key(letter):
    Atspi.generate_keyboard_event(ALT_MASK, None, Atspi.KeySynthType.LOCKMODIFIERS)
    key(ord(letter))
    Atspi.generate_keyboard_event(ALT_MASK, None, Atspi.KeySynthType.UNLOCKMODIFIERS)


def main():
    program, hex_file = sys.argv[1], os.path.abspath(sys.argv[2])
    status_said = []

    def on_name_change(event):
        try:
            # The main window's labels only (a dialog's labels name themselves as it opens).
            if (event.source.getRoleName() == "label" and
                    event.source.parent.name == WINDOW_TITLE):
                status_said.append(event.source.name)
        except GLib.Error:
            pass  # an object of a dialog already gone

    pyatspi.Registry.registerEventListener(on_name_change,
                                           "object:property-change:accessible-name")
    window_process = subprocess.Popen([program, "--simulate"])
    try:
        def find_window():
            for app in pyatspi.Registry.getDesktop(0):
                if app is not None and app.name == "QuorvelLoader" and app.childCount > 0:
                    return app[0]
            return None

        window = wait(find_window, APPEAR_TIMEOUT_S, "the window")
        wait(lambda: any(n.getRoleName() == "combo box" for n in walk(window)), APPEAR_TIMEOUT_S,
             "the window's controls")

        # Names and roles, as a screen reader reads them.
        focusable = [(n.getRoleName(), n.name) for n in walk(window)
                     if state(n, pyatspi.STATE_FOCUSABLE)]
        unnamed = [role for role, name in focusable if not name]
        print("focusable controls: %d, unnamed: %d %s" % (len(focusable), len(unnamed), unnamed))
        check(not unnamed, "every focusable control has a name")
        check(sorted(focusable) == EXPECTED_FOCUSABLE,
              "focusable controls and roles: %s" % sorted(focusable))
        combo = next(n for n in walk(window) if n.getRoleName() == "combo box")
        labels = [relation.getTarget(0).name for relation in combo.getRelationSet()
                  if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY]
        check(labels == ["Adapter:"], "the adapter list is labelled by %s" % labels)
        bars = [n for n in walk(window) if n.getRoleName() == "progress bar"]
        check(len(bars) == 1 and bars[0].name == "Upload progress",
              "the progress bar's name: %s" % [b.name for b in bars])
        progress = bars[0].queryValue()
        check(progress.currentValue == 0, "the progress bar's value %s" % progress.currentValue)

        # The keyboard starts on Upload.
        focused = lambda: next((n for n in walk(window) if state(n, pyatspi.STATE_FOCUSED)), None)
        wait(lambda: (focused() or None) and focused().name == "Upload", KEY_TIMEOUT_S,
             "the keyboard on Upload")
        check(True, "the keyboard starts on Upload")

        # The keyboard: Tab through every control and back; the label's mnemonic reaches the list.
        seen = lambda node: (node.getRoleName(), node.name)
        visited = [seen(focused())]
        for _ in EXPECTED_TAB_ORDER[1:]:
            before = focused()
            key(KEY_TAB)
            wait(lambda: focused() is not None and focused() != before, KEY_TIMEOUT_S,
                 "Tab to move the focus from %s" % before.name)
            visited.append(seen(focused()))
        check(visited == EXPECTED_TAB_ORDER, "Tab order: %s" % visited)
        alt_key("d")
        wait(lambda: focused() is not None and focused().getRoleName() == "combo box",
             KEY_TIMEOUT_S,
             "Alt+D to move the focus to the adapter list")
        check(True, "Alt+D reaches the adapter list")

        # An upload with keys alone: Alt+U, the file's name typed, Enter.
        alt_key("u")
        app = window.parent
        dialog = wait(lambda: next((w for w in app if w is not None and w.getRoleName() in
                                    ("dialog", "file chooser")), None),
                      KEY_TIMEOUT_S, "Alt+U to open the file dialog")
        print("file dialog: %s" % dialog.name, flush=True)
        Atspi.generate_keyboard_event(0, hex_file, Atspi.KeySynthType.STRING)
        wait(lambda: any(n.getRoleName() == "text" and hex_file in
                         (n.queryText().getText(0, -1) or "") for n in walk(dialog)),
             KEY_TIMEOUT_S, "the typed file name in the dialog")
        key(KEY_RETURN)

        def result_box():
            for top in app:
                if top is None or top == window or top.getRoleName() not in ("dialog", "alert"):
                    continue
                for node in walk(top):
                    if node.getRoleName() == "label" and node.name in EXPECTED_STATUS[-1:]:
                        return top
            return None

        box = wait(result_box, UPLOAD_TIMEOUT_S, "the upload's result box")
        pump()
        said = [text for i, text in enumerate(status_said) if i == 0 or status_said[i - 1] != text]
        print("the status line said: %s" % said, flush=True)
        check(said == EXPECTED_STATUS, "each step and the result were announced in order")
        check(progress.currentValue == UPLOAD_BYTES,
              "the progress bar's value at the end: %s" % progress.currentValue)
        key(KEY_RETURN)
        wait(lambda: box not in list(app), KEY_TIMEOUT_S, "Enter to close the result box")
        check(True, "Enter closes the result box")
    finally:
        window_process.terminate()
        window_process.wait()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
