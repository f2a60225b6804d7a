"""The app URL scheme as the page meets it: fetch() from inside the page, reported to the test."""

import unittest

from harness import Session

NOSNIFF = "nosniff"


class SchemeTest(unittest.TestCase):
    # (request, status, content type, body or None to skip)
    CASES = [
        ({"url": "korrin://localhost/"}, 200, "text/html; charset=utf-8", None),
        ({"url": "korrin://localhost/style.css?v=3"}, 200, "text/css; charset=utf-8", "body { color: black; }\n"),
        ({"url": "korrin://localhost/sub/"}, 200, "text/html; charset=utf-8", "<!doctype html><p>sub index</p>\n"),
        ({"url": "korrin://localhost/dir"}, 200, "text/html; charset=utf-8", "<!doctype html><p>dir index</p>\n"),
        ({"url": "korrin://localhost/sub/mod.mjs"}, 200, "text/javascript; charset=utf-8", None),
        ({"url": "korrin://localhost/data.JSON"}, 200, "application/json; charset=utf-8", '{"ok":true}\n'),
        ({"url": "korrin://localhost/LOGO.PNG"}, 200, "image/png", None),
        ({"url": "korrin://localhost/data.tar.gz"}, 200, "application/octet-stream", None),
        ({"url": "korrin://localhost/README"}, 200, "application/octet-stream", "plain\n"),
        ({"url": "korrin://localhost/%41.js"}, 200, "text/javascript; charset=utf-8", "A\n"),
        ({"url": "korrin://localhost/style.css", "headers": {"Range": "bytes=0-3"}}, 200, "text/css; charset=utf-8",
         "body { color: black; }\n"),
        ({"url": "korrin://localhost/style.css", "method": "POST"}, 200, "text/css; charset=utf-8",
         "body { color: black; }\n"),
        ({"url": "korrin://localhost/style.css", "method": "HEAD"}, 200, "text/css; charset=utf-8", ""),
        ({"url": "korrin://localhost/.shell/account.html"}, 200, "text/html; charset=utf-8", None),
        ({"url": "korrin://localhost/.shell/account%2Ehtml"}, 200, "text/html; charset=utf-8", "not the sign-in page\n"),
        ({"url": "korrin://localhost/missing.js"}, 404, "text/plain; charset=utf-8", "Not found"),
        ({"url": "korrin://localhost/missing.js", "method": "HEAD"}, 404, "text/plain; charset=utf-8", None),
        ({"url": "korrin://localhost/sub/%2e%2e/%2e%2e/shell.json"}, 404, "text/plain; charset=utf-8", "Not found"),
        ({"url": "korrin://localhost/a%2F..%2F..%2Fshell.json"}, 404, "text/plain; charset=utf-8", "Not found"),
        ({"url": "korrin://localhost/%5C..%5Cshell.json"}, 404, "text/plain; charset=utf-8", "Not found"),
        ({"url": "korrin://localhost/style.css%00"}, 404, "text/plain; charset=utf-8", "Not found"),
        ({"url": "korrin://localhost/C:%2Fetc%2Fpasswd"}, 404, "text/plain; charset=utf-8", "Not found"),
        ({"url": "korrin://localhost/%zz"}, 404, "text/plain; charset=utf-8", "Not found"),
    ]

    def test_pages_types_and_extra_headers_reach_the_page(self):
        with Session() as s:
            config = {"mode": "scheme", "requests": [req for req, *_ in self.CASES]}
            shell_json = {"headers": {"X-B": "second", "X-A": "first", "Cache-Control": "private"}}
            s.start_shell(root=s.web_root("basic", shell_json=shell_json, config=config))
            results = s.collector.wait("scheme")
            self.assertEqual(len(results), len(self.CASES))
            for (req, status, ctype, body), got in zip(self.CASES, results):
                with self.subTest(request=req):
                    self.assertNotIn("error", got)
                    self.assertEqual(got["status"], status)
                    headers = got["headers"]
                    self.assertEqual(headers.get("content-type"), ctype)
                    self.assertEqual(headers.get("x-a"), "first")
                    self.assertEqual(headers.get("x-b"), "second")
                    if status == 200 and "account" not in req["url"]:
                        self.assertEqual(headers.get("x-content-type-options"), NOSNIFF)
                        # The extra header and the answer's own one both arrive.
                        self.assertEqual(headers.get("cache-control"), "private, no-cache")
                    if body is not None:
                        self.assertEqual(got["body"], body)

    def test_sign_in_page_is_served_for_every_method(self):
        with Session() as s:
            requests = [{"url": "korrin://localhost/.shell/account.html", "method": m} for m in ("GET", "POST")]
            s.start_shell(root=s.web_root("basic", config={"mode": "scheme", "requests": requests}))
            for got in s.collector.wait("scheme"):
                self.assertEqual(got["status"], 200)
                self.assertIn("<html", got["body"])
                self.assertNotIn("not the sign-in page", got["body"])


if __name__ == "__main__":
    unittest.main()
