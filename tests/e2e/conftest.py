"""Shared fixtures of the end-to-end tests: the binary under test (from VELLUMTIDE_BIN), a
private working directory per test and a runner bound to the binary. The helpers themselves
live in vtlib."""

import os
import pathlib

import pytest

import vtlib


@pytest.fixture(scope="session")
def binary():
    path = os.environ.get("VELLUMTIDE_BIN")
    if not path:
        pytest.fail("VELLUMTIDE_BIN must name the vellumtide-translator binary under test")
    if not os.access(path, os.X_OK):
        pytest.fail(f"VELLUMTIDE_BIN={path} is not an executable file")
    return path


@pytest.fixture
def workdir(tmp_path):
    """A fresh directory for the test's configuration, socket and cursor files."""
    return pathlib.Path(tmp_path)


@pytest.fixture
def run_vt(binary):
    """Runs the binary to its end: run_vt(args, env=None, timeout=20, **popen_args) gives the
    CompletedProcess with bytes output; env defaults to vtlib.clean_env()."""
    def run(args, env=None, timeout=vtlib.DEFAULT_TIMEOUT, **popen_args):
        return vtlib.run(binary, args, env=env, timeout=timeout, **popen_args)
    return run
