// The c-blosc (1.x) side of kitcore: filter registration, library start, thread count and
// compressor queries.  blosc.h stays out of every translation unit that sees blosc2.h.
#include "internal.h"

#include <blosc.h>

#include "blosc_filter.h"

namespace vx::kitcore {
namespace {

// The constant BloscCalls that every c-blosc template below is instantiated with. It needs static
// storage because the templates take it by reference as a template argument. The entries must
// follow the struct's field order: the two argument formats, the refusal text, then the thread,
// list, code-to-name, library-info and register entry points. blosc_set_nthreads already has the
// int(int) shape, so it goes in directly.
constexpr BloscCalls kBlosc = {
    "i:set_blosc_max_threads",
    "i:blosc_compcode_to_compname_",
    "unable to register the blosc filter (32001) with HDF5",
    &blosc_set_nthreads,
    &blosc_list_compressors,
    &blosc_compcode_to_compname,
    &blosc_get_complib_info,
    &register_blosc,
};

}  // namespace

PyObject* register_blosc_() {
    // Gives the (version, date) tuple of str, or NULL with kBlosc.refused raised when HDF5 refuses
    // the filter.
    return blosc_shared::register_filter<kBlosc>();
}

void init_blosc() {
    blosc_init();
}

// The table ends at VX_METHOD_END. The function returns whatever count blosc_set_nthreads reports
// as in force before the call.
PyMethodDef blosc_thread_methods[] = {
    VX_METHOD("set_blosc_max_threads", blosc_shared::set_max_threads<kBlosc>,
              METH_VARARGS | METH_KEYWORDS,
              "set_blosc_max_threads(nthreads)\n--\n\nSet the number of threads c-blosc uses; "
              "returns "
              "the previous count."),
    VX_METHOD_END,
};

PyMethodDef blosc_query_methods[] = {
    VX_METHOD("blosc_compressor_list", blosc_shared::compressor_list<kBlosc>, METH_NOARGS,
              "blosc_compressor_list()\n--\n\nThe compressor names of c-blosc."),
    VX_METHOD("blosc_compcode_to_compname_", blosc_shared::compcode_to_compname<kBlosc>,
              METH_VARARGS | METH_KEYWORDS,
              "blosc_compcode_to_compname_(compcode)\n--\n\nThe c-blosc name of a compressor "
              "code."),
    VX_METHOD("blosc_get_complib_info_", blosc_shared::get_complib_info<kBlosc>, METH_NOARGS,
              "blosc_get_complib_info_()\n--\n\n{compressor: (library, version)} for c-blosc."),
    VX_METHOD_END,
};

}  // namespace vx::kitcore
