"""Only the app's own documents reach the shell: documents of other origins that reach the app's
windows (by a popup that went outside, by named targets, forms, data:, blob:, about:blank) get no
bridge, no flags and no answer; the app's own pages and its own blob: documents keep working."""

import http.server
import json
import threading
import unittest
from pathlib import Path

from harness import FIXTURES, Session

OUTSIDE = FIXTURES / "trust" / "outside"
SECRET = "top secret"


class OutsideSite:
    """The outside web site of the attacks, on 127.0.0.1; the same server answers as
    http://korrin.localhost:PORT, which WebKit resolves to the loopback address."""

    def __init__(self, config):
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self):
                name = self.path.split("?", 1)[0].lstrip("/")
                if name == "config.js":
                    body = f"window.CONFIG = {json.dumps(site.config)};\n".encode()
                elif name in ("evil.html", "evil.js", "steal.html", "steal.js", "opener.html", "opener.js"):
                    body = (OUTSIDE / name).read_bytes()
                else:
                    self.send_response(404)
                    self.end_headers()
                    return
                kind = "text/javascript" if name.endswith(".js") else "text/html; charset=utf-8"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                self._answer()

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self._answer()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.origin = f"http://127.0.0.1:{self.port}"
        self.korrin_localhost = f"http://korrin.localhost:{self.port}"
        self.config = dict(config, korrinLocalhost=self.korrin_localhost)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class TrustBoundaryTest(unittest.TestCase):
    def start(self, s, mode, titles=(), **config):
        """The trust fixture with a granted secret file (a launch path) and `target.txt` beside it;
        `titles` are those that the outside page of the attack "titled" gives itself in turn."""
        secret = s.tmp / "secret.txt"
        secret.write_text(SECRET)
        target = s.tmp / "target.txt"
        target.write_text("original")
        site = OutsideSite({"collector": s.collector.url, "secret": str(secret), "titles": list(titles)})
        self.addCleanup(site.close)
        root = s.web_root("trust", config=dict(config, mode=mode, secret=str(secret), target=str(target),
                                               collector=s.collector.url, outside=site.origin))
        shell = s.start_shell(root=root, args=[str(secret), str(target)])
        app = s.collector.wait("app")
        self.assertEqual(app["bridge"], "object", "the app's own page has the bridge")
        self.assertEqual(app["secret"], {"resolved": SECRET}, "the app's own page reads the granted file")
        return shell, site, secret, target

    def assert_nothing_reached(self, report):
        self.assertEqual(report["defined"], [], report)
        self.assertEqual(report["answer"], "no invoke function", report)
        self.assertNotIn("bridgeAnswer", report)

    def test_an_outside_popup_reaches_nothing_of_the_main_window(self):
        # The outside page in the app's popup has lost its opener before its first script, so each
        # route through the opener fails at once; the routes by the window's name find no window
        # from outside. Either way the app's page stays in the main window, untouched.
        by_opener = ["korrin-localhost", "replace", "outside-blob", "data", "about-blank", "history",
                     "javascript", "other-host", "meta-refresh"]
        by_name = ["form-post", "named-open"]
        for attack in by_opener + by_name:
            with self.subTest(attack=attack), Session() as s:
                shell, site, _, _ = self.start(s, "attack", attack=attack)
                self.assertTrue(s.collector.wait("opened"))
                evil = s.collector.wait("evil")
                # The outside page titles itself as the shell's sign-in; its popup names its host.
                s.wait_for(lambda: "127.0.0.1 \u2014 Sign in to korrin.app" in
                           [s.window_title(w) for w in s.window_ids(shell.pid)], 10, "the popup's title")
                self.assertTrue(evil["href"].startswith(site.origin + "/evil.html"), evil)
                self.assertFalse(evil["opener"], "the outside page has no handle on the app's window")
                done = s.collector.wait("evil-done")
                if attack in by_opener:
                    self.assertEqual(done["error"], "TypeError", done)
                else:
                    self.assertIsNone(done["error"], done)
                if attack == "named-open":
                    self.assertFalse(done["named"], "the app's window is not found by its name")
                # Only the app's page, still in the window, answers this.
                s.collector.signal("still-here")
                self.assertEqual(s.collector.wait("still-here"),
                                 {"href": s.collector.wait("app")["href"], "bridge": "object"})
                self.assertEqual(s.collector.all("stolen"), [], "no outside document reached the main window")
                self.assertEqual(len(s.collector.all("app")), 1, "the app's page stayed where it was")
                self.assertEqual(s.browser_urls(timeout=0), [], "nothing reached the main window's navigation")

    def test_an_outside_popup_shows_its_host_first_whatever_title_its_page_writes(self):
        # Each title the page sets, and what the popup's window then shows; the first differs
        # from the page's own <title>, so each change is seen to arrive.
        host = "127.0.0.1 \u2014 "
        steps = [
            ("\u202Eppa.nirrok ot ni ngiS", host + "ppa.nirrok ot ni ngiS"),
            ("Sign in to korrin.app" + "\u2800" * 400, host + "Sign in to korrin.app"),
            ("\u2800\u3164\u200B\u2066\uFEFF\u115F \u00A0", "127.0.0.1"),
            ("Sign\u2067 in to\u202D\u202E" + " " * 30 + "x" * 10000, host + "Sign in to " + "x" * 48 + "\u2026"),
        ]
        with Session() as s:
            shell, _, _, _ = self.start(s, "attack", attack="titled", titles=[title for title, _ in steps])
            self.assertTrue(s.collector.wait("opened"))
            s.collector.wait("evil")

            def popup_titles():
                return [t for t in map(s.window_title, s.window_ids(shell.pid)) if t.startswith("127.0.0.1")]

            s.wait_for(lambda: popup_titles() == [host + "Sign in to korrin.app"], 120, "the popup's first title")
            for i, (_, shown) in enumerate(steps):
                s.collector.signal(f"title-{i}")
                self.assertEqual(s.collector.wait("titled", count=i + 1), i)
                s.wait_for(lambda: popup_titles() == [shown], 120, f"the title {shown!r}")

    def test_an_own_page_with_an_opaque_origin_gets_nothing_from_the_shell(self):
        # The app's own address in the main window, so the navigation rules let it in; its
        # Content-Security-Policy sandbox gives the document an origin of its own, and only the
        # web process's check of that origin stands between it and the shell.
        with Session() as s:
            secret = s.tmp / "secret.txt"
            secret.write_text(SECRET)
            root = s.web_root("sandboxed", shell_json={"headers": {"Content-Security-Policy": "sandbox allow-scripts"}},
                              config={"secret": str(secret)})
            shell = s.start_shell(root=root, args=[str(secret)])
            seen = s.collector.wait("sandboxed")
            self.assertEqual((seen["href"], seen["origin"]), ("korrin://localhost/index.html", "null"), seen)
            self.assertEqual((seen["top"], seen["opener"]), (True, False), seen)
            self.assert_nothing_reached(seen)
            self.assertIsNone(shell.proc.poll())

    def test_the_apps_own_blob_document_keeps_the_bridge(self):
        with Session() as s:
            self.start(s, "own-blob")
            report = s.collector.wait("own-blob")
            self.assertTrue(report["href"].startswith("blob:korrin://localhost/"), report)
            self.assertEqual(report["origin"], "korrin://localhost")
            self.assertEqual((report["bridge"], report["flags"]), ("object", "object"))
            self.assertEqual(report["secret"], SECRET)

    def test_window_open_without_an_address_opens_a_blank_popup_of_the_openers_origin(self):
        with Session() as s:
            shell, _, _, _ = self.start(s, "blank-popups")
            popups = s.collector.wait("blank-popups")
            for key in ("none", "empty"):
                self.assertEqual(popups[key], {
                    "blank": "about:blank", "text": f"written {key}", "origin": "korrin://localhost", "opener": True,
                    "bridge": "undefined", "flags": "undefined", "invoke": "undefined"}, key)
            s.wait_for(lambda: len(s.window_ids(shell.pid)) == 3, 120, "the main window and two popups")
            self.assertEqual(s.browser_urls(timeout=2), [], "nothing goes to the default browser")

    def test_an_invoke_function_kept_from_an_earlier_document_reaches_nothing(self):
        with Session() as s:
            _, _, _, target = self.start(s, "stale")
            self.assertEqual(s.collector.wait("kept")["resolved"]["windowId"], "main",
                             "a popup of the same origin may call through the current document's function")
            stale = s.collector.wait("stale")
            self.assertEqual(stale["keptType"], "function")
            # The earlier document's realm is gone, so WebKit may never run the refusal's handlers.
            self.assertIn(stale["kept"], [{"rejected": "Command kr_write_file not found"}, {"resolved": "no answer"}])
            self.assertEqual(stale["own"]["resolved"]["windowId"], "main")
            self.assertEqual(target.read_text(), "original", "the kept function's write never ran")

    def test_a_page_shown_again_from_the_history_keeps_its_way_to_the_shell(self):
        with Session() as s:
            self.start(s, "back")
            self.assertEqual(s.collector.wait("third"), {"info": "main"})
            again = s.collector.wait("shown-again")
            self.assertEqual(again["info"].get("resolved", {}).get("windowId"), "main", again)

    def test_texts_with_a_nul_or_an_unpaired_surrogate_are_refused_as_unknown_or_invalid(self):
        with Session() as s:
            _, _, _, target = self.start(s, "texts")
            t = s.collector.wait("texts")
            self.assertEqual(t["nul"], {"rejected": "Command kr_info\0x not found"})
            self.assertEqual(t["surrogate"], {"rejected": "Command kr_info\ud800x not found"})
            self.assertTrue(t["nulExact"] and t["surrogateExact"], t)
            self.assertEqual(t["lowSurrogate"], {"rejected": "Command \udc00kr_info not found"})
            self.assertEqual(t["unknown"], {"rejected": "Command kr_infox not found"})
            self.assertEqual(t["pair"], {"rejected": "Command kr_info\U0001F600 not found"})
            self.assertEqual(t["info"]["resolved"]["windowId"], "main")
            invalid = t["invalidHeader"]
            self.assertIn("rejected", invalid)
            for key in ("nulInValue", "nulInValueMiddle", "surrogateInValue", "nulInName", "surrogateInName"):
                self.assertEqual(t[key], invalid, key)
            self.assertEqual(t["proxyHeaders"], {"rejected": 1}, "the proxy's exception rejects the call")
            self.assertEqual(t["afterProxy"]["resolved"]["windowId"], "main", "the page's process lives on")
            self.assertEqual(t["written"], {"resolved": "original"}, "no refused write changed the file")
            self.assertEqual(t["valid"], {"resolved": None})
            self.assertEqual(t["rewritten"], {"resolved": "changed"})
            self.assertEqual(target.read_text(), "changed")


if __name__ == "__main__":
    unittest.main()
