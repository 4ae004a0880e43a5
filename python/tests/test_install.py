"""The package's version: CMake's project version, which ctest sets as $GLIM_VERSION (without
it the test is skipped)."""

import os

import pytest

import glim


def needed(variable):
    value = os.environ.get(variable)
    if not value:
        pytest.skip(f"{variable} is not set")
    return value


def test_version_is_the_projects():
    assert glim.__version__ == needed("GLIM_VERSION")
