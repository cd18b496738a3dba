import vellix


def test_package_imports():
    assert vellix.__version__
