"""Fixtures of the glim package's tests. Run with the package on PYTHONPATH:
PYTHONPATH=build/python python3 -m pytest -q python/tests (ctest does so)."""

import numpy as np
import pytest

from support import striped_scene


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "cluster: starts a dask.distributed LocalCluster (run apart, with a timeout)"
    )


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


@pytest.fixture
def striped(rng):
    """(clean, noisy) float64 images of 64 x 56 pixels."""
    return striped_scene(rng, 64, 56)
