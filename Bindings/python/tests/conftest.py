import os
import subprocess
import tempfile
import time

import pytest

TARGET = 3


@pytest.fixture(scope="session")
def runner():
    """A private qv-guest-runner serving target 3 in a 0700 hypervisor directory."""
    with tempfile.TemporaryDirectory(prefix="qvcommand-") as directory:
        os.chmod(directory, 0o700)
        socket = os.path.join(directory, "%d.sock" % TARGET)
        environment = dict(os.environ, QV_HYPERVISOR_DIR=directory)
        process = subprocess.Popen([os.environ["QV_GUEST_RUNNER"], "--listen", socket], env=environment)
        try:
            deadline = time.monotonic() + 10
            while not os.path.exists(socket):
                assert process.poll() is None, "qv-guest-runner ended at start"
                assert time.monotonic() < deadline, "qv-guest-runner did not start serving"
                time.sleep(0.02)
            os.environ["QV_HYPERVISOR_DIR"] = directory
            yield TARGET
        finally:
            process.terminate()
            process.wait(timeout=10)
