import kelvo
from kelvo import _kelvo


def test_extension_is_inside_the_package():
    assert _kelvo.__name__ == "kelvo._kelvo" or _kelvo.__name__ == "_kelvo"
    assert kelvo._kelvo is _kelvo
