"""Builds the Python package glim: its Python files from python/glim, its compiled part
glim._core by CMake from this tree (target glim_python), and the glim tool (target glim) as
glim/bin/glim, which the package's console command `glim` runs; for `pip install .`:

    python3 -m venv --system-site-packages venv
    venv/bin/pip install --no-build-isolation .

CMake needs what the C++ build needs (FFTW 3, libtiff, libpng, CLI11) and pybind11; the
interpreter running this file is the one the module is built for. CMAKE_ARGS adds options;
CMAKE_BUILD_PARALLEL_LEVEL bounds the build's jobs (default: one per CPU).
"""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(glim\s+VERSION\s+([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DGLIM_BUILD_PYTHON=ON", "-DGLIM_BUILD_TESTS=OFF", "-DGLIM_BUILD_OCTAVE=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
            *shlex.split(os.environ.get("CMAKE_ARGS", "")),
        ]
        if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        # The CPUs this process may run on (taskset, a batch job's binding), not the machine's.
        cores = (len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity")
                 else os.cpu_count() or 1)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(cores)
        subprocess.run(["cmake", "--build", str(build), "--target", "glim_python", "glim",
                        "--parallel", jobs], check=True)
        built = sorted((build / "python" / "glim").glob("_core*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one glim._core module in {build}, found {built}")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)
        tool = target.parent / "bin" / "glim"
        tool.parent.mkdir(exist_ok=True)
        shutil.copy2(build / "cli" / "glim", tool)


(ROOT / "build-pip").mkdir(exist_ok=True)
setup(
    version=version(),
    packages=["glim"],
    package_dir={"": "python"},
    ext_modules=[Extension("glim._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Out of the CMake build directories (build/ is scripts/build.sh's) and out of the sources.
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
    zip_safe=False,
)
