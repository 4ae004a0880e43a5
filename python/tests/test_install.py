"""The package's version and its `glim` console command (glim._tool), which runs the glim tool
installed with the package or else the first one on PATH. ctest sets $GLIM_VERSION (CMake's
project version) and $GLIM_TOOL; without them those tests are skipped."""

import os
import pathlib
import subprocess
import sys

import pytest

import glim
from glim import _tool


def needed(variable):
    value = os.environ.get(variable)
    if not value:
        pytest.skip(f"{variable} is not set")
    return value


def test_version_is_the_projects():
    assert glim.__version__ == needed("GLIM_VERSION")


def put(path, content, mode=0o755):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    path.chmod(mode)
    return path


TOOL = b"\x7fELF"
SCRIPT = b"#!/usr/bin/python3\nfrom glim._tool import main\n"

# (files under tmp_path: relative path -> (content, mode); PATH folders; the tool found, or None)
FIND_CASES = [
    ({"pkg/bin/glim": (TOOL, 0o755), "a/glim": (TOOL, 0o755)}, ["a"], "pkg/bin/glim"),
    ({"a/glim": (SCRIPT, 0o755), "b/glim": (TOOL, 0o644), "c/glim": (TOOL, 0o755)},
     ["a", "b", "c"], "c/glim"),
    ({"pkg/bin/glim": (SCRIPT, 0o755), "a/glim": (SCRIPT, 0o755)}, ["a", "missing"], None),
]


@pytest.mark.parametrize("files, folders, expected", FIND_CASES)
def test_find_tool_skips_scripts_and_files_it_cannot_run(tmp_path, files, folders, expected):
    for name, (content, mode) in files.items():
        put(tmp_path / name, content, mode)
    search_path = os.pathsep.join(str(tmp_path / folder) for folder in folders)
    found = _tool.find_tool(tmp_path / "pkg", search_path)
    assert found == (None if expected is None else str(tmp_path / expected))


@pytest.mark.parametrize("with_tool", [True, False])
def test_command_runs_the_tool_behind_a_console_script(tmp_path, with_tool):
    tool = needed("GLIM_TOOL")
    version = needed("GLIM_VERSION")
    put(tmp_path / "scripts" / "glim", SCRIPT)
    folders = [tmp_path / "scripts"]
    if with_tool:
        (tmp_path / "tools").mkdir()
        (tmp_path / "tools" / "glim").symlink_to(tool)
        folders.append(tmp_path / "tools")
    environment = dict(os.environ, PATH=os.pathsep.join(map(str, folders)))
    run = subprocess.run(
        [sys.executable, "-c", "import sys, glim._tool; sys.exit(glim._tool.main())", "--version"],
        env=environment, capture_output=True, text=True, timeout=60)
    if with_tool:
        assert (run.returncode, run.stdout) == (0, f"glim {version}\n")
    else:
        assert run.returncode == 127
        assert run.stderr == "glim: the glim tool is neither in the Python package nor on PATH\n"
