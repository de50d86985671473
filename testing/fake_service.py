"""A scripted stand-in for the web administration service on 127.0.0.1:8000.

Built on raw sockets so that a test controls every byte of every answer,
including answers no real HTTP server library would produce. The service
records every connection and every request (method, target, headers in order,
raw body, and all its bytes as they came) for the test to assert on.

A script says how to answer: either a list of handlers, one per request in
arrival order, or a callable that maps a request to its handler. A handler is
a callable handler(request, connection) that writes the answer; the helpers
below (reply, raw, hang_up, hold, ...) build the usual ones.

Run with --serve for a well-behaved service that runs until stopped; it also
serves each stored upload over TLS with its NAME.key (tls_front.py).
"""

import argparse
import itertools
import os
import secrets
import signal
import socket
import struct
import sys
import threading
import urllib.parse

HOST = "127.0.0.1"
PORT = 8000
LOGIN_PAGE = b"/login.html"
LOGIN_CALL = b"/api/auth/login"
UPLOAD_PREFIX = b"/api/cert/upload?ktype=pub&domain="

REASONS = {
    100: "Continue", 101: "Switching Protocols", 102: "Processing", 103: "Early Hints",
    200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently", 302: "Found",
    303: "See Other", 307: "Temporary Redirect", 308: "Permanent Redirect",
    400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
    500: "Internal Server Error",
}


def _bytes(value):
    return value if isinstance(value, bytes) else str(value).encode()


class Request:
    """One request as it arrived on the wire."""

    def __init__(self, connection, method, target, version, headers, body, chunked):
        self.connection = connection  # index of the TCP connection it came on
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # [(name, value)] as bytes, in order
        self.body = body
        self.chunked = chunked  # the body came with chunked transfer coding
        self.wire = b""  # every byte of the request as it arrived
        self.after_close = False  # arrived after the service had closed its side

    @property
    def path(self):
        return self.target.split(b"?", 1)[0]

    def all(self, name):
        name = name.lower()
        return [value for key, value in self.headers if key.lower() == name]

    def header(self, name):
        """The header's only value, or None when absent (two values fail)."""
        values = self.all(_bytes(name))
        if len(values) > 1:
            raise AssertionError(f"header {name!r} sent {len(values)} times: {values!r}")
        return values[0] if values else None

    def cookies(self):
        """The Cookie header as [(name, value)] in the order sent."""
        value = self.header(b"Cookie")
        if value is None:
            return []
        pairs = []
        for item in value.split(b"; "):
            name, _, val = item.partition(b"=")
            pairs.append((name, val))
        return pairs

    def __repr__(self):
        return f"<{self.method.decode()} {self.target!r} on connection {self.connection}>"


class Connection:
    """The service's end of one TCP connection, as handlers see it."""

    def __init__(self, index, sock):
        self.index = index
        self.sock = sock
        self.requests = []
        self.closed = False  # the service closed its side (fully or for writing)
        self.thread = None  # the service's reader of this connection

    def send(self, data):
        self.sock.sendall(data)

    def half_close(self):
        """Sends FIN but keeps listening, to catch requests sent onto it anyway."""
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def send_then_half_close(self, data):
        """Sends `data` with the FIN in the same segment, so that the client
        sees the end of the connection no later than the end of the answer:
        a client that still sends on it did not look, rather than lost a race."""
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        self.sock.sendall(data)
        self.half_close()
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)

    def close(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def reset(self):
        """Closes with a TCP reset instead of an orderly FIN."""
        self.closed = True
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


class ProtocolError(Exception):
    pass


class _Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.taken = []  # what until() and exactly() gave, with the markers

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buffer += data

    def until(self, marker, limit=1 << 20):
        while marker not in self.buffer:
            if len(self.buffer) > limit:
                raise ProtocolError(f"no {marker!r} within {limit} bytes")
            self._fill()
        head, _, self.buffer = self.buffer.partition(marker)
        self.taken += [head, marker]
        return head

    def exactly(self, count):
        while len(self.buffer) < count:
            self._fill()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        self.taken.append(data)
        return data


class FakeService:
    """Listens on 127.0.0.1:8000 and answers by the script it plays."""

    def __init__(self, script=(), host=HOST, port=PORT):
        self.host, self.port = host, port
        self.lock = threading.Lock()
        self.connections = []
        self.requests = []
        self.errors = []  # what the client did wrong on the wire
        self.play(script)
        self.listener = None
        self.threads = []

    def play(self, script):
        """A list of handlers (one per request) or a callable request -> handler."""
        if callable(script):
            self.route = lambda request, number: script(request)
            return
        handlers = list(script)

        def route(request, number):
            if number < len(handlers):
                return handlers[number]
            self.errors.append(f"request {number + 1} beyond the script: {request!r}")
            return hang_up()

        self.route = route

    def start(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((self.host, self.port))
        self.listener.listen(16)
        self._spawn(self._accept_loop)
        return self

    def stop(self):
        if self.listener is not None:
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()
        with self.lock:
            connections = list(self.connections)
        for connection in connections:
            if connection.sock.fileno() != -1:
                try:
                    connection.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for thread in self.threads:
            thread.join(5)
        for connection in connections:
            connection.sock.close()

    def wait_for_connections(self, timeout=30):
        """Waits until the service has read each connection to its end. Once
        the client has gone, every request it sent is then in the record, in
        the order of each connection (the record's own order is that of the
        service's readers, one a connection, which need not be the client's)."""
        with self.lock:
            connections = list(self.connections)
        for connection in connections:
            connection.thread.join(timeout)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        self.threads.append(thread)
        return thread

    def _accept_loop(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                connection = Connection(len(self.connections), sock)
                self.connections.append(connection)
                connection.thread = self._spawn(self._serve_connection, connection)

    def _serve_connection(self, connection):
        reader = _Reader(connection.sock)
        try:
            while connection.sock.fileno() != -1:
                try:
                    request = self._read_request(reader, connection)
                except EOFError:
                    if reader.buffer:
                        self.errors.append(
                            f"connection {connection.index}: incomplete request "
                            f"{reader.buffer[:200]!r}")
                    return
                with self.lock:
                    number = len(self.requests)
                    self.requests.append(request)
                    connection.requests.append(request)
                if connection.closed:
                    request.after_close = True
                    self.errors.append(f"{request!r} sent on a connection the service had closed")
                    connection.close()
                    return
                handler = self.route(request, number)
                handler(request, connection)
        except ProtocolError as error:
            self.errors.append(f"connection {connection.index}: {error}")
            connection.close()
        except OSError:
            pass  # the client went away mid-answer; what it saw is the test's business
        except Exception as error:  # a broken handler must fail the test, not hang it
            self.errors.append(f"handler failed: {error!r}")
            connection.close()

    def _read_request(self, reader, connection):
        reader.taken = []
        head = reader.until(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        parts = lines[0].split(b" ")
        if len(parts) != 3 or not parts[2].startswith(b"HTTP/"):
            raise ProtocolError(f"bad request line {lines[0]!r}")
        method, target, version = parts
        headers = []
        for line in lines[1:]:
            name, colon, value = line.partition(b":")
            if not colon or not name or name != name.strip():
                raise ProtocolError(f"bad header line {line!r}")
            headers.append((name, value.strip(b" \t")))
        request = Request(connection.index, method, target, version, headers, b"", False)
        coding = request.all(b"Transfer-Encoding")
        length = request.all(b"Content-Length")
        if coding:
            request.chunked = True
            request.body = self._read_chunked(reader)
        elif length:
            if len(length) > 1 or not length[0].isdigit():
                raise ProtocolError(f"bad Content-Length {length!r}")
            request.body = reader.exactly(int(length[0]))
        request.wire = b"".join(reader.taken)
        return request

    @staticmethod
    def _read_chunked(reader):
        body = b""
        while True:
            size = int(reader.until(b"\r\n").split(b";")[0], 16)
            if size == 0:
                while reader.until(b"\r\n"):
                    pass  # trailer fields
                return body
            body += reader.exactly(size)
            reader.until(b"\r\n")


# --- handlers -----------------------------------------------------------------

def answer_bytes(status, body=b"", headers=(), reason=None, framing="length"):
    """The bytes of one answer. framing: "length", "chunked", "close" or "none"."""
    reason = REASONS.get(status, "Whatever") if reason is None else reason
    out = [b"HTTP/1.1 %d %s\r\n" % (status, _bytes(reason))]
    for name, value in headers:
        out.append(_bytes(name) + b": " + _bytes(value) + b"\r\n")
    body = _bytes(body)
    if framing == "length":
        out.append(b"Content-Length: %d\r\n" % len(body))
    elif framing == "chunked":
        out.append(b"Transfer-Encoding: chunked\r\n")
    out.append(b"\r\n")
    if framing == "chunked":
        # Small chunks with an extension and a trailer, so the token or
        # message spans chunk boundaries.
        for start in range(0, len(body), 7):
            piece = body[start:start + 7]
            out.append(b"%x;ext=1\r\n%s\r\n" % (len(piece), piece))
        out.append(b"0\r\nX-Trailer: done\r\n\r\n")
    else:
        out.append(body)
    return b"".join(out)


def reply(status=200, body=b"", headers=(), *, reason=None, framing="length", interim=(),
          then="keep"):
    """A handler sending one answer, after any interim (1xx) answers.

    framing: "length" (Content-Length), "chunked", or "close" (no length; the
    body ends when the service closes the connection).
    then: "keep" the connection open, "close" it announced by Connection:
    close, "drop" it silently after the answer (FIN while the client thinks it
    idle), or "truncate" (declare a longer body, send what there is, close).
    """
    headers = list(headers)
    if then == "close":
        headers.append(("Connection", "close"))

    def handle(request, connection):
        for code, extra in interim:
            connection.send(answer_bytes(code, headers=extra, framing="none"))
        if then == "truncate":
            data = answer_bytes(status, headers=headers + [
                ("Content-Length", len(_bytes(body)) + 1000)], reason=reason, framing="none")
            connection.send(data + _bytes(body))
            connection.close()
            return
        data = answer_bytes(status, body, headers, reason, framing)
        if then == "drop":
            connection.send_then_half_close(data)
            return
        connection.send(data)
        if framing == "close" or then == "close":
            connection.close()

    return handle


def raw(data, then="close"):
    """Sends bytes as they are (a malformed answer), then does `then` to the
    connection: "close", "reset" or "keep"."""

    def handle(request, connection):
        connection.send(data)
        if then == "reset":
            connection.reset()
        elif then == "close":
            connection.close()

    return handle


def hang_up(reset=False):
    """Closes the connection without answering."""

    def handle(request, connection):
        connection.reset() if reset else connection.close()

    return handle


def hold(arrived, release, then):
    """Signals `arrived`, waits until the test sets `release`, then runs `then`."""

    def handle(request, connection):
        arrived.set()
        release.wait(30)
        then(request, connection)

    return handle


def page_with(token):
    return (b'<html><head><meta name="csrf-token" content="%s"></head><body>Log in</body></html>'
            % _bytes(token))


def login_page(token=None, headers=(), status=200, **options):
    """A handler answering with a login page holding `token` (a fresh one by default)."""
    return reply(status, page_with(token or new_token()), headers, **options)


LOGIN_OK = b'{"status":"ok"}'


def login_ok(headers=()):
    return reply(200, LOGIN_OK, headers)


_token_numbers = itertools.count(1)


def new_token():
    """A fresh token, unique in the process and well over 20 bytes."""
    return b"tok%05d-%s" % (next(_token_numbers), secrets.token_hex(12).encode())


# --- the well-behaved service -------------------------------------------------

class AdminService:
    """Routes requests the way a correct administration service would.

    Tokens are single-use. The login page sets a session cookie; the login
    call wants it, a valid token and the right credentials, and sets the login
    cookie; an upload wants the login cookie and a valid token. Uploads are
    kept in self.uploads and, with a store directory, written to it.
    """

    def __init__(self, user=b"admin", password=b"secret", store=None, upload_reply=None,
                 log=None, then="keep", front=None):
        self.user, self.password = _bytes(user), _bytes(password)
        self.then = then  # what every answer does to its connection, as in reply()
        self.store = store
        self.upload_reply = upload_reply  # domain -> handler, to answer an upload otherwise
        self.log = log
        self.front = front  # a TlsFront that serves each stored upload
        self.issued = []  # every token handed out, in order
        self.unused = set()
        self.sessions = set()
        self.logins = set()
        self.uploads = []  # (domain as in the target, body)
        self.lock = threading.Lock()

    def __call__(self, request):
        with self.lock:
            status, note, handler = self._route(request)
        if self.log:
            self.log(f"{request.method.decode()} {request.target.decode('latin-1')} -> "
                     f"{status} {note}")
        return handler

    def _json(self, status, message):
        body = b'{"status":"error","message":"%s"}' % message.encode()
        return status, message, reply(status, body, [("Content-Type", "application/json")],
                                      then=self.then)

    def _take_token(self, request):
        token = request.header(b"X-CSRF-Token")
        if token in self.unused:
            self.unused.discard(token)
            return True
        return False

    def _route(self, request):
        cookies = dict(request.cookies())
        if request.method == b"GET" and request.path == LOGIN_PAGE:
            token = new_token()
            self.issued.append(token)
            self.unused.add(token)
            headers = [("Content-Type", "text/html")]
            if cookies.get(b"session") not in self.sessions:
                session = secrets.token_hex(8).encode()
                self.sessions.add(session)
                headers.append(("Set-Cookie", b"session=%s; Path=/; HttpOnly" % session))
            return 200, "login page", login_page(token, headers, then=self.then)
        if request.method == b"POST" and request.target == LOGIN_CALL:
            if cookies.get(b"session") not in self.sessions:
                return self._json(403, "no session")
            if not self._take_token(request):
                return self._json(403, "invalid csrf token")
            # Latin-1 maps each byte to one character, so credentials of any
            # bytes survive the round trip.
            form = {key.encode("latin-1"): [value.encode("latin-1") for value in values]
                    for key, values in urllib.parse.parse_qs(
                        request.body.decode("latin-1"), keep_blank_values=True,
                        encoding="latin-1").items()}
            if (form.get(b"username") != [self.user] or form.get(b"password") != [self.password]):
                return self._json(401, "invalid credentials")
            login = secrets.token_hex(8).encode()
            self.logins.add(login)
            return 200, "logged in", reply(200, LOGIN_OK, [
                ("Set-Cookie", b"auth=%s; Path=/; HttpOnly" % login)], then=self.then)
        if request.method == b"POST" and request.target.startswith(UPLOAD_PREFIX):
            if cookies.get(b"auth") not in self.logins:
                return self._json(401, "not logged in")
            if not self._take_token(request):
                return self._json(403, "invalid csrf token")
            domain = request.target[len(UPLOAD_PREFIX):]
            self.uploads.append((domain, request.body))
            if self.upload_reply is not None:
                return 0, "scripted", self.upload_reply(domain)
            if self.store is not None:
                name = urllib.parse.unquote_to_bytes(domain)
                if not name or b"/" in name or name in (b".", b".."):
                    return self._json(400, "bad domain")
                with open(os.path.join(os.fsencode(self.store), name), "wb") as file:
                    file.write(request.body)
                if self.front is not None:
                    self.front.load(os.fsdecode(name), request.body)
            return 200, f"stored {len(request.body)} bytes", reply(
                200, b'{"status":"ok"}', [("Content-Type", "application/json")], then=self.then)
        return self._json(404, "not found")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--serve", action="store_true", required=True,
                        help="run a well-behaved service until interrupted")
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--store", help="directory to write uploaded certificates to")
    args = parser.parse_args()
    if args.store:
        os.makedirs(args.store, exist_ok=True)
    from tls_front import HOST as TLS_HOST, PORT as TLS_PORT, TlsFront
    log = lambda line: print(line, flush=True)  # noqa: E731
    front = TlsFront(log=log)
    admin = AdminService(os.fsencode(args.user), os.fsencode(args.password), args.store,
                         log=log, front=front)
    service = FakeService(admin).start()
    print(f"serving on http://{HOST}:{PORT}/ (user {args.user!r}) and TLS on "
          f"{TLS_HOST}:{TLS_PORT}; Ctrl-C stops", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(1):
        pass
    service.stop()
    front.stop()


if __name__ == "__main__":
    sys.exit(main())
