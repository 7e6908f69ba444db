#!/usr/bin/python3
"""Reads what a screen reader reads: the AT-SPI tree of one running program.

  atspi_probe.py check              exit 0 when the bindings load
  atspi_probe.py enable             tells the bus a screen reader is running
  atspi_probe.py tree [NAME...]     one JSON object on standard output:
      apps     the programs on the bus (a test's own bus holds only its program)
      combos   every combo box under their windows: role, name, states
      named    every object whose name is one of NAME, whatever its role
      focused  the objects holding the focus (state "focused"), deepest first
      windows  the program's windows (a pop-up menu of the platform is one)
  atspi_probe.py press NAME         does the first action of the combo box NAME,
      as a screen reader's "press" does; prints the action's name

Runs with the accessibility bus of DBUS_SESSION_BUS_ADDRESS; every call is
bounded, so a hung program ends the probe with an error, not a hang.
"""
import json
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

# A page of the program holds a few thousand objects; a walk past this is a fault.
MAX_NODES = 40000


def role_of(acc):
    try:
        return acc.get_role_name() or ''
    except Exception:
        return ''


def name_of(acc):
    try:
        return acc.get_name() or ''
    except Exception:
        return ''


def states_of(acc):
    try:
        states = acc.get_state_set()
        return sorted(Atspi.StateType(s).value_nick for s in states.get_states())
    except Exception:
        return []


def apps():
    desktop = Atspi.get_desktop(0)
    found = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None:
            found.append(app)
    return found


def walk(roots, names):
    combos, named, focused, windows = [], [], [], []
    seen = 0
    stack = [(app, 0) for app in roots]
    while stack:
        acc, depth = stack.pop()
        seen += 1
        if seen > MAX_NODES:
            raise RuntimeError('more than %d objects under the program' % MAX_NODES)
        role = role_of(acc)
        name = name_of(acc)
        states = None
        if role == 'combo box' or name in names:
            states = states_of(acc)
            entry = {'role': role, 'name': name, 'states': states, 'depth': depth}
            if role == 'combo box':
                combos.append(entry)
            if name in names:
                named.append(entry)
        if states is None:
            states = states_of(acc)
        if depth == 1:
            windows.append({'role': role, 'name': name, 'states': states})
        if 'focused' in states:
            focused.append({'role': role, 'name': name, 'states': states, 'depth': depth})
        # A combo box's own list is its popup's business, not the page's.
        if role == 'combo box':
            continue
        try:
            count = acc.get_child_count()
        except Exception:
            count = 0
        for i in reversed(range(count)):
            try:
                child = acc.get_child_at_index(i)
            except Exception:
                child = None
            if child is not None:
                stack.append((child, depth + 1))
    focused.sort(key=lambda e: -e['depth'])
    return {'apps': [name_of(app) for app in roots], 'combos': combos, 'named': named, 'focused': focused, 'windows': windows, 'objects': seen}


def press(name):
    found = [c for c in combos_named(apps(), name)]
    if not found:
        sys.stderr.write('no combo box named %s\n' % name)
        return 1
    acc = found[0]
    action = acc.get_action_iface()
    if action is None or action.get_n_actions() < 1:
        sys.stderr.write('the combo box %s has no action\n' % name)
        return 1
    sys.stdout.write(json.dumps({'action': action.get_action_name(0), 'done': bool(action.do_action(0))}) + '\n')
    return 0


def combos_named(roots, name):
    stack = list(roots)
    seen = 0
    while stack:
        acc = stack.pop()
        seen += 1
        if seen > MAX_NODES:
            return
        if role_of(acc) == 'combo box':
            if name_of(acc) == name:
                yield acc
            continue
        try:
            count = acc.get_child_count()
        except Exception:
            count = 0
        for i in range(count):
            try:
                child = acc.get_child_at_index(i)
            except Exception:
                child = None
            if child is not None:
                stack.append(child)


def enable():
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    for prop in ('IsEnabled', 'ScreenReaderEnabled'):
        bus.call_sync('org.a11y.Bus', '/org/a11y/bus', 'org.freedesktop.DBus.Properties', 'Set',
                      GLib.Variant('(ssv)', ('org.a11y.Status', prop, GLib.Variant('b', True))),
                      None, Gio.DBusCallFlags.NONE, 20000, None)
    return 0


def main(argv):
    if len(argv) >= 2 and argv[1] == 'check':
        return 0
    if len(argv) >= 2 and argv[1] == 'enable':
        return enable()
    if len(argv) == 3 and argv[1] == 'press':
        Atspi.set_timeout(20000, -1)
        return press(argv[2])
    if len(argv) < 2 or argv[1] != 'tree':
        sys.stderr.write(__doc__)
        return 2
    Atspi.set_timeout(20000, -1)
    out = walk(apps(), set(argv[2:]))
    sys.stdout.write(json.dumps(out, ensure_ascii=False) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
