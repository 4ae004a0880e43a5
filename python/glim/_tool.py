"""The `glim` command that `pip install` puts on PATH: it runs the glim tool built with the
package (glim/bin/glim), or else the first glim tool on PATH."""

import os
import pathlib
import sys

PACKAGE = pathlib.Path(__file__).resolve().parent


def _is_tool(path):
    # A console script named glim (this command's own, or another environment's) starts with
    # "#!"; running one would come back here.
    try:
        with open(path, "rb") as file:
            return os.access(path, os.X_OK) and file.read(2) != b"#!"
    except OSError:
        return False


def find_tool(package=PACKAGE, search_path=None):
    """The glim tool's path, or None: `package`/bin/glim, then the PATH entries in order."""
    if search_path is None:
        search_path = os.environ.get("PATH", "")
    candidates = [package / "bin" / "glim"]
    candidates += [pathlib.Path(folder or ".") / "glim" for folder in search_path.split(os.pathsep)]
    return next((str(path) for path in candidates if _is_tool(path)), None)


def main():
    tool = find_tool()
    if tool is None:
        sys.stderr.write("glim: the glim tool is neither in the Python package nor on PATH\n")
        return 127
    os.execv(tool, [tool, *sys.argv[1:]])
