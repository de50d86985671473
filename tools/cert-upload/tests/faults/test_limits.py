"""The tool at its limits: a certificate file larger than one read can
return.

Every case stays quick: the large file is sparse and its bytes are counted,
not kept, as they arrive."""

import os
import re

from fake_service import AdminService, FakeService, _Reader
from support import CERT_DIR, PASSWORD, USER, ToolTestCase

LOGGED_IN = b"OK: Logged in as " + USER
TWO_GIB = 2 << 30
# Ends the sparse file, so the service can tell its last bytes arrived.
FILE_END = b"\n-----END OF THE LARGE FILE-----\n"


class CountedBody:
    """A request body that was counted and discarded as it arrived: its
    length and its last bytes."""

    def __init__(self, length, tail):
        self.length, self.tail = length, tail

    def __len__(self):
        return self.length


class CountingReader(_Reader):
    """Reads a body of more than 1 MiB without keeping it."""

    def exactly(self, count):
        if count <= 1 << 20:
            return super().exactly(count)
        taken = self.buffer[:count]
        self.buffer = self.buffer[len(taken):]
        remaining, tail = count - len(taken), taken[-len(FILE_END):]
        chunk = memoryview(bytearray(4 << 20))
        while remaining:
            n = self.sock.recv_into(chunk, min(remaining, len(chunk)))
            if not n:
                raise EOFError
            remaining -= n
            tail = (tail + bytes(chunk[max(0, n - len(FILE_END)):n]))[-len(FILE_END):]
        return CountedBody(count, tail)


class CountingService(FakeService):
    def _read_request(self, reader, connection):
        reader.__class__ = CountingReader
        return super()._read_request(reader, connection)


class LargeFileTest(ToolTestCase):
    def test_a_file_larger_than_one_read_is_sent_whole(self):
        # One read returns at most 2,147,479,552 bytes on Linux: the rest of
        # the file comes with the reads after it.
        path = self.cert("a.pem", b"")
        with open(path, "r+b") as file:
            file.truncate(TWO_GIB - len(FILE_END))
            file.seek(0, os.SEEK_END)
            file.write(FILE_END)
        admin = AdminService(USER, PASSWORD)
        service = CountingService(admin).start()
        service.allow_errors = False
        self.services.append(service)

        self.assertRun(self.login_and_upload("a"), 0,
                       stdout=[LOGGED_IN, b"OK: a cert uploaded"])
        [(domain, body)] = admin.uploads
        self.assertEqual((domain, len(body), body.tail), (b"a", TWO_GIB, FILE_END))

    def test_a_file_that_reads_in_pieces_is_sent_whole(self):
        # /proc gives a page or so a read, whatever the room, and no size.
        os.symlink("/proc/self/smaps", os.path.join(CERT_DIR, "a.pem"))
        admin, _ = self.serve_admin()
        self.assertRun(self.login_and_upload("a"), 0,
                       stdout=[LOGGED_IN, b"OK: a cert uploaded"])
        [(domain, body)] = admin.uploads
        # The tool's own mappings, each one's record ending in its VmFlags line.
        records = body.count(b"\nVmFlags:")
        self.assertGreater(len(body), 3 * 4096)
        self.assertEqual(records, len(re.findall(rb"(?m)^[0-9a-f]+-[0-9a-f]+ ", body)))
        self.assertRegex(body, rb"\nVmFlags:[ a-z]*\n\Z")
