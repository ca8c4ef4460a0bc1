"""The built extension is one stable-ABI file whose only export is its initialiser, and
whose thread-local storage is allocated with every thread, never on first touch."""

import os
import re
import shutil
import subprocess

import pytest

import _kavo_py
from conftest import needed_libraries

needs_binutils = pytest.mark.skipif(
    shutil.which("nm") is None or shutil.which("readelf") is None,
    reason="nm and readelf (binutils) are not installed",
)


def test_file_is_the_abi3_build():
    assert os.path.basename(_kavo_py.__file__) == "_kavo_py.abi3.so"


@needs_binutils
def test_only_the_initialiser_is_exported():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", _kavo_py.__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    exported = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert exported == ["PyInit__kavo_py"]


# A module loaded after start-up gets its TLS block from glibc on a thread's first touch,
# and glibc aborts the process when that allocation fails (under an address-space limit,
# say). The STATIC_TLS flag makes the loader reserve the block with each thread instead;
# the linker sets it because of the pool's one initial-exec variable, so a change there
# or in the link would drop it without any other test noticing.
@needs_binutils
def test_tls_block_is_static():
    listing = subprocess.run(
        ["readelf", "-d", _kavo_py.__file__], capture_output=True, text=True, check=True
    ).stdout
    flags = re.findall(r"\(FLAGS\)\s+(.*)", listing)
    assert flags and "STATIC_TLS" in flags[0].split(), listing


# A shared libstdc++ would bring its own TLS (the exception globals) as a dynamic block,
# with the failure above on a thread's first throw. The sanitized build keeps the shared
# runtime, whose entry points the sanitizer intercepts.
@pytest.mark.no_asan(reason="the sanitized module links the shared C++ runtime on purpose")
@needs_binutils
def test_cxx_runtime_is_linked_in():
    needed = needed_libraries(_kavo_py.__file__)
    assert not [name for name in needed if name.startswith("libstdc++")], needed
