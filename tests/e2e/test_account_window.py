"""The sign-in window and its page, in the real shell.

The page's views are checked in two ways: the shell's own page in frames of a fixture page, each
with a stand-in bridge and clock (every text, the countdown, the keys and the colours, without
waiting for real minutes), and the real sign-in window driven through its page against the fake
site (see test_account.py for the site and the keyring)."""

import os
import re
import subprocess
import time
import unittest

import fake_site as fs
from harness import Session, close_window
from test_account import SIGNED_OUT_UNREACHED, SiteSession, call, new_token
from test_cloud import CloudSite

HOST = os.environ.get("KORRIN_SITE_HOST", "korrin.app")
TITLE = f"Sign in to {HOST}"

INTRO = ("Signing in lets this app open and save your cloud drawings. You get a short code here and approve it "
         "on the website, in your own browser. Nothing secret is typed or copied.")
WAITING = f"Your browser has opened {HOST}/device. Check that it shows this code, then approve it."
ONLY_HERE = "Only approve a code shown here, in your own app. "
STAYS = (f"This computer stays signed in until you sign out here, or remove it on {HOST} under "
         "Account, Security.")

SIGNED_OUT_BUTTONS = [["Get a code", "sign-in", True], ["Not now", "close", False]]
WAITING_BUTTONS = [[f"Open {HOST}/device", "open", True], ["Cancel", "cancel", False]]
SIGNED_IN_BUTTONS = [["Sign out", "sign-out", False], ["Done", "close", True]]

LIGHT = {"sheet": "rgb(251, 250, 247)", "ink": "rgb(29, 31, 36)", "action": "rgb(179, 18, 46)",
         "onAction": "rgb(255, 255, 255)"}
DARK = {"sheet": "rgb(21, 24, 29)", "ink": "rgb(232, 230, 225)", "action": "rgb(255, 107, 129)",
        "onAction": "rgb(21, 24, 29)"}


def waiting(expires_in=None, code="ABCD-1234"):
    status = {"state": "waiting", "code": code, "verificationUri": f"https://{HOST}/device"}
    if expires_in is not None:
        status["expiresIn"] = expires_in
    return status


def signed_in(user):
    return {"state": "signed_in", "user": user}


def snap(name, **step):
    return {**step, "snap": name}


class SignInPageViewsTest(unittest.TestCase):
    """The shell's own page at /.shell/account.html, in frames with a stand-in bridge."""

    FRAMES = {
        "views": {
            "initial": {"state": "signed_out"},
            "steps": [
                snap("signed_out"),
                snap("with_message", push={"state": "signed_out", "reason": "expired",
                                           "message": "The code ran out before it was approved. Ask for a new one."}),
                snap("waiting_61", push=waiting(61)),
                snap("waiting_60", push=waiting(60)),
                snap("waiting_30", push=waiting(30)),
                snap("waiting_past", push=waiting(-5)),
                snap("waiting_now", push=waiting(0)),
                snap("waiting_120", push=waiting(120)),
                snap("waiting_no_code", push={"state": "waiting"}),
                snap("signed_in_both", push=signed_in({"email": "ann@example.org", "name": "Ann Lee"})),
                snap("signed_in_email", push=signed_in({"email": "ann@example.org", "name": None})),
                snap("signed_in_none", push=signed_in(None)),
                snap("unknown", push={"state": "unknown"}),
                snap("off", push={"state": "off"}),
            ],
        },
        "refusals": {
            "initial": {"state": "signed_out"},
            "replies": {"signIn": {"error": "network: could not connect to the site"}},
            "steps": [snap("network", click="sign-in")],
        },
        "site_refusal": {
            "initial": {"state": "signed_out"},
            "replies": {"signIn": {"error": "The website did not give a code. Try again in a minute."},
                        "openDevicePage": {"error": "no code is waiting"}},
            "steps": [snap("refused", click="sign-in")],
        },
        "waiting_refusal": {
            "initial": waiting(300),
            "replies": {"openDevicePage": {"error": "no code is waiting"}},
            "steps": [snap("open_failed", click="open")],
        },
        "actions": {
            "initial": {"state": "signed_out"},
            "replies": {"signIn": {"status": waiting(600)}, "cancel": {"status": {"state": "signed_out"}},
                        "signOut": {"status": {"state": "signed_out"}}},
            "steps": [
                snap("after_sign_in", click="sign-in"),
                snap("after_open", click="open"),
                snap("escape_waiting", key="Escape"),
                snap("after_cancel", click="cancel"),
                snap("escape_signed_out", key="Escape"),
                snap("close_signed_out", click="close"),
                snap("signed_in", push=signed_in({"email": "a@b.c", "name": "A"})),
                snap("escape_signed_in", key="Escape"),
                snap("after_sign_out", click="sign-out"),
            ],
        },
        # The countdown runs again every 15 seconds; a new status stops the old one.
        "ticking": {
            "parallel": True,
            "initial": waiting(61),
            "steps": [snap("start"), snap("later", advance=31, sleep=15500)],
        },
        "stopped": {
            "parallel": True,
            "initial": waiting(61),
            "steps": [snap("start"), snap("replaced", push={"state": "waiting", "code": "NEW"}),
                      snap("later", advance=31, sleep=15500)],
        },
        "no_bridge": {"bridge": False, "steps": [snap("alone")]},
    }

    @classmethod
    def setUpClass(cls):
        cls.results = {}
        for scheme, env in (("light", {}), ("dark", {"GTK_THEME": "Adwaita:dark"})):
            with Session() as s:
                s.start_shell(root=s.web_root("account", config={"frames": cls.FRAMES}), extra_env=env)
                cls.results[scheme] = s.collector.wait("views")

    def frame(self, name, scheme="light"):
        got = self.results[scheme][name]
        self.assertNotIn("error", got)
        return got

    def test_the_signed_out_view_shows_its_texts_and_focuses_get_a_code(self):
        views = self.frame("views")
        first = views["signed_out"]
        self.assertEqual(first["views"], ["signed_out"])
        self.assertEqual(first["parts"], [TITLE, INTRO, "Get a code", "Not now"])
        self.assertEqual(first["buttons"], SIGNED_OUT_BUTTONS)
        self.assertTrue(first["noteHidden"])
        self.assertEqual(first["focus"], "Get a code")
        self.assertEqual(first["calls"], ["status"])
        noted = views["with_message"]
        self.assertFalse(noted["noteHidden"])
        self.assertEqual(noted["parts"], [TITLE, INTRO, "The code ran out before it was approved. Ask for a new one.",
                                          "Get a code", "Not now"])

    def test_the_waiting_view_counts_down_in_started_minutes(self):
        views = self.frame("views")
        cases = [
            ("waiting_61", "The code works for 2 more minutes."),
            ("waiting_60", "The code works for 1 more minute."),
            ("waiting_30", "The code works for 1 more minute."),
            ("waiting_120", "The code works for 2 more minutes."),
            ("waiting_past", "The code has run out."),
            ("waiting_now", "The code has run out."),
        ]
        for name, line in cases:
            with self.subTest(name):
                got = views[name]
                self.assertEqual(got["views"], ["waiting"])
                self.assertEqual(got["parts"], ["Approve this code on the website", WAITING, "ABCD-1234",
                                                ONLY_HERE + line, f"Open {HOST}/device", "Cancel"])
                self.assertEqual(got["buttons"], WAITING_BUTTONS)
                self.assertEqual(got["focus"], f"Open {HOST}/device")
        bare = views["waiting_no_code"]
        self.assertEqual(bare["parts"][2:4], ["", ONLY_HERE.strip()])

    def test_the_signed_in_view_names_the_user_and_focuses_done(self):
        views = self.frame("views")
        for name, who in (("signed_in_both", "Ann Lee (ann@example.org)"), ("signed_in_email", "ann@example.org"),
                          ("signed_in_none", "Signed in.")):
            with self.subTest(name):
                got = views[name]
                self.assertEqual(got["views"], ["signed_in"])
                self.assertEqual(got["parts"], ["Signed in", who, STAYS, "Sign out", "Done"])
                self.assertEqual(got["buttons"], SIGNED_IN_BUTTONS)
                self.assertEqual(got["focus"], "Done")

    def test_states_without_a_view_show_none(self):
        views = self.frame("views")
        self.assertEqual(views["unknown"]["views"], [])
        self.assertEqual(views["off"]["views"], [])

    def test_a_failed_call_shows_its_message_without_the_code_word_in_the_signed_out_view(self):
        cases = [
            ("refusals", "network", "could not connect to the site"),
            ("site_refusal", "refused", "The website did not give a code. Try again in a minute."),
            ("waiting_refusal", "open_failed", "no code is waiting"),
        ]
        for frame, step, message in cases:
            with self.subTest(frame):
                got = self.frame(frame)[step]
                self.assertEqual(got["views"], ["signed_out"])
                self.assertFalse(got["noteHidden"])
                self.assertEqual(got["parts"], [TITLE, INTRO, message, "Get a code", "Not now"])

    def test_buttons_and_escape_call_the_bridge_and_render_its_answers(self):
        steps = self.frame("actions")
        self.assertEqual(steps["after_sign_in"]["views"], ["waiting"])
        self.assertEqual(steps["after_sign_in"]["calls"], ["status", "signIn"])
        self.assertEqual(steps["after_open"]["calls"][-1], "openDevicePage")
        self.assertEqual(steps["after_open"]["views"], ["waiting"])
        self.assertEqual(steps["escape_waiting"]["calls"][-1], "closeWindow")
        self.assertEqual(steps["after_cancel"]["calls"][-1], "cancel")
        self.assertEqual(steps["after_cancel"]["views"], ["signed_out"])
        self.assertEqual(steps["escape_signed_out"]["calls"][-1], "closeWindow")
        self.assertEqual(steps["close_signed_out"]["calls"][-1], "closeWindow")
        self.assertEqual(steps["escape_signed_in"]["calls"][-1], "closeWindow")
        self.assertEqual(steps["after_sign_out"]["calls"][-1], "signOut")
        self.assertEqual(steps["after_sign_out"]["views"], ["signed_out"])

    def test_the_countdown_runs_every_fifteen_seconds_until_a_new_status(self):
        ticking = self.frame("ticking")
        self.assertEqual(ticking["start"]["parts"][3], ONLY_HERE + "The code works for 2 more minutes.")
        self.assertEqual(ticking["later"]["parts"][3], ONLY_HERE + "The code works for 1 more minute.")
        stopped = self.frame("stopped")
        self.assertEqual(stopped["replaced"]["parts"][2:4], ["NEW", ONLY_HERE.strip()])
        self.assertEqual(stopped["later"]["parts"][2:4], ["NEW", ONLY_HERE.strip()])

    def test_without_the_bridge_the_page_says_where_it_works(self):
        got = self.frame("no_bridge")["alone"]
        self.assertEqual(got["views"], [])
        self.assertEqual(got["body"], "This window works only inside the Korrin desktop app.")

    def test_the_colours_follow_the_light_or_dark_preference(self):
        for scheme, colours in (("light", LIGHT), ("dark", DARK)):
            with self.subTest(scheme):
                views = self.frame("views", scheme)
                for name in ("signed_out", "waiting_61", "signed_in_both"):
                    self.assertEqual(views[name]["colours"], colours, name)


def xprop(s, wid, *names):
    out = subprocess.run(["xprop", "-id", wid, *names], env=s.env(), capture_output=True, text=True, timeout=10)
    return out.stdout


def windows_titled(s, shell, title):
    return [w for w in s.window_ids(shell.pid) if s.window_title(w) == title]


def open_sign_in_window(s, shell):
    """The X window of the sign-in window once it is mapped."""
    return s.wait_for(lambda: windows_titled(s, shell, TITLE), 120, "the sign-in window")[0]


class SignInWindowTest(unittest.TestCase):
    def test_the_window_is_a_fixed_size_child_of_the_main_window(self):
        steps = [{"act": "open", "name": "first"}, {"act": "open", "name": "second", "waitFor": "again"},
                 {"act": "open", "name": "third", "waitFor": "unmapped"}]
        with Session() as s:
            shell = s.start_shell(root=s.web_root("account", config={"steps": steps}))
            main = s.main_window(shell)
            self.assertEqual(s.collector.wait("first"), {"value": None})
            wid = open_sign_in_window(s, shell)
            _, _, width, height = s.window_geometry(wid)
            self.assertEqual((width, height), (460, 520))
            hints = xprop(s, wid, "WM_NORMAL_HINTS")
            self.assertRegex(hints, r"program specified minimum size: 460 by 520")
            self.assertRegex(hints, r"program specified maximum size: 460 by 520")
            parent = re.search(r"window id # (0x[0-9a-f]+)", xprop(s, wid, "WM_TRANSIENT_FOR"))
            self.assertIsNotNone(parent)
            self.assertEqual(int(parent.group(1), 16), int(main))
            x, y, _, _ = s.window_geometry(wid)
            self.assertLessEqual(abs(x - (1920 - 460) // 2), 2)
            self.assertLessEqual(abs(y - (1080 - 520) // 2), 2)

            # A second open raises the same window; one taken off the screen, as a window manager
            # does when minimising, comes back.
            s.xdotool("windowfocus", "--sync", main)
            s.collector.signal("again")
            self.assertEqual(s.collector.wait("second"), {"value": None})
            s.wait_for(lambda: s.xdotool("getwindowfocus") == wid, 120, "the focus on the sign-in window")
            s.xdotool("windowunmap", "--sync", wid)
            s.collector.signal("unmapped")
            self.assertEqual(s.collector.wait("third"), {"value": None})
            s.wait_for(lambda: windows_titled(s, shell, TITLE) == [wid], 120, "the same window shown again")

    def test_without_a_main_window_the_window_has_no_parent(self):
        steps = {"main": [call("open-app", "windows.open", {"app": "notes"})],
                 "app-notes-1": [call("open", "account.open", wait="hub-gone")]}
        with SiteSession(keyring=False) as run:
            s = run.s
            shell = run.start(steps, shell_json={"suite": True})
            main = s.main_window(shell)
            run.value("open-app")
            s.collector.wait("ready-app-notes-1")
            # The app window keeps the shell running once the main window has gone.
            close_window(s.display, main)
            s.wait_for(lambda: main not in s.window_ids(shell.pid), 120, "the main window to go")
            s.collector.signal("hub-gone")
            self.assertIsNone(run.value("open"))
            wid = open_sign_in_window(s, shell)
            self.assertNotIn("window id #", xprop(s, wid, "WM_TRANSIENT_FOR"))
            self.assertEqual(s.window_geometry(wid)[2:], (460, 520))

    def test_a_build_without_sign_in_opens_no_window(self):
        with Session() as s:
            shell = s.start_shell(root=s.web_root("account", shell_json={"account": False},
                                                  config={"steps": [{"act": "invoke", "name": "open",
                                                                     "command": "kr_account_window"}]}))
            s.main_window(shell)
            # The bridge of such a build has no account group; the command refuses as well.
            self.assertEqual(s.collector.wait("open"), {"error": "off: this build has no sign-in", "code": "raw"})
            time.sleep(1)
            self.assertEqual(windows_titled(s, shell, TITLE), [])


def shown_text(s, wid):
    """What the window shows, as a person gets it by selecting all and copying."""
    press(s, wid, "ctrl+a", "ctrl+c")
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=s.env(), capture_output=True, text=True,
                         timeout=10)
    return out.stdout


def wait_shown(s, wid, first_line, timeout=120):
    """The window's text once its first line (the heading) is `first_line`."""
    seen = []

    def shows():
        text = shown_text(s, wid)
        seen.append(text)
        return text if text.split("\n", 1)[0] == first_line else None
    try:
        return s.wait_for(shows, timeout, f"the view headed {first_line!r}")
    except AssertionError:
        raise AssertionError(f"the window never showed {first_line!r}; last: {seen[-1:]!r}") from None


def press(s, wid, *keys):
    """Keys typed into the window, which gets the focus first."""
    s.xdotool("windowfocus", "--sync", wid)
    s.xdotool("key", *keys)


class SignInThroughTheWindowTest(unittest.TestCase):
    """The real window, its page and the real commands, against the fake site and the keyring."""

    def open_window(self, run, **env):
        shell = run.start(extra_env=env)
        self.assertEqual(run.s.collector.wait("open"), {"value": None})
        return shell, open_sign_in_window(run.s, shell)

    def test_get_a_code_then_the_site_approves_and_the_window_shows_who_is_signed_in(self):
        token = new_token()
        with CloudSite([{"act": "open", "name": "open"}], token=None) as run:
            run.site.script("code", fs.device_code(user_code="WDJB-MJHT", interval=1))
            run.site.script("token", fs.pending(), fs.pending(), fs.pending(), fs.token(token))
            shell, wid = self.open_window(run)
            s = run.s
            wait_shown(s, wid, TITLE)
            press(s, wid, "Return")  # "Get a code" has the focus
            waiting = wait_shown(s, wid, "Approve this code on the website")
            self.assertEqual(waiting.split("\n"), [
                "Approve this code on the website", WAITING, "WDJB-MJHT",
                ONLY_HERE + "The code works for 10 more minutes.", f"Open {HOST}/device", "Cancel"])
            press(s, wid, "Return")  # "Open korrin.app/device" has the focus
            self.assertEqual(s.browser_urls(timeout=120), [f"https://{HOST}/device?code=WDJB-MJHT"])
            signed_in = wait_shown(s, wid, "Signed in")
            self.assertEqual(signed_in.split("\n"), ["Signed in", "Ann Lee (ann@example.org)", STAYS, "Sign out", "Done"])
            self.assertEqual(run.stored(), token)
            self.assertEqual(s.collector.wait("main-status", count=2)["state"], "signed_in")
            press(s, wid, "Return")  # "Done" closes the window
            s.wait_for(lambda: not windows_titled(s, shell, TITLE), 120, "the window to close")
            self.assertEqual(run.stored(), token)

    def test_cancel_stops_the_sign_in_and_shows_the_signed_out_view(self):
        with CloudSite([{"act": "open", "name": "open"}], token=None) as run:
            run.site.script("code", fs.device_code(interval=1))
            run.site.script("token", fs.pending())
            _, wid = self.open_window(run)
            s = run.s
            wait_shown(s, wid, TITLE)
            press(s, wid, "Return")
            wait_shown(s, wid, "Approve this code on the website")
            run.site.wait_count("/api/v1/device/token", 1)
            press(s, wid, "Tab", "Return")  # from "Open ..." to "Cancel"
            self.assertEqual(wait_shown(s, wid, TITLE).split("\n"), [TITLE, INTRO, "Get a code", "Not now"])
            polled = run.site.count("/api/v1/device/token")
            time.sleep(3)
            self.assertLessEqual(run.site.count("/api/v1/device/token"), polled + 1, "polling goes on after cancel")
            self.assertIsNone(run.stored())

    def test_a_code_that_runs_out_says_so_in_the_signed_out_view(self):
        with CloudSite([{"act": "open", "name": "open"}], token=None) as run:
            run.site.script("code", fs.device_code(interval=1, expires_in=2))
            run.site.script("token", fs.pending())
            _, wid = self.open_window(run)
            s = run.s
            wait_shown(s, wid, TITLE)
            press(s, wid, "Return")
            waiting = wait_shown(s, wid, "Approve this code on the website")
            self.assertIn(ONLY_HERE + "The code works for 1 more minute.", waiting.split("\n"))
            shown = wait_shown(s, wid, TITLE)
            self.assertEqual(shown.split("\n"), [TITLE, INTRO, "The code ran out before it was approved. Ask for a new one.",
                                                 "Get a code", "Not now"])

    def test_sign_out_with_the_site_down_signs_out_here_and_says_where_to_finish(self):
        token = new_token()
        with CloudSite([{"act": "open", "name": "open"}], token=token) as run:
            shell, wid = self.open_window(run)
            s = run.s
            self.assertEqual(wait_shown(s, wid, "Signed in").split("\n")[1], "Ann Lee (ann@example.org)")
            run.proxy.down()
            press(s, wid, "shift+Tab", "Return")  # from "Done" back to "Sign out"
            shown = wait_shown(s, wid, TITLE)
            self.assertEqual(shown.split("\n"), [TITLE, INTRO, SIGNED_OUT_UNREACHED, "Get a code", "Not now"])
            self.assertIsNone(run.stored())
            press(s, wid, "Escape")
            s.wait_for(lambda: not windows_titled(s, shell, TITLE), 120, "Escape to close the window")


if __name__ == "__main__":
    unittest.main()
