"""A service that refuses an upload as soon as its header has arrived, and
closes without reading the body: the refusal it sent is the upload's answer,
although the tool's send broke off."""

import socket
import threading

from fake_service import HOST, LOGIN_CALL, LOGIN_PAGE, PORT, answer_bytes, page_with
from support import USER, ToolTestCase

LOGGED_IN = b"OK: Logged in as " + USER

TOKEN = b"t" * 32
BIG = 32 << 20  # more than the loopback socket buffers hold


class EarlyRefusalService:
    """Answers every request in full, except an upload for domain "big",
    which it refuses with 413 before reading a byte of its body."""

    allow_errors = False

    def __init__(self):
        self.errors, self.requests, self.uploads, self.refused = [], [], {}, 0
        self.listener = socket.create_server((HOST, PORT))
        self.accepting = threading.Thread(target=self._accept, daemon=True)
        self.accepting.start()

    def stop(self):
        # shutdown wakes the accept below; close alone would leave it bound.
        self.listener.shutdown(socket.SHUT_RDWR)
        self.accepting.join(5)
        self.listener.close()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        with sock:
            pending = b""
            while True:
                while b"\r\n\r\n" not in pending:
                    data = sock.recv(65536)
                    if not data:
                        return
                    pending += data
                head, _, pending = pending.partition(b"\r\n\r\n")
                lines = head.split(b"\r\n")
                target = lines[0].split(b" ")[1]
                self.requests.append(target)
                length = next((int(line.split(b":", 1)[1]) for line in lines[1:]
                               if line.lower().startswith(b"content-length:")), 0)
                if target.endswith(b"domain=big"):
                    self.refused += 1
                    sock.sendall(answer_bytes(413, b"too large\n", [("Connection", "close")]))
                    return  # the unread body makes the close a reset
                while len(pending) < length:
                    pending += sock.recv(65536)
                body, pending = pending[:length], pending[length:]
                if target == LOGIN_PAGE:
                    sock.sendall(answer_bytes(200, page_with(TOKEN)))
                elif target == LOGIN_CALL:
                    sock.sendall(answer_bytes(200, b'{"status":"ok"}'))
                else:
                    self.uploads[target] = body
                    sock.sendall(answer_bytes(200, b"stored"))


class EarlyAnswerTest(ToolTestCase):
    def test_a_refusal_sent_before_the_body_was_read_is_the_answer(self):
        self.cert("big.pem", b"x" * BIG)
        self.cert("small.pem")
        service = EarlyRefusalService()
        self.services.append(service)
        self.assertRun(self.login_and_upload("big", "small"), 1, stdout=[
            LOGGED_IN, b"FAIL: big (status=413): too large", b"OK: small cert uploaded"])
        self.assertEqual(service.refused, 1)
        self.assertEqual(list(service.uploads), [b"/api/cert/upload?ktype=pub&domain=small"])
