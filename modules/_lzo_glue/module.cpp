// vellix._lzo_glue: registers HDF5 filter 305 "lzo" and reports the LZO release built for.
// The filter's source is compiled into this module, which exports register_lzo and
// lzo_deflate by name besides PyInit__lzo_glue.
#include "lzo_filter.h"
#include "vellix/entry.h"
#include "vellix/filter_glue.h"
#include "vellix/module.h"

namespace {

PyObject* register_(PyObject* /*module*/, PyObject* /*unused*/) {
    // None when liblzo2 did not initialise: nothing was registered.
    return vx::register_filter_glue(register_lzo,
                                    "HDF5 refused to register the lzo compression filter (305)");
}

int exec_module(PyObject* m) {
    // kitcore has the filter note its failures where it keeps its own.
    if (vx::publish_failure_note(m) < 0) return -1;
    // The module's one statement besides its function: `import sys`.
    return vx::add_object(m, "sys", PyImport_ImportModule("sys"));
}

PyMethodDef methods[] = {
    VX_METHOD("register_", register_, METH_NOARGS,
              "register_()\n--\n\nRegister the LZO HDF5 filter (305); return (version, date) of "
              "the LZO release built for, or None when liblzo2 fails to initialise."),
    VX_METHOD_END,
};

}  // namespace

VX_DEFINE_MODULE(_lzo_glue, "vellix._lzo_glue", "HDF5 LZO compression filter.", methods,
                 exec_module)
