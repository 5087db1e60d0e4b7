import os
import re
import subprocess
import sys
import threading
import time

import pytest

import qvcommand

KILLED = 128 + 9


def test_run_passes_output_and_returns_exit_code(runner):
    chunks = []
    with qvcommand.Channel(target=runner) as channel:
        channel.ping()
        code = channel.run(["sh", "-c", "printf 'one\\n'; printf 'two\\n'; exit 5"], on_output=chunks.append)
    assert code == 5
    assert "".join(chunks) == "one\ntwo\n"


@pytest.mark.parametrize("argv, code", [
    (["true"], 0),
    (["sh", "-c", "kill -TERM $$"], 128 + 15),
    (["/nonexistent/program"], 127),
])
def test_exit_codes(runner, argv, code):
    with qvcommand.Channel(target=runner) as channel:
        assert channel.run(argv) == code


def test_run_iter_yields_chunks_then_exit_code(runner):
    with qvcommand.Channel(target=runner) as channel:
        chunks = channel.run_iter(["sh", "-c", "echo first; sleep 0.2; echo second; exit 3"])
        text = "".join(chunks)
        assert chunks.exit_code == 3
        assert list(chunks) == []
    assert text == "first\nsecond\n"


def test_output_split_inside_a_character_arrives_whole(runner):
    # The two bytes of "é" come in two pieces of output.
    chunks = []
    with qvcommand.Channel(target=runner) as channel:
        channel.run(["sh", "-c", "printf '\\303'; sleep 0.2; printf '\\251\\n'"], on_output=chunks.append)
    assert "".join(chunks) == "\u00e9\n"


def test_timeout_sends_the_kill(runner):
    with qvcommand.Channel(target=runner) as channel:
        start = time.monotonic()
        code = channel.run(["sleep", "30"], timeout=0.3)
        assert time.monotonic() - start < 10
        assert code == KILLED
        assert channel.timed_out
        assert channel.run(["true"], timeout=5) == 0
        assert not channel.timed_out


def test_kill_from_a_second_thread_ends_the_run(runner):
    with qvcommand.Channel(target=runner, unit=7) as channel:
        killer = threading.Timer(0.3, channel.kill)
        killer.start()
        try:
            assert channel.run(["sleep", "30"]) == KILLED
        finally:
            killer.join()


def test_error_in_on_output_ends_the_run_and_is_raised(runner):
    def refuse(text):
        raise RuntimeError("enough")

    with qvcommand.Channel(target=runner) as channel:
        start = time.monotonic()
        with pytest.raises(RuntimeError, match="enough"):
            channel.run(["sh", "-c", "echo x; sleep 30"], on_output=refuse)
        assert time.monotonic() - start < 10
        channel.ping()


def test_attach_failure_carries_status_name_and_sentence(runner):
    with pytest.raises(qvcommand.QvError) as caught:
        qvcommand.Channel(target=runner + 100)
    error = caught.value
    assert error.status != 0
    assert (error.name, error.sentence) == qvcommand.STATUS[error.status]
    assert error.name in str(error) and error.sentence in str(error)


def test_closed_channel_refuses_calls(runner):
    with qvcommand.Channel(target=runner) as channel:
        pass
    assert channel.closed
    with pytest.raises(ValueError):
        channel.ping()
    channel.close()  # a second close does nothing


def test_status_table_is_the_projects_own():
    header = open(os.environ["QV_STATUS_TABLE"]).read()
    entries = re.findall(r'X\((\d+), (\w+), "((?:[^"\\]|\\.)*)"\)', header)
    assert entries
    assert qvcommand.STATUS == {int(number): (name, sentence) for number, name, sentence in entries}


def test_pip_installs_without_network(tmp_path):
    tree = os.environ["QV_PYTHON_TREE"]
    target = tmp_path / "site"
    subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                    "--no-deps", "--no-cache-dir", "--quiet", "--target", str(target), tree],
                   check=True, cwd=tmp_path)
    probe = "import qvcommand, sys; print(qvcommand.__file__); print(qvcommand.STATUS[170][0])"
    result = subprocess.run([sys.executable, "-c", probe], check=True, capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=str(target)), cwd=tmp_path)
    where, busy = result.stdout.split()
    assert where.startswith(str(target))
    assert busy == "ERROR_BUSY"
