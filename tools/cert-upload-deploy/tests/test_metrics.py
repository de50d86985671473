"""The metrics (lib/metrics.sh): names as label values, and a status that
cannot run. The series of each state of a host are in test_status.py."""

import os
import shutil
import stat

from certificates import key_of, make_certificate
from deploy_support import CERT_DIR, CONFIG, NAMES, STEPS, AccountTestCase, write_config
from metrics_support import assertMetrics, metrics



class MetricsTest(AccountTestCase):

    def test_names_as_label_values(self):
        """A wildcard name as it is; a quote and a backslash escaped."""
        chain = make_certificate(os.path.join(self.work, "w"), NAMES)
        for name in (*NAMES, 'a"b\\c.test'):
            shutil.copyfile(chain, os.path.join(CERT_DIR, name + ".pem"))
        shutil.copyfile(key_of(chain), os.path.join(CERT_DIR, "*.example.test.key"))
        status, out, err = self.hook("status", "--metrics")
        self.assertEqual(err, "", out)
        assertMetrics(self, metrics(self, out), {
            'cert_upload_key_matches{name="*.example.test"}': 1,
            'cert_upload_pending{name="*.example.test"}': 0,
            'cert_upload_pending{name="example.test"}': 0,
            'cert_upload_pending{name="a\\"b\\\\c.test"}': 0,
            'cert_upload_key_matches{name="example.test"}': None,
            "cert_upload_status": status})

    def test_a_status_that_cannot_run(self):
        write_config("no such line\n")
        status, out, err = self.hook("status", "--metrics")
        self.assertEqual((status, err), (3, ""), out)
        self.assertEqual(set(metrics(self, out)),
                         {"cert_upload_status", 'cert_upload_build_info{version="1.0.0"}'})
        os.unlink(CONFIG)
        library = os.path.join(STEPS, "cmd", "status.sh")
        mode = os.stat(library).st_mode
        os.chmod(library, mode | stat.S_IWGRP)
        try:
            status, out, err = self.hook("status", "--metrics")
        finally:
            os.chmod(library, mode)
        self.assertEqual(status, 3, out + err)
        self.assertEqual(metrics(self, out), {"cert_upload_status": 3})
        self.assertEqual(self.hook("status", "--metric")[0], 2)
