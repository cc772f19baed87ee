"""The front of the binary: command line, start-up error report, configuration loading and the
log output up to the start-up event."""

import json
import os
import re
import signal
import subprocess

import pytest

import vtlib
from vtlib import Service, clean_env, run, write_config

VERSION_LINE = b"vellumtide-translator 0.1.0\n"
ABOUT = (b"Pulls Mastodon-API streaming feeds from N instances, normalizes, dedupes, broadcasts "
         b"over UDS.")
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")


def is_startup(line):
    return b"vellumtide-translator starting" in line


def startup_output(binary, args, env=None, following=0):
    """Starts the service, waits for its start-up event (and `following` more lines) and stops
    it; returns (the start-up line, every stdout line read)."""
    service = Service(binary, args, env=env)
    try:
        line = service.wait_for_line(is_startup)
        for _ in range(following):
            service.wait_for_line(lambda _: True)
        return line, list(service.seen)
    finally:
        service.stop()


def output_once_started(binary, workdir, args, env):
    """Runs the service until it has ended or opened its event socket, then stops it; returns
    all it wrote on standard output."""
    service = Service(binary, args, env=env)
    try:
        service.wait_until(lambda: (workdir / "run" / "events.sock").exists())
    finally:
        status = service.stop()
    assert status in (0, -signal.SIGTERM), service.proc.stderr
    return b"\n".join(service.output())


@pytest.mark.parametrize("flag", ["-V", "--version"])
def test_version(binary, workdir, flag):
    renamed = workdir / "renamed-translator"
    os.symlink(binary, renamed)
    for program in (binary, str(renamed)):
        result = run(program, [flag], env=clean_env(VELLUMTIDE_CONFIG=str(workdir / "none")))
        assert result.returncode == 0
        assert result.stdout == VERSION_LINE
        assert result.stderr == b""


def test_help(binary):
    result = run(binary, ["--help"], env=clean_env(VELLUMTIDE_LOG="trace"))
    assert result.returncode == 0
    assert result.stderr == b""
    lines = result.stdout.splitlines()
    assert lines[0] == ABOUT
    assert b"Usage: vellumtide-translator [OPTIONS]" in lines
    config_line = next(line for line in lines if b"--config <CONFIG>" in line)
    assert b"[env: VELLUMTIDE_CONFIG=]" in config_line
    assert b"[default: /etc/vellumtide/vellumtide.toml]" in config_line
    assert any(re.match(rb"^\s+-h, --help\s+Print help$", line) for line in lines)
    assert any(re.match(rb"^\s+-V, --version\s+Print version$", line) for line in lines)
    # Logging is not installed yet: nothing else is written.
    assert b"timestamp" not in result.stdout

    short = run(binary, ["-h"], env=clean_env(VELLUMTIDE_CONFIG="/srv/vt.toml"))
    assert short.returncode == 0
    assert b"[env: VELLUMTIDE_CONFIG=/srv/vt.toml]" in short.stdout


@pytest.mark.parametrize("args,env", [
    (["--config", "a.toml", "--config", "b.toml"], {}),
    (["--config=a.toml", "--config=a.toml"], {}),
    (["stray"], {}),
    (["--config", "a.toml", "stray"], {}),
    (["--verbose"], {}),
    (["--config"], {}),
    (["--config="], {}),
    ([], {"VELLUMTIDE_CONFIG": ""}),
    # Only --config takes a value.
    (["--version=1"], {}),
    (["--help=1"], {}),
    (["--help=0"], {}),
    (["--version=true"], {}),
    (["--version="], {}),
    (["--config=a.toml", "--help=1"], {}),
])
def test_refused_command_lines_exit_2(binary, workdir, args, env):
    write_config(workdir, name="a.toml")
    env = clean_env(VELLUMTIDE_LOG="trace", **env)
    result = run(binary, args, env=env, cwd=workdir)
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr.startswith(b"error: ")
    assert b"Usage: vellumtide-translator [OPTIONS]" in result.stderr
    assert b"loading config" not in result.stderr
    # Nothing was started.
    assert not (workdir / "run").exists()


def test_config_given_twice_reads_nothing(binary, workdir):
    config = write_config(workdir)
    result = run(binary, ["--config", str(config), "--config", str(config)])
    assert result.returncode == 2
    assert result.stdout == b""


def test_config_path_precedence(binary, workdir):
    def named_path(args, **env):
        result = run(binary, args, env=clean_env(**env), cwd=workdir)
        assert result.returncode == 1
        first = result.stderr.splitlines()[0]
        assert first.startswith(b"Error: loading config from ")
        return first[len(b"Error: loading config from "):]

    if not os.path.exists("/etc/vellumtide/vellumtide.toml"):
        assert named_path([]) == b"/etc/vellumtide/vellumtide.toml"
    assert named_path([], VELLUMTIDE_CONFIG="rel/env.toml") == b"rel/env.toml"
    assert named_path(["--config", "cli.toml"], VELLUMTIDE_CONFIG="env.toml") == b"cli.toml"
    assert named_path(["--config=cli.toml"], VELLUMTIDE_CONFIG="env.toml") == b"cli.toml"
    assert named_path(["--config", "~/$HOME/x.toml"]) == b"~/$HOME/x.toml"


def test_relative_path_from_environment_is_read(binary, workdir):
    write_config(workdir, name="here.toml")
    service = Service(binary, [], env=clean_env(VELLUMTIDE_CONFIG="here.toml"), cwd=workdir)
    try:
        assert json.loads(service.wait_for_line(is_startup))["fields"]["instance_count"] == 1
    finally:
        service.stop()


def test_non_utf8_path_is_used_unchanged(binary, workdir):
    directory = bytes(workdir) + b"/odd-\xff-dir"
    os.mkdir(directory)
    config = directory + b"/vt.toml"
    with open(config, "wb") as f:
        f.write(f'[translator]\nipc_socket_path = "{workdir}/events.sock"\n'
                f'cursor_path = "{workdir}/cursor.json"\ninstances = []\n'
                '[translator.metrics]\nbind = "127.0.0.1:0"\n'.encode())
    line, _ = startup_output(binary, [b"--config", config])
    assert json.loads(line)["fields"]["instance_count"] == 0

    missing = directory + b"/missing-\xfe.toml"
    result = run(binary, [b"--config", missing])
    assert result.returncode == 1
    shown = missing.decode("utf-8", errors="replace").encode()
    assert result.stderr.splitlines()[0] == b"Error: loading config from " + shown


def test_missing_config_file_report(binary, workdir):
    path = workdir / "absent.toml"
    result = run(binary, ["--config", str(path)])
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode() == (
        f"Error: loading config from {path}\n"
        "\n"
        "Caused by:\n"
        f"    0: reading {path}\n"
        "    1: No such file or directory (os error 2)\n")


def test_toml_syntax_error_report(binary, workdir):
    path = write_config(workdir, text='[translator]\nipc_socket_path = = "x"\n')
    result = run(binary, ["--config", str(path)])
    assert result.returncode == 1
    assert result.stdout == b""
    lines = result.stderr.decode().split("\n")
    assert lines[:5] == [f"Error: loading config from {path}", "", "Caused by:",
                         "    0: parsing TOML",
                         "    1: TOML parse error at line 2, column 19"]
    assert lines[-1] == ""
    rest = lines[5:-1]
    assert rest and all(line.startswith(" " * 7) for line in rest)
    assert any(line.startswith(" " * 7 + "2 | ipc_socket_path = = \"x\"") for line in rest)


def test_missing_field_report_names_the_field(binary, workdir):
    path = write_config(workdir, text="# nothing but a comment\n")
    result = run(binary, ["--config", str(path)])
    assert result.returncode == 1
    assert result.stderr.decode() == (
        f"Error: loading config from {path}\n\nCaused by:\n    0: parsing TOML\n"
        "    1: missing field `translator`\n")


def test_non_utf8_file_report_and_no_expansion(binary, workdir):
    path = write_config(workdir, text=b"# caf\xe9 ${VT_E2E_UNSET}\n")
    result = run(binary, ["--config", str(path)])
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode().endswith(
        f"    0: reading {path}\n    1: stream did not contain valid UTF-8\n")


def test_bad_value_starts_nothing(binary, workdir):
    path = write_config(workdir, translator_extra="cursor_flush_secs = -1")
    result = run(binary, ["--config", str(path)])
    assert result.returncode == 1
    assert result.stderr.endswith(b"invalid value: integer `-1`, expected u64\n")
    assert b"vellumtide-translator starting" not in result.stdout
    assert not (workdir / "run").exists()
    assert not (workdir / "cursor.json").exists()


def test_closed_standard_streams_are_reopened(binary, workdir):
    path = workdir / "absent.toml"

    def close_in_and_out():
        os.close(0)
        os.close(1)

    result = subprocess.run([binary, "--config", str(path)], env=clean_env(),
                            stderr=subprocess.PIPE, preexec_fn=close_in_and_out,
                            timeout=vtlib.DEFAULT_TIMEOUT)
    assert result.returncode == 1
    assert result.stderr.startswith(f"Error: loading config from {path}\n".encode())


def test_startup_event_json(binary, workdir):
    path = write_config(workdir, instances=(("127.0.0.1:1", "t1"), ("127.0.0.1:2", "t2")))
    line, before = startup_output(binary, ["--config", str(path)])
    assert vtlib.ordered_keys(line) == ["timestamp", "level", "fields", "target"]
    event = json.loads(line, object_pairs_hook=lambda p: p)
    fields = dict(event)["fields"]
    assert fields == [("message", "vellumtide-translator starting"), ("instance_count", 2),
                      ("ipc", f"{workdir}/run/events.sock")]
    event = json.loads(line)
    assert TIMESTAMP.match(event["timestamp"])
    assert event["level"] == "INFO"
    assert event["target"] == "vellumtide_translator"
    assert before == [line]


def test_unresolved_references_warn_once_each(binary, workdir):
    path = write_config(workdir, instances=(("127.0.0.1:1", "${VT_E2E_UNSET}"),
                                            ("127.0.0.1:2", "${VT_E2E_UNSET}${VT_E2E_SET}")))
    env = clean_env(VT_E2E_SET="token", VT_E2E_UNSET=None)
    line, before = startup_output(binary, ["--config", str(path)], env=env)
    warnings = [json.loads(seen) for seen in before[:-1]]
    assert [w["fields"] for w in warnings] == [
        {"message": "config: env var not set; expanding to empty", "var": "VT_E2E_UNSET"}] * 2
    assert {w["level"] for w in warnings} == {"WARN"}
    assert {w["target"] for w in warnings} == {"vellumtide_translator::config"}


@pytest.mark.parametrize("value,startup_written", [
    ("", False),
    ("warn", False),
    ("vellumtide_translator=off,info", False),
    ("debug,vellumtide_translator=loud", True),
    ("warn,vellumtide_translator=info", True),
    (b"info\xff", True),
])
def test_log_filter(binary, workdir, value, startup_written):
    path = write_config(workdir, instances=(("127.0.0.1:1", "${VT_E2E_UNSET}"),))
    out = output_once_started(binary, workdir, ["--config", str(path)],
                              clean_env(VELLUMTIDE_LOG=value))
    assert (b"vellumtide-translator starting" in out) == startup_written
    assert (b"env var not set" in out) == (value not in ("", "vellumtide_translator=off,info"))
    if value == "":
        assert out == b""


def test_pretty_format(binary, workdir):
    path = write_config(workdir)
    env = clean_env(VELLUMTIDE_LOG_FORMAT="pretty", NO_COLOR="1")
    line, seen = startup_output(binary, ["--config", str(path)], env=env, following=2)
    assert re.match(rb"^  \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vellumtide_translator: "
                    rb"vellumtide-translator starting, instance_count: 1, ipc: " +
                    re.escape(f"{workdir}/run/events.sock".encode()) + rb"$", line)
    at, empty = seen[seen.index(line) + 1:][:2]
    assert re.match(rb"^    at vellumtide-translator/src/main\.cpp:\d+$", at)
    assert empty == b""
    assert b"\x1b" not in b"".join(seen)


def test_pretty_colour_without_no_color(binary, workdir):
    path = write_config(workdir)
    # Colour stays on when NO_COLOR is empty, even though the output is a pipe.
    line, _ = startup_output(binary, ["--config", str(path)],
                             env=clean_env(VELLUMTIDE_LOG_FORMAT="pretty", NO_COLOR=""))
    assert b"\x1b[" in line
    plain = re.sub(rb"\x1b\[[0-9;]*m", b"", line)
    assert b" INFO vellumtide_translator: vellumtide-translator starting, " in plain


@pytest.mark.parametrize("value", ["Pretty", "pretty ", "PRETTY", "json", "", b"pretty\xff"])
def test_other_formats_are_json(binary, workdir, value):
    path = write_config(workdir)
    line, _ = startup_output(binary, ["--config", str(path)],
                             env=clean_env(VELLUMTIDE_LOG_FORMAT=value))
    assert vtlib.ordered_keys(line) == ["timestamp", "level", "fields", "target"]


def test_closed_stdout_pipe_is_reported_once(binary, workdir):
    path = write_config(workdir, instances=(("127.0.0.1:1", "${VT_E2E_UNSET}"),
                                            ("127.0.0.1:2", "${VT_E2E_UNSET}")))
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.Popen([binary, "--config", str(path)], env=clean_env(),
                                stdout=write_end, stderr=subprocess.PIPE)
    finally:
        os.close(write_end)
    try:
        notice = proc.stderr.readline()
        assert notice.startswith(b"log: ")
        assert b"Broken pipe (os error 32)" in notice
        # The service carries on: every later event is lost as well, without another notice.
        try:
            proc.wait(3)
        except subprocess.TimeoutExpired:
            proc.terminate()
        rest = proc.stderr.read()
        status = proc.wait(vtlib.DEFAULT_TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
    assert rest == b""
    assert status in (0, -signal.SIGTERM)
