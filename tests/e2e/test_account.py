"""Device-code sign-in in the real shell, against the fake maker site and the real Secret Service.

The shell is the shipped build: it talks to its own site address (https://korrin.app by default).
The tests reach it only through what a user has: HTTPS_PROXY names the tests' CONNECT proxy, which
leads every connection to the fake site, and SSL_CERT_FILE names the test run's certificate
authority, whose certificate for the site host the fake site shows. The token lives in a real
gnome-keyring on the test's own session bus.
"""

import json
import os
import secrets
import shutil
import threading
import time
import unittest
from pathlib import Path

import fake_site as fs
from fake_site import ConnectProxy, FakeSite
from harness import FIXTURES, IDENTIFIER, Session
from keyring import Keyring, bare_bus
from tls_fixture import CertificateAuthority

HOST = os.environ.get("KORRIN_SITE_HOST", "korrin.app")
SITE = os.environ.get("KORRIN_SITE_BASE", f"https://{HOST}")
PREFIX = os.environ.get("KORRIN_TOKEN_PREFIX", "kru_")
ITEM = {"service": IDENTIFIER, "username": HOST}

EXPIRED = "The code ran out before it was approved. Ask for a new one."
DENIED = "The sign-in was turned down on the website."
NO_CODE = "The website did not give a code. Try again in a minute."
SIGNED_OUT_UNREACHED = ("Signed out on this computer. The website could not be reached: the sign-in is also listed on "
                        f"{HOST}/account/security, where you can remove it.")
NO_STORE = "This computer's credential store refused the sign-in (no credential store)."
USER = {"email": "ann@example.org", "name": "Ann Lee"}


def new_token():
    return PREFIX + secrets.token_hex(20)


def status(state, user=None, code=None, uri=None, expires=None, reason=None, message=None):
    return {"state": state, "user": user, "code": code, "verificationUri": uri, "expiresAt": expires,
            "reason": reason, "message": message}


def call(name, target, *args, wait=None, timed=False):
    step = {"name": name, "call": [target, *args]}
    if wait:
        step["wait"] = wait
    if timed:
        step["timed"] = True
    return step


def waits(requests):
    """How long the shell waited before each request after the one before it had its answer, on the
    site's clock: the time the shell's pause can be counted from."""
    return [b.at - a.answered for a, b in zip(requests, requests[1:])]


def assert_pace(test, gap, seconds, gaps):
    """Never before `seconds`; the upper bound is loose, since a busy machine only adds to it."""
    test.assertGreaterEqual(gap, seconds, gaps)
    test.assertLess(gap, seconds + 5, gaps)


def pushed_states(run, count):
    """The states of the pushes to the main page, once `count` of them have come: a push reaches
    the collector through the page, and may come after the site has seen what followed it."""
    run.s.wait_for(lambda: len(run.pushes()) >= count, 120, f"{count} status pushes")
    return [p["state"] for p in run.pushes()]


def device_polls(run, device):
    """The token requests of one device code, in the order they arrived."""
    return [r for r in run.site.received("/api/v1/device/token") if json.loads(r.body)["device_code"] == device]


def approve_only(device, value):
    """A token answer for `device`, and "pending" for any other code."""
    return lambda request: fs.token(value) if json.loads(request.body)["device_code"] == device else fs.pending()


# The code of a newer attempt that serves as the shell's clock: see newer_attempt_as_clock.
NEWER_CODE = fs.device_code(device="newer", user_code="NEWE-RXXX", interval=1)


def newer_attempt_as_clock(test, run):
    """Starts the page's sign-in "again" and waits for three polls of its code, each a second or
    more after the answer before it by the site's clock: an older attempt's polling thread, whose
    pause of at most two seconds had begun before, has had its turn by then."""
    run.s.collector.signal("again")
    test.assertEqual(run.value("again")["code"], "NEWE-RXXX")
    run.s.wait_for(lambda: len(device_polls(run, "newer")) >= 3, what="three polls of the newer code")
    for gap in waits(device_polls(run, "newer")):
        test.assertGreaterEqual(gap, 1)



class SiteSession:
    """A harness Session with a certificate authority, the fake site, the CONNECT proxy and (unless
    `keyring` is false) an unlocked gnome-keyring on the session's bus."""

    def __init__(self, keyring=True):
        self.with_keyring = keyring

    def __enter__(self):
        self.s = Session().__enter__()
        try:
            self.ca = CertificateAuthority(self.s.tmp / "ca")
            self.site = FakeSite(self.ca, HOST)
            self.proxy = ConnectProxy(self.site.port)
            self.keyring = Keyring(self.s).__enter__() if self.with_keyring else None
        except BaseException:
            self.s.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        self.site.close()
        self.proxy.close()
        if self.keyring:
            self.keyring.__exit__(None, None, None)
        self.s.__exit__(*exc)

    def start(self, steps, shell_json=None, extra_env=None, fixture_name=None):
        """Starts the shell on the sign-in fixture with these steps per window id."""
        root = self.s.web_root("signin", shell_json=shell_json, config={"steps": steps}, name=fixture_name)
        shutil.copy(FIXTURES / "suite" / "app" / "driver.js", root / "driver.js")
        env = {"HTTPS_PROXY": self.proxy.url, "SSL_CERT_FILE": str(self.ca.cert_path),
               # The pages' own reports to the collector go straight to it.
               "NO_PROXY": "127.0.0.1,localhost", **(extra_env or {})}
        return self.s.start_shell(root=root, extra_env=env)

    def value(self, name, timeout=120):
        outcome = self.s.collector.wait(name, timeout)
        if "error" in outcome:
            raise AssertionError(f"{name} failed: {outcome}")
        return outcome["value"]

    def error(self, name, timeout=120):
        outcome = self.s.collector.wait(name, timeout)
        if "error" not in outcome:
            raise AssertionError(f"{name} did not fail: {outcome}")
        return outcome

    def pushes(self, window="main"):
        return self.s.collector.all("status-" + window)

    def wait_push(self, predicate, window="main", timeout=120, what="a status"):
        def found():
            return next((p for p in self.pushes(window) if predicate(p)), None)
        return self.s.wait_for(found, timeout, what)

    def stored(self):
        return self.keyring.lookup(**ITEM)


def run_canary(test, run, token, more_steps=(), script_more=None):
    """A full sign-in with `token`, the status, a sign-out the site confirms, a second sign-in and a
    sign-out while the site is unreachable; then the shell is stopped and `assert_token_nowhere`
    checks everything it left. `more_steps` run in the main page after the first sign-in (signal
    "more"); `script_more(run)` sets up the site for them. Returns the shell."""
    steps = {"main": [
        call("sign-in-1", "account.signIn", wait="go"),
        call("status-1", "account.status", wait="signed-in-1"),
        *more_steps,
        call("sign-out-1", "account.signOut", wait="sign-out-1"),
        call("sign-in-2", "account.signIn", wait="go-2"),
        call("sign-out-2", "account.signOut", wait="sign-out-2"),
    ]}
    run.site.script("token", fs.pending(), fs.token(token))
    shell = run.start(steps)
    run.s.collector.signal("go")
    run.wait_push(lambda p: p["state"] == "signed_in", what="the first sign-in")
    test.assertEqual(run.stored(), token)
    run.s.collector.signal("signed-in-1")
    test.assertEqual(run.value("status-1")["user"], USER)
    if script_more:
        script_more(run)
    run.s.collector.signal("more")
    run.s.collector.signal("sign-out-1")
    test.assertEqual(run.value("sign-out-1"), status("signed_out"))
    test.assertIsNone(run.stored())
    run.site.script("token", fs.token(token))
    run.s.collector.signal("go-2")
    run.s.wait_for(lambda: [p["state"] for p in run.pushes()].count("signed_in") == 2, 120, "the second sign-in")
    test.assertEqual(run.stored(), token)
    run.proxy.down()
    run.s.collector.signal("sign-out-2")
    test.assertEqual(run.value("sign-out-2")["message"], SIGNED_OUT_UNREACHED)
    test.assertEqual(shell.terminate(), 0)
    assert_token_nowhere(test, run, shell, token)
    return shell


def assert_token_nowhere(test, run, shell, token):
    """The token's text is in nothing a page received, nothing the process printed, and no file under
    the shell's data, config and cache folders (the web view's storage included)."""
    received = json.dumps(run.s.collector.reports)
    test.assertNotIn(token, received)
    test.assertNotIn(token, shell.log())
    needle = token.encode()
    looked_at = 0
    for folder in ("data", "config", "cache"):
        for path in run.s.xdg[folder].rglob("*"):
            if path.is_file() and not path.is_symlink():
                looked_at += 1
                test.assertNotIn(needle, path.read_bytes(), f"the token is in {path}")
    test.assertGreater(looked_at, 0)
    test.assertTrue((run.s.data_dir / "webview").exists() or (run.s.xdg["cache"] / IDENTIFIER).exists())


class SignInTest(unittest.TestCase):
    def test_sign_in_reaches_signed_in_with_the_user_and_keeps_the_token_only_in_the_store(self):
        token = new_token()
        with SiteSession() as run:
            complete = f"{SITE}/device?code=WDJB-MJHT"
            run.site.script("code", fs.device_code(interval=1, complete=complete))
            run.site.script("token", fs.pending(), fs.pending(), fs.token(token))
            shell = run.start({"main": [
                call("status-0", "account.status"),
                call("sign-in", "account.signIn", wait="go"),
                call("open-device", "account.openDevicePage"),
                call("status-1", "account.status", wait="signed-in"),
            ]})
            self.assertEqual(run.value("status-0"), status("signed_out"))
            self.assertEqual(run.pushes(), [], "the first status is not pushed")
            before = int(time.time())
            run.s.collector.signal("go")
            waiting = run.value("sign-in")
            self.assertEqual(waiting["state"], "waiting")
            self.assertEqual(waiting["code"], "WDJB-MJHT")
            self.assertEqual(waiting["verificationUri"], f"{SITE}/device")
            self.assertTrue(before + 600 <= waiting["expiresAt"] <= int(time.time()) + 600)
            self.assertIsNone(run.value("open-device"))

            signed_in = run.wait_push(lambda p: p["state"] == "signed_in", what="signed_in")
            self.assertEqual(signed_in, status("signed_in", user=USER))
            self.assertEqual([p["state"] for p in run.pushes()], ["waiting", "signed_in"])
            self.assertEqual(run.pushes()[0], waiting)
            self.assertEqual(run.site.count("/api/v1/device/token"), 3)
            self.assertEqual(run.stored(), token)
            run.s.collector.signal("signed-in")
            self.assertEqual(run.value("status-1"), signed_in)

            # The browser got the site's own approval page, then the device page for the code.
            self.assertEqual(run.s.browser_urls(timeout=120)[:2], [complete, f"{SITE}/device?code=WDJB-MJHT"])
            # What the site saw: the device name, the agent, the polled device code, the Bearer token.
            code_request = run.site.received("/api/v1/device/code")[0]
            self.assertEqual(code_request.headers["user-agent"], "Korrin-desktop/0.4.0")
            self.assertEqual(code_request.headers["content-type"], "application/json")
            body = json.loads(code_request.body)
            self.assertEqual(list(body), ["client_name", "platform"])
            self.assertEqual(body["platform"], "linux")
            self.assertTrue(body["client_name"].startswith("Dunmere"))
            self.assertEqual(json.loads(run.site.received("/api/v1/device/token")[0].body), {"device_code": "dev-code-1"})
            self.assertEqual(run.site.received("/api/v1/me")[0].headers["authorization"], f"Bearer {token}")
            self.assertEqual(set(run.proxy.connects), {f"{HOST}:443"})

            # The item, seen from outside: its attributes and label.
            [item] = run.keyring.search(**ITEM)
            self.assertEqual(item["secret"], token)
            self.assertEqual(item["target"], "default")
            self.assertEqual(item["application"], "korrin-desktop")
            self.assertEqual(item["label"], f"{HOST}@{IDENTIFIER}:default (korrin-desktop)")
            self.assertNotIn(token, shell.log())

    def test_the_device_name_comes_from_the_environment(self):
        with SiteSession() as run:
            run.start({"main": [call("sign-in", "account.signIn")]},
                      shell_json={"name": "Drafting"}, extra_env={"COMPUTERNAME": " my host_01.local\n"})
            run.value("sign-in")
            body = json.loads(run.site.received("/api/v1/device/code")[0].body)
            self.assertEqual(body["client_name"], "Drafting (myhost01.local)")

class SignInAttemptsTest(unittest.TestCase):
    """Attempts that end, or are overtaken, while the site is still answering the one before."""

    def test_cancel_stops_the_polling_even_when_the_site_approves_meanwhile(self):
        with SiteSession() as run:
            run.site.script("code", fs.device_code(device="first", interval=2), NEWER_CODE)
            run.start({"main": [call("sign-in", "account.signIn"), call("cancel", "account.cancel", wait="cancel"),
                                call("again", "account.signIn", wait="again")]})
            run.value("sign-in")
            run.s.collector.signal("cancel")
            self.assertEqual(run.value("cancel"), status("signed_out"))
            cancelled = run.s.collector.arrived("cancel")
            run.site.script("token", approve_only("first", new_token()))
            newer_attempt_as_clock(self, run)
            self.assertEqual([r.at - cancelled for r in device_polls(run, "first") if r.at > cancelled], [],
                             "the cancelled attempt polled after the cancel")
            self.assertIsNone(run.stored())
            self.assertEqual(pushed_states(run, 3), ["waiting", "signed_out", "waiting"])

    def test_a_token_answered_after_cancel_is_dropped(self):
        gate = threading.Event()

        def late_token(request):
            gate.wait(30)
            return fs.token(new_token())

        with SiteSession() as run:
            run.site.script("code", fs.device_code(device="first", interval=1), NEWER_CODE)
            run.site.script("token", late_token, fs.pending())
            run.start({"main": [call("sign-in", "account.signIn"), call("cancel", "account.cancel", wait="cancel"),
                                call("again", "account.signIn", wait="again")]})
            run.site.wait_count("/api/v1/device/token", 1)  # the answer is held back
            run.s.collector.signal("cancel")
            self.assertEqual(run.value("cancel"), status("signed_out"))
            gate.set()
            newer_attempt_as_clock(self, run)
            self.assertIsNone(run.stored())
            self.assertEqual(pushed_states(run, 3), ["waiting", "signed_out", "waiting"])
            self.assertEqual(len(device_polls(run, "first")), 1)

    def test_a_sign_out_while_the_new_token_names_its_user_stays_signed_out(self):
        gate = threading.Event()

        def late_user(request):
            gate.wait(30)
            return fs.me()

        token = new_token()
        with SiteSession() as run:
            run.site.script("code", fs.device_code(device="first", interval=1), NEWER_CODE)
            run.site.script("token", approve_only("first", token))
            run.site.script("me", late_user)
            run.start({"main": [call("sign-in", "account.signIn"), call("sign-out", "account.signOut", wait="out"),
                                call("again", "account.signIn", wait="again")]})
            run.site.wait_count("/api/v1/me", 1)  # the token is stored, its user's record held back
            self.assertEqual(run.stored(), token)
            run.s.collector.signal("out")
            self.assertEqual(run.value("sign-out"), status("signed_out"))
            gate.set()
            newer_attempt_as_clock(self, run)
            self.assertEqual(pushed_states(run, 3), ["waiting", "signed_out", "waiting"])
            self.assertIsNone(run.stored())
            self.assertEqual(run.site.received("/api/v1/logout")[0].headers["authorization"], f"Bearer {token}")

    def test_a_newer_sign_in_leaves_only_its_own_thread_polling(self):
        with SiteSession() as run:
            run.site.script("code", fs.device_code(device="first", interval=2),
                            fs.device_code(device="second", user_code="SECO-NDXX", interval=1))
            run.start({"main": [call("sign-in-1", "account.signIn"), call("sign-in-2", "account.signIn")]})
            self.assertEqual(run.value("sign-in-2")["code"], "SECO-NDXX")
            # The newer attempt begins before its code is asked for: a poll of the first code that
            # arrived before that request was made while the first attempt was still the current one.
            newer_begun = run.site.received("/api/v1/device/code")[1].at
            # Four polls of the newer code, each a second or more after the answer before it, come
            # four seconds after the newer attempt began at the least: the first thread, whose
            # two-second pause had begun before, has had its turn.
            run.s.wait_for(lambda: len(device_polls(run, "second")) >= 4, 60, "four polls of the newer code")
            late = [r.at - newer_begun for r in device_polls(run, "first") if r.at > newer_begun]
            self.assertEqual(late, [], "the older thread polled after the newer sign-in began")
            for gap in waits(device_polls(run, "second")):
                self.assertGreaterEqual(gap, 1)

class SignInEndingsTest(unittest.TestCase):
    """How an attempt ends: the code running out, the site's refusals and pace, an unreachable or
    silent site, a missing or locked credential store."""

    def test_a_code_that_runs_out_ends_expired(self):
        with SiteSession() as run:
            run.site.script("code", fs.device_code(interval=1, expires_in=2))
            run.start({"main": [call("sign-in", "account.signIn")]})
            ended = run.wait_push(lambda p: p["state"] == "signed_out", what="expiry")
            self.assertEqual(ended, status("signed_out", reason="expired", message=EXPIRED))
            self.assertIn(run.site.count("/api/v1/device/token"), (1, 2))

    def test_the_site_ending_the_exchange_sets_the_reason(self):
        cases = [
            (fs.denied(), "denied", DENIED),
            (fs.expired(), "expired", EXPIRED),
            (fs.refusal(400, "unheard_of", "The site has its reasons."), "error", "The site has its reasons."),
            (fs.non_json(500), "error", "The sign-in did not work. Try again."),
            (fs.json_answer(200, {"data": {}}), "error", "The website's answer had no token."),
        ]
        for answer, reason, message in cases:
            with self.subTest(reason=reason, message=message), SiteSession() as run:
                # Not the site's own page (its address only begins with the site's): not opened.
                run.site.script("code", fs.device_code(interval=0, complete=f"{SITE}.example.org/device"))
                run.site.script("token", answer)
                run.start({"main": [call("sign-in", "account.signIn")]})
                ended = run.wait_push(lambda p: p["state"] == "signed_out", what=reason)
                self.assertEqual(ended, status("signed_out", reason=reason, message=message))
                self.assertIsNone(run.stored())
                self.assertEqual(run.s.browser_urls(), [])

    def test_slow_down_and_429_pace_the_polling(self):
        with SiteSession() as run:
            # interval 0 counts as 1; slow_down to 3 gives 3; a 429 without a code adds 5.
            run.site.script("code", fs.device_code(interval=0))
            run.site.script("token", fs.pending(), fs.slow_down(3), fs.too_many(), fs.denied())
            run.start({"main": [call("sign-in", "account.signIn")]})
            run.wait_push(lambda p: p["state"] == "signed_out", what="the end of the pacing")
            calls = run.site.received("/api/v1/device/code")[:1] + run.site.received("/api/v1/device/token")
            gaps = waits(calls)
            self.assertEqual(len(gaps), 4, gaps)
            for gap, expected in zip(gaps, [1, 1, 3, 8]):
                assert_pace(self, gap, expected, gaps)

    def test_slow_down_without_an_interval_adds_five(self):
        with SiteSession() as run:
            run.site.script("code", fs.device_code(interval=1))
            run.site.script("token", fs.slow_down(), fs.denied())
            run.start({"main": [call("sign-in", "account.signIn")]})
            run.wait_push(lambda p: p["state"] == "signed_out", what="the end")
            gaps = waits(run.site.received("/api/v1/device/token"))
            self.assertEqual(len(gaps), 1, gaps)
            assert_pace(self, gaps[0], 6, gaps)

    def test_the_site_refusing_a_code_fails_the_call_and_signs_out(self):
        cases = [
            (fs.too_many("Slow down, please."), "throttled", "Slow down, please."),
            (fs.non_json(500), "error", NO_CODE),
            (fs.huge(200), "error", NO_CODE),
            (fs.json_answer(200, {"data": {"device_code": 7}}), "error", NO_CODE),
            (fs.refusal(403, "forbidden", "Sign-in is closed."), "error", "Sign-in is closed."),
        ]
        for answer, reason, message in cases:
            with self.subTest(reason=reason, message=message), SiteSession() as run:
                run.site.script("code", answer)
                run.start({"main": [call("sign-in", "account.signIn")]})
                self.assertEqual(run.error("sign-in"), {"error": message, "code": "error"})
                self.assertEqual(run.wait_push(lambda p: True), status("signed_out", reason=reason, message=message))
                self.assertEqual(run.site.count("/api/v1/device/token"), 0)

    def test_an_unreachable_site_fails_with_network_and_leaves_the_status(self):
        with SiteSession() as run:
            run.proxy.down()
            run.start({"main": [call("status", "account.status"), call("sign-in", "account.signIn"),
                                call("open", "account.openDevicePage"), call("after", "account.status")]})
            failed = run.error("sign-in")
            self.assertEqual(failed["code"], "network")
            self.assertTrue(failed["error"].startswith("network: "), failed)
            self.assertEqual(run.error("open"), {"error": "no code is waiting", "code": "error"})
            self.assertEqual(run.value("after"), status("signed_out"))
            self.assertEqual(run.pushes(), [])

    def test_a_site_that_never_answers_fails_after_sixty_seconds(self):
        with SiteSession() as run:
            run.site.script("code", fs.HANG)
            run.start({"main": [call("sign-in", "account.signIn", timed=True)]})
            failed = run.error("sign-in", timeout=240)
            self.assertEqual(failed["code"], "network")
            # Never before the client's 60 s (less the page clock's coarse steps); loosely after.
            self.assertGreaterEqual(failed["took"], 59.9)
            self.assertLess(failed["took"], 90)

    def test_without_a_credential_store_the_token_is_revoked_and_never_kept(self):
        token = new_token()
        with SiteSession(keyring=False) as run:
            bus = bare_bus(run.s)
            run.site.script("code", fs.device_code(interval=1))
            run.site.script("token", fs.token(token))
            shell = run.start({"main": [call("status", "account.status"), call("sign-in", "account.signIn")]},
                              extra_env={"DBUS_SESSION_BUS_ADDRESS": bus})
            self.assertEqual(run.value("status"), status("signed_out"))
            ended = run.wait_push(lambda p: p["state"] == "signed_out", what="the refusal")
            self.assertEqual(ended, status("signed_out", reason="error", message=NO_STORE))
            run.site.wait_count("/api/v1/logout", 1)
            self.assertEqual(run.site.received("/api/v1/logout")[0].headers["authorization"], f"Bearer {token}")
            self.assertEqual(shell.terminate(), 0)
            assert_token_nowhere(self, run, shell, token)


    def test_a_locked_store_keeps_nothing_and_asks_nothing(self):
        kept, offered = new_token(), new_token()
        with SiteSession() as run:
            run.keyring.store(kept, **ITEM)
            run.keyring.lock()
            run.site.script("code", fs.device_code(interval=1))
            run.site.script("token", fs.token(offered))
            run.start({"main": [call("status", "account.status"), call("sign-in", "account.signIn")]})
            self.assertEqual(run.value("status"), status("signed_out"))
            ended = run.wait_push(lambda p: p["state"] == "signed_out", what="the refusal")
            self.assertEqual(ended, status("signed_out", reason="error", message=(
                "This computer's credential store refused the sign-in "
                "(credential store: the default collection is locked).")))
            run.site.wait_count("/api/v1/logout", 1)
            self.assertEqual(run.site.received("/api/v1/logout")[0].headers["authorization"], f"Bearer {offered}")
            self.assertEqual(run.site.count("/api/v1/me"), 0)


class StoredTokenTest(unittest.TestCase):
    def test_status_at_start_finds_a_stored_token_and_names_the_user(self):
        with SiteSession() as run:
            run.keyring.store(new_token(), **ITEM)
            run.start({"main": [call("status", "account.status")]})
            self.assertEqual(run.value("status"), status("signed_in", user=USER))
            run.wait_push(lambda p: True, what="the user's status")
            self.assertEqual(run.pushes(), [status("signed_in", user=USER)])

    def test_status_with_the_site_down_or_confused_stays_signed_in(self):
        for answer, user in [(None, None), (fs.non_json(200), {"email": None, "name": None}),
                             (fs.me(name=None), {"email": "ann@example.org", "name": None})]:
            with self.subTest(user=user), SiteSession() as run:
                run.keyring.store(new_token(), **ITEM)
                if answer is None:
                    run.proxy.down()
                else:
                    run.site.script("me", answer)
                run.start({"main": [call("status", "account.status")]})
                self.assertEqual(run.value("status"), status("signed_in", user=user))

    def test_a_stored_value_without_the_prefix_counts_as_no_token_and_stays(self):
        for value in [PREFIX[:3], "xxxx" + secrets.token_hex(8)]:
            with self.subTest(value=value), SiteSession() as run:
                run.keyring.store(value, **ITEM)
                run.start({"main": [call("status", "account.status"),
                                    call("sign-out", "account.signOut", wait="sign-out")]})
                self.assertEqual(run.value("status"), status("signed_out"))
                self.assertEqual(run.stored(), value)
                run.s.collector.signal("sign-out")
                run.value("sign-out")
                self.assertEqual(run.site.count(), 0)

    def test_sign_out_revokes_on_the_site_and_deletes_the_item(self):
        token = new_token()
        cases = [(fs.empty(204), None), (fs.revoked("token_revoked"), None), (fs.empty(403), SIGNED_OUT_UNREACHED),
                 (fs.non_json(500), SIGNED_OUT_UNREACHED), ("down", SIGNED_OUT_UNREACHED)]
        for answer, message in cases:
            with self.subTest(answer=getattr(answer, "status", answer)), SiteSession() as run:
                run.keyring.store(token, **ITEM)
                if answer == "down":
                    run.proxy.down()
                else:
                    run.site.script("logout", answer)
                run.start({"main": [call("sign-out", "account.signOut")]})
                self.assertEqual(run.value("sign-out"), status("signed_out", message=message))
                run.wait_push(lambda p: True, what="the sign-out")
                self.assertEqual(run.pushes(), [status("signed_out", message=message)])
                self.assertIsNone(run.stored())
                if answer != "down":
                    [logout] = run.site.received("/api/v1/logout")
                    self.assertEqual(logout.headers["authorization"], f"Bearer {token}")
                    self.assertEqual(logout.body, b"")

    def test_a_sign_out_while_the_status_asks_for_the_user_stays_signed_out(self):
        gate = threading.Event()

        def late_user(request):
            gate.wait(30)
            return fs.me()

        with SiteSession() as run:
            run.keyring.store(new_token(), **ITEM)
            run.site.script("me", late_user)
            # Two pages, as each waits for its own calls: the hub asks for the status, an app window signs out.
            run.start({"main": [call("open", "windows.open", {"app": "notes"}),
                                call("status", "account.status", wait="status")],
                       "app-notes-1": [call("sign-out", "account.signOut", wait="out")]},
                      shell_json={"suite": True})
            run.s.collector.wait("ready-app-notes-1")
            run.s.collector.signal("status")
            run.site.wait_count("/api/v1/me", 1)  # the user's record is held back
            run.s.collector.signal("out")
            self.assertEqual(run.value("sign-out"), status("signed_out"))
            gate.set()
            self.assertEqual(run.value("status"), status("signed_out"))
            # The status call has answered, so whatever it published went out before: once the
            # sign-out's push has reached both pages, it is the only one.
            for window in ("main", "app-notes-1"):
                run.wait_push(lambda p: p["state"] == "signed_out", window=window, what="the sign-out's push")
            self.assertEqual(run.pushes(), [status("signed_out")])
            self.assertEqual(run.pushes("app-notes-1"), [status("signed_out")])

    def test_sign_out_without_a_token_makes_no_site_call(self):
        with SiteSession() as run:
            run.start({"main": [call("sign-out", "account.signOut")]})
            self.assertEqual(run.value("sign-out"), status("signed_out"))
            self.assertEqual(run.site.count(), 0)

    def test_cancel_with_a_stored_token_is_signed_in_without_the_user(self):
        with SiteSession() as run:
            run.keyring.store(new_token(), **ITEM)
            run.start({"main": [call("cancel", "account.cancel")]})
            self.assertEqual(run.value("cancel"), status("signed_in"))


class OffTest(unittest.TestCase):
    def test_a_build_without_sign_in_answers_off_and_changes_nothing(self):
        with SiteSession() as run:
            steps = [call("status", "invoke", "kr_account_status", {}),
                     call("sign-in", "invoke", "kr_account_sign_in", {}),
                     call("cancel", "invoke", "kr_account_cancel", {}),
                     call("sign-out", "invoke", "kr_account_sign_out", {}),
                     call("open", "invoke", "kr_account_open_device", {})]
            run.start({"main": steps}, shell_json={"account": False})
            off = status("off")
            self.assertEqual(run.value("status"), off)
            self.assertEqual(run.s.collector.wait("sign-in"), {"error": "off: this build has no sign-in"})
            self.assertEqual(run.value("cancel"), off)
            self.assertEqual(run.value("sign-out"), off)
            self.assertEqual(run.s.collector.wait("open"), {"error": "off: this build has no sign-in"})
            self.assertEqual(run.site.count(), 0)


class BroadcastTest(unittest.TestCase):
    def test_every_status_reaches_the_hub_and_an_app_window(self):
        token = new_token()
        with SiteSession() as run:
            run.site.script("code", fs.device_code(interval=1))
            run.site.script("token", fs.pending(), fs.token(token))
            run.start({"main": [call("open", "windows.open", {"app": "notes"}),
                                call("sign-in", "account.signIn", wait="go"),
                                call("sign-out", "account.signOut", wait="out")]},
                      shell_json={"suite": True})
            run.value("open")
            run.s.collector.wait("ready-app-notes-1")
            run.s.collector.signal("go")
            run.wait_push(lambda p: p["state"] == "signed_in", window="app-notes-1", what="signed_in in the app")
            run.s.collector.signal("out")
            run.value("sign-out")
            expected = ["waiting", "signed_in", "signed_out"]
            for window in ("main", "app-notes-1"):
                run.wait_push(lambda p: p["state"] == "signed_out", window=window, what=f"signed_out in {window}")
                self.assertEqual([p["state"] for p in run.pushes(window)], expected, window)
            self.assertEqual(run.pushes("main"), run.pushes("app-notes-1"))


class ProxyTest(unittest.TestCase):
    """Which proxy the shell's site calls take, seen by the proxies themselves."""

    def test_the_first_usable_proxy_variable_is_taken_and_no_proxy_bypasses_it(self):
        with SiteSession() as run, ConnectProxy(run.site.port) as other:
            cases = [
                ("all-wins", {"ALL_PROXY": run.proxy.url, "HTTPS_PROXY": other.url}, run.proxy),
                ("https-when-all-unset", {"HTTPS_PROXY": other.url, "http_proxy": run.proxy.url}, other),
                ("unusable-passed-over", {"ALL_PROXY": "ftp://127.0.0.1:21", "HTTPS_PROXY": other.url}, other),
                ("without-a-scheme", {"HTTPS_PROXY": f"127.0.0.1:{other.port}"}, other),
                ("no-proxy", {"HTTPS_PROXY": run.proxy.url, "NO_PROXY": f"localhost,{HOST}"}, None),
                ("lower-no-proxy", {"HTTPS_PROXY": run.proxy.url, "no_proxy": HOST}, None),
                ("upper-no-proxy-first", {"HTTPS_PROXY": run.proxy.url, "NO_PROXY": "localhost", "no_proxy": HOST},
                 run.proxy),
            ]
            for name, env, used in cases:
                with self.subTest(name):
                    run.proxy.connects.clear()
                    other.connects.clear()
                    # The session's own HTTPS_PROXY and NO_PROXY are replaced by the case's.
                    full = {"HTTPS_PROXY": "", "NO_PROXY": "127.0.0.1", **env}
                    if "no_proxy" in env and "NO_PROXY" not in env:
                        full["NO_PROXY"] = None
                    shell = run.start({"main": [call(name, "account.signIn")]}, extra_env=full, fixture_name=name)
                    outcome = run.s.collector.wait(name)
                    shell.kill()
                    for proxy in (run.proxy, other):
                        self.assertEqual(proxy.connects, [f"{HOST}:443"] if proxy is used else [], name)
                    if used is None:
                        self.assertEqual(outcome.get("code"), "network", outcome)
                    else:
                        self.assertEqual(outcome["value"]["state"], "waiting", outcome)


class TrustTest(unittest.TestCase):
    def test_the_site_certificate_must_come_from_a_trusted_authority_and_name_the_host(self):
        with SiteSession() as run, FakeSite(run.ca, "other.example.org") as wrong_host, \
                ConnectProxy(wrong_host.port) as to_wrong_host:
            cases = [
                ("untrusted", {"SSL_CERT_FILE": None}),
                ("wrong-host", {"HTTPS_PROXY": to_wrong_host.url}),
            ]
            for name, env in cases:
                with self.subTest(name):
                    shell = run.start({"main": [call(name, "account.signIn")]}, extra_env=env, fixture_name=name)
                    failed = run.error(name)
                    shell.kill()
                    self.assertEqual(failed["code"], "network", failed)
                    self.assertIn("certificate", failed["error"])
            self.assertEqual(run.site.count(), 0)
            self.assertEqual(wrong_host.count(), 0)


class CanaryTest(unittest.TestCase):
    def test_the_token_appears_nowhere_outside_the_store(self):
        with SiteSession() as run:
            run_canary(self, run, new_token())


if __name__ == "__main__":
    unittest.main()
