"""Shared fixtures of the end-to-end tests: the binary under test (from VELLUMTIDE_BIN) and a
private working directory per test."""

import os
import pathlib

import pytest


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
