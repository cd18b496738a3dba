"""What open_file says when it cannot open a file: a file that is no HDF5 file is called
that, whatever the mode that reads it; other failures keep HDF5's own report."""

import pytest

import vellix
from vellix.exceptions import HDF5ExtError

NOT_HDF5 = {"text": b"not HDF5\n", "zeros": b"\0" * 4096, "short": b"\x89HDF"}


@pytest.mark.parametrize("mode", ["r", "r+", "a"])
@pytest.mark.parametrize("content", sorted(NOT_HDF5))
def test_a_file_that_is_not_hdf5_is_called_so(tmp_path, content, mode):
    path = tmp_path / "notes.txt"
    path.write_bytes(NOT_HDF5[content])
    with pytest.raises(HDF5ExtError) as caught:
        vellix.open_file(path, mode)
    assert caught.value.args == ("``%s`` is not an HDF5 file" % path,)
    assert caught.value.h5backtrace  # HDF5's own account of the failed open goes with it
    assert path.read_bytes() == NOT_HDF5[content]  # left as it was


def test_a_damaged_hdf5_file_keeps_the_open_failure(tmp_path):
    path = tmp_path / "cut.h5"
    with vellix.open_file(path, "w") as f:
        f.create_array("/", "a", obj=list(range(1000)))
    path.write_bytes(path.read_bytes()[:600])  # the signature stays, the metadata go
    with pytest.raises(HDF5ExtError, match="Unable to open/create file"):
        vellix.open_file(path, "r")


@pytest.mark.parametrize("mode, error", [("r", FileNotFoundError), ("r+", FileNotFoundError)])
def test_a_missing_file_is_reported_missing(tmp_path, mode, error):
    with pytest.raises(error):
        vellix.open_file(tmp_path / "missing.h5", mode)


def test_a_text_file_is_replaced_in_mode_w(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_bytes(NOT_HDF5["text"])
    with vellix.open_file(path, "w") as f:
        f.create_group("/", "g")
    with vellix.open_file(path, "r") as f:
        assert "g" in f.root
