"""The list of refusals (lib/trust.sh), in the order of SECURITY in the
manual page: trusted paths against an unprivileged attacker (link races in
writable folders, a service user's folder, planted state), the password's
file and its listener, the tool that runs as root, and only host names as
file names."""

import contextlib
import os
import re
import secrets
import shutil
import unittest

from attack_support import (NOBODY, POLL_CMDLINES, RACE_LINKS, SQUAT_PORT, SWAP_ACCOUNT, TARGET,
                            TARGET_CONTENT, AttackTestCase, Attacker, write_settings)
from certificates import make_certificate
from deploy_support import (ACCOUNT, CERT_DIR, CONFIG, HOOK, HOOK_ENV, LIB_DIR, MAN_PAGE, NAMES,
                            PENDING, STATE, STEPS, AccountTestCase, pending, run, write_account)


def security_text():
    """The SECURITY section of the manual page as plain words: macros
    dropped, the parts of alternating-font macros joined, escapes undone."""
    with open(MAN_PAGE) as page:
        source = page.read()
    section = source.split("\n.SH SECURITY\n", 1)[1].split("\n.SH ", 1)[0]
    words = []
    for line in section.splitlines():
        if line.startswith(".\\\""):
            continue
        if line.startswith("."):
            macro, _, rest = line.partition(" ")
            # groff's arguments: blank-separated, or in double quotes.
            parts = [quoted or bare for quoted, bare in re.findall(r'"([^"]*)"|(\S+)', rest)]
            words.append(("" if macro[1:] in ("IB", "BI", "IR", "RI", "BR", "RB") else " ")
                         .join(parts))
        else:
            words.append(line)
    text = " ".join(words)
    text = re.sub(r"\\f[BIRP]|\\\(dq|\\&", "", text).replace("\\-", "-").replace("\\e", "\\")
    return " ".join(text.split()).lower()


class SecurityOrderTest(unittest.TestCase):
    """lib/trust.sh keeps every refusal in the order of the page's SECURITY
    section, each marked with the paragraph and the words that describe it
    there: a reader checks one against the other from top to bottom."""

    def test_trust_sh_follows_the_security_section(self):
        with open(os.path.join(LIB_DIR, "trust.sh")) as file:
            marks = re.findall(r"^# (?:Refusal|Warning): (.+?): (.+?)\.$", file.read(), re.M)
        self.assertGreater(len(marks), 8, marks)
        text = security_text()
        position, last = 0, None
        for paragraph, words in marks:
            for phrase in ((paragraph, words) if paragraph != last else (words,)):
                found = text.find(phrase.lower(), position)
                self.assertGreaterEqual(found, 0, f"{phrase!r} not in SECURITY after "
                                        f"{text[max(0, position - 80):position]!r}")
                position = found
            last = paragraph
        # Every function of trust.sh that refuses is one of the marked checks.
        with open(os.path.join(LIB_DIR, "trust.sh")) as file:
            source = file.read()
        marked = re.findall(r"^# (?:Refusal|Warning): .*\n(?:#.*\n)*(\w+)\(\)", source, re.M)
        helpers = {"check_trusted", "check_all_trusted", "user_id", "listening_sockets"}
        functions = re.findall(r"^(\w+)\(\)", source, re.M)
        self.assertEqual([f for f in functions if f not in helpers], marked)


class WritableFolderTest(AttackTestCase):
    """Folders another user can write are refused before anything is written
    there; a certificate folder of the service user's is written as that
    user, so no link there reaches a file of root's."""

    def test_certificate_folder_races(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        elsewhere = "/var/lib/cert-upload/elsewhere"
        cases = {
            "world-writable": lambda: os.chmod(CERT_DIR, 0o777),
            "owned by another user": lambda: os.chown(CERT_DIR, NOBODY, NOBODY),
            "writable parent": lambda: os.chmod("/opt/quorvane/config", 0o777),
            "a link": lambda: (shutil.rmtree(CERT_DIR), os.makedirs(elsewhere, mode=0o777),
                               os.chmod(elsewhere, 0o777), os.symlink(elsewhere, CERT_DIR)),
        }
        for label, setup in cases.items():
            with self.subTest(label):
                self.restore_modes()
                if os.path.islink(CERT_DIR):
                    os.unlink(CERT_DIR)
                shutil.rmtree(CERT_DIR, ignore_errors=True)
                shutil.rmtree(elsewhere, ignore_errors=True)
                shutil.rmtree(PENDING, ignore_errors=True)
                os.makedirs(CERT_DIR)
                setup()
                # A planted link under a name, and links renamed over every
                # temporary file and NAME.pem as they appear.
                os.symlink(TARGET, os.path.join(CERT_DIR, "example.test.pem"))
                attacker = Attacker(RACE_LINKS, CERT_DIR, TARGET)
                try:
                    status, out, err = self.hook("install", chain)
                finally:
                    attacker.stop()
                self.assertNoSecretLeft()
                self.assertEqual(status, 1, out + err)
                self.assertRegex(err, r"cert-upload-deploy: (/opt|/var/lib/cert-upload)[^\n]*"
                                      r": [^\n]*; fix: ")
                self.assertEqual(service.uploads(), {})
                self.assertEqual(pending(), sorted(NAMES))
                if label == "a link":
                    self.assertEqual([entry for entry in os.listdir(elsewhere)
                                      if entry not in ("example.test.pem", ".link")], [])

    def test_a_service_users_folder_is_written_as_that_user(self):
        chain = make_certificate(self.work, NAMES)
        write_settings("service_user = nobody\n")
        os.chown(CERT_DIR, NOBODY, NOBODY)
        attacker = Attacker(RACE_LINKS, CERT_DIR, TARGET, seconds=10)
        try:
            for _ in range(3):
                self.hook("install", chain)
        finally:
            swaps = attacker.stop()
        self.assertGreater(int(swaps), 0)
        self.assertNoSecretLeft()
        # Whatever the links did, the files are nobody's, never root's.
        for entry in os.listdir(CERT_DIR):
            self.assertEqual(os.lstat(os.path.join(CERT_DIR, entry)).st_uid, NOBODY, entry)

    def test_a_service_user_end_to_end_and_its_links_in_retry(self):
        """Run as the service's user, the service gets the certificates; a
        link that user plants as NAME.pem before a retry reaches no file of
        root's."""
        chain = make_certificate(self.work, NAMES)
        write_settings("service_user = nobody\n")
        os.chown(CERT_DIR, NOBODY, NOBODY)
        service = self.serve(uid=NOBODY)
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 0, out + err)
        self.assertUploaded(service, chain, NAMES)
        for name in NAMES:
            self.assertEqual(os.stat(os.path.join(CERT_DIR, name + ".pem")).st_uid, NOBODY)
        with open(os.path.join(PENDING, "example.test"), "w") as record:
            record.write("since now\n")
        link = os.path.join(CERT_DIR, "example.test.pem")
        os.unlink(link)
        os.symlink(TARGET, link)
        os.lchown(link, NOBODY, NOBODY)
        status, out, err = self.hook("retry")
        self.assertEqual(status, 1, out + err)
        # Without its saved pair, retry reads nothing of NAME.pem.
        self.assertIn(f"{STATE}/saved/example.test.pem: not the certificate recorded as pending",
                      err)
        self.assertEqual(pending(), ["example.test"])
        # Swapped for a link after the check, the file is read as nobody.
        swapper = Attacker(RACE_LINKS, CERT_DIR, TARGET, seconds=10)
        try:
            for _ in range(5):
                fresh = os.path.join(CERT_DIR, "fresh")   # never through a link
                shutil.copy(chain, fresh)
                os.chown(fresh, NOBODY, NOBODY)
                os.rename(fresh, link)
                self.hook("retry")
        finally:
            swapper.stop()
        for bodies in service.uploads().values():
            self.assertNotIn(TARGET_CONTENT, bodies)
        self.assertNoSecretLeft()

    def test_a_link_as_name_pem_is_refused_not_followed(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        link = os.path.join(CERT_DIR, "example.test.pem")
        os.symlink(TARGET, link)
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 1)
        self.assertIn(f"{link}: is a symbolic link, not replaced; fix: remove it", err)
        self.assertEqual(os.readlink(link), TARGET)
        self.assertNoSecretLeft()
        self.assertEqual(list(service.uploads()), [b"*.example.test"])
        self.assertEqual(pending(), ["example.test"])

    def test_state_folder_and_planted_records(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        shared = "/var/lib/cert-upload/shared"
        write_settings(f"state_dir = {shared}\n")
        for label, mode, owner in [("world-writable", 0o1777, 0), ("nobody's", 0o755, NOBODY)]:
            with self.subTest(label):
                shutil.rmtree(shared, ignore_errors=True)
                os.makedirs(os.path.join(shared, "pending"))
                os.chown(shared, owner, owner)
                os.chmod(shared, mode)
                with contextlib.suppress(FileNotFoundError):
                    os.unlink("/etc/nologin")
                os.symlink("/etc/nologin", os.path.join(shared, "lock"))
                os.symlink(TARGET, os.path.join(shared, ".record"))
                os.chmod(os.path.join(shared, "pending"), 0o777)
                for record in ("example.test", "evil\nname.test"):
                    with open(os.path.join(shared, "pending", record), "w") as file:
                        file.write("since now\n")
                os.symlink(TARGET, os.path.join(shared, "pending", "*.example.test"))
                results = [self.hook(*args) for args in (("retry",), ("install", chain))]
                self.assertFalse(os.path.lexists("/etc/nologin"))
                self.assertNoSecretLeft()
                self.assertEqual(service.uploads(), {})
                for status, out, err in results:
                    self.assertEqual(status, 1, out + err)
                    self.assertIn(f"cert-upload-deploy: {shared}: ", err)
                    self.assertIn("fix: ", err)
                    self.assertEqual(out, "")

    def test_status_reads_nothing_in_an_untrusted_state_folder(self):
        """status makes deploy's check of the state folder, and reads no
        record there unless it passed: not one of nobody's, nor one whose
        saved/ its group may write, where a record is a link to a file of
        root's."""
        secret = "/etc/cert-upload-secret"
        with open(secret, "w") as file:
            file.write("since secret-line\ncertificate secret-line\n")
        os.chmod(secret, 0o600)
        self.addCleanup(os.unlink, secret)
        chain = make_certificate(self.work, ["example.test"])
        shutil.copyfile(chain, os.path.join(CERT_DIR, "example.test.pem"))
        shared = "/var/lib/cert-upload/shared"
        write_settings(f"state_dir = {shared}\n")
        for label, owner, saved_mode, refused in [
            ("nobody's", NOBODY, 0o700, f"{shared}: owned by user {NOBODY}"),
            ("group-writable saved/", 0, 0o770, f"{shared}/saved: mode 770 lets group"),
        ]:
            with self.subTest(label):
                shutil.rmtree(shared, ignore_errors=True)
                for folder in ("pending", "saved"):
                    os.makedirs(os.path.join(shared, folder), mode=0o700)
                os.chmod(os.path.join(shared, "saved"), saved_mode)
                for name in ("example.test", "other.test"):
                    os.symlink(secret, os.path.join(shared, "pending", name))
                os.chown(shared, owner, owner)
                status, out, err = self.hook("status")
                self.assertEqual(status, 2, out + err)   # CRITICAL
                self.assertIn(f"CRITICAL: {refused}", out)
                self.assertNotIn("secret-line", out + err)
                self.assertNotIn("pending", out)


class PasswordTest(AttackTestCase):

    def test_no_command_line_shows_the_password_in_50_runs(self):
        password = "pw-" + secrets.token_hex(12)
        write_account(password=password)
        chain = make_certificate(self.work, ["example.test"])
        service = self.serve(password=password)
        poller = Attacker(POLL_CMDLINES, password, seconds=120)
        try:
            for _ in range(50):
                status, out, err = self.hook("install", chain)
                self.assertEqual(status, 0, out + err)
        finally:
            seen_tool, leaks = map(int, poller.stop().split())
        self.assertGreater(seen_tool, 0, "the poller never saw the tool run")
        self.assertEqual(leaks, 0)
        self.assertEqual(len(service.uploads()[b"example.test"]), 50)

    def test_the_password_goes_to_the_service_users_socket_only(self):
        chain = make_certificate(self.work, NAMES)
        self.assertEqual(self.hook("install", chain)[0], 1)   # service down: pending
        squatter = Attacker(SQUAT_PORT, seconds=30)
        try:
            self.assertEqual(squatter.wait_for_line(), "listening\n")
            status, out, err = self.hook("retry")
        finally:
            received = squatter.stop()
        self.assertEqual(status, 1, out + err)
        self.assertIn("127.0.0.1:8000 is held by a socket of uid 65534, not of service_user "
                      "root (uid 0); nothing sent", err)
        self.assertEqual(received.strip(), "")
        self.assertEqual(pending(), sorted(NAMES))
        # The service's own user is set: root's listener is refused too.
        service = self.serve()
        write_settings("service_user = nobody\n")
        status, out, err = self.hook("retry")
        self.assertEqual(status, 1)
        self.assertIn("held by a socket of uid 0, not of service_user nobody (uid 65534)", err)
        self.assertEqual(service.uploads(), {})

    def test_account_swapped_for_a_link(self):
        secret = "/etc/cert-upload-secret"
        with open(secret, "w") as file:
            file.write("secret-user\nsecret-password\n")
        os.chmod(secret, 0o600)
        self.addCleanup(os.unlink, secret)
        os.chmod("/etc/cert-upload", 0o777)
        chain = make_certificate(self.work, ["example.test"])
        service = self.serve(user="secret-user", password="secret-password")
        swapper = Attacker(SWAP_ACCOUNT, ACCOUNT, secret)
        try:
            results = [self.hook("install", chain) for _ in range(10)]
        finally:
            swapper.stop()
        self.assertEqual(service.uploads(), {})
        for status, out, err in results:
            self.assertEqual(status, 1)
            self.assertIn("/etc/cert-upload: mode 777 lets group or others write; "
                          "fix: chmod go-w /etc/cert-upload", err)


class NameCheckTest(AccountTestCase):
    """The names come from the certificate and are never file patterns."""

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


class ToolTrustTest(AttackTestCase):
    """The tool runs as root with the password on a pipe: found beside the
    hook, it must be root's, writable by root alone and no link, and so must
    every folder above it, or deploy, retry and status refuse it; it never
    runs. A link is refused even to a file that would pass."""

    PREFIX = "/opt/prefix"
    RAN = "/tmp/planted-tool-ran"

    def prefix(self):
        """A copy of the installed hook under PREFIX; returns its path."""
        shutil.rmtree(self.PREFIX, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.PREFIX, True)
        for folder in ("", "sbin", "bin", "lib"):
            os.makedirs(os.path.join(self.PREFIX, folder), exist_ok=True)
            os.chmod(os.path.join(self.PREFIX, folder), 0o755)
        shutil.copytree(STEPS, os.path.join(self.PREFIX, "lib", "cert-upload-deploy"))
        shutil.copy2(HOOK, os.path.join(self.PREFIX, "sbin"))
        return os.path.join(self.PREFIX, "sbin", "cert-upload-deploy")

    def plant(self, path, uid=0, gid=0, mode=0o755):
        with open(path, "w") as file:
            file.write(f"#!/bin/sh\ncat <&3 >{self.RAN}\n")
        os.chown(path, uid, gid)
        os.chmod(path, mode)

    def test_a_tool_others_could_change_never_runs(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        folder = os.path.join(self.PREFIX, "bin")
        tool = os.path.join(folder, "cert-upload")
        for label, setup, problem in [
                ("a folder of nobody's", lambda: (os.chown(folder, NOBODY, NOBODY),
                                                 self.plant(tool)),
                 f"{folder}: owned by user 65534; fix: chown root {folder}"),
                ("a group-writable folder", lambda: (os.chown(folder, 0, NOBODY),
                                                    os.chmod(folder, 0o775), self.plant(tool)),
                 f"{folder}: mode 775 lets group or others write; fix: chmod go-w {folder}"),
                ("a tool of nobody's", lambda: self.plant(tool, NOBODY, NOBODY),
                 f"{tool}: owned by user 65534; fix: chown root {tool}"),
                ("a group-writable tool", lambda: self.plant(tool, 0, NOBODY, 0o775),
                 f"{tool}: mode 775 lets group or others write; fix: chmod go-w {tool}"),
                ("a link to the installed tool",
                 lambda: os.symlink("/usr/local/bin/cert-upload", tool),
                 f"{tool}: is a symbolic link; fix: put the real path in its place")]:
            with self.subTest(label):
                hook = self.prefix()
                setup()
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self.RAN)
                shutil.rmtree(PENDING, ignore_errors=True)
                for args in (("install", chain), ("retry",), ("status",)):
                    result = run([hook, *args], env=HOOK_ENV)
                    out, err = result.stdout.decode(), result.stderr.decode()
                    # status: CRITICAL, a refused check.
                    self.assertEqual(result.returncode, 2 if args[0] == "status" else 1,
                                     out + err)
                    self.assertFalse(os.path.exists(self.RAN), args)
                    if args[0] == "status":
                        self.assertIn(f"CRITICAL: {problem}\n", out)
                        self.assertNotIn("OK: cert-upload", out)
                    else:
                        self.assertIn(f"cert-upload-deploy: {problem}\n", err)
                        self.assertEqual(pending(), sorted(NAMES))
                self.assertEqual(service.uploads(), {})
        # A tree of root's, the tool a copy of the installed one, is used.
        hook = self.prefix()
        shutil.copy2("/usr/local/bin/cert-upload", tool)
        result = run([hook, "retry"], env=HOOK_ENV)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertUploaded(service, chain, NAMES)

    def test_own_files_others_could_change_are_never_sourced(self):
        """Every file the hook sources, and every folder above each, is
        checked before any is sourced: the first one at fault is named, a
        folder shared by several as well as the last file."""
        chain = make_certificate(self.work, NAMES)
        steps = os.path.join(self.PREFIX, "lib", "cert-upload-deploy")
        last = os.path.join(steps, "cmd", "current.sh")
        first = os.path.join(steps, "version.sh")

        def link_first():
            os.rename(first, first + ".real")
            os.symlink(first + ".real", first)
        for label, setup, problem in [
                ("a folder of nobody's above every file", lambda: os.chown(steps, NOBODY, NOBODY),
                 f"{steps}: owned by user 65534; fix: chown root {steps}"),
                ("a group-writable folder above the last files",
                 lambda: os.chmod(os.path.dirname(last), 0o775),
                 f"{os.path.dirname(last)}: mode 775 lets group or others write; fix: chmod go-w "
                 f"{os.path.dirname(last)}"),
                ("the last file nobody's", lambda: os.chown(last, NOBODY, NOBODY),
                 f"{last}: owned by user 65534; fix: chown root {last}"),
                ("the last file missing", lambda: os.unlink(last),
                 f"{last}: missing or not readable"),
                ("the first file a link", link_first,
                 f"{first}: is a symbolic link; fix: put the real path in its place")]:
            with self.subTest(label):
                hook = self.prefix()
                setup()
                result = run([hook, "install", chain], env=HOOK_ENV)
                self.assertEqual((result.returncode, result.stdout.decode(), result.stderr.decode()),
                                 (1, "", f"cert-upload-deploy: {problem}\n"))
                result = run([hook, "status"], env=HOOK_ENV)
                self.assertEqual((result.returncode, result.stdout.decode()), (3, (
                    f"UNKNOWN: {problem}\ncert-upload-deploy status: UNKNOWN: the hook's own "
                    "files are not trusted\n")))
                self.assertFalse(os.listdir(CERT_DIR))
        hook = self.prefix()
        result = run([hook, "status"], env=HOOK_ENV)
        self.assertNotIn("not trusted", result.stdout.decode())

    def test_links_to_trusted_files_are_refused(self):
        """A link is refused where a real path is wanted, even when what it
        leads to is root's and writable by root alone."""
        chain = make_certificate(self.work, ["example.test"])
        self.serve()
        real_settings = "/etc/cert-upload-real.conf"
        with open(real_settings, "w") as file:
            file.write("timeout = 30\n")
        os.chmod(real_settings, 0o644)
        self.addCleanup(os.unlink, real_settings)
        real_state, linked_state = "/var/lib/cert-upload/real", "/var/lib/cert-upload/linked"
        os.makedirs(real_state)
        os.chmod(real_state, 0o755)
        self.addCleanup(shutil.rmtree, real_state, True)
        for link, target, settings, problem in [
                (CONFIG, real_settings, None, f"{CONFIG}: is a symbolic link, not a regular file"),
                (linked_state, real_state, f"state_dir = {linked_state}\n",
                 f"{linked_state}: is a symbolic link; fix: put the real path in its place")]:
            with self.subTest(link):
                for entry in os.listdir(CERT_DIR):
                    os.unlink(os.path.join(CERT_DIR, entry))
                if settings:
                    write_settings(settings)
                os.symlink(target, link)
                try:
                    status, out, err = self.hook("install", chain)
                finally:
                    os.unlink(link)
                self.assertEqual(status, 1, out + err)
                self.assertIn(problem, err)
                self.assertFalse(os.path.exists(os.path.join(CERT_DIR, "example.test.pem")))
