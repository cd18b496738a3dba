// vellix._bzip2_glue: registers HDF5 filter 307 "bzip2" and reports libbz2's version.
// The filter's source is compiled into this module, which exports register_bzip2 and
// bzip2_deflate by name besides PyInit__bzip2_glue.
#include "bzip2_filter.h"
#include "vellix/entry.h"
#include "vellix/filter_glue.h"
#include "vellix/module.h"

namespace {

PyObject* register_(PyObject* /*module*/, PyObject* /*unused*/) {
    return vx::register_filter_glue(register_bzip2,
                                    "HDF5 refused to register the bzip2 compression filter (307)");
}

int exec_module(PyObject* m) {
    // kitcore has the filter note its failures where it keeps its own.
    if (vx::publish_failure_note(m) < 0) return -1;
    // The module's one statement besides its function: `import sys`.
    return vx::add_object(m, "sys", PyImport_ImportModule("sys"));
}

PyMethodDef methods[] = {
    VX_METHOD("register_", register_, METH_NOARGS,
              "register_()\n--\n\nRegister the bzip2 HDF5 filter (307); return (version, date) "
              "of libbz2."),
    VX_METHOD_END,
};

}  // namespace

VX_DEFINE_MODULE(_bzip2_glue, "vellix._bzip2_glue", "HDF5 bzip2 compression filter.", methods,
                 exec_module)
