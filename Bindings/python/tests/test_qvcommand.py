import os
import re
import subprocess
import sys
import threading
import time

import pytest

import qvcommand
from qvcommand import _library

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


@pytest.mark.parametrize("default, searched", [
    # The stand-in, loaded already as the library's dependency.
    (_library.STANDIN_SONAME, False),
    # A name the loader does not know is searched for.
    ("libqv-no-such-library.so.7", True),
])
def test_a_library_the_loader_finds_is_not_searched_for(monkeypatch, default, searched):
    qvcommand.Library()  # the library by QVCOMMAND_LIBRARY, and the stand-in with it
    calls = []
    monkeypatch.setattr(_library.ctypes.util, "find_library", lambda name: calls.append(name) or "found")
    monkeypatch.delenv("QV_TEST_UNSET_OVERRIDE", raising=False)
    located = _library._locate("QV_TEST_UNSET_OVERRIDE", "qv-test-name", default)
    assert (located, calls) == (("found", ["qv-test-name"]) if searched else (default, []))


def test_library_loads_without_a_search(monkeypatch):
    monkeypatch.delenv("QVCOMMAND_STANDIN", raising=False)
    monkeypatch.setattr(_library.ctypes.util, "find_library",
                        lambda name: pytest.fail("searched for %s" % name))
    qvcommand.Library()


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


def test_each_channel_takes_a_unit_of_its_own(runner):
    with qvcommand.Channel(target=runner) as first, qvcommand.Channel(target=runner) as second, \
            qvcommand.Channel(target=runner, unit=7) as chosen:
        units = [first.unit, second.unit]
        assert chosen.unit == 7
    assert units[0] != units[1]
    for unit in units:
        assert unit >> 22 != 0, "an own unit stays clear of small hand-picked numbers"
        assert unit & ((1 << 22) - 1) == os.getpid() & ((1 << 22) - 1)


@pytest.mark.parametrize("units, survivor_code", [
    ((None, None), 0),  # own units: the timeout ends only its own run
    ((9, 9), KILLED),  # one unit given to both: the kill reaches both runs
])
def test_a_timeout_ends_only_its_own_units_runs(runner, units, survivor_code):
    with qvcommand.Channel(target=runner, unit=units[0]) as other, \
            qvcommand.Channel(target=runner, unit=units[1]) as timed:
        survivor = other.run_iter(["sh", "-c", "sleep 1.5; echo survived"])
        time.sleep(0.2)  # the survivor's run has started
        assert timed.run(["sleep", "30"], timeout=0.2) == KILLED
        assert timed.timed_out
        text = "".join(survivor)
    assert survivor.exit_code == survivor_code
    assert survivor.timed_out is False
    assert text == ("survived\n" if survivor_code == 0 else "")


def test_threads_sharing_a_channel_each_get_their_own_runs(runner):
    runs = 100
    mixed = []

    def work(tag, channel, use_iterator):
        try:
            runs_of(tag, channel, use_iterator)
        except BaseException as error:
            mixed.append((tag, error))

    def runs_of(tag, channel, use_iterator):
        for number in range(runs):
            argv = ["sh", "-c", 'echo "$1 $2"; exit "$3"', "sh", tag, str(number), str(number % 50)]
            want = "%s %d\n" % (tag, number)
            if use_iterator:
                chunks = channel.run_iter(argv)
                got = ("".join(chunks), chunks.exit_code)
            else:
                pieces = []
                code = channel.run(argv, on_output=pieces.append)
                got = ("".join(pieces), code)
            if got != (want, number % 50):
                mixed.append((tag, number, got))
            if number % 10 == 0:
                channel.ping()

    with qvcommand.Channel(target=runner) as channel:
        threads = [threading.Thread(target=work, args=(tag, channel, tag == "iter"), daemon=True)
                   for tag in ("run", "iter")]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        assert not any(thread.is_alive() for thread in threads)
    assert mixed == []


@pytest.mark.parametrize("operation", [
    lambda channel: channel.ping(),
    lambda channel: channel.run(["true"]),
    lambda channel: channel.close(),
], ids=["ping", "run", "close"])
def test_a_channel_operation_from_its_own_on_output_is_refused(runner, operation):
    with qvcommand.Channel(target=runner) as channel:
        start = time.monotonic()
        with pytest.raises(RuntimeError, match="from inside its own run"):
            channel.run(["sh", "-c", "echo x; sleep 30"], on_output=lambda text: operation(channel))
        assert time.monotonic() - start < 10
        assert channel.run(["true"]) == 0


def test_close_ends_another_threads_run(runner):
    channel = qvcommand.Channel(target=runner)
    run = channel.run_iter(["sleep", "30"])
    time.sleep(0.2)
    start = time.monotonic()
    channel.close()
    assert time.monotonic() - start < 10
    assert list(run) == []
    assert run.exit_code == KILLED
    assert channel.closed


@pytest.mark.parametrize("way", ["run", "run_iter"])
def test_timed_out_only_when_the_kill_ended_the_run(runner, way):
    # Timeouts around the length of a short run race the timer against the
    # run's own end; `true` never ends as a killed command on its own.
    wrong = []
    with qvcommand.Channel(target=runner) as channel:
        for attempt in range(200):
            timeout = (attempt % 20) * 0.0005
            if way == "run":
                code = channel.run(["true"], timeout=timeout)
                timed_out = channel.timed_out
            else:
                chunks = channel.run_iter(["true"], timeout=timeout)
                list(chunks)
                code, timed_out = chunks.exit_code, chunks.timed_out
            if timed_out != (code == KILLED):
                wrong.append((timeout, code, timed_out))
    assert wrong == []
