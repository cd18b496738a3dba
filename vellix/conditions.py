"""Evaluation of row conditions on buffers of table records."""

import numpy as np


def _column(recarr, pathname):
    """The column `pathname` ("a" or "a/b" for nested columns) of `recarr`."""
    column = recarr
    for name in pathname.split("/"):
        column = column[name]
    return column


def call_on_recarr(func, params, recarr, **kwargs):
    """Evaluate the condition `func` on every record of `recarr`.

    Each item of `params` that is a ``str`` names a column of `recarr` and is
    replaced by that column; any other item is passed unchanged.  `kwargs`
    go to `func` as they are.  The result is a boolean array with one item
    per record (a scalar result applies to every record).
    """
    args = [_column(recarr, p) if isinstance(p, str) else p for p in params]
    result = np.asarray(func(*args, **kwargs), dtype=bool)
    nrecords = len(recarr)
    if result.ndim == 0:
        return np.full(nrecords, bool(result))
    if result.shape != (nrecords,):
        raise ValueError("the condition gave a result of shape %r for %d records"
                         % (result.shape, nrecords))
    return np.ascontiguousarray(result)
