"""Builds the extension module with the project's CMake build and installs
it, stripped of debug information, with its type stub beside it.

The CMake build tree is build/ in the source tree, or the directory named by
BRINDLEX_BUILD_DIR; an existing, already built tree is reused as it is (only
the module's target is brought up to date), so `make` and pip share one
build. A tree that is not configured yet is configured with Ninja.
"""

import os
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.abspath(os.environ.get("BRINDLEX_BUILD_DIR") or os.path.join(SOURCE, "build"))
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            subprocess.check_call(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja",
                                   f"-DPython3_EXECUTABLE={sys.executable}"])
        jobs = ["-j", str(self.parallel)] if self.parallel else []
        subprocess.check_call(["cmake", "--build", build, "--target", "brindlex", *jobs])
        # The module lands where setuptools expects it (brindlex.abi3.so), the
        # stub beside it.
        destination = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        subprocess.check_call(["cmake", "--install", build, "--component", "python", "--prefix", destination,
                               "--strip"])


setup(
    ext_modules=[Extension("brindlex", sources=[], py_limited_api=True)],
    cmdclass={"build_ext": CMakeBuild},
    # One wheel for every CPython from 3.8 on: the module uses the stable ABI.
    options={"bdist_wheel": {"py_limited_api": "cp38"}},
)
