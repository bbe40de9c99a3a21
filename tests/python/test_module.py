import kelvo
from kelvo import _kelvo


def test_version():
    assert _kelvo.__version__ == "0.19.0"
    assert kelvo.__version__ == "0.19.0"
