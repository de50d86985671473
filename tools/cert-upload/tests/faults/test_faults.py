"""A service that misbehaves at each step of a run: every fault of the table
below at each of the four steps (the login page, the login call, a domain's
token fetch and its upload), generated, not written out case by case.

Each run logs in and uploads domains a, b and c; a fault in the domain phase
hits domain b, so a shows the run before it and c that the run goes on after
it. The expected report, requests and exit status of each case are worked out
by walking the run the way the tool must take it, step by step, from what the
fault lets through: no answer at all, or an answer whose status line and
header arrived and whose body is whatever came before the connection broke.
"""

import collections
import errno
import itertools
import os
import socket
import threading
import time

from fake_service import UPLOAD_PREFIX, AdminService, answer_bytes, hang_up, page_with, raw, reply
from support import CERT_DIR, PEM, USER, Err, ToolTestCase

LOGIN_PAGE, LOGIN_CALL = b"/login.html", b"/api/auth/login"
LOGGED_IN = b"OK: Logged in as " + USER
STEPS = ("login page", "login call", "token fetch", "upload")
DOMAINS = ("a", "b", "c")
FAULTY_DOMAIN = "b"
TEN_MIB = 10 << 20
OTHER_ORIGIN = ("127.0.0.2", 8000)


# --- the answers of a well-behaved service ------------------------------------

class Answer(collections.namedtuple("Answer", "status headers body marker")):
    """A good answer. `marker` is the part of the body the tool acts on: the
    token's content attribute of a page, the "ok" of the login answer."""

    def bytes(self, *extra_headers):
        return answer_bytes(self.status, self.body, [*self.headers, *extra_headers])

    def head(self, *extra_headers):
        """Status line and header without any framing of the body."""
        return answer_bytes(self.status, headers=[*self.headers, *extra_headers], framing="none")


_tokens = itertools.count(1)


def good_answer(step):
    if step in ("login page", "token fetch"):
        token = b"tok-%08d-%s" % (next(_tokens), b"k" * 16)
        marker = b'content="%s"' % token
        headers = [("Content-Type", "text/html")]
        if step == "login page":
            headers.append(("Set-Cookie", "sid=s1; Path=/"))
        return Answer(200, headers, b'<html><head><meta name="csrf-token" %s></head>'
                      b"<body>Log in</body></html>" % marker, marker)
    if step == "login call":
        return Answer(200, [("Set-Cookie", "auth=a1; Path=/")],
                      b'{"status":"ok","user":"admin"}', b'"ok"')
    return Answer(200, [("Content-Type", "application/json")], b'{"status":"ok","stored":1}',
                  b'"ok"')


def token_of(answer):
    return answer.marker[len(b'content="'):-1]


def send(data, then="keep"):
    def handle(request, connection):
        connection.send(data)
        if then == "close":
            connection.close()
    return handle


def corked(connection, data, fin):
    """Sends `data`, and the FIN with it when `fin`, in one segment: the
    tool sees all of it no later than the end of the answer."""
    connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
    connection.send(data)
    if fin:
        connection.half_close()
    connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)


def stop_listening(service):
    service.listener.shutdown(socket.SHUT_RDWR)
    service.listener.close()


# --- the faults ---------------------------------------------------------------

class Fault:
    """What a fault does to one step. By default the step gets one request,
    whose answer `handler` sends and of which the tool sees `seen` (None: no
    answer at all, else the status code and the body as far as it came)."""

    steps = STEPS
    contains = b""  # in the error text of a transport failure

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name

    def at_start(self, run):
        pass

    def before(self, run, answer):
        """A new handler for the answer to the request before the faulty one,
        or None to leave it as it is."""
        return None

    def handlers(self, run, answer):
        return [self.handler(run, answer)]

    def requests(self, run, method, target):
        return [(method, target)]

    def at_gate(self, run):
        """Runs while the tool waits to read domain c's certificate."""

    def new_connection(self):
        """Whether the faulty step's first request must open a connection."""
        return False

    def spoils_connection(self):
        """Whether the request after the step must open a connection."""
        return False


class NoAnswer(Fault):
    """The step's request gets no usable answer; its connection is done for.
    With `unanswered`, the connection ends before a byte of an answer: a token
    fetch (a GET on a kept-alive connection) is then sent once more, on a new
    connection, which meets the same fault."""

    def __init__(self, name, handler, unanswered=False):
        super().__init__(name)
        self.fixed_handler = handler
        self.unanswered = unanswered

    def tries(self, run):
        return 2 if self.unanswered and run.step == "token fetch" else 1

    def handlers(self, run, answer):
        return [self.fixed_handler] * self.tries(run)

    def requests(self, run, method, target):
        return [(method, target)] * self.tries(run)

    def seen(self, answer):
        return None

    def spoils_connection(self):
        return True


class Damaged(Fault):
    """An answer whose header arrives whole and whose body is cut short or
    sent oddly by `sender(answer, cut)`. `where`: "after" cuts the body just
    past the marker, "inside" cuts the marker in two, None keeps it whole."""

    def __init__(self, name, where, sender, status=200):
        super().__init__(name)
        self.where, self.sender, self.status = where, sender, status

    def cut(self, answer):
        end = answer.body.index(answer.marker)
        if self.where == "after":
            return end + len(answer.marker) + 1
        if self.where == "inside":
            return end + len(answer.marker) // 2
        return len(answer.body)

    def handler(self, run, answer):
        return self.sender(answer._replace(status=self.status), self.cut(answer))

    def seen(self, answer):
        return self.status, answer.body[:self.cut(answer)]


class Huge(Fault):
    """A 10 MiB answer: the good one behind 10 MiB of padding, or, refused, a
    500 whose body is 10 MiB with no marker at all."""

    def __init__(self, name, refused):
        super().__init__(name)
        self.refused = refused

    def grown(self, answer):
        if self.refused:
            return answer._replace(status=500, body=b"x" * (TEN_MIB - 8) + b" refused")
        return answer._replace(body=b"x" * TEN_MIB + answer.body)

    def handler(self, run, answer):
        return send(self.grown(answer).bytes())

    def seen(self, answer):
        answer = self.grown(answer)
        return answer.status, answer.body


class Refused(Fault):
    """Nothing listens when the tool connects for the step: the answer before
    it closes its connection, and the listener is gone by then. The service
    listens again while the tool waits at domain c."""

    contains = b"refused"

    def at_start(self, run):
        if run.step == "login page":
            stop_listening(run.service)

    def before(self, run, answer):
        data = answer.bytes(("Connection", "close"))

        def handle(request, connection):
            stop_listening(run.service)
            connection.send(data)
            connection.close()
        return handle

    def handlers(self, run, answer):
        return []

    def requests(self, run, method, target):
        return []

    def at_gate(self, run):
        run.service.start()

    def seen(self, answer):
        return None


class RedirectLoop(Fault):
    """Every request of the step is redirected to itself: after the tenth,
    the request has no answer."""

    def __init__(self, name, status):
        super().__init__(name)
        self.status = status

    def handlers(self, run, answer):
        loop = reply(self.status, b"again", [("Location", run.target.decode("latin-1"))])
        return [loop] * 10

    def requests(self, run, method, target):
        follow = method if self.status in (307, 308) else b"GET"
        return [(method, target)] + [(follow, target)] * 9

    def seen(self, answer):
        return None


class RedirectElsewhere(Fault):
    """A redirect to another origin, where a service stands ready: the tool
    must not go there."""

    def handler(self, run, answer):
        location = "http://%s:%d%s" % (*OTHER_ORIGIN, run.target.decode("latin-1"))
        return reply(302, b"moved", [("Location", location)])

    def seen(self, answer):
        return None


class StepOnANewConnection(Fault):
    """A fault that leaves the step itself to go well, answered in full, on a
    new connection."""

    def handler(self, run, answer):
        return send(answer.bytes())

    def seen(self, answer):
        return answer.status, answer.body

    def new_connection(self):
        return True


class BeforeTheStep(StepOnANewConnection):
    """The answer before the step is good, but leaves its kept-alive
    connection unfit for the step's request: closed by the service right
    after the answer (the FIN in the answer's last segment, so the tool has it
    before it could send again), or followed by bytes nobody asked for. The
    step itself goes well, on a new connection, and nothing is sent twice."""

    steps = STEPS[1:]

    def __init__(self, name, after=b"", fin=False):
        super().__init__(name)
        self.after, self.fin = after, fin

    def before(self, run, answer):
        data = answer.bytes() + self.after
        return lambda request, connection: corked(connection, data, self.fin)


class EndedWhileIdle(StepOnANewConnection):
    """While the tool reads domain c's certificate, the service ends the
    connection it kept alive: c's token fetch goes on a new one. (A reset
    cannot ride on an answer's last segment as a FIN can, so it is tried
    here, where the tool is known to be idle.)"""

    steps = ("token fetch",)

    def __init__(self, name, reset):
        super().__init__(name)
        self.reset = reset

    def at_gate(self, run):
        for connection in list(run.service.connections):
            if connection.closed:
                continue
            if self.reset:
                # A socket closed while the service's reader thread is blocked
                # on it stays open until that read returns; shutting its
                # reading side ends the read, so the close really resets.
                connection.sock.shutdown(socket.SHUT_RD)
                time.sleep(0.05)
                connection.reset()
            else:
                connection.half_close()
        time.sleep(0.05)  # the FIN or reset lands before the tool goes on


def reset_mid_body(answer, cut):
    def handle(request, connection):
        connection.send(answer.bytes()[:len(answer.bytes()) - len(answer.body) + cut])
        time.sleep(0.1)  # the reset comes while the tool waits for the rest
        connection.reset()
    return handle


def chunked_cut_short(answer, cut):
    body = answer.body[:cut]
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 7]), body[i:i + 7])
                      for i in range(0, len(body), 7))
    return send(answer.head(("Transfer-Encoding", "chunked")) + chunks, then="close")


def longer_than_sent(answer, cut, missing=1000):
    head = answer.head(("Content-Length", len(answer.body) + missing))
    return send(head + answer.body, then="close")


def far_longer_than_sent(answer, cut):
    """A length no client can set memory aside for."""
    return longer_than_sent(answer, cut, missing=1 << 40)


def trickle(answer, cut, seconds=2.0):
    data = answer.bytes()

    def handle(request, connection):
        connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for byte in data:
            connection.send(bytes([byte]))
            time.sleep(seconds / len(data))
    return handle


STRAY = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"

FAULTS = [
    Refused("connection refused"),
    NoAnswer("closed before any answer", hang_up(), unanswered=True),
    NoAnswer("reset before any answer", hang_up(reset=True), unanswered=True),
    NoAnswer("closed in the middle of the header", raw(b"HTTP/1.1 200 OK\r\nContent-Ty")),
    # These two leave the connection open: the tool must give it up itself.
    NoAnswer("malformed status code",
             raw(b"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", then="keep")),
    NoAnswer("not an HTTP status line", raw(b"SSH-2.0-OpenSSH_9.2p1\r\n\r\n", then="keep")),
    # A quoted string ends on its line: this chunk-size line is malformed at
    # its CRLF, whatever follows.
    NoAnswer("a quote open at a chunk line's end",
             raw(b"HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n"
                 b'5;q="a\r\nhello\r\n0\r\n\r\n', then="keep")),
    Damaged("reset in the middle of the body, past the marker", "after", reset_mid_body),
    Damaged("reset in the middle of the marker", "inside", reset_mid_body),
    Damaged("reset in the middle of a 500 answer", "after", reset_mid_body, status=500),
    Damaged("chunked body cut short past the marker", "after", chunked_cut_short),
    Damaged("chunked body cut short in the marker", "inside", chunked_cut_short),
    RedirectLoop("302 redirect loop", 302),
    RedirectLoop("307 redirect loop", 307),
    RedirectElsewhere("redirect to another origin"),
    BeforeTheStep("kept-alive connection closed before the request", fin=True),
    BeforeTheStep("stray bytes after the previous answer", after=STRAY),
    Huge("10 MiB answer", refused=False),
    Huge("10 MiB refusal", refused=True),
    Damaged("answer trickling in byte by byte", None, trickle),
    Damaged("Content-Length larger than the body, then close", None, longer_than_sent),
    Damaged("Content-Length 1 TiB larger than the body, then close", None, far_longer_than_sent),
]


# --- one run ------------------------------------------------------------------

class Gate:
    """Domain c's certificate as a FIFO: the tool's open of it blocks until
    `action` has run, which gives a fault a moment between two domains."""

    def __init__(self, path, content, action):
        os.mkfifo(path)
        self.path, self.content, self.action = path, content, action
        self.stopped = threading.Event()
        self.failure = None
        self.thread = threading.Thread(target=self._open, daemon=True)
        self.thread.start()

    def _open(self):
        try:
            while not self.stopped.is_set():
                try:
                    fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
                except OSError as error:
                    if error.errno != errno.ENXIO:  # ENXIO: no reader yet
                        raise
                    self.stopped.wait(0.005)
                    continue
                try:
                    self.action()
                    os.set_blocking(fd, True)
                    os.write(fd, self.content)
                finally:
                    os.close(fd)
                return
        except Exception as error:  # reported by the test, not lost in a thread
            self.failure = error

    def close(self):
        self.stopped.set()
        self.thread.join(10)


class Run:
    """One run of domains a, b and c with `faults` ({(step, domain): fault},
    domain None for the login steps): the service's script, and the report
    and requests the tool must produce, from one walk through the run."""

    def __init__(self, faults):
        self.faults = faults
        self.service = None
        self.step = self.target = None
        self.handlers = []  # pending: the last one may still be replaced
        self.requests = []  # (method, target) expected, in order
        self.first_of_step = {}  # (step, domain) -> index of its first request
        self.after_step = {}  # (step, domain) -> index of the first request after it
        self.tokens = {}  # target of a POST -> token of the page before it
        self.stdout, self.stderr, self.status = [], [], 0
        self._previous = None  # (answer, index in handlers) of the last exchange
        self._walk()

    def _exchange(self, step, domain, method, target):
        """The good answer of one step, and what of it the tool sees: None or
        (status, body)."""
        answer = good_answer(step)
        fault = self.faults.get((step, domain))
        self.first_of_step[(step, domain)] = len(self.requests)
        if fault is None:
            handlers, requests, seen = [send(answer.bytes())], [(method, target)], (
                answer.status, answer.body)
        else:
            self.step, self.target = step, target
            if self._previous is not None:
                previous, index = self._previous
                self.handlers[index] = fault.before(self, previous) or self.handlers[index]
            handlers = fault.handlers(self, answer)
            requests = fault.requests(self, method, target)
            seen = fault.seen(answer)
        self._previous = (answer, len(self.handlers) + len(handlers) - 1) if handlers else None
        self.handlers += handlers
        self.requests += requests
        self.after_step[(step, domain)] = len(self.requests)
        return answer, seen

    def _walk(self):
        answer, seen = self._exchange("login page", None, b"GET", LOGIN_PAGE)
        if seen is None:
            return self._end(Err(b"FAIL: fetching login page: ", self._contains("login page")))
        if answer.marker not in seen[1]:
            return self._end(b"FAIL: could not extract CSRF token")
        self.tokens[LOGIN_CALL] = token_of(answer)

        answer, seen = self._exchange("login call", None, b"POST", LOGIN_CALL)
        if seen is None:
            return self._end(Err(b"FAIL: login request: ", self._contains("login call")))
        status, body = seen
        if status != 200 or answer.marker not in body:
            return self._end(b"FAIL: login failed (status=%d): %s" % (status, body.strip()))
        self.stdout.append(LOGGED_IN)

        for domain in DOMAINS:
            name = domain.encode()
            answer, seen = self._exchange("token fetch", domain, b"GET", LOGIN_PAGE)
            if seen is None:
                self.stdout.append(Err(b"WARN: %s csrf fetch failed: " % name,
                                       self._contains("token fetch", domain)))
                continue
            if answer.marker not in seen[1]:
                self.stdout.append(b"WARN: %s no CSRF token" % name)
                continue
            target = UPLOAD_PREFIX + name
            self.tokens[target] = token_of(answer)
            answer, seen = self._exchange("upload", domain, b"POST", target)
            if seen is None:
                self.stdout.append(Err(b"WARN: %s upload failed: " % name,
                                       self._contains("upload", domain)))
                self.status = 1
            elif seen[0] == 200:
                self.stdout.append(b"OK: %s cert uploaded" % name)
            else:
                self.stdout.append(b"FAIL: %s (status=%d): %s" % (name, seen[0], seen[1].strip()))
                self.status = 1

    def _contains(self, step, domain=None):
        return self.faults[(step, domain)].contains

    def _end(self, line):
        self.stderr.append(line)
        self.status = 1

    def at_gate(self):
        for fault in self.faults.values():
            fault.at_gate(self)


def certificate(domain):
    return PEM + b"for " + domain.encode() + b"\n"


class FaultTestCase(ToolTestCase):
    def play(self, run, **popen):
        """Serves `run`'s script, runs the tool on a, b and c, and checks the
        requests the service saw; gives the tool's result for the report."""
        for domain in DOMAINS[:-1]:
            self.cert(domain + ".pem", certificate(domain))
        gate = Gate(os.path.join(os.fsencode(CERT_DIR), b"c.pem"), certificate("c"), run.at_gate)
        self.addCleanup(gate.close)
        other = self.serve([], *OTHER_ORIGIN)
        run.service = service = self.serve(run.handlers)
        for fault in run.faults.values():
            fault.at_start(run)
        result = self.login_and_upload(*DOMAINS, **popen)
        gate.close()
        self.assertIsNone(gate.failure)

        context = f"\nresult {result}"
        self.assertTargets(run.requests)
        self.assertEqual(other.connections, [], "followed a redirect to another origin")
        for request in service.requests:
            if request.method != b"POST":
                continue
            # A POST repeated by a 307 carries its token and body again.
            self.assertEqual(request.header(b"X-CSRF-Token"), run.tokens[request.target],
                             f"{request!r}{context}")
            if request.target.startswith(UPLOAD_PREFIX):
                domain = request.target[len(UPLOAD_PREFIX):].decode()
                self.assertEqual(request.body, certificate(domain), f"{request!r}{context}")
                self.assertIn((b"auth", b"a1"), request.cookies(), f"{request!r}{context}")
            else:
                self.assertIn((b"sid", b"s1"), request.cookies(), f"{request!r}{context}")
        for key, fault in run.faults.items():
            first, after = run.first_of_step[key], run.after_step[key]
            if fault.new_connection():
                self.assertNotEqual(service.requests[first].connection,
                                    service.requests[first - 1].connection,
                                    f"{fault} at {key}: connection reused{context}")
            if fault.spoils_connection() and after < len(service.requests):
                self.assertNotEqual(service.requests[after].connection,
                                    service.requests[after - 1].connection,
                                    f"{fault} at {key}: connection reused after it{context}")
        return result


class FaultTableTest(FaultTestCase):
    def test_each_fault_at_each_step(self):
        for fault in FAULTS:
            for step in fault.steps:
                domain = FAULTY_DOMAIN if step in STEPS[2:] else None
                with self.case(f"{fault} at the {step}"):
                    run = Run({(step, domain): fault})
                    result = self.play(run)
                    self.assertRun(result, run.status, stdout=run.stdout, stderr=run.stderr)


class IdleConnectionTest(FaultTestCase):
    def test_connection_ended_while_the_tool_is_idle(self):
        for fault in (EndedWhileIdle("closed", reset=False), EndedWhileIdle("reset", reset=True)):
            with self.case(fault.name):
                run = Run({("token fetch", "c"): fault})
                result = self.play(run)
                self.assertRun(result, run.status, stdout=run.stdout, stderr=run.stderr)


def by_name(name):
    return next(fault for fault in FAULTS if fault.name == name)


class StreamsTest(FaultTestCase):
    """Standard streams closed at start or leading into a broken pipe, in runs
    whose faults make the tool open a new connection after each: every domain
    is still tried, and the exit status is still right. A stream that is
    still open still gets its lines."""

    RUNS = {
        "domain phase": {
            ("upload", "a"): by_name("reset before any answer"),
            ("token fetch", "b"): by_name("malformed status code"),
            ("upload", "c"): by_name("chunked body cut short past the marker"),
        },
        "login phase": {("login call", None): by_name("closed before any answer")},
    }
    # How the streams reach the tool: each closed by the shell that starts it,
    # or a pipe whose reader is gone, so each write gets EPIPE (or SIGPIPE).
    STREAMS = ["0<&- 1>&- 2>&-", "0<&-", "1>&-", "2>&-", "1>&- 2>&-", "stdout", "stderr"]

    def test_every_domain_is_tried_whatever_the_streams(self):
        for run_name, faults in self.RUNS.items():
            for streams in self.STREAMS:
                with self.case(run_name, streams=streams):
                    run = Run(faults)
                    popen, broken = {}, None
                    if streams in ("stdout", "stderr"):
                        reader, broken = os.pipe()
                        os.close(reader)
                        popen[streams] = broken
                    else:
                        popen["prefix"] = ["sh", "-c", f'exec "$0" "$@" {streams}']
                    try:
                        result = self.play(run, **popen)
                    finally:
                        if broken is not None:
                            os.close(broken)
                    lost = {"stdout": "stdout" in streams or "1>&-" in streams,
                            "stderr": "stderr" in streams or "2>&-" in streams}
                    self.assertRun(result._replace(stdout=result.stdout or b"",
                                                   stderr=result.stderr or b""), run.status,
                                   stdout=[] if lost["stdout"] else run.stdout,
                                   stderr=[] if lost["stderr"] else run.stderr)


# --- a kept-alive connection that the service ends as the next request comes --

STALE_TOKEN = b"stale-token-of-a-408-page-" + b"s" * 8


COOKIE_408 = (b"c408", b"1")


def answer_408(then, cookie=False):
    """A 408 whose page holds a token that must not be used, then `then`:
    "close" at once, "later" 1 ms after the answer, or "keep". With `cookie`,
    it sets COOKIE_408."""
    body = page_with(STALE_TOKEN)

    def handle(request, connection):
        headers = [("Connection", "close")] if then == "close" else []
        if cookie:
            headers.append(("Set-Cookie", b"%s=%s; Path=/" % COOKIE_408))
        connection.send(answer_bytes(408, body, headers, reason="Request Timeout"))
        if then == "close":
            connection.close()
        elif then == "later":
            time.sleep(0.001)
            connection.close()
    return handle


class DeadOnReuse(Fault):
    """The step's request goes out on the connection kept alive since the
    answer before it, and the service ends that connection instead of
    answering (a token fetch), or answers 408 (any request): the request is
    sent once more, on a new connection, whose answer is the step's. With
    `cookie`, the 408 sets COOKIE_408, which the second copy carries."""

    steps = ("token fetch",)

    def __init__(self, name, handler, cookie=False):
        super().__init__(name)
        self.dead = handler
        self.cookie = cookie

    def handlers(self, run, answer):
        return [self.dead, send(answer.bytes())]

    def requests(self, run, method, target):
        return [(method, target)] * 2

    def seen(self, answer):
        return answer.status, answer.body


class Answered408(Fault):
    """The step's request, the first request of the run, is answered 408:
    that is its answer, and nothing is sent again."""

    steps = ("login page",)

    def __init__(self, name, then):
        super().__init__(name)
        self.then = then

    def handler(self, run, answer):
        if run.step == "login page":  # a page with the token, so the run goes on
            return send(answer._replace(status=408).bytes())
        return answer_408(self.then)

    def seen(self, answer):
        is_page = answer.marker.startswith(b'content="')
        return 408, answer.body if is_page else page_with(STALE_TOKEN)


class Answered408OnANewConnection(Answered408):
    """The answer before the step ends its connection (Connection: close),
    and the service answers the step's request, a POST, 408 on the new one:
    no connection was reused, so that is its answer."""

    steps = ("login call", "upload")

    def before(self, run, answer):
        return send(answer.bytes(("Connection", "close")), then="close")

    def new_connection(self):
        return True


class HungUpOnANewConnection(NoAnswer):
    """The answer before the token fetch ends its connection (Connection:
    close), and the service hangs up on the fetch on the new one: no
    connection was reused, so the fetch is not sent again."""

    steps = ("token fetch",)

    def before(self, run, answer):
        return send(answer.bytes(("Connection", "close")), then="close")

    def tries(self, run):
        return 1

    def new_connection(self):
        return True


DEAD_ON_REUSE = [
    DeadOnReuse("closed as the request arrives", hang_up()),
    DeadOnReuse("reset as the request arrives", hang_up(reset=True)),
    DeadOnReuse("408, then closed", answer_408("close")),
    DeadOnReuse("408, then closed 1 ms later", answer_408("later")),
    DeadOnReuse("408 on a connection kept alive", answer_408("keep")),
    DeadOnReuse("408 setting a cookie, then closed", answer_408("close", cookie=True),
                cookie=True),
]
# A 408 says the service did not read the request (RFC 9110, 15.5.9): for
# the idle timeout that crosses a POST on its way, too.
TIMED_OUT_ON_REUSE = [fault for fault in DEAD_ON_REUSE if "408" in fault.name]


class ReusedConnectionTest(FaultTestCase):
    def check_sent_once_more(self, run, key, fault):
        """The step's first copy went on the kept-alive connection and its
        second on a new one, with the same Cookie field, and with the 408's
        cookie in it from then on when the 408 set one."""
        requests = run.service.requests
        first = run.first_of_step[key]
        dead, again = requests[first], requests[first + 1]
        self.assertEqual(dead.connection, requests[first - 1].connection,
                         "the first copy went on the kept-alive connection")
        self.assertEqual(
            [r for r in requests[:first + 1] if r.connection == again.connection],
            [], "the second copy went on a new connection")
        self.assertNotIn(STALE_TOKEN, [r.header(b"X-CSRF-Token") for r in requests])
        added = [COOKIE_408] if fault.cookie else []
        self.assertEqual(again.cookies(), dead.cookies() + added,
                         "the second copy carries the first one's cookies")
        for request in requests:
            self.assertEqual(COOKIE_408 in request.cookies(),
                             fault.cookie and requests.index(request) > first,
                             f"{request!r}: the 408's cookie from the second copy on")

    def test_a_token_fetch_on_a_dead_kept_alive_connection_is_sent_once_more(self):
        # After the login answer (domain a) and after an upload answer (b).
        for fault in DEAD_ON_REUSE:
            for domain in ("a", "b"):
                with self.case(fault.name, after="login" if domain == "a" else "upload"):
                    run = Run({("token fetch", domain): fault})
                    result = self.play(run)
                    self.assertRun(result, 0, stdout=[LOGGED_IN, *(
                        b"OK: %s cert uploaded" % d.encode() for d in DOMAINS)])
                    self.check_sent_once_more(run, ("token fetch", domain), fault)

    def test_a_post_answered_408_on_a_kept_alive_connection_is_sent_once_more(self):
        # The service's idle timeout crossing the login call or an upload:
        # it closed the connection without reading the request.
        for fault in TIMED_OUT_ON_REUSE:
            for key in (("login call", None), ("upload", FAULTY_DOMAIN)):
                with self.case(fault.name, step=key[0]):
                    run = Run({key: fault})
                    result = self.play(run)
                    self.assertRun(result, 0, stdout=[LOGGED_IN, *(
                        b"OK: %s cert uploaded" % d.encode() for d in DOMAINS)])
                    self.check_sent_once_more(run, key, fault)

    def test_a_post_or_a_request_on_a_new_connection_is_never_sent_again(self):
        faults = [
            NoAnswer("closed as the request arrives", hang_up(), unanswered=True),
            NoAnswer("reset as the request arrives", hang_up(reset=True), unanswered=True),
        ]
        # The first request of the run is the table's own case for these two.
        cases = [(fault, step) for fault in faults for step in ("login call", "upload")]
        cases += [(Answered408("408, then closed", "close"), "login page"),
                  (Answered408("408 on a connection kept alive", "keep"), "login page")]
        cases += [(Answered408OnANewConnection("408 on a new connection, " + then, then), step)
                  for then in ("close", "keep") for step in ("login call", "upload")]
        cases += [(HungUpOnANewConnection("closed on a new connection", hang_up()), "token fetch"),
                  (HungUpOnANewConnection("reset on a new connection", hang_up(reset=True)),
                   "token fetch")]
        for fault, step in cases:
            with self.case(fault.name, step=step):
                domain = FAULTY_DOMAIN if step in ("token fetch", "upload") else None
                run = Run({(step, domain): fault})
                result = self.play(run)
                self.assertRun(result, run.status, stdout=run.stdout, stderr=run.stderr)
                self.assertEqual(run.status, 0 if step in ("login page", "token fetch") else 1)
                posts = [(r.method, r.target) for r in run.service.requests
                         if r.method == b"POST"]
                self.assertEqual(len(posts), len(set(posts)), "a POST sent twice")


class DoomedAfterAnswer:
    """The administration service, except that the login answer and every
    upload answer end their connection 1 ms later: a request that arrives on
    it before then is not answered, and the connection is closed."""

    def __init__(self):
        self.admin = AdminService(USER, b"secret")
        self.doomed = set()  # connections past such an answer
        self.dead_requests = []

    def __call__(self, request):
        if request.connection in self.doomed:
            self.dead_requests.append(request)
            return hang_up()
        handler = self.admin(request)
        if request.method != b"POST":
            return handler

        def handle(request, connection):
            handler(request, connection)
            self.doomed.add(connection.index)
            threading.Timer(0.001, self._end, (connection,)).start()
        return handle

    @staticmethod
    def _end(connection):
        # The FIN, without marking the connection closed: a request that
        # crossed it is the tool's to retry, not a fault of the tool.
        try:
            connection.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class DoomedConnectionTest(FaultTestCase):
    def test_a_close_1_ms_after_each_answer_loses_no_domain(self):
        domains = [f"d{i}" for i in range(8)]
        for domain in domains:
            self.cert(domain + ".pem", certificate(domain))
        doomed = DoomedAfterAnswer()
        service = self.serve(doomed)
        result = self.login_and_upload(*domains)
        self.assertRun(result, 0, stdout=[LOGGED_IN, *(
            b"OK: %s cert uploaded" % d.encode() for d in domains)])
        self.assertEqual([d for d, _ in doomed.admin.uploads], [d.encode() for d in domains])
        # A request can reach a dying connection's reader after the tool has
        # gone on (the tool saw the end first): only once each connection has
        # been read to its end is the record whole, and only each
        # connection's own order is the tool's.
        service.wait_for_connections()
        # Each token fetch that met a dying connection went once more, as the
        # first request on the tool's next connection; nothing else was sent
        # twice.
        for dead in doomed.dead_requests:
            self.assertEqual(dead.method, b"GET")
            self.assertIs(service.connections[dead.connection].requests[-1], dead)
            again = service.connections[dead.connection + 1].requests[0]
            self.assertEqual((again.method, again.target), (b"GET", dead.target))
            self.assertEqual(again.cookies(), dead.cookies())
        posts = [r.target for r in service.requests if r.method == b"POST"]
        self.assertEqual(len(posts), len(set(posts)))


# --- a request of which the tool could write nothing, or only a part ----------

# The tool's sendmsg calls, one a request: the login page (1), then the
# login call and each domain's token fetch and upload, all on the connection
# kept alive since the first.
SENDS = {2: "login call", 3: "token fetch", 4: "upload"}


def refused_send(number):
    """A prefix that runs the tool with its `number`th sendmsg failing as a
    reset connection fails it, before the kernel has taken a byte."""
    return ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=sendmsg",
            "-e", f"inject=sendmsg:error=ECONNRESET:when={number}"]


class CutMidUpload:
    """The administration service, except that after the token page for the
    second domain's upload it reads the first 64 KiB of that upload and
    resets the connection."""

    def __init__(self):
        self.admin = AdminService(USER, b"secret")
        self.pages = 0

    def __call__(self, request):
        handler = self.admin(request)
        if request.method != b"GET":
            return handler
        self.pages += 1
        if self.pages != 3:
            return handler

        def handle(request, connection):
            handler(request, connection)
            taken = 0
            while taken < 1 << 16:
                data = connection.sock.recv(1 << 16)
                if not data:
                    break
                taken += len(data)
            connection.reset()
        return handle


class UnsentRequestTest(FaultTestCase):
    def test_a_request_not_written_on_a_kept_alive_connection_goes_on_a_new_one(self):
        # The service cannot have seen a request of which not a byte left the
        # tool: on a reused connection it is sent once more, on a new one.
        # (The injected failure leaves the connection open: the tool must not
        # wait on it for an answer either.)
        domains = ("a", "b")
        for number, step in SENDS.items():
            with self.case(step, sendmsg=number):
                for domain in domains:
                    self.cert(domain + ".pem", certificate(domain))
                admin = AdminService(USER, b"secret")
                service = self.serve(admin)
                result = self.login_and_upload(*domains, prefix=refused_send(number),
                                               env={"ASAN_OPTIONS": "detect_leaks=0"})
                self.assertRun(result, 0, stdout=[LOGGED_IN, *(
                    b"OK: %s cert uploaded" % d.encode() for d in domains)])
                self.assertEqual([d for d, _ in admin.uploads], [d.encode() for d in domains])
                requests = service.requests
                self.assertEqual(len(requests), 2 + 2 * len(domains), "a request sent twice")
                again = requests[number - 1]
                self.assertNotIn(again.connection, [r.connection for r in requests[:number - 1]],
                                 "the request went again on a new connection")

    def test_a_post_written_in_part_is_never_sent_again(self):
        # The first 64 KiB of b's upload reached the service before it reset
        # the connection: the service may have acted on it.
        self.cert("a.pem", certificate("a"))
        self.cert("b.pem", PEM + b"x" * (32 << 20))
        self.cert("c.pem", certificate("c"))
        cut = CutMidUpload()
        service = self.serve(cut)
        result = self.login_and_upload(*DOMAINS)
        self.assertRun(result, 1, stdout=[LOGGED_IN, b"OK: a cert uploaded",
                                          Err(b"WARN: b upload failed: ", b"send request"),
                                          b"OK: c cert uploaded"])
        self.assertEqual([d for d, _ in cut.admin.uploads], [b"a", b"c"])
        service.wait_for_connections()
        self.assertEqual([(r.method, r.target) for r in service.requests][-2:],
                         [(b"GET", LOGIN_PAGE), (b"POST", UPLOAD_PREFIX + b"c")])
