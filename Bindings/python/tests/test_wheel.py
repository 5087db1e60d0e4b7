"""The wheel the build writes: a valid wheel that pip installs without a build backend."""

import base64
import csv
import hashlib
import io
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

WHEEL = os.environ["QV_PYTHON_WHEEL"]
SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "qvcommand")
INFO = "qvcommand-1.0.0.dist-info/"


def entries():
    with zipfile.ZipFile(WHEEL) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def headers(text):
    head = text.split("\n\n", 1)[0]
    return [tuple(line.split(": ", 1)) for line in head.splitlines()]


def test_record_lists_every_file_with_its_hash_and_size():
    files = entries()
    rows = list(csv.reader(io.StringIO(files[INFO + "RECORD"].decode())))
    assert sorted(row[0] for row in rows) == sorted(files)
    for name, hashed, size in rows:
        if name == INFO + "RECORD":
            assert (hashed, size) == ("", "")
            continue
        digest = base64.urlsafe_b64encode(hashlib.sha256(files[name]).digest()).rstrip(b"=").decode()
        assert (name, hashed, size) == (name, "sha256=" + digest, str(len(files[name])))


def test_wheel_carries_the_package_and_its_metadata():
    files = entries()
    modules = {name for name in files if not name.startswith(INFO)}
    # Every module of the package, and the generated status table.
    assert modules == {"qvcommand/" + name for name in os.listdir(SOURCES) if name.endswith(".py")} \
        | {"qvcommand/_status.py"}
    metadata = headers(files[INFO + "METADATA"].decode())
    for field in [("Metadata-Version", "2.1"), ("Name", "qvcommand"), ("Version", "1.0.0"),
                  ("License", "Apache-2.0"), ("Requires-Python", ">=3.9")]:
        assert field in metadata
    wheel = headers(files[INFO + "WHEEL"].decode())
    for field in [("Wheel-Version", "1.0"), ("Root-Is-Purelib", "true"), ("Tag", "py3-none-any")]:
        assert field in wheel
    assert files[INFO + "top_level.txt"] == b"qvcommand\n"


def interpreters():
    """Debian's, and the first python3 on PATH (pyenv's, say) where that is another."""
    found = [pytest.param(sys.executable, id="debian")]
    other = shutil.which("python3")
    if other and subprocess.run([other, "-c", "import sys; print(sys.base_prefix)"], capture_output=True,
                                text=True).stdout.strip() != sys.base_prefix:
        found.append(pytest.param(other, id="path"))
    else:
        found.append(pytest.param(None, id="path", marks=pytest.mark.skip("no other python3 on PATH")))
    return found


@pytest.mark.parametrize("python", interpreters())
def test_wheel_installs_into_a_fresh_venv_and_runs_a_command(runner, tmp_path, python):
    venv = tmp_path / "venv"
    subprocess.run([python, "-m", "venv", str(venv)], check=True)
    bin_python = str(venv / "bin" / "python")
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    subprocess.run([bin_python, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--quiet",
                    "--disable-pip-version-check", WHEEL], check=True, cwd=tmp_path, env=environment)
    probe = ("import qvcommand, sys\n"
             "print(qvcommand.__file__)\n"
             "with qvcommand.Channel(target=int(sys.argv[1])) as channel:\n"
             "    code = channel.run(['sh', '-c', 'echo from the wheel; exit 4'], on_output=sys.stdout.write)\n"
             "print(code)\n")
    result = subprocess.run([bin_python, "-c", probe, str(runner)], check=True, capture_output=True, text=True,
                            cwd=tmp_path, env=environment)
    lines = result.stdout.splitlines()
    assert lines[0].startswith(str(venv))
    assert lines[1:] == ["from the wheel", "4"]
