"""Module registration: the names, their order, the code tables, the version and the class rules."""

import importlib
import importlib.metadata
import sys

import pytest

import kelvo
from kelvo import _kelvo

# Every name the module registers, in registration order. Names of classes whose family is not
# built yet are missing from the module; the order of the others must still hold.
REGISTERED = [
    "Inertia", "CscMatrix", "Solver", "LuMatrix", "LuFactor", "Factors", "SymbolicAnalysis",
    "FactorStats", "ProfileReport", "PrologueBreakdown", "BucketStats", "SymbolicProfileReport",
    "StagePct", "ScalingInfo", "OrderingInfo",
    "analyze",
    "KelvoError", "FactorError", "SingularError", "WrongInertiaError", "NumericFailure",
    "SqdContractViolated", "DelayBudgetExceeded", "SolveError", "PatternMismatch",
    "KelvoIOError", "SingularBasisError", "NeedsRefactorError",
    "_STATUS_CODES", "_QUALITY_CODES", "__version__",
]
CLASSES = REGISTERED[:15]


def test_all_is_the_registration_list_minus_unbuilt_classes():
    assert len(REGISTERED) == 31
    built = [name for name in REGISTERED if name not in CLASSES or hasattr(_kelvo, name)]
    assert _kelvo.__all__ == built
    assert _kelvo.__all__[-3:] == ["_STATUS_CODES", "_QUALITY_CODES", "__version__"]
    for name in _kelvo.__all__:
        assert hasattr(_kelvo, name)


def test_code_tables_and_version():
    assert list(_kelvo._STATUS_CODES.items()) == [
        ("SUCCESS", 0), ("SINGULAR", 1), ("WRONG_INERTIA", 2), ("NUMERIC_FAILURE", 3)]
    assert list(_kelvo._QUALITY_CODES.items()) == [
        ("BASELINE", 0), ("SCALING_ENABLED", 1), ("PIVOT_RAISED", 2), ("EXHAUSTED", 3)]
    assert type(_kelvo._STATUS_CODES) is dict and type(_kelvo._QUALITY_CODES) is dict
    assert _kelvo.__version__ == "0.19.0"
    assert kelvo.__version__ == _kelvo.__version__
    assert importlib.metadata.version("kelvo") == _kelvo.__version__


def test_module_identity_and_docstring():
    assert _kelvo.__name__ == "kelvo._kelvo"
    assert _kelvo.__doc__ == ""
    assert not hasattr(_kelvo, "InertiaIter")
    assert type(iter(_kelvo.Inertia(1, 2))).__name__ == "InertiaIter"


def test_reimport_after_removal_returns_the_same_module():
    first = sys.modules.pop("kelvo._kelvo")
    try:
        again = importlib.import_module("kelvo._kelvo")
        assert again is first
        assert again.Inertia is first.Inertia
    finally:
        sys.modules["kelvo._kelvo"] = first


def test_other_interpreters_are_refused():
    si = pytest.importorskip("_xxsubinterpreters")
    interp = si.create()
    try:
        # Python 3.12 and later refuse the module in isolated interpreters themselves.
        refused = "ImportError.*(serves only the first interpreter|does not support loading in)"
        with pytest.raises(si.RunFailedError, match=refused):
            si.run_string(interp, f"import sys\nsys.path[:] = {sys.path!r}\nimport kelvo._kelvo")
    finally:
        si.destroy(interp)


def test_package_ships_stubs_and_marker():
    files = {str(f) for f in importlib.metadata.files("kelvo")}
    assert any(f.endswith("kelvo/_kelvo.pyi") for f in files)
    assert any(f.endswith("kelvo/py.typed") for f in files)


@pytest.mark.parametrize("name", [c for c in CLASSES if hasattr(_kelvo, c)])
def test_class_rules(name):
    cls = getattr(_kelvo, name)
    assert cls.__module__ == "kelvo._kelvo"
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


def test_classes_without_constructor_refuse_calls():
    with pytest.raises(TypeError):
        _kelvo.SymbolicAnalysis()


@pytest.mark.parametrize("make", [lambda: _kelvo.Inertia(1, 2, 3),
                                  lambda: _kelvo.CscMatrix.from_dense(__import__("numpy").eye(2))])
def test_instances_have_no_dict_and_no_weakref(make):
    import weakref

    obj = make()
    with pytest.raises(AttributeError):
        obj.some_new_attribute = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
