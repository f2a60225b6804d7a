"""Real HTTPS on loopback for tests: a certificate authority made by the test run, server
certificates for given host names, and a threaded HTTPS server.

Python standard library plus the `openssl` command. Nothing here knows about the shell: a program
under test trusts the authority through OpenSSL's own `SSL_CERT_FILE` (give it `ca.cert_path`).

    with tempfile.TemporaryDirectory() as tmp:
        ca = CertificateAuthority(Path(tmp))
        cert, key = ca.issue(["example.org", "127.0.0.1"])

        class Hello(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"hi")

        with HttpsServer(Hello, cert, key) as server:
            urllib.request.urlopen(server.url + "/", context=ca.client_context())

Host names that are IP addresses go into the certificate as IP entries, the others as DNS
entries. The server does each TLS handshake on the request's own thread, so a client that stalls
its handshake holds up nobody else.
"""

import http.server
import ipaddress
import socket
import ssl
import subprocess
import threading
from pathlib import Path


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class CertificateAuthority:
    """A fresh authority (EC P-256 key, valid two days) in `folder`."""

    def __init__(self, folder, name="Test certificate authority"):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.cert_path = self.folder / "ca.pem"
        self.key_path = self.folder / "ca.key"
        self._issued = 0
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", str(self.key_path), "-out", str(self.cert_path), "-days", "2",
                 "-subj", f"/CN={name}",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.folder)

    def issue(self, hosts):
        """(certificate path, key path) of a server certificate naming every host in `hosts`."""
        self._issued += 1
        base = self.folder / f"server-{self._issued}"
        names = []
        for host in hosts:
            try:
                ipaddress.ip_address(host)
                names.append(f"IP:{host}")
            except ValueError:
                names.append(f"DNS:{host}")
        ext = base.with_suffix(".ext")
        ext.write_text(f"subjectAltName={','.join(names)}\nbasicConstraints=CA:FALSE\n"
                       "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        key, csr, cert = base.with_suffix(".key"), base.with_suffix(".csr"), base.with_suffix(".pem")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", str(key), "-out", str(csr), "-subj", f"/CN={hosts[0]}", cwd=self.folder)
        _openssl("x509", "-req", "-in", str(csr), "-CA", str(self.cert_path), "-CAkey", str(self.key_path),
                 "-set_serial", str(1000 + self._issued), "-days", "2", "-extfile", str(ext),
                 "-out", str(cert), cwd=self.folder)
        return cert, key

    def client_context(self):
        """An SSL context for Python clients that trusts only this authority."""
        return ssl.create_default_context(cafile=str(self.cert_path))


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, address, handler, context):
        self.context = context
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        # On the request's own thread: the handshake of one client never blocks the accept loop.
        try:
            # Each answer goes out in several writes (head, then body): without this, every write
            # after the first waits for the client's delayed acknowledgement.
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            request.settimeout(30)
            tls = self.context.wrap_socket(request, server_side=True)
            tls.settimeout(None)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass  # clients that hang up mid-answer are part of the tests


class HttpsServer:
    """Serves `handler` (a BaseHTTPRequestHandler class) over TLS on `host`, a free port unless
    given. Use as a context manager, or call `close()`."""

    def __init__(self, handler, cert, key, host="127.0.0.1", port=0):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(cert), str(key))
        self.server = _Server((host, port), handler, context)
        self.host = host
        self.port = self.server.server_address[1]
        self.url = f"https://{host}:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]
