// Row: the four iteration modes (a row range, a list of row numbers, a range filtered by a
// condition, the chunks flagged in a chunk map) and the end of a loop.
#include "row.h"

#include <algorithm>
#include <cstring>

namespace vx::rowcore {

namespace {

// Python-style modulo, where the result takes the sign of n. For pymod(-3, 5), -3 % 5 is -3 and
// the signs differ, so the result is -3 + 5 = 2; pymod(7, 5) stays 2. n must not be zero.
int64_t pymod(int64_t a, int64_t n) {
    const int64_t r = a % n;
    return (r != 0 && ((r < 0) != (n < 0))) ? r + n : r;
}

// Each step yields the Row itself as a new reference; the current row is whatever nrow and bufpos
// point at, not a separate object.
PyObject* self_ref(RowObject* self) {
    return Py_NewRef(as_object(self));
}

// Ends the loop through the method table, so whatever _finish_riterator the vtab names is used;
// finish_riterator returns null with StopIteration set, and that goes straight back as the step's
// result.
PyObject* finish(RowObject* self) {
    return self->vtab->_finish_riterator(self);
}

// table._read_records(start, n, iobuf): the rows read, -1 with an exception.
int64_t read_records(RowObject* self, int64_t start, int64_t n) {
    PyRef table = row_table(self, false);
    if (!table) return -1;
    PyRef r(PyObject_CallMethod(table.get(), "_read_records", "LLO", static_cast<long long>(start),
                                static_cast<long long>(n), self->iobuf));
    if (!r) return -1;
    const long long v = PyLong_AsLongLong(r.get());
    if (v == -1 && PyErr_Occurred()) return -1;
    // Callers use the count as a row count inside iobuf and add it to startb, so a count outside
    // 0..nrowsinbuf is refused here rather than sending later buffer offsets past the array.
    if (v < 0 || v > self->nrowsinbuf) {
        PyErr_Format(PyExc_ValueError, "_read_records gave %lld rows for a buffer of %lld", v,
                     static_cast<long long>(self->nrowsinbuf));
        return -1;
    }
    return v;
}

// table._read_elements(coordbuf, iobuf): the rows read, -1 with an exception.
int64_t read_elements(RowObject* self) {
    PyRef table = row_table(self, false);
    if (!table) return -1;
    // The table reads the rows whose numbers are in coordbuf into iobuf; the count is not
    // range-checked here, and next_coords only tests it for zero.
    PyRef r(PyObject_CallMethod(table.get(), "_read_elements", "OO", self->coordbuf, self->iobuf));
    if (!r) return -1;
    const long long v = PyLong_AsLongLong(r.get());
    if (v == -1 && PyErr_Occurred()) return -1;
    return v;
}

// np.array(coords[lo:hi:step], dtype="uint64") into Row.coordbuf.  Its length, or -1.
int64_t take_coords(RowObject* self, int64_t lo, int64_t hi, int64_t step) {
    // The slice is built from three Python ints so that PySlice_New gets objects. For example, lo
    // 6, hi 8, step 3 selects coordinate position 6 only.
    PyRef sl(Py_BuildValue("(LLL)", static_cast<long long>(lo), static_cast<long long>(hi),
                           static_cast<long long>(step)));
    if (!sl) return -1;
    PyRef slice(PySlice_New(PyTuple_GET_ITEM(sl.get(), 0), PyTuple_GET_ITEM(sl.get(), 1),
                            PyTuple_GET_ITEM(sl.get(), 2)));
    if (!slice) return -1;
    PyRef part(PyObject_GetItem(self->coords, slice.get()));
    if (!part) return -1;
    PyRef np = global("np");
    if (!np) return -1;
    PyRef kw(Py_BuildValue("{s:s}", "dtype", "uint64"));
    if (!kw) return -1;
    PyRef args(PyTuple_Pack(1, part.get()));
    if (!args) return -1;
    PyRef array_fn(PyObject_GetAttrString(np.get(), "array"));
    if (!array_fn) return -1;
    PyRef arr(PyObject_Call(array_fn.get(), args.get(), kw.get()));
    if (!arr) return -1;
    if (require_array(arr.get()) < 0) return -1;
    PyArrayObject* a = as_array(arr.get());
    // The raw pointer kept below is read as uint64, so the array must be one-dimensional,
    // contiguous and of 8-byte items. Its length must fit the buffer because read_elements reads
    // one row per coordinate into iobuf.
    if (PyArray_NDIM(a) != 1 || !PyArray_ISCARRAY_RO(a) || PyArray_ITEMSIZE(a) != 8 ||
        PyArray_DIM(a, 0) > self->nrowsinbuf) {
        PyErr_SetString(PyExc_ValueError,
                        "the loop's coordinates must be a sequence of row numbers");
        return -1;
    }
    // coordbuf_data stays valid only while Row.coordbuf holds this array; the set_field two lines
    // down hands the reference to that field.
    self->coordbuf_data = static_cast<uint64_t*>(PyArray_DATA(a));
    const int64_t n = PyArray_DIM(a, 0);
    set_field(&self->coordbuf, arr.release());
    return n;
}

// The keyword arguments of the condition: a dict copy of Row.condkwargs.
PyRef cond_kwargs(RowObject* self) {
    // None is refused with the message Python gives for f(**None), so a condition without keyword
    // arguments must supply an empty mapping.
    if (self->condkwargs == Py_None) {
        PyErr_SetString(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
        return PyRef();
    }
    // A copy, so the condition function cannot change the stored keywords between buffers; any
    // other mapping goes through dict(...).
    if (PyDict_Check(self->condkwargs)) return PyRef(PyDict_Copy(self->condkwargs));
    return PyRef(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), self->condkwargs));
}

// call_on_recarr(condfunc, condargs, recarr, **condkwargs) into Row.condresult, which must
// be one boolean per row of `recarr` (`nrows`), read byte by byte.  0/-1.
int evaluate_condition(RowObject* self, PyObject* recarr, int64_t nrows) {
    PyRef kwargs = cond_kwargs(self);
    if (!kwargs) return -1;
    PyRef fn = global("call_on_recarr");
    if (!fn) return -1;
    PyRef args(PyTuple_Pack(3, self->condfunc, self->condargs, recarr));
    if (!args) return -1;
    PyRef res(PyObject_Call(fn.get(), args.get(), kwargs.get()));
    if (!res) return -1;
    if (require_array(res.get()) < 0) return -1;
    PyArrayObject* a = as_array(res.get());
    // Later code assumes one byte per row (memchr for 1 in next_inkernel, cond[i] != 0 in
    // find_matches), which a contiguous bool array gives. A length other than nrows would misalign
    // result positions with buffer rows.
    if (PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) != nrows || !PyArray_ISBOOL(a) ||
        !PyArray_ISCARRAY_RO(a)) {
        PyErr_Format(PyExc_ValueError,
                     "the condition must give a contiguous boolean array of one item per row "
                     "(%lld rows)",
                     static_cast<long long>(nrows));
        return -1;
    }
    self->condresult_data = static_cast<char*>(PyArray_DATA(a));
    set_field(&self->condresult, res.release());
    return 0;
}

// The positions 0, step, 2 step, ... of the condition's results that are true, in
// ascending order, into Row.matches (Row.nmatches of them).  0/-1.
int find_matches(RowObject* self, int64_t step) {
    // The capacity grows but never shrinks; n entries always suffice since at most one position is
    // stored per result.
    const int64_t n = PyArray_DIM(as_array(self->condresult), 0);
    if (n > self->matches_cap) {
        auto* m = static_cast<int64_t*>(PyMem_Realloc(self->matches, sizeof(int64_t) * n));
        if (!m) {
            PyErr_NoMemory();
            return -1;
        }
        self->matches = m;
        self->matches_cap = n;
    }
    const char* cond = self->condresult_data;
    int64_t* out = self->matches;
    int64_t k = 0;
    // Branch-free compaction: each position is written at out[k] and k advances only when its
    // result is true, so a false position is overwritten by the next one. Results [0,1,1,0] with
    // step 1 leave matches [1,2] and nmatches 2.
    if (step == 1) {
        for (int64_t i = 0; i < n; ++i) {
            out[k] = i;
            k += cond[i] != 0;
        }
    } else {
        // With step 3 only positions 0, 3, 6, ... are tested: the rows the loop visits when the
        // buffer starts at a loop row.
        for (int64_t i = 0; i < n; i += step) {
            out[k] = i;
            k += cond[i] != 0;
        }
    }
    self->nmatches = k;
    // nextmatch is the cursor that next_inkernel advances through this buffer's matches.
    self->nextmatch = 0;
    return 0;
}

// slice(lo, hi) with no step.
PyRef slice_of(int64_t lo, int64_t hi) {
    PyRef a(PyLong_FromLongLong(lo)), b(PyLong_FromLongLong(hi));
    if (!a || !b) return PyRef();
    return PyRef(PySlice_New(a.get(), b.get(), nullptr));
}

}  // namespace

// ---------------------------------------------------------------- general

PyObject* next_general(RowObject* self) {
    // Forward mode: startb is the row number after the last row read, bufpos the current row's
    // place in iobuf, and nextbufpos where the first row of the next buffer lands. With N 4, start
    // 0, step 3, row 0 reads rows 0-3; row 3 sets nextbufpos to pymod(3 + 3, 4) = 2; row 6 passes
    // startb 4, rows 4-7 are read, and bufpos becomes 2 - 3 + 3 = 2.
    const int64_t N = self->nrowsinbuf;
    const int64_t step = self->step;
    if (step > 0) {
        const int64_t ne = self->nrow + step;
        self->nextelement = ne;
        // stop is exclusive.
        if (ne >= self->stop) return finish(self);
        // Windows that a large step jumps over are skipped without reading, so the read starts at
        // the window holding ne.
        if (ne >= self->startb) {
            while (ne >= self->startb + N) self->startb += N;
            self->stopb = std::min(self->stop - self->startb, N);
            // bufpos is set one step before the new buffer's first loop row, so the shared
            // increment below lands on it.
            self->bufpos = self->nextbufpos - step;
            const int64_t n = read_records(self, self->startb, N);
            if (n < 0) return nullptr;
            self->startb += static_cast<int32_t>(n);
        }
        self->bufpos += step;
        self->nrow = ne;
        // When the next row falls outside this buffer, its place in the next buffer is remembered;
        // otherwise nextbufpos is left as it is.
        if (self->bufpos + step >= self->stopb) self->nextbufpos = pymod(self->bufpos + step, N);
        self->nextelement = ne + step;
        return self_ref(self);
    }
    // A zero step never delivers a row.
    if (step == 0) return finish(self);
    self->stopb = -1;
    const int64_t ne = self->nextelement;
    // Rows are delivered while ne - 1 > stop (the table layer passes stop one lower); a row
    // number below 0 would address the buffer before its start.
    if (ne - 1 <= self->stop || ne < 0) return finish(self);
    // Reverse mode: startb counts rows read backwards in multiples of N, so start - startb + 1 is
    // the lowest row the current buffer holds. With N 4 and start 9, row 9 reads rows 6-9 (first
    // 6, bufpos 3). Rows 8 to 6 step back inside the buffer. Row 5 is below 9 - 4 + 1 = 6 and
    // reads rows 2-5.
    if (ne < self->start - self->startb + 1) {
        // Near row 0 the window is clipped at 0, so ne - first stays the row's real place rather
        // than N - 1.
        const int64_t first = std::max<int64_t>(0, ne - N + 1);
        if (read_records(self, first, N) < 0) return nullptr;
        self->startb += N;
        self->bufpos = ne - first;
    } else {
        // Stepping back inside the buffer; pymod keeps the position within 0..N-1.
        self->bufpos = pymod(self->bufpos + step, N);
    }
    self->nrow = ne;
    self->nextelement = ne + step;
    return self_ref(self);
}

// ---------------------------------------------------------------- coordinates

PyObject* next_coords(RowObject* self) {
    // Forward mode: startb and nextelement are positions in coords, not row numbers, and init_loop
    // clipped stop to len(coords). Each window of at most N positions is turned into row numbers
    // by take_coords and read by read_elements, with bufpos counting through coordbuf from -1.
    // With 10 coords, N 4 and step 3, window 0-3 gives positions 0 and 3, window 4-7 gives 6, and
    // window 8-9 gives 9.
    const int64_t N = self->nrowsinbuf;
    const int64_t step = self->step;
    if (step > 0) {
        for (;;) {
            const int64_t ne = self->nextelement;
            if (ne >= self->stop) return finish(self);
            if (ne >= self->startb) {
                const int64_t n = std::min(self->stop - self->startb, N);
                // hi is startb + n, so only positions of the current window are taken, every
                // step-th one from ne.
                const int64_t len = take_coords(self, ne, self->startb + n, step);
                if (len < 0) return nullptr;
                self->bufpos = -1;
                // An empty window, or one whose read gives no rows, moves startb on, and the loop
                // retries the same position against the next window.
                bool empty = len == 0;
                if (!empty) {
                    const int64_t r = read_elements(self);
                    if (r < 0) return nullptr;
                    empty = static_cast<int32_t>(r) == 0;
                }
                self->startb += n;
                if (empty) continue;
            }
            // Positions outside the coordinates (a negative start) give windows that hold
            // none of them: never address past the window.
            if (ne < 0 || self->bufpos + 1 >= PyArray_DIM(as_array(self->coordbuf), 0)) {
                PyErr_Format(PyExc_IndexError, "coordinate position %lld is out of range",
                             static_cast<long long>(ne));
                return nullptr;
            }
            self->bufpos += 1;
            self->nrow = static_cast<int64_t>(self->coordbuf_data[self->bufpos]);
            // absstep equals step in a forward loop; init_loop sets it.
            self->nextelement = ne + self->absstep;
            return self_ref(self);
        }
    }
    if (step == 0) return finish(self);
    const int64_t ne = self->nextelement;
    // Reverse mode: the loop ends once the position reaches stop, which is exclusive.
    if (ne <= self->stop) return finish(self);
    // As in next_general, start - startb + 1 is the lowest position the window covers. A new
    // window holds the N positions ending at ne, clipped at 0, with bufpos on its last entry,
    // which is position ne.
    if (ne < self->start - self->startb + 1) {
        const int64_t lo = ne - N + 1;
        const int64_t len = take_coords(self, std::max<int64_t>(lo, 0), ne + 1, 1);
        if (len < 0) return nullptr;
        if (len == 0) {
            PyErr_Format(PyExc_IndexError, "coordinate position %lld is out of range",
                         static_cast<long long>(ne));
            return nullptr;
        }
        if (read_elements(self) < 0) return nullptr;
        self->startb += N;
        self->bufpos = len - 1;
    } else {
        // Inside a window the position moves back one step modulo the window length; an empty
        // window raises Python's modulo-by-zero error instead of dividing by zero.
        const int64_t len = PyArray_DIM(as_array(self->coordbuf), 0);
        if (len == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
            return nullptr;
        }
        self->bufpos = pymod(self->bufpos + step, len);
    }
    // nrow is the row number stored at the coordinate, so rows come in coordinate order, not table
    // order.
    self->nrow = static_cast<int64_t>(self->coordbuf_data[self->bufpos]);
    self->nextelement = ne + step;
    return self_ref(self);
}

// ---------------------------------------------------------------- condition

PyObject* next_inkernel(RowObject* self) {
    // Condition mode: each buffer is read and the condition is evaluated once over it, and its
    // true positions on the step grid are collected. Rows are then delivered from those matches,
    // while condpos tracks the condition position of the last row passed. nrow + step is the next
    // candidate because init_loop set nrow to start - step.
    const int64_t N = self->nrowsinbuf;
    const int64_t step = self->step;
    if (step <= 0) return finish(self);  // defined for forward loops only
    int64_t ne = self->nrow + step;
    self->nextelement = ne;
    while (ne < self->stop) {
        if (ne >= self->startb) {
            while (ne >= self->startb + N) self->startb += N;
            self->stopb = std::min(self->stop - self->startb, N);
            self->bufpos = self->nextbufpos - step;
            // The buffer is read from nextelement, the next candidate, so condition position 0 is
            // that row.
            const int64_t nread = read_records(self, self->nextelement, N);
            if (nread < 0) return nullptr;
            self->startb += nread;
            // condpos starts one step before position 0, so condpos + step is the first row of the
            // new buffer.
            self->condpos = -step;
            self->nmatches = 0;
            self->nextmatch = 0;
            PyRef sl = slice_of(0, nread);
            if (!sl) return nullptr;
            PyRef recarr(PyObject_GetItem(self->iobuf, sl.get()));
            if (!recarr) return nullptr;
            if (evaluate_condition(self, recarr.get(), nread) < 0) return nullptr;
            // memchr for the byte 1 tells whether any result is true without building the match
            // list; bool items hold 0 or 1.
            const bool any = nread > 0 && std::memchr(self->condresult_data, 1, nread) != nullptr;
            if (!any) {
                // No row here matches, so skip ahead one buffer; with a step of 2 or more, pull
                // back onto the grid start + k*step. With start 0, step 3 and N 10: 0 + 10 = 10,
                // less pymod(10, 3) = 1, gives 9. A step of N or more moves one step.
                if (step < N) {
                    self->nextelement += N;
                    if (step >= 2)
                        self->nextelement -= pymod(self->nextelement - self->start, step);
                } else {
                    self->nextelement += step;
                }
                ne = self->nextelement;
                continue;
            }
            if (find_matches(self, step) < 0) return nullptr;
        }
        // The rows the buffer gives from here, one at a time as the loop steps (each at the
        // next condition position): up to the buffer's end or the loop's stop.  The first
        // that meets the condition is the loop's next row; those before it are passed over
        // at once, leaving the loop where stepping through them would.
        const int64_t limit = std::min(self->stop, self->startb);
        // Row ne is past that limit only right after a read, whose first row is taken anyway.
        const int64_t count = ne < limit ? (limit - ne + step - 1) / step : 1;
        // With ne 0, limit 10 and step 3, count is (10 - 0 + 2) / 3 = 4 rows (0, 3, 6, 9); with
        // condpos -3, first is 0 and last is 9.
        const int64_t first = self->condpos + step;
        const int64_t last = self->condpos + count * step;
        // Matches ascend, so those before first are already passed and dropped.
        while (self->nextmatch < self->nmatches && self->matches[self->nextmatch] < first)
            ++self->nextmatch;
        int64_t taken = count;
        bool match = false;
        // A match at position 6 with condpos -3 gives delta 9 and taken 3; bufpos moves by 9, nrow
        // becomes ne + 6 (the matching row), and condpos becomes 6. Without a match, every counted
        // row is passed over and the outer loop reads on or ends.
        if (self->nextmatch < self->nmatches && self->matches[self->nextmatch] <= last) {
            const int64_t delta = self->matches[self->nextmatch] - self->condpos;
            taken = step == 1 ? delta : delta / step;
            match = true;
            ++self->nextmatch;
        }
        if (taken > 0) {
            self->bufpos += taken * step;
            self->nrow = ne + (taken - 1) * step;
            // When the next step would leave the buffer, the next read starts bufpos at -step, so
            // its first increment lands on position 0.
            if (self->stopb <= self->bufpos + step) self->nextbufpos = 0;
            ne += taken * step;
            self->nextelement = ne;
            self->condpos += taken * step;
        }
        if (match) return self_ref(self);
    }
    return finish(self);
}

// ---------------------------------------------------------------- indexed

namespace {

// Reads the next group of flagged chunks into the I/O buffer, keeps the rows that meet the
// condition at its front and their numbers in Row.selcoords.  0/-1.
int read_indexed_buffer(RowObject* self) {
    // Whole buffers that end before start are skipped without reading, and nextelement moves with
    // them.
    const int64_t N = self->nrowsinbuf;
    const int64_t cr = self->chunkrows;
    while (self->startb + N < self->start) {
        self->nextelement += N;
        self->startb += N;
    }
    PyRef table = row_table(self, false);
    if (!table) return -1;
    if (require_array(self->iobuf) < 0) return -1;
    PyRef np = global("np");
    if (!np) return -1;
    // The chunk that holds the buffer's first row; startb is a chunk boundary here.
    int64_t nchunk = self->startb / cr;
    PyRef coordbuf(
        PyObject_CallMethod(np.get(), "empty", "Ls", static_cast<long long>(N), "int64"));
    if (!coordbuf) return -1;
    // newref keeps a local reference too, because coordbuf is sliced below.
    set_field(&self->coordbuf, coordbuf.newref());
    TableObject* t = as_table(table.get());
    auto* coords = static_cast<int64_t*>(PyArray_DATA(as_array(coordbuf.get())));
    int64_t i = 0, total = 0;
    for (;;) {
        if (nchunk >= self->nchunks) break;
        // Only chunks flagged nonzero in the chunk map are read. Each goes whole into slot i of
        // the buffer (rows i*cr onwards), and its row numbers are written at the same slots in
        // coordbuf, so buffer position and row number stay paired.
        if (self->chunkmap_data[nchunk]) {
            // Row numbers of the whole chunk, at its place in the buffer.
            for (int64_t k = 0; k < cr; ++k) coords[i * cr + k] = self->startb + k;
            const hsize_t got = methods_of(t)->_read_chunk(t, static_cast<hsize_t>(nchunk),
                                                           as_array(self->iobuf), i * cr);
            // _read_chunk reports failure only through the error indicator, so it is checked after
            // each chunk.
            if (PyErr_Occurred()) return -1;
            total += static_cast<int64_t>(got);
            ++i;
        }
        // startb becomes the first row of the next chunk whether or not this one was read; past
        // stop it is clipped to stop and the scan ends.
        self->startb = (nchunk + 1) * cr;
        if (self->startb > self->stop) {
            self->startb = self->stop;
            break;
        }
        ++nchunk;
        // At most nchunksinbuf chunks are read per buffer; init_loop requires that to be at least
        // one.
        if (i == self->nchunksinbuf) break;
    }
    PyRef sl = slice_of(0, total);
    if (!sl) return -1;
    PyRef recarr(PyObject_GetItem(self->iobuf, sl.get()));
    if (!recarr) return -1;
    // _convert_types runs only on a nonempty set of rows.
    if (total > 0) {
        PyRef r(PyObject_CallMethod(table.get(), "_convert_types", "OLi", recarr.get(),
                                    static_cast<long long>(total), 1));
        if (!r) return -1;
    }
    if (evaluate_condition(self, recarr.get(), total) < 0) return -1;
    PyRef cb(PyObject_GetItem(coordbuf.get(), sl.get()));
    if (!cb) return -1;
    // Boolean indexing keeps the row numbers of the rows that met the condition, in buffer order.
    PyRef sel(PyObject_GetItem(cb.get(), self->condresult));
    if (!sel) return -1;
    if (require_array(sel.get()) < 0) return -1;
    self->selcoords_data = static_cast<int64_t*>(PyArray_DATA(as_array(sel.get())));
    self->nselected = PyArray_DIM(as_array(sel.get()), 0);
    set_field(&self->selcoords, sel.newref());
    // The matching rows are moved to the front of the buffer, so position p holds the row whose
    // number is selcoords[p].
    PyRef chosen(PyObject_GetItem(recarr.get(), self->condresult));
    if (!chosen) return -1;
    PyRef front = slice_of(0, self->nselected);
    if (!front || PyObject_SetItem(recarr.get(), front.get(), chosen.get()) < 0) return -1;
    // next_indexed advances bufpos before use, so the first candidate is position 0.
    self->bufpos = -1;
    if (self->collectflag) {
        const Py_ssize_t have = PyList_GET_SIZE(self->seqcoords);
        // Collection stops for good once the list would reach maxcollect: seqcoords becomes None
        // and collectflag 0, so finish_riterator stores nothing.
        if (have + self->nselected < self->maxcollect) {
            PyRef r(PyObject_CallMethod(self->seqcoords, "extend", "O", sel.get()));
            if (!r) return -1;
        } else {
            set_field(&self->seqcoords, Py_NewRef(Py_None));
            self->collectflag = 0;
        }
    }
    return 0;
}

}  // namespace

PyObject* next_indexed(RowObject* self) {
    // Chunks are read whole into the buffer, so the buffer must hold at least one.
    if (self->nrowsinbuf < self->chunkrows) {
        PyErr_SetNone(PyExc_AssertionError);
        return nullptr;
    }
    if (self->step <= 0) return finish(self);  // defined for forward loops only
    // nextelement is the next row number to consider. Below startb the current buffer's selected
    // rows are taken; at or past startb a new buffer is read.
    int64_t ne = self->nextelement;
    while (ne < self->stop) {
        if (ne < self->startb) {
            const int64_t p = self->bufpos + 1;
            // All selected rows of this buffer are used, so jump to the buffer's end, which makes
            // the next pass read.
            if (p >= self->nselected) {
                self->nextelement = self->startb;
                ne = self->startb;
                continue;
            }
            self->bufpos = p;
            self->nrow = self->selcoords_data[p];
            // partialflag is set when the loop covers only part of the table; selected rows
            // outside start:stop or off the step grid are passed over. With start 2 and step 3,
            // row 8 passes (pymod(6, 3) = 0) and row 9 does not.
            if (self->partialflag &&
                (self->nrow < self->start || self->nrow >= self->stop ||
                 (self->step >= 2 && pymod(self->nrow - self->start, self->step) != 0))) {
                self->nextelement += 1;
                ne = self->nextelement;
                continue;
            }
            // The next search continues from the row after this one.
            self->nextelement = self->nrow + 1;
            return self_ref(self);
        }
        if (read_indexed_buffer(self) < 0) return nullptr;
        // The first candidate of the new buffer.
        ne = self->nextelement;
        if (ne >= self->startb) {
            // Nothing left below the buffer's end: go on from there.
            if (self->nselected == 0) {
                self->nextelement = self->startb;
                ne = self->startb;
                if (ne >= self->stop) break;
                continue;
            }
            // Rows were selected, so ne is put just below startb, and the next pass takes them
            // from the buffer.
            ne = self->startb - 1;
        }
    }
    return finish(self);
}

// ---------------------------------------------------------------- end of a loop

PyObject* finish_riterator(RowObject* self) {
    // The table may be None here; it is only needed for the sequence cache.
    PyRef table = row_table(self, true);
    if (!table) return nullptr;
    // Fresh field caches, so views cached during this loop are not reused by the next one.
    PyObject* d1 = PyDict_New();
    if (!d1) return nullptr;
    set_field(&self->rfieldscache, d1);
    PyObject* d2 = PyDict_New();
    if (!d2) return nullptr;
    set_field(&self->wfieldscache, d2);
    // Only a bufpos inside the buffer addresses a row; -1, as set before any row is taken, skips
    // the copy.
    if (self->bufpos >= 0 && self->bufpos < self->nrowsinbuf) {
        // The write record takes the values of the last current row (same record type).
        std::memcpy(
            PyArray_DATA(as_array(self->wrec)),
            static_cast<char*>(PyArray_DATA(as_array(self->iobuf))) + self->bufpos * self->stride,
            static_cast<size_t>(self->rowsize));
    }
    // The row numbers collected over the whole loop are stored in the table's _seqcache under the
    // loop's key, with 8 times their count as the last argument.
    if (self->collectflag) {
        PyRef cache(PyObject_GetAttrString(table.get(), "_seqcache"));
        if (!cache) return nullptr;
        if (!PyObject_TypeCheck(cache.get(), kc.ObjectCache)) {
            PyErr_Format(PyExc_TypeError, "_seqcache must be an ObjectCache, not %.200s",
                         Py_TYPE(cache.get())->tp_name);
            return nullptr;
        }
        auto* oc = reinterpret_cast<keepcore::ObjectCacheObject*>(cache.get());
        const Py_ssize_t n = PyList_GET_SIZE(self->seqcoords);
        keepcore::objectcache_methods(oc)->setitem_(oc, self->seqkey, self->seqcoords, 8 * n);
        if (PyErr_Occurred()) return nullptr;
    }
    // The loop state is reset before flushing, so a failure below still leaves the Row out of
    // iteration.
    self->iterflag = 0;
    self->collectflag = 0;
    set_field(&self->seqcoords, Py_NewRef(Py_None));
    set_field(&self->seqkey, Py_NewRef(Py_None));
    // Updated rows still waiting are written before the loop ends; the call goes through Python
    // attribute lookup on the Row.
    if (self->mod_nrows > 0) {
        PyRef r(PyObject_CallMethod(as_object(self), "_flush_mod_rows", nullptr));
        if (!r) return nullptr;
    }
    PyObject* s = PySet_New(nullptr);
    if (!s) return nullptr;
    set_field(&self->modcols, s);
    // tp_iternext returning null with StopIteration set ends the Python loop.
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
}

}  // namespace vx::rowcore
