"""The light-sheet folder workflow end to end with the glim tool: a nested folder of single-plane
16-bit TIFFs restored into a mirrored folder, deflate-compressed with the inputs' tags, stopped by
a real SIGINT and resumed. Run by ctest, which sets $GLIM_TOOL; skipped without it."""

import os
import signal
import subprocess
import time

import numpy as np
import pytest

tifffile = pytest.importorskip("tifffile")

FILES = 200
# A fixed budget on the fields, so that each file takes long enough to be stopped among them.
OPTIONS = ["--method", "primal-dual", "--iterations", "400", "--precision", "0",
           "--compression", "deflate"]


def tool():
    path = os.environ.get("GLIM_TOOL")
    if not path:
        pytest.skip("GLIM_TOOL is not set")
    return path


def command(source, target, *extra):
    return [tool(), "denoise", str(source), "-o", str(target), *OPTIONS, *extra]


def tree(folder):
    """Every file below `folder`, hidden ones too, by its path in it."""
    return {os.path.relpath(os.path.join(top, name), folder)
            for top, _, names in os.walk(folder) for name in names}


def tags(path):
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        return (page.description, page.tags["XResolution"].value,
                page.tags["YResolution"].value, page.tags["ResolutionUnit"].value)


@pytest.fixture
def planes(tmp_path):
    """200 striped 48 x 40 planes in nested folders, each with its resolution and description."""
    rng = np.random.default_rng(11)
    names = []
    for k in range(FILES):
        name = os.path.join(f"stack{k % 4}", f"tile{k % 3}", f"plane_{k:03d}.tif")
        path = tmp_path / "data" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        page = 1000 + 200 * rng.random((48, 40)) + 60 * np.sin(np.arange(40) / 2)
        tifffile.imwrite(path, page.astype(np.uint16), photometric="minisblack", metadata=None,
                         description=f"plane {k} of {FILES}", resolution=(2.5, 4.0),
                         resolutionunit="CENTIMETER")
        names.append(name)
    return tmp_path / "data", set(names)


def test_interrupted_and_resumed_ends_as_one_run(tmp_path, planes):
    data, names = planes
    whole = subprocess.run(command(data, tmp_path / "whole", "-q"), capture_output=True,
                           text=True)
    assert whole.returncode == 0, whole.stderr
    assert tree(tmp_path / "whole") == names
    for name in names:
        with tifffile.TiffFile(tmp_path / "whole" / name) as tif:
            assert tif.pages[0].compression == tifffile.COMPRESSION.ADOBE_DEFLATE, name
        assert tags(tmp_path / "whole" / name) == tags(data / name), name

    out = tmp_path / "out"
    # Started with SIGINT at its default, whatever the test runner ignores.
    run = subprocess.Popen(command(data, out, "-q"), stderr=subprocess.PIPE, text=True,
                           preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    while run.poll() is None and not (out.exists() and len(tree(out) & names) >= 10):
        time.sleep(0.002)
    run.send_signal(signal.SIGINT)
    _, said = run.communicate()
    assert run.returncode == 130, said
    assert said.endswith("glim: interrupted\n"), said
    finished = tree(out)
    assert finished <= names  # complete outputs only: no temporary file left
    assert 10 <= len(finished) < FILES
    kept = {name: os.stat(out / name).st_mtime_ns for name in finished}

    resumed = subprocess.run(command(data, out, "-q", "-v", "--resume"), capture_output=True,
                             text=True)
    assert resumed.returncode == 0, resumed.stderr
    skipped = {line.split(": skipped, ")[0] for line in resumed.stderr.splitlines()
               if line.endswith(" exists (--resume)")}
    assert skipped == {str(data / name) for name in finished}
    assert {name: os.stat(out / name).st_mtime_ns for name in finished} == kept
    assert tree(out) == names
    for name in names:
        assert (out / name).read_bytes() == (tmp_path / "whole" / name).read_bytes(), name
