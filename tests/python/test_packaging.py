"""The built extension is one stable-ABI file whose only export is its initialiser."""

import os
import shutil
import subprocess

import pytest

import _kavo_py


def test_file_is_the_abi3_build():
    assert os.path.basename(_kavo_py.__file__) == "_kavo_py.abi3.so"


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
def test_only_the_initialiser_is_exported():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", _kavo_py.__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    exported = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert exported == ["PyInit__kavo_py"]
