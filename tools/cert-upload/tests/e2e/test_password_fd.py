"""The password from a descriptor: CERT_UPLOAD_PASSWORD_FD names it, the tool
reads its first line, closes it, and leaves the password operand unused."""

import errno
import fcntl
import os
import subprocess
import threading

from fake_service import LOGIN_CALL, AdminService, hold, login_ok, login_page
from support import LOGIN_TARGETS, SCRATCH_ROOT, USER, Result, ToolTestCase

VARIABLE = "CERT_UPLOAD_PASSWORD_FD"
LOGGED_IN = b"OK: Logged in as admin"
SKIPPED = b"SKIP: nofile (no cert file)"
BAD_DESCRIPTOR = (b"Usage: CERT_UPLOAD_PASSWORD_FD must be the number of a descriptor "
                  b"open for reading")
TOO_LONG = b"Usage: the password on CERT_UPLOAD_PASSWORD_FD must be at most 65536 bytes"
MAX_PASSWORD = 65536
# Every byte value but the line feed, which ends the password.
EVERY_BYTE_BUT_LF = bytes(byte for byte in range(256) if byte != 0x0A)
# Above the descriptors a wrapper around the tool may use for itself (a
# valgrind run's report goes to 9).
LOWEST_DESCRIPTOR = 20


def pipe_holding(data, keep_open=False, lowest=LOWEST_DESCRIPTOR):
    """The read end of a pipe that holds `data`, as a descriptor number of at
    least `lowest`; with keep_open, also the write end, still open, so the
    reader sees no end after the data."""
    read_end, write_end = os.pipe()
    os.write(write_end, data)
    moved = fcntl.fcntl(read_end, fcntl.F_DUPFD_CLOEXEC, lowest)
    os.close(read_end)
    read_end = moved
    if keep_open:
        return read_end, write_end
    os.close(write_end)
    return read_end, None


class PasswordDescriptorTest(ToolTestCase):
    def run_with_descriptor(self, data, operand=b"-", stdin=False, keep_open=False,
                            lowest=LOWEST_DESCRIPTOR):
        """Runs the tool with `data` in a pipe that the variable names: standard
        input, or a descriptor of the pipe's own number."""
        read_end, write_end = pipe_holding(data, keep_open, lowest)
        try:
            if stdin:
                return self.run_tool(USER, operand, "nofile", env={VARIABLE: "0"},
                                     stdin=read_end)
            return self.run_tool(USER, operand, "nofile", env={VARIABLE: str(read_end)},
                                 pass_fds=(read_end,))
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)

    def test_the_password_is_the_descriptors_first_line(self):
        cases = [
            # name, what the descriptor holds, the password the service wants,
            # how it is passed
            ("a line", b"secret\n", b"secret", {}),
            ("no line feed at the end", b"secret", b"secret", {}),
            ("only the first line", b"secret\nsecond line\n", b"secret", {}),
            ("an empty line", b"\nsecret\n", b"", {}),
            ("an empty descriptor", b"", b"", {}),
            ("a carriage return is a byte of it", b"secret\r\n", b"secret\r", {}),
            ("every byte value but the line feed", EVERY_BYTE_BUT_LF + b"\nrest",
             EVERY_BYTE_BUT_LF, {}),
            ("the longest, more than a pipe holds at once", b"p" * MAX_PASSWORD + b"\n",
             b"p" * MAX_PASSWORD, {}),
            ("standard input", b"secret\n", b"secret", {"stdin": True}),
            ("a descriptor over 100", b"secret\n", b"secret", {"lowest": 100}),
            ("a writer that stays open is not waited for", b"secret\n", b"secret",
             {"keep_open": True}),
        ]
        for name, data, password, how in cases:
            with self.case(name):
                self.serve(AdminService(USER, password))
                if len(data) > 65536:  # more than the pipe holds: written as it is read
                    self.assertRun(self.run_fed(data), 0, stdout=[LOGGED_IN, SKIPPED])
                else:
                    self.assertRun(self.run_with_descriptor(data, **how), 0,
                                   stdout=[LOGGED_IN, SKIPPED])
                self.assertTargets(LOGIN_TARGETS)

    def run_fed(self, data):
        """Runs the tool with its standard input as the descriptor, fed `data`."""
        process = self.start_tool(USER, "-", "nofile", env={VARIABLE: "0"},
                                  stdin=subprocess.PIPE)
        with process:
            stdout, stderr = process.communicate(data, timeout=30)
        return Result(process.returncode, stdout, stderr)

    def test_the_operand_is_not_used(self):
        self.serve(AdminService(USER, b"secret"))
        result = self.run_with_descriptor(b"secret\n", operand=b"the operand")
        self.assertRun(result, 0, stdout=[LOGGED_IN, SKIPPED])

    def test_without_the_variable_the_operand_is_the_password(self):
        # Standard input holds a line that would be taken if the tool read it.
        read_end, _ = pipe_holding(b"wrong\n")
        self.addCleanup(os.close, read_end)
        self.serve(AdminService(USER, b"-"))
        result = self.run_tool(USER, b"-", "nofile", stdin=read_end)
        self.assertRun(result, 0, stdout=[LOGGED_IN, SKIPPED])

    def test_the_descriptor_is_closed_before_the_login(self):
        # The tool holds the only read end: once it has closed it, a write to
        # the pipe fails.
        arrived, release = threading.Event(), threading.Event()
        self.serve([login_page(), hold(arrived, release, login_ok())])
        read_end, write_end = pipe_holding(b"secret\n", keep_open=True)
        self.addCleanup(os.close, write_end)
        try:
            process = self.start_tool(USER, "-", "nofile", env={VARIABLE: str(read_end)},
                                      pass_fds=(read_end,))
        finally:
            os.close(read_end)
        with process:
            try:
                self.assertTrue(arrived.wait(30), "no login request")
                self.assertRaises(BrokenPipeError, os.write, write_end, b"x")
            finally:
                release.set()
                stdout, stderr = process.communicate(timeout=30)
        self.assertRun(Result(process.returncode, stdout, stderr), 0,
                       stdout=[LOGGED_IN, SKIPPED])
        self.assertEqual(self.seen()[1].target, LOGIN_CALL)

    def test_a_bad_variable_is_a_usage_error_before_any_request(self):
        not_numbers = ["", "abc", "+{fd}", "-{fd}", " {fd}", "{fd} ", "{fd}\t", "{fd}\n",
                       "0x{fd}", "{fd}a", "{fd}.0", "\u0663", "99999999999999999999",
                       "{fd}99999999999999999999"]
        for value in not_numbers:
            with self.case("not a plain decimal number", value=value):
                service = self.serve([])
                # A readable descriptor is there, in case the tool takes the
                # value for its number anyway.
                read_end, _ = pipe_holding(b"secret\n")
                try:
                    result = self.run_tool(USER, "-", "nofile",
                                           env={VARIABLE: value.format(fd=read_end)},
                                           pass_fds=(read_end,))
                finally:
                    os.close(read_end)
                self.assertRun(result, 1, stderr=[BAD_DESCRIPTOR])
                self.assertEqual(service.connections, [])

        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        write_end = fcntl.fcntl(write_end, fcntl.F_DUPFD_CLOEXEC, LOWEST_DESCRIPTOR)
        self.addCleanup(os.close, write_end)
        cases = [
            ("a descriptor that is not open", {VARIABLE: "200"}, {}),
            # Not mended to /dev/null first, which would read as an empty password.
            ("a closed standard input", {VARIABLE: "0"},
             {"preexec_fn": lambda: os.close(0)}),
            ("a descriptor open for writing only", {VARIABLE: str(write_end)},
             {"pass_fds": (write_end,)}),
        ]
        for name, env, popen in cases:
            with self.case(name):
                service = self.serve([])
                self.assertRun(self.run_tool(USER, "-", "nofile", env=env, **popen), 1,
                               stderr=[BAD_DESCRIPTOR])
                self.assertEqual(service.connections, [])

    def run_measured(self, descriptor):
        """Runs the tool with `descriptor` as the password descriptor; gives
        its result and the largest resident set it had, in KiB."""
        process = self.start_tool(USER, "-", "nofile", env={VARIABLE: str(descriptor)},
                                  pass_fds=(descriptor,))
        guard = threading.Timer(30, process.kill)  # a tool that never stops reading
        guard.start()
        try:
            stdout, stderr = process.stdout.read(), process.stderr.read()
            _, status, usage = os.wait4(process.pid, 0)
        finally:
            guard.cancel()
            process.returncode = os.waitstatus_to_exitcode(status)
            process.stdout.close()
            process.stderr.close()
        return Result(process.returncode, stdout, stderr), usage.ru_maxrss

    def test_a_line_over_the_bound_is_a_usage_error_before_any_request(self):
        def fd_of(path, size=0, end=b""):
            """A descriptor of `path`, first filled with `size` bytes and `end`.
            Written a block at a time: the test's own memory is part of what a
            child has at its start, and the child's peak is what is measured."""
            if size or end:
                with open(path, "wb") as file:
                    block = b"p" * 65536
                    for start in range(0, size, len(block)):
                        file.write(block[:size - start])
                    file.write(end)
            fd = os.open(path, os.O_RDONLY)
            moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, LOWEST_DESCRIPTOR)
            os.close(fd)
            return moved

        scratch = os.path.join(SCRATCH_ROOT, "password")
        with self.case("the longest password, taken"):
            # The memory of a run whose line the tool takes, for comparison.
            os.makedirs(SCRATCH_ROOT, exist_ok=True)
            fd = fd_of(scratch, MAX_PASSWORD)
            self.serve(AdminService(USER, b"p" * MAX_PASSWORD))
            try:
                result, baseline = self.run_measured(fd)
            finally:
                os.close(fd)
            self.assertRun(result, 0, stdout=[LOGGED_IN, SKIPPED])
        cases = [
            ("/dev/zero", "/dev/zero", 0, b""),
            ("a 64 MiB file without a line feed", scratch, 64 << 20, b""),
            ("a file, one byte over, then a line feed", scratch, MAX_PASSWORD + 1, b"\n"),
        ]
        for name, path, size, end in cases:
            with self.case(name):
                os.makedirs(SCRATCH_ROOT, exist_ok=True)
                service = self.serve([])
                fd = fd_of(path, size, end)
                try:
                    result, peak = self.run_measured(fd)
                finally:
                    os.close(fd)
                self.assertRun(result, 1, stderr=[TOO_LONG])
                self.assertEqual(service.connections, [])
                self.assertLess(peak, baseline + 4096, "memory grew with the descriptor's line")

        with self.case("a pipe whose writer never ends the line"):
            service = self.serve([])
            read_end, write_end = os.pipe()
            moved = fcntl.fcntl(read_end, fcntl.F_DUPFD_CLOEXEC, LOWEST_DESCRIPTOR)
            os.close(read_end)
            written = []

            def feed():
                block, total = b"\0" * 65536, 0
                try:
                    while total < 4 << 20:
                        total += os.write(write_end, block)
                except BrokenPipeError:
                    pass
                finally:
                    written.append(total)
                    os.close(write_end)

            feeder = threading.Thread(target=feed)
            feeder.start()
            try:
                result, _ = self.run_measured(moved)
            finally:
                os.close(moved)
                feeder.join()
            self.assertRun(result, 1, stderr=[TOO_LONG])
            self.assertEqual(service.connections, [])
            # What the tool read, and what the pipe held besides when it let go.
            self.assertLessEqual(written[0], MAX_PASSWORD + 1 + (1 << 20))

    def test_a_descriptor_it_shares_keeps_the_next_line(self):
        # The tool takes its line and no byte more: whoever reads the
        # descriptor next (a pipe, an open file it shares) gets the rest.
        os.makedirs(SCRATCH_ROOT, exist_ok=True)
        path = os.path.join(SCRATCH_ROOT, "shared")
        with open(path, "wb") as file:
            file.write(b"pw\nNEXT\n")
        file_fd = fcntl.fcntl(os.open(path, os.O_RDONLY), fcntl.F_DUPFD_CLOEXEC, LOWEST_DESCRIPTOR)
        self.addCleanup(os.close, file_fd)
        pipe_fd, _ = pipe_holding(b"pw\nNEXT\n")
        self.addCleanup(os.close, pipe_fd)
        kept_open, writer = pipe_holding(b"pw\nNEXT\n", keep_open=True)
        self.addCleanup(os.close, kept_open)
        self.addCleanup(os.close, writer)
        for name, fd in (("a file", file_fd), ("a pipe", pipe_fd),
                         ("a pipe whose writer stays open", kept_open)):
            with self.case(name):
                self.serve(AdminService(USER, b"pw"))
                result = self.run_tool(USER, "-", "nofile", env={VARIABLE: str(fd)},
                                       pass_fds=(fd,))
                self.assertRun(result, 0, stdout=[LOGGED_IN, SKIPPED])
                os.set_blocking(fd, False)  # a drained pipe kept open fails, not waits
                try:
                    rest = os.read(fd, 100)
                except BlockingIOError:
                    rest = b""
                self.assertEqual(rest, b"NEXT\n")

    def test_too_few_operands_are_still_the_operand_usage_error(self):
        # The descriptor is not read at all: its writer stays open without a
        # line feed, which a read would wait on, and its bytes stay unread.
        service = self.serve([])
        read_end, write_end = pipe_holding(b"secret", keep_open=True)
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        result = self.run_tool(USER, "-", env={VARIABLE: "0"}, stdin=read_end)
        self.assertEqual(result.status, 1)
        self.assertRegex(result.stderr, rb"\AUsage: .* <username> <password> <domain> \[domain...\]\n\Z")
        self.assertEqual(result.stdout, b"")
        self.assertEqual(service.connections, [])
        self.assertEqual(os.read(read_end, 100), b"secret")
