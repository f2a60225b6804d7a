"""The real Secret Service for tests: gnome-keyring-daemon started and unlocked on a test's own
session bus, and a bus without any Secret Service for the no-store case. The stored items are
read from outside with `secret-tool`, as a person would.

    with Session() as s, Keyring(s) as keyring:
        shell = s.start_shell(root=...)
        ...
        assert keyring.lookup(service="app.korrin.dunmere", username="korrin.app") == "kru_..."

    with Session() as s:
        bus = bare_bus(s)                      # no service files: nothing can be activated
        shell = s.start_shell(root=..., extra_env={"DBUS_SESSION_BUS_ADDRESS": bus})

The keyring keeps its files in a folder of its own (not under the shell's data folder) and its
login collection has a password, so what it writes is encrypted as on a real desktop.
"""

import subprocess
import time

PASSWORD = b"korrin-test-password"
SECRETS_NAME = "org.freedesktop.secrets"

BARE_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def name_has_owner(env, name):
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                         env=env, capture_output=True, text=True, timeout=10)
    return "boolean true" in out.stdout


class Keyring:
    def __init__(self, session):
        self.session = session

    def __enter__(self):
        s = self.session
        home = s.tmp / "keyring"
        home.mkdir(exist_ok=True)
        self.env = s.env(extra={"XDG_DATA_HOME": str(home / "data"), "XDG_CONFIG_HOME": str(home / "config"),
                                "HOME": str(home)})
        self.proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                     env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.proc.stdin.write(PASSWORD)
        self.proc.stdin.close()
        s.procs.append(self.proc)
        deadline = time.monotonic() + 20
        while not name_has_owner(self.env, SECRETS_NAME):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("gnome-keyring-daemon did not take the Secret Service name")
            time.sleep(0.1)
        # The login collection is made on first use; make it now, so that the shell finds it unlocked.
        self.store("korrin-test-warmup", "warmup", service="korrin-test", username="warmup")
        self.clear(service="korrin-test", username="warmup")
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()

    def _tool(self, *args, stdin=None):
        return subprocess.run(["secret-tool", *args], env=self.env, input=stdin, capture_output=True, timeout=20)

    def lookup(self, **attributes):
        """The stored secret as text, or None when there is no item."""
        out = self._tool("lookup", *[x for kv in attributes.items() for x in kv])
        return out.stdout.decode() if out.returncode == 0 else None

    def search(self, **attributes):
        """Each matching item as a dict of its label ("label"), secret ("secret") and attributes."""
        out = self._tool("search", "--all", "--unlock", *[x for kv in attributes.items() for x in kv])
        items, item = [], None
        for line in out.stdout.decode().splitlines() + out.stderr.decode().splitlines():
            if line.startswith("["):
                item = {}
                items.append(item)
            elif item is not None and " = " in line:
                key, value = line.split(" = ", 1)
                item[key.removeprefix("attribute.")] = value
        return items

    def store(self, secret, label="test item", **attributes):
        out = self._tool("store", f"--label={label}", *[x for kv in attributes.items() for x in kv],
                         stdin=secret.encode())
        if out.returncode != 0:
            raise RuntimeError(f"secret-tool store failed: {out.stderr.decode()}")

    def lock(self):
        """Locks the login collection, as a person locking the keyring would."""
        out = subprocess.run(["dbus-send", "--session", "--print-reply", f"--dest={SECRETS_NAME}",
                              "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                              "array:objpath:/org/freedesktop/secrets/collection/login"],
                             env=self.env, capture_output=True, text=True, timeout=20)
        if out.returncode != 0 or "/org/freedesktop/secrets/collection/login" not in out.stdout:
            raise RuntimeError(f"the login collection was not locked: {out.stdout} {out.stderr}")

    def clear(self, **attributes):
        self._tool("clear", *[x for kv in attributes.items() for x in kv])


def bare_bus(session):
    """The address of a new session bus with no service files, so that no Secret Service can be
    activated on it."""
    folder = session.tmp / "bare-bus"
    folder.mkdir(exist_ok=True)
    config = folder / "bus.conf"
    config.write_text(BARE_BUS_CONFIG.format(dir=folder))
    proc = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1",
                             "--nopidfile"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    session.procs.append(proc)
    address = proc.stdout.readline().strip()
    if not address:
        raise RuntimeError("dbus-daemon did not start")
    return address
