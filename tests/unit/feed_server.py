"""An HTTPS server on 127.0.0.1 for the update component's tests, with a certificate authority
of its own. Serves the files of FOLDER by path, and:

    /truncate/NAME   announces the whole size of NAME but sends only half of it, then hangs up
    /status/NNN      answers with status NNN and no body
    /redirect/PATH   answers 302 with the Location /PATH
    /to-http/PATH    answers 302 with the Location http://127.0.0.1:PORT/PATH

Every requested path is appended to FOLDER/requests.log. Prints the port and the authority's
certificate path on one line, then serves until its standard input closes (so it ends with the
test that started it).

    python3 feed_server.py FOLDER
"""

import http.server
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from tls_fixture import CertificateAuthority, HttpsServer  # noqa: E402

root = Path(sys.argv[1])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(root / "requests.log", "a") as log:
            log.write(self.path + "\n")
        if self.path.startswith("/status/"):
            self.send_response(int(self.path[len("/status/"):]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        for prefix, target in (("/redirect/", "/"), ("/to-http/", f"http://127.0.0.1:{self.server.server_address[1]}/")):
            if self.path.startswith(prefix):
                self.send_response(302)
                self.send_header("Location", target + self.path[len(prefix):])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        truncate = self.path.startswith("/truncate/")
        name = self.path[len("/truncate/"):] if truncate else self.path.lstrip("/")
        file = root / name.split("?")[0]
        if not file.is_file():
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = file.read_bytes()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[: len(body) // 2] if truncate else body)
        if truncate:
            self.close_connection = True


with tempfile.TemporaryDirectory() as tmp:
    ca = CertificateAuthority(Path(tmp))
    cert, key = ca.issue(["127.0.0.1"])
    with HttpsServer(Handler, cert, key) as server:
        print(server.port, ca.cert_path, flush=True)
        sys.stdin.read()
