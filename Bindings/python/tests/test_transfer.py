import errno
import os
import stat

import pytest

import qvcommand


def test_put_and_get_move_bytes_and_modes_exactly(runner, tmp_path):
    data = os.urandom(300000) + b"\0\x01\0"
    source = tmp_path / "source"
    source.write_bytes(data)
    os.chmod(source, 0o640)
    remote = tmp_path / "remote"
    back = tmp_path / "back"
    told = []
    with qvcommand.Channel(target=runner) as channel:
        channel.put(source, str(remote), on_progress=lambda done, total: told.append((done, total)))
        channel.get(str(remote), back)
        channel.put(source, str(remote), mode=0o751)
    assert back.read_bytes() == data
    assert stat.S_IMODE(back.stat().st_mode) == 0o640
    assert stat.S_IMODE(remote.stat().st_mode) == 0o751
    assert told and told[-1] == (len(data), len(data))


@pytest.mark.parametrize("operation,outcome,code", [
    ("put-missing-dir", "remote", errno.ENOENT),
    ("get-missing", "remote", errno.ENOENT),
    ("get-directory", "remote", errno.EISDIR),
    ("put-missing-local", "local", 0),
])
def test_transfer_errors_name_path_and_reason(runner, tmp_path, operation, outcome, code):
    (tmp_path / "file").write_bytes(b"x")
    with qvcommand.Channel(target=runner) as channel:
        with pytest.raises(qvcommand.TransferError) as caught:
            if operation == "put-missing-dir":
                channel.put(tmp_path / "file", str(tmp_path / "none" / "x"))
            elif operation == "get-missing":
                channel.get(str(tmp_path / "none"), tmp_path / "x")
            elif operation == "get-directory":
                channel.get(str(tmp_path), tmp_path / "x")
            else:
                channel.put(tmp_path / "none", str(tmp_path / "x"))
    error = caught.value
    assert error.outcome == outcome
    assert error.guest_errno == code
    assert str(tmp_path) in str(error)
    assert os.strerror(code or errno.ENOENT) in str(error)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file"]


def test_run_options_are_applied(runner):
    with qvcommand.Channel(target=runner) as channel:
        out = []
        code = channel.run(["sh", "-c", 'printf "%s|%s|" "$QV_A" "$(pwd)"; cat'], on_output=out.append,
                           env={"QV_A": "one two"}, cwd="/usr", stdin=b"fed\n")
        assert code == 0
        assert "".join(out) == "one two|/usr|fed\n"
        out = []
        channel.run(["id", "-u"], on_output=out.append, user=65534)
        assert "".join(out) == "65534\n"


def test_binary_runs_keep_bytes_and_streams_apart(runner):
    with qvcommand.Channel(target=runner) as channel:
        completed = channel.run_capture(["sh", "-c", r"printf 'a\0\377b'; printf 'e\0' >&2; exit 4"])
        assert (completed.exit_code, completed.stdout, completed.stderr) == (4, b"a\0\xffb", b"e\0")
        data = os.urandom(50000)
        assert channel.run_capture(["cat"], stdin=data).stdout == data
        run = channel.run_iter(["sh", "-c", r"printf '\001x'; echo err >&2"], text=False)
        chunks = list(run)
        assert all(isinstance(chunk, bytes) for chunk in chunks)
        assert b"".join(chunks) == b"\x01x"
        assert run.stderr == b"err\n"
        assert run.exit_code == 0


@pytest.mark.parametrize("options,mentions", [
    ({"cwd": "/no/such/dir"}, "No such file or directory"),
    ({"user": "no-such-user-anywhere"}, "no such user"),
    ({"env": ["=x"]}, "NAME=VALUE"),
])
def test_refused_options_raise_and_run_nothing(runner, tmp_path, options, mentions):
    marker = tmp_path / "ran"
    with qvcommand.Channel(target=runner) as channel:
        with pytest.raises(qvcommand.TransferError) as caught:
            channel.run(["touch", str(marker)], **options)
    assert caught.value.outcome == "option"
    assert mentions in str(caught.value)
    assert not marker.exists()


def test_a_reserved_program_name_is_refused(runner):
    with qvcommand.Channel(target=runner) as channel:
        with pytest.raises(qvcommand.TransferError) as caught:
            channel.run(["\x01get", "/etc/passwd"], text=False)
    assert caught.value.outcome == "usage"
