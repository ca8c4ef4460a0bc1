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


# A module loaded after start-up gets dynamic TLS from glibc unless its TLS block is
# static: the block is then allocated on a thread's first touch, and glibc aborts the
# process when that allocation fails (under an address-space limit, say). Every access
# of the module's TLS must be initial-exec, an offset from the thread pointer fixed at
# load time, in what the C++ runtime linked in brings as well. Each linker writes that in
# its own terms: x86-64's sets the STATIC_TLS flag for initial-exec accesses; AArch64's
# sets no flag, so there only the relocations tell. Neither architecture may have a
# relocation of dynamic TLS (module id, offset in the module's block, or TLS descriptor)
# nor call __tls_get_addr.
TLS_TERMS = {
    # readelf's machine name: (linker sets STATIC_TLS, relocations of dynamic TLS)
    "Advanced Micro Devices X86-64": (
        True,
        {"R_X86_64_DTPMOD64", "R_X86_64_DTPOFF64", "R_X86_64_TLSDESC"},
    ),
    "AArch64": (
        False,
        {"R_AARCH64_TLS_DTPMOD64", "R_AARCH64_TLS_DTPREL64", "R_AARCH64_TLSDESC"},
    ),
}


def readelf(*options):
    return subprocess.run(
        ["readelf", "-W", *options, _kavo_py.__file__], capture_output=True, text=True, check=True
    ).stdout


@needs_binutils
def test_tls_block_is_static():
    machine = re.search(r"Machine:\s+(.*)", readelf("-h")).group(1).strip()
    if machine not in TLS_TERMS:
        pytest.skip(f"no TLS check written for the {machine} linker")
    sets_flag, dynamic_kinds = TLS_TERMS[machine]
    if sets_flag:
        flags = re.findall(r"\(FLAGS\)\s+(.*)", readelf("-d"))
        assert flags and "STATIC_TLS" in flags[0].split(), readelf("-d")
    relocations = readelf("-r").splitlines()
    dynamic = sorted({
        line.split()[2] for line in relocations
        if len(line.split()) > 2 and line.split()[2] in dynamic_kinds
    })
    assert dynamic == [], "\n".join(
        line for line in relocations if any(kind in line for kind in dynamic)
    )
    assert "__tls_get_addr" not in readelf("--dyn-syms"), "calls __tls_get_addr"


# A shared libstdc++ would bring its own TLS (the exception globals) as a dynamic block,
# with the failure above on a thread's first throw. The sanitized build keeps the shared
# runtime, whose entry points the sanitizer intercepts.
@pytest.mark.no_asan(reason="the sanitized module links the shared C++ runtime on purpose")
@needs_binutils
def test_cxx_runtime_is_linked_in():
    needed = needed_libraries(_kavo_py.__file__)
    assert not [name for name in needed if name.startswith("libstdc++")], needed
