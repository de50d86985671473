"""cert-upload-deploy's steps, alone and in whole runs against the Flask
administration service: the account file, the names, the install, the upload
and its log, the pending records and retry, the lock and the settings."""

import fcntl
import os
import socket
import subprocess
import threading
import time

from deploy_support import (ACCOUNT, CERT_DIR, CONFIG, HOOK, HOOK_ENV, PASSWORD,
                            PENDING, STATE, USER, DeployTestCase, make_certificate, pending,
                            run, write_account)

NAMES = ["example.test", "*.example.test"]


class AccountTest(DeployTestCase):

    def test_refused_accounts_upload_nothing(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        good = (USER + "\n" + PASSWORD + "\n").encode()
        cases = {
            "missing": dict(content=None),
            "group-readable": dict(content=good, mode=0o640),
            "world-readable": dict(content=good, mode=0o604),
            "group-writable": dict(content=good, mode=0o620),
            "empty": dict(content=b""),
            "one line": dict(content=USER.encode() + b"\n"),
            "one line, no line feed": dict(content=USER.encode()),
            "foreign owner": dict(content=good, owner=1234),
            "symbolic link": dict(content=good, link=True),
            "directory": dict(directory=True),
        }
        for label, case in cases.items():
            with self.subTest(label):
                for path in (ACCOUNT, "/etc/cert-upload/real"):
                    if os.path.isdir(path) and not os.path.islink(path):
                        os.rmdir(path)
                    elif os.path.lexists(path):
                        os.unlink(path)
                os.makedirs("/etc/cert-upload", exist_ok=True)
                if case.get("directory"):
                    os.mkdir(ACCOUNT, 0o700)
                elif case.get("content") is not None:
                    target = "/etc/cert-upload/real" if case.get("link") else ACCOUNT
                    with open(target, "wb") as file:
                        file.write(case["content"])
                    os.chmod(target, case.get("mode", 0o600))
                    if "owner" in case:
                        os.chown(target, case["owner"], -1)
                    if case.get("link"):
                        os.symlink(target, ACCOUNT)
                status, out, err = self.hook("install", chain)
                self.assertNotEqual(status, 0)
                self.assertEqual(out, "")
                # One line for the account, then the names, which stay pending.
                lines = err.splitlines()
                self.assertTrue(lines[0].startswith("cert-upload-deploy: " + ACCOUNT), err)
                self.assertIn("fix:", lines[0])
                self.assertEqual(sorted(lines[1:]), sorted(
                    f"cert-upload-deploy: {name}: not uploaded; kept as pending for "
                    "'cert-upload-deploy retry'" for name in NAMES))
                self.assertEqual(pending(), sorted(NAMES))
                self.assertEqual(service.uploads(), {})
                self.assertEqual(os.listdir(CERT_DIR), [])

    def test_password_byte_for_byte_and_never_shown(self):
        chain = make_certificate(self.work, NAMES)
        cases = {
            "quotes, backslash, spaces": (PASSWORD, PASSWORD + "\n"),
            "no final line feed": ("pw", "pw"),
            "trailing blanks and CR": (" pw \t\r", " pw \t\r\n"),
            "leading hyphen": ("-n", "-n\n"),
        }
        for label, (password, second_line) in cases.items():
            with self.subTest(label):
                service = self.serve(password=password)
                write_account(content=(USER + "\n" + second_line).encode())
                status, out, err = self.hook("install", chain)
                self.assertEqual(status, 0, out + err)
                self.assertUploaded(service, chain, NAMES)
                if len(password.strip()) > 2:
                    for where, text in (("stdout", out), ("stderr", err),
                                        ("log", self.log.text().decode(errors="replace"))):
                        self.assertNotIn(password.strip(), text, where)
                self.stop_services()


class NamesTest(DeployTestCase):
    """The names come from the certificate and are never file patterns."""

    def setUp(self):
        super().setUp()
        write_account()

    def test_every_name_of_the_certificate_whatever_the_client_passes(self):
        names = ["example.test", "*.example.test", "x.example.test", "UPPER.Example.test",
                 "xn--caf-dma.example.test", "a-b.0.example.test", "x" * 63 + ".example.test"]
        chain = make_certificate(self.work, names)
        service = self.serve()
        # A file that the pattern *.example.test would match stays untouched.
        bystander = os.path.join(CERT_DIR, "other.example.test.pem")
        with open(bystander, "wb") as file:
            file.write(b"other")
        # dehydrated names only the first name, and passes the leaf alone as $4.
        leaf = os.path.join(self.work, "leaf.pem")
        key = os.path.join(self.work, "privkey.pem")
        status, out, err = self.hook("deploy_cert", "example.test", key, leaf, chain,
                                     "chain.pem", "1700000000")
        self.assertEqual(status, 0, out + err)
        self.assertUploaded(service, chain, names)
        with open(bystander, "rb") as file:
            self.assertEqual(file.read(), b"other")
        self.assertEqual(sorted(os.listdir(CERT_DIR)),
                         sorted([n + ".pem" for n in names] + [n + ".key" for n in names]
                                + ["other.example.test.pem"]))
        for name in names:
            self.assertIn(f"OK: {name} cert uploaded\n", out)

    def test_names_that_are_no_host_name_are_refused(self):
        refused = {
            "a/b.example.test": "holds a slash", "..": "is a path component",
            ".": "is a path component", "semi;colon.example.test": "is not a host name",
            "amp&er'quote.example.test": "is not a host name",
            "dollar$x\"dq\\bs#hash.example.test": "is not a host name",
            "-rf": "has a label that starts or ends with a hyphen",
            "with space.example.test": "is not a host name",
            "caf\\303\\251.example.test": "is not a host name",
        }
        names = [name.replace("\\303\\251", "\u00e9") for name in refused]
        chain = make_certificate(self.work, ["good.example.test"] + names)
        service = self.serve()
        status, out, err = self.hook("install", chain)
        self.assertNotEqual(status, 0)
        for shown, reason in refused.items():
            self.assertIn(f"name '{shown}' {reason}", err)
        self.assertUploaded(service, chain, ["good.example.test"])
        self.assertEqual(list(service.uploads()), [b"good.example.test"])
        self.assertEqual(os.listdir(CERT_DIR), ["good.example.test.pem"])
        self.assertFalse(os.path.exists("/opt/quorvane/config/webadmin/conf/..pem"))

    def test_operands_and_the_names_setting_restrict_the_upload(self):
        chain = make_certificate(self.work, NAMES + ["www.example.test"])
        service = self.serve()
        status, out, err = self.hook("install", chain, "*.example.test")
        self.assertEqual(status, 0, out + err)
        self.assertEqual(list(service.uploads()), [b"*.example.test"])

        status, out, err = self.hook("install", chain, "not.example.test")
        self.assertNotEqual(status, 0)
        self.assertIn("'not.example.test' is not a name of the certificate", err)

        with open(CONFIG, "w") as file:
            file.write("# hosted by the service\nnames = *.example.test example.test\n")
        os.chmod(CONFIG, 0o644)
        # Run where *.example.test would match a file, were it a pattern.
        with open(os.path.join(self.work, "www.example.test"), "w"):
            pass
        status, out, err = self.hook("install", chain, cwd=self.work)
        self.assertEqual(status, 0, out + err)
        uploads = service.uploads()
        self.assertEqual(sorted(uploads), [b"*.example.test", b"example.test"])
        self.assertEqual(len(uploads[b"*.example.test"]), 2)

    def test_check_name_alone(self):
        library = self.functions()
        for name, error in [
            ("example.test", None), ("*.example.test", None), ("xn--caf-dma.test", None),
            ("A-1.b", None), ("x", None), ("a" * 63 + ".test", None),
            (".".join(["a" * 49] * 5) + "xx", None),        # 251 bytes
            (".".join(["a" * 49] * 5) + "xxx", "longer than 251 bytes"),
            ("a" * 64 + ".test", "label longer than 63 bytes"),
            ("-x", "starts or ends with a hyphen"), ("x-.test", "starts or ends with a hyphen"),
            ("a b", "not a host name"), ("..x", "not a host name"), ("x..", "not a host name"),
            ("x.", "not a host name"), ("$(id)", "not a host name"), ("*", "not a host name"),
            ("a.*.test", "not a host name"), ("*.*.test", "not a host name"),
            ("a_b.test", "not a host name"),
            ("caf\u00e9", "name 'caf\\303\\251' is not a host name"),
            ("\x1b[2Jx", "name '\\033[2Jx' holds a control byte"),
            ("", "an empty name cannot be installed"),
            ("a/b", "holds a slash"), ("/", "holds a slash"), ("../x", "holds a slash"),
            ("..", "is a path component"), (".", "is a path component"),
            ("a\nb", "holds a control byte"), ("a\tb", "holds a control byte"),
            ("a\x7fb", "holds a control byte"), ("a\rb", "holds a control byte"),
        ]:
            with self.subTest(name=name):
                result = run(["/bin/sh", "-c", '. "$1"; check_name "$2"', "sh", library, name])
                if error is None:
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(error.encode(), result.stderr)
                    # Refused bytes are shown escaped, never raw.
                    self.assertRegex(result.stderr, rb"^[\x20-\x7e]*\n$")

    def test_certificate_names_alone(self):
        """The names step on its own."""
        library = self.functions()
        cases = {
            "wildcard and plain": (["example.test", "*.example.test"],
                                   "example.test\n*.example.test\n"),
            "a name twice": (["a.test", "b.test", "a.test"], "a.test\nb.test\n"),
        }
        for label, (names, expected) in cases.items():
            with self.subTest(label):
                chain = make_certificate(os.path.join(self.work, label), names)
                result = run(["/bin/sh", "-c", '. "$1"; certificate_names "$2"', "sh",
                              library, chain])
                self.assertEqual(result.stdout.decode(), expected, result.stderr)
        # Only DNS entries count.
        key = os.path.join(self.work, "k.pem")
        ip_only = os.path.join(self.work, "ip.pem")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", key, "-out", ip_only, "-subj", "/CN=x",
             "-addext", "subjectAltName=IP:127.0.0.1,email:a@example.test,DNS:only.test"])
        result = run(["/bin/sh", "-c", '. "$1"; certificate_names "$2"', "sh", library, ip_only])
        self.assertEqual(result.stdout, b"only.test\n")
        # A certificate without subjectAltName has no names to upload.
        no_names = os.path.join(self.work, "cn-only.pem")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", key, "-out", no_names, "-subj", "/CN=cn-only.test"])
        status, out, err = self.hook("install", no_names)
        self.assertNotEqual(status, 0)
        self.assertIn("the certificate has no DNS names", err)
        self.assertEqual(os.listdir(CERT_DIR), [])
        not_pem = os.path.join(self.work, "not.pem")
        with open(not_pem, "w") as file:
            file.write("junk\n")
        status, out, err = self.hook("install", not_pem)
        self.assertNotEqual(status, 0)
        self.assertIn("openssl cannot read a certificate", err)


class InstallTest(DeployTestCase):

    def setUp(self):
        super().setUp()
        write_account()

    def test_existing_files_keep_owner_group_and_mode_new_ones_are_0644(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        kept = os.path.join(CERT_DIR, "example.test.pem")
        with open(kept, "wb") as file:
            file.write(b"old")
        os.chown(kept, 1234, 5678)
        os.chmod(kept, 0o640)
        inode = os.stat(kept).st_ino
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 0, out + err)
        self.assertUploaded(service, chain, NAMES)
        after = os.stat(kept)
        self.assertEqual((after.st_uid, after.st_gid, after.st_mode & 0o7777), (1234, 5678, 0o640))
        self.assertNotEqual(after.st_ino, inode, "written in place, not renamed")
        self.assertEqual(os.stat(os.path.join(CERT_DIR, "*.example.test.pem")).st_mode & 0o7777,
                         0o644)
        self.assertEqual(sorted(os.listdir(CERT_DIR)), ["*.example.test.pem", "example.test.pem"])

    def test_a_file_that_cannot_be_installed_is_pending_the_others_go_on(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        os.mkdir(os.path.join(CERT_DIR, "example.test.pem"))
        status, out, err = self.hook("install", chain)
        self.assertNotEqual(status, 0)
        self.assertIn("example.test.pem: cannot be replaced", err)
        self.assertEqual(os.listdir(os.path.join(CERT_DIR, "example.test.pem")), [])
        self.assertEqual(sorted(os.listdir(CERT_DIR)), ["*.example.test.pem", "example.test.pem"])
        self.assertUploaded(service, chain, ["*.example.test"])
        self.assertEqual(list(service.uploads()), [b"*.example.test"])
        self.assertEqual(pending(), ["example.test"])
        # Once the way is clear, the next run installs and uploads it.
        os.rmdir(os.path.join(CERT_DIR, "example.test.pem"))
        self.assertEqual(self.hook("install", chain)[0], 0)
        self.assertUploaded(service, chain, NAMES)
        self.assertEqual(pending(), [])

    def test_no_certificate_directory(self):
        chain = make_certificate(self.work, NAMES)
        os.rmdir(CERT_DIR)
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 1)
        self.assertIn(CERT_DIR + ": no such directory", err)


class OutcomeTest(DeployTestCase):
    """Failures reach the output, the log and the pending records; retry
    clears them once the service takes the certificates."""

    def setUp(self):
        super().setUp()
        write_account()

    def test_refused_login_pending_then_retried(self):
        chain = make_certificate(self.work, NAMES)
        self.serve(password="another password")
        status, out, err = self.hook("install", chain)
        self.assertNotEqual(status, 0)
        self.assertIn("FAIL: login failed (status=401)", out)
        log = self.log.text()
        self.assertIn(b"cert-upload: FAIL: login failed (status=401)", log)
        self.assertIn(b"cert-upload-deploy: *.example.test: not uploaded", log)
        self.assertEqual(pending(), sorted(NAMES))
        for record in pending():
            with open(os.path.join(PENDING, record)) as file:
                self.assertNotIn(PASSWORD, file.read())
        self.assertNotIn(PASSWORD.encode(), log)
        self.stop_services()

        service = self.serve()
        status, out, err = self.hook("retry")
        self.assertEqual(status, 0, out + err)
        self.assertIn("retrying 2 pending name(s)", out)
        self.assertUploaded(service, chain, NAMES)
        self.assertEqual(pending(), [])
        # Nothing pending: nothing done, nothing said.
        self.assertEqual(self.hook("retry"), (0, "", ""))
        self.assertEqual(len(service.uploads()[b"example.test"]), 1)

    def test_service_down_then_a_newer_certificate_replaces_the_record(self):
        old = make_certificate(os.path.join(self.work, "old"), ["example.test"])
        status, out, err = self.hook("install", old)
        self.assertNotEqual(status, 0)
        self.assertIn("nothing listens on 127.0.0.1:8000; nothing sent", err)
        with open(os.path.join(PENDING, "example.test")) as file:
            first = file.read()
        new = make_certificate(os.path.join(self.work, "new"), ["example.test"])
        self.assertNotEqual(self.hook("install", new)[0], 0)
        with open(os.path.join(PENDING, "example.test")) as file:
            second = file.read()
        self.assertNotEqual(first.splitlines()[1], second.splitlines()[1])
        service = self.serve()
        self.assertEqual(self.hook("retry")[0], 0)
        self.assertUploaded(service, new, ["example.test"])
        self.assertEqual(pending(), [])

    def test_a_later_success_clears_the_record(self):
        chain = make_certificate(self.work, NAMES)
        self.assertNotEqual(self.hook("install", chain)[0], 0)
        self.assertEqual(pending(), sorted(NAMES))
        service = self.serve()
        self.assertEqual(self.hook("install", chain, "example.test")[0], 0)
        self.assertEqual(pending(), ["*.example.test"])
        self.assertEqual(list(service.uploads()), [b"example.test"])

    def test_a_hung_service_is_bounded_and_the_password_stays_off_command_lines(self):
        chain = make_certificate(self.work, NAMES)
        with open(CONFIG, "w") as file:
            file.write("timeout = 2\n")
        os.chmod(CONFIG, 0o600)
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 8000))
        listener.listen(8)
        self.addCleanup(listener.close)
        seen = []

        def watch():
            while not done.is_set():
                for pid in filter(str.isdigit, os.listdir("/proc")):
                    try:
                        with open(f"/proc/{pid}/cmdline", "rb") as file:
                            seen.append(file.read())
                    except OSError:
                        pass
                time.sleep(0.01)

        done = threading.Event()
        watcher = threading.Thread(target=watch)
        watcher.start()
        started = time.monotonic()
        try:
            status, out, err = self.hook("install", chain)
        finally:
            done.set()
            watcher.join()
        self.assertLess(time.monotonic() - started, 20)
        self.assertNotEqual(status, 0)
        self.assertIn("cert-upload stopped after 2 s", err)
        self.assertEqual(pending(), sorted(NAMES))
        self.assertTrue(any(b"cert-upload" in line for line in seen))
        leaks = [line for line in seen
                 if PASSWORD.encode() in line and not line.startswith(b"/usr/local/bin/cert-upload\0")]
        self.assertEqual(leaks, [])

    def test_no_log_socket_is_no_failure(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        self.log.close()
        self.assertFalse(os.path.exists("/dev/log"))
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 0, out + err)
        self.assertUploaded(service, chain, NAMES)


class LockTest(DeployTestCase):

    def test_a_hook_run_and_a_retry_wait_for_the_lock(self):
        write_account()
        chain = make_certificate(self.work, NAMES)
        self.assertNotEqual(self.hook("install", chain)[0], 0)   # leaves both pending
        service = self.serve()
        with open(os.path.join(STATE, "lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            runs = [subprocess.Popen([HOOK, *args], env=HOOK_ENV, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                    for args in (("retry",), ("install", chain))]
            time.sleep(1.5)
            self.assertEqual([run.poll() for run in runs], [None, None])
            self.assertEqual(service.uploads(), {})
        results = [(run.wait(timeout=30), *run.communicate()) for run in runs]
        self.assertEqual([status for status, _, _ in results], [0, 0], results)
        self.assertEqual(pending(), [])
        self.assertUploaded(service, chain, NAMES)

    def test_started_together_they_run_one_after_the_other(self):
        write_account()
        chain = make_certificate(self.work, NAMES)
        self.assertNotEqual(self.hook("install", chain)[0], 0)
        service = self.serve()
        runs = [subprocess.Popen([HOOK, *args], env=HOOK_ENV, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
                for args in (("install", chain), ("retry",), ("install", chain))]
        results = [(run.wait(timeout=30), *run.communicate()) for run in runs]
        self.assertEqual([status for status, _, _ in results], [0, 0, 0], results)
        # Each run's report is whole: each name's login line, then its line.
        for _, out, _ in results:
            lines = [line for line in out.decode().splitlines() if line.startswith("OK: ")]
            if not lines:
                continue   # a run that found nothing left to do
            self.assertEqual(lines[0::2], ["OK: Logged in as webadmin"] * (len(lines) // 2), lines)
            self.assertEqual(sorted(lines[1::2]),
                             sorted(f"OK: {name} cert uploaded" for name in NAMES), lines)
        self.assertEqual(pending(), [])


class InvocationTest(DeployTestCase):
    """How each client calls the hook."""

    def setUp(self):
        super().setUp()
        write_account()

    def test_each_client_hands_its_chain(self):
        for label, setup in {
            "certbot": lambda chain: ((), {"RENEWED_LINEAGE": os.path.dirname(chain),
                                           "RENEWED_DOMAINS": "example.test"}),
            "lego": lambda chain: ((), {"LEGO_CERT_PATH": chain,
                                        "LEGO_CERT_KEY_PATH": os.path.join(
                                            os.path.dirname(chain), "privkey.pem"),
                                        "LEGO_CERT_DOMAIN": "example.test"}),
            "dehydrated": lambda chain: (("deploy_cert", "example.test",
                                          os.path.join(os.path.dirname(chain), "privkey.pem"),
                                          "c", chain, "ch",
                                          "1"), {}),
        }.items():
            with self.subTest(label):
                chain = make_certificate(os.path.join(self.work, label), NAMES)
                service = self.serve()
                args, env = setup(chain)
                status, out, err = self.hook(*args, env=env)
                self.assertEqual(status, 0, out + err)
                self.assertUploaded(service, chain, NAMES)
                self.stop_services()

    def test_the_callers_path_is_not_used(self):
        decoys = os.path.join(self.work, "decoys")
        os.mkdir(decoys)
        marker = os.path.join(self.work, "decoy-ran")
        for tool in ("cert-upload", "openssl", "timeout", "logger", "flock", "mv"):
            with open(os.path.join(decoys, tool), "w") as file:
                file.write(f"#!/bin/sh\necho {tool} >>{marker}\nexit 1\n")
            os.chmod(os.path.join(decoys, tool), 0o755)
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        status, out, err = self.hook("install", chain, env={"PATH": decoys + ":/usr/bin:/bin"})
        self.assertEqual(status, 0, out + err)
        self.assertUploaded(service, chain, NAMES)
        self.assertFalse(os.path.exists(marker))

    def test_other_events_and_invocations(self):
        service = self.serve()
        for args, env, expected in [
            (("startup_hook",), {}, 0),
            (("generate_csr", "example.test", "/x", "example.test"), {}, 0),
            (("this_hookscript_is_broken__dehydrated_is_working_fine__please_ignore_unknown_"
              "hooks_in_your_script",), {}, 0),
            (("some_new_event", "x"), {"BASEDIR": "/var/lib/dehydrated",
                                       "CERTDIR": "/var/lib/dehydrated/certs"}, 0),
            ((), {}, 2),
            (("bogus",), {}, 2),
            (("install",), {}, 2),
            (("install", "--key", "key.pem"), {}, 2),
            (("install", "--key", "", "chain.pem"), {}, 2),
            (("status", "extra"), {}, 2),
        ]:
            with self.subTest(args=args):
                status, out, err = self.hook(*args, env=env)
                self.assertEqual(status, expected, err)
                self.assertEqual(out, "")
                if expected == 2:
                    self.assertTrue(err.startswith("usage: cert-upload-deploy"), err)
                else:
                    self.assertEqual(err, "")
        self.assertEqual(service.uploads(), {})
        status, out, err = self.hook("help")
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("Usage: cert-upload-deploy"), out)
        self.assertNotIn("#", out.splitlines()[0])


class SettingsTest(DeployTestCase):

    def setUp(self):
        super().setUp()
        write_account()
        self.chain = make_certificate(self.work, NAMES)

    def test_bad_settings_are_refused_and_never_run(self):
        for label, content, mode, message in [
            ("group-writable", "timeout = 5\n", 0o664, "mode 664 lets others in"),
            ("unknown key", "timout = 5\n", 0o644, "unknown setting 'timout'"),
            ("no equals sign", "timeout 5\n", 0o644, "not a 'key = value' line"),
            ("command", "timeout = $(touch /tmp/ran)\n", 0o644, "timeout must be a whole number"),
            ("no limit", "timeout = 00\n", 0o644, "timeout must be a whole number"),
            ("negative", "timeout = -5\n", 0o644, "timeout must be a whole number"),
            ("relative state", "state_dir = here\n", 0o644, "state_dir must be an absolute path"),
        ]:
            with self.subTest(label):
                with open(CONFIG, "w") as file:
                    file.write(content)
                os.chmod(CONFIG, mode)
                status, out, err = self.hook("install", self.chain)
                self.assertNotEqual(status, 0)
                self.assertIn(message, err)
                self.assertEqual(os.listdir(CERT_DIR), [])
                self.assertFalse(os.path.exists("/tmp/ran"))

    def test_state_dir_setting(self):
        with open(CONFIG, "w") as file:
            file.write("state_dir = /var/lib/cert-upload/elsewhere   # moved\n")
        status, out, err = self.hook("install", self.chain)
        self.assertNotEqual(status, 0)
        self.assertEqual(sorted(os.listdir("/var/lib/cert-upload/elsewhere/pending")),
                         sorted(NAMES))
        self.assertEqual(pending(), [])
