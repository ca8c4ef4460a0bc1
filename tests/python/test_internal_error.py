"""The internal-error exception: a BaseException that ends the call, announced on
standard error, and passed through unchanged when on_event raises it."""

import pytest

import _kavo_py
from conftest import kavo_config


class NamelessMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no name")
        return super().__getattribute__(name)


class Nameless(Exception, metaclass=NamelessMeta):
    """An exception whose type cannot be named, so no display text can be made of it."""


class RaisesNameless:
    @property
    def __dict__(self):
        raise Nameless("unnamed")


def internal_error_type(capfd):
    with pytest.raises(BaseException) as raised:
        _kavo_py.distance_matrix(RaisesNameless())
    capfd.readouterr()
    return type(raised.value)


def test_internal_error_is_a_base_exception(capfd):
    with pytest.raises(BaseException) as raised:
        _kavo_py.average_distance(RaisesNameless())
    error = raised.value
    assert type(error).__module__ == "_kavo_py" and type(error).__name__ == "InternalError"
    assert type(error).__bases__ == (BaseException,)
    assert not isinstance(error, Exception)
    assert len(error.args) == 1 and error.args[0]
    assert "kavo_py: internal error: " + error.args[0] in capfd.readouterr().err
    assert "InternalError" not in _kavo_py.__all__ and not hasattr(_kavo_py, "InternalError")


@pytest.mark.parametrize("stage", ["AlphabetDetected", "BootstrapProgress", "RunningKavo"])
def test_internal_error_from_on_event_ends_the_call(small_msa, capfd, stage):
    error_type = internal_error_type(capfd)
    seen = []

    def on_event(event):
        seen.append(event["type"])
        if event["type"] == stage:
            raise error_type("raised by on_event")

    with pytest.raises(error_type) as raised:
        _kavo_py.kavo(kavo_config(small_msa, n_bootstrap_samples=4), on_event)
    assert raised.value.args == ("raised by on_event",)
    assert seen[-1] == stage and seen.count(stage) == 1
    err = capfd.readouterr().err
    assert "kavo_py: on_event raised _kavo_py.InternalError" in err
    assert "_kavo_py.InternalError: raised by on_event" in err
    # The library unwound cleanly: the next call works.
    assert _kavo_py.kavo(kavo_config(small_msa, n_bootstrap_samples=4))["newick"].endswith(";")
