"""Builds the extension module with the project's CMake build and installs
it, stripped of debug information, with its type stub beside it.

The CMake build tree is build-release/ in the source tree, or the directory
named by BRINDLEX_BUILD_DIR. A tree that is not configured yet is configured
with Ninja in the release configuration, the one `make bench` measures:
without the invariant checks that the test builds run (BRINDLEX_DCHECK=OFF).
It is a tree of its own, so that pip never reuses the test build's
configuration nor `make test` pip's. An existing, configured tree is reused as
it is (only the module's target is brought up to date); setuptools' own
scratch goes inside it.
"""

import os
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(os.environ.get("BRINDLEX_BUILD_DIR") or os.path.join(SOURCE, "build-release"))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
            subprocess.check_call(["cmake", "-S", SOURCE, "-B", BUILD, "-G", "Ninja", "-DBRINDLEX_DCHECK=OFF",
                                   f"-DPython3_EXECUTABLE={sys.executable}"])
        jobs = ["-j", str(self.parallel)] if self.parallel else []
        subprocess.check_call(["cmake", "--build", BUILD, "--target", "brindlex", *jobs])
        # The module lands where setuptools expects it (brindlex.abi3.so), the
        # stub beside it.
        destination = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        subprocess.check_call(["cmake", "--install", BUILD, "--component", "python", "--prefix", destination,
                               "--strip"])


setup(
    ext_modules=[Extension("brindlex", sources=[], py_limited_api=True)],
    cmdclass={"build_ext": CMakeBuild},
    options={
        "build": {"build_base": os.path.join(BUILD, "setuptools")},
        # One wheel for every CPython from 3.8 on: the module uses the stable ABI.
        "bdist_wheel": {"py_limited_api": "cp38"},
    },
)
