"""The password from a descriptor: CERT_UPLOAD_PASSWORD_FD names it, the tool
reads its first line, closes it, and leaves the password operand unused."""

import fcntl
import os
import subprocess
import threading

from fake_service import LOGIN_CALL, AdminService, hold, login_ok, login_page
from support import BINARY, LOGIN_TARGETS, USER, Result, ToolTestCase

VARIABLE = "CERT_UPLOAD_PASSWORD_FD"
LOGGED_IN = b"OK: Logged in as admin"
SKIPPED = b"SKIP: nofile (no cert file)"
BAD_DESCRIPTOR = (b"Usage: CERT_UPLOAD_PASSWORD_FD must be the number of a descriptor "
                  b"open for reading")
# Every byte value but the line feed, which ends the password.
EVERY_BYTE_BUT_LF = bytes(byte for byte in range(256) if byte != 0x0A)


def pipe_holding(data, keep_open=False, lowest=0):
    """The read end of a pipe that holds `data`, as a descriptor number of at
    least `lowest`; with keep_open, also the write end, still open, so the
    reader sees no end after the data."""
    read_end, write_end = os.pipe()
    os.write(write_end, data)
    if lowest:
        moved = fcntl.fcntl(read_end, fcntl.F_DUPFD_CLOEXEC, lowest)
        os.close(read_end)
        read_end = moved
    if keep_open:
        return read_end, write_end
    os.close(write_end)
    return read_end, None


class PasswordDescriptorTest(ToolTestCase):
    def run_with_descriptor(self, data, operand=b"-", stdin=False, keep_open=False, lowest=0):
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
            ("larger than a pipe holds at once", b"p" * 200000 + b"\n", b"p" * 200000, {}),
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

    def test_too_few_operands_are_still_the_operand_usage_error(self):
        service = self.serve([])
        read_end, _ = pipe_holding(b"secret\n")
        self.addCleanup(os.close, read_end)
        result = self.run_tool(USER, "-", env={VARIABLE: "0"}, stdin=read_end)
        self.assertRun(result, 1, stderr=[
            b"Usage: " + os.fsencode(BINARY) + b" <username> <password> <domain> [domain...]"])
        self.assertEqual(service.connections, [])
