"""The role's sync script on its own, as the role runs it (`sh -s`, the
script and the line that calls main on standard input), in a private mount
namespace whose /etc is an overlay of the machine's, with a stand-in hook:
what it leaves where a file or folder of the role's cannot be written, the
folders it makes, and check mode's private copies."""

import base64
import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "roles", "cert_upload", "files", "sync-certificates.sh")
# A hook that has nothing installed: `current` says 3, the rest succeed.
HOOK = """#!/bin/sh
case $1 in current) exit 3 ;; esac
echo "OK: $1"
"""


def b64(text):
    return base64.b64encode(text.encode()).decode()


class SyncScriptTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            raise unittest.SkipTest("needs root and unshare for a private /etc")
        self.top = tempfile.mkdtemp(prefix="sync-script-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, self.top)
        for part in ("upper", "work"):
            os.makedirs(os.path.join(self.top, "etc", part))
        self.hook = os.path.join(self.top, "hook")
        with open(self.hook, "w") as file:
            file.write(HOOK)
        os.chmod(self.hook, 0o755)
        self.staging = os.path.join(self.top, "state", "deploy", "staged")

    def run_script(self, setup="", check=False, inspect=""):
        """Runs the script after the shell commands SETUP, then INSPECT, in
        the namespace; returns (status, stdout, stderr, INSPECT's output)."""
        operands = [f"check={'1' if check else ''}", "diff=", "force=", "status=1", "retry=",
                    "package=coreutils", "version=", f"hook={self.hook}",
                    f"staging={self.staging}", "account=" + b64("user\nsecret\n"),
                    "settings=" + b64("timeout = 60\n"), "cron=", "--",
                    " ".join(["example", b64("CHAIN\n"), b64("KEY\n"), "example.test"])]
        with open(SCRIPT) as file:
            stdin = file.read() + "\nmain " + " ".join(map(shlex.quote, operands)) + "\n"
        etc = os.path.join(self.top, "etc")
        namespace = (f"mount -t overlay -o lowerdir=/etc,upperdir={etc}/upper,"
                     f"workdir={etc}/work sync-etc /etc && {setup}\n"
                     "status=0; /bin/sh -s >\"$0.out\" 2>\"$0.err\" || status=$?\n"
                     f"echo \"$status\" >\"$0.status\"; {inspect or ':'}")
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "/bin/sh",
                                 "-ec", namespace, os.path.join(self.top, "run")],
                                input=stdin.encode(), capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        read = []
        for part in ("status", "out", "err"):
            with open(os.path.join(self.top, "run." + part)) as file:
                read.append(file.read())
        return int(read[0]), read[1], read[2], result.stdout.decode()

    def test_a_file_that_cannot_be_put_in_place_leaves_no_copy(self):
        # A folder where the account file belongs: the host's own trouble,
        # and the copy of the password made for it is gone too.
        status, out, err, left = self.run_script(
            "mkdir -p /etc/cert-upload/account", inspect="ls -A /etc/cert-upload")
        self.assertEqual(status, 1, out + err)
        self.assertIn("mv: cannot overwrite directory", err)
        self.assertIn("nothing handed over: a folder or file of the role's cannot be written "
                      "here", out)
        self.assertEqual(left.split(), ["account", "deploy.conf"])

    def test_a_symbolic_link_in_a_folders_place_is_refused(self):
        target = os.path.join(self.top, "elsewhere")
        os.makedirs(target, mode=0o755)
        os.makedirs(os.path.dirname(self.staging))
        os.symlink(target, self.staging)
        status, out, err, _ = self.run_script()
        self.assertEqual(status, 1, out + err)
        self.assertIn(f"sync-certificates: {self.staging}: a symbolic link where the role's "
                      "folder belongs; fix: remove it", err)
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o755)
        self.assertEqual(os.listdir(target), [])

    def test_folders_above_the_staging_folder_are_made_as_a_package_makes_them(self):
        status, out, err, _ = self.run_script()
        self.assertEqual(status, 0, out + err)
        modes = [os.stat(path).st_mode & 0o777 for path in
                 (os.path.dirname(os.path.dirname(self.staging)),
                  os.path.dirname(self.staging), self.staging)]
        self.assertEqual(modes, [0o755, 0o755, 0o700])
        with open(os.path.join(self.staging, "example.key")) as file:
            self.assertEqual(file.read(), "KEY\n")
        self.assertIn("sync-certificates: outcome: installed example", out)

    def test_check_modes_copies_stay_only_while_it_runs(self):
        self.assertEqual(self.run_script()[0], 0)
        # A copy that a killed dry run left, then a dry run of its own.
        os.makedirs(os.path.join(self.staging, ".check.left"))
        status, out, err, _ = self.run_script(check=True)
        self.assertEqual(status, 0, out + err)
        self.assertIn(".check.left", os.listdir(self.staging))
        self.assertEqual(sorted(os.listdir(self.staging)),
                         [".check.left", "example.key", "example.pem"])
        # A real run removes it.
        self.assertEqual(self.run_script()[0], 0)
        self.assertEqual(sorted(os.listdir(self.staging)), ["example.key", "example.pem"])


if __name__ == "__main__":
    unittest.main()
