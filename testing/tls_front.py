"""The TLS side of the development services, served as the real service
serves it: on 127.0.0.1:8443, each name's certificate from its certificate
store, chosen by SNI (the exact name, else the wildcard of its parent domain).

A name's certificate is the chain last uploaded for it, with the private key
that lies beside it in the certificate directory as NAME.key. It is loaded
when the upload is accepted. An upload whose certificate does not match the
key found there changes nothing that is served (the name keeps the pair it
had, or stays unserved) and is only logged: the upload itself was answered
200, as a real service may answer it.
"""

import os
import socket
import ssl
import tempfile
import threading

HOST, PORT = "127.0.0.1", 8443
CERT_DIR = "/opt/quorvane/config/webadmin/conf/certs"


class TlsFront:
    """Serves each loaded name's certificate until stop()."""

    def __init__(self, cert_dir=CERT_DIR, log=print, host=HOST, port=PORT):
        self.cert_dir = cert_dir
        self.log = log
        self.contexts = {}  # name -> SSLContext with that name's pair
        self.lock = threading.Lock()
        self.default = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.default.sni_callback = self._choose
        self.listener = socket.create_server((host, port), reuse_port=False)
        self.listener.settimeout(0.2)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def load(self, name, chain):
        """Serves CHAIN (the uploaded bytes) for NAME with NAME.key; returns
        whether it is served now. NAME is the upload's domain as text."""
        if not name or "/" in name or name in (".", "..") or "\0" in name:
            self.log(f"TLS: {name!r} is no file name; not served")
            return False
        key = os.path.join(self.cert_dir, name + ".key")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        # load_cert_chain reads files only; the chain goes through one that
        # lives only while it is read.
        with tempfile.NamedTemporaryFile(prefix="tls-front-", suffix=".pem") as file:
            file.write(chain)
            file.flush()
            try:
                context.load_cert_chain(file.name, key)
            except FileNotFoundError:
                self.log(f"TLS: {name}: no {key}; the new certificate is not served")
                return False
            except (ssl.SSLError, OSError) as error:
                self.log(f"TLS: {name}: the new certificate does not match {key} ({error}); "
                         "it is not served")
                return False
        with self.lock:
            self.contexts[name] = context
        self.log(f"TLS: {name}: serving the uploaded certificate")
        return True

    def _lookup(self, server_name):
        with self.lock:
            if server_name in self.contexts:
                return self.contexts[server_name]
            _, dot, parent = server_name.partition(".")
            return self.contexts.get("*." + parent) if dot and parent else None

    def _choose(self, connection, server_name, _context):
        context = self._lookup(server_name or "")
        if context is None:
            return ssl.ALERT_DESCRIPTION_UNRECOGNIZED_NAME
        connection.context = context
        return None

    def _accept(self):
        while not self.stopping.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._answer, args=(client,), daemon=True).start()

    def _answer(self, client):
        client.settimeout(10)
        try:
            with self.default.wrap_socket(client, server_side=True) as tls:
                # As a web server answers: a request first, and a client that
                # closes after the handshake (a handshake check) gets no answer.
                request = b""
                while b"\r\n\r\n" not in request and len(request) < 65536:
                    data = tls.recv(4096)
                    if not data:
                        return
                    request += data
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        except (ssl.SSLError, OSError):
            pass

    def stop(self):
        self.stopping.set()
        self.listener.close()
        self.thread.join()
