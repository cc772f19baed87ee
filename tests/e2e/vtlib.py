"""Helpers for black-box tests of the vellumtide-translator binary: a clean environment, running
the binary to completion with a time limit, starting it in the background and following its log,
and writing small configuration files."""

import json
import os
import queue
import signal
import subprocess
import threading
import time

DEFAULT_TIMEOUT = 20


def clean_env(**overrides):
    """The test's environment without the service's own variables, plus `overrides` (values may
    be bytes, for values that are not UTF-8; None removes a variable)."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VELLUMTIDE_") and k != "NO_COLOR"}
    for key, value in overrides.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run(binary, args, env=None, timeout=DEFAULT_TIMEOUT, **popen_args):
    """Runs the binary with `args` (str or bytes) to its end; returns the CompletedProcess with
    bytes stdout and stderr."""
    return subprocess.run([binary, *args], env=env if env is not None else clean_env(),
                          capture_output=True, timeout=timeout, **popen_args)


def json_lines(data):
    """The JSON log lines of `data` (bytes), each parsed with its key order kept as a list of
    pairs turned into dicts; lines that are not JSON fail the parse."""
    return [json.loads(line) for line in data.decode().splitlines() if line]


def ordered_keys(line):
    """The keys of a JSON object line in the order they were written."""
    pairs = json.loads(line, object_pairs_hook=lambda p: p)
    return [k for k, _ in pairs]


class Service:
    """The binary running in the background; its standard output is read line by line on a
    thread so the test can wait for a given log line."""

    def __init__(self, binary, args, env=None, **popen_args):
        popen_args.setdefault("stdout", subprocess.PIPE)
        popen_args.setdefault("stderr", subprocess.PIPE)
        self.proc = subprocess.Popen([binary, *args],
                                     env=env if env is not None else clean_env(), **popen_args)
        self.lines = queue.Queue()
        self.seen = []
        self._readers = []
        if self.proc.stdout is not None:
            t = threading.Thread(target=self._read, args=(self.proc.stdout,), daemon=True)
            t.start()
            self._readers.append(t)

    def _read(self, stream):
        for line in iter(stream.readline, b""):
            self.lines.put(line)
        self.lines.put(None)

    def wait_for_line(self, predicate, timeout=DEFAULT_TIMEOUT):
        """The first stdout line (bytes, without its line feed) for which `predicate` is true;
        fails when the output ends or the time runs out first."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no matching line within {timeout}s; saw {self.seen!r}")
            try:
                line = self.lines.get(timeout=remaining)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"output ended without a matching line; saw {self.seen!r}")
            line = line.rstrip(b"\n")
            self.seen.append(line)
            if predicate(line):
                return line

    def wait_until(self, condition, timeout=DEFAULT_TIMEOUT):
        """Waits until the process has ended or `condition()` holds; fails when time runs out."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and not condition():
            if time.monotonic() > deadline:
                raise AssertionError(f"neither ended nor ready within {timeout}s")
            time.sleep(0.02)

    def output(self):
        """Every stdout line read so far and still to come until the output ends (call after
        stop)."""
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return self.seen
            if line is None:
                return self.seen
            self.seen.append(line.rstrip(b"\n"))

    def stop(self, timeout=DEFAULT_TIMEOUT):
        """Ends the process (SIGTERM, then SIGKILL) unless it has ended; returns its status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)
        for t in self._readers:
            t.join(timeout)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()
        return self.proc.returncode


def write_config(directory, instances=(("127.0.0.1:1", "tok"),), translator_extra="",
                 name="vellumtide.toml", text=None):
    """Writes a configuration file under `directory` (a pathlib.Path) whose socket, cursor and
    metrics listener stay inside the test's own space; returns its path. `text` replaces the
    whole content."""
    path = directory / name
    if text is None:
        text = (f'[translator]\nipc_socket_path = "{directory}/run/events.sock"\n'
                f'cursor_path = "{directory}/cursor.json"\n{translator_extra}\n'
                '[translator.metrics]\nbind = "127.0.0.1:0"\n')
        if not instances:
            text = text.replace("[translator.metrics]", "instances = []\n[translator.metrics]")
        for host, token in instances:
            # A hint skips the NodeInfo probe; loopback hosts keep every test on this machine.
            text += (f'\n[[translator.instances]]\nhost = "{host}"\naccess_token = "{token}"\n'
                     'software_hint = "mastodon"\n')
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return path
