// The c-blosc2 side of kitcore: filter registration, library start, thread count and
// compressor queries.  blosc2.h stays out of every translation unit that sees blosc.h.
#include "internal.h"

#include <blosc2.h>

#include "blosc2_filter.h"

namespace vx::kitcore {
namespace {

// libblosc2 counts threads in 16 bits: the count is cut to its low 16 bits.
int set_nthreads16(int nthreads) {
    return blosc2_set_nthreads(static_cast<int16_t>(nthreads));
}

constexpr BloscCalls kBlosc2 = {
    "i:set_blosc2_max_threads",
    "i:blosc2_compcode_to_compname_",
    "unable to register the blosc2 filter (32026) with HDF5",
    &set_nthreads16,
    &blosc2_list_compressors,
    &blosc2_compcode_to_compname,
    &blosc2_get_complib_info,
    &register_blosc2,
};

}  // namespace

PyObject* register_blosc2_() {
    return blosc_shared::register_filter<kBlosc2>();
}

void init_blosc2() {
    blosc2_init();
}

PyMethodDef blosc2_thread_methods[] = {
    VX_METHOD("set_blosc2_max_threads", blosc_shared::set_max_threads<kBlosc2>,
              METH_VARARGS | METH_KEYWORDS,
              "set_blosc2_max_threads(nthreads)\n--\n\nSet the number of threads libblosc2 uses "
              "(a 16-bit count); returns the previous count."),
    VX_METHOD_END,
};

PyMethodDef blosc2_query_methods[] = {
    VX_METHOD("blosc2_compressor_list", blosc_shared::compressor_list<kBlosc2>, METH_NOARGS,
              "blosc2_compressor_list()\n--\n\nThe compressor names of libblosc2."),
    VX_METHOD("blosc2_compcode_to_compname_", blosc_shared::compcode_to_compname<kBlosc2>,
              METH_VARARGS | METH_KEYWORDS,
              "blosc2_compcode_to_compname_(compcode)\n--\n\nThe libblosc2 name of a compressor "
              "code."),
    VX_METHOD("blosc2_get_complib_info_", blosc_shared::get_complib_info<kBlosc2>, METH_NOARGS,
              "blosc2_get_complib_info_()\n--\n\n{compressor: (library, version)} for libblosc2."),
    VX_METHOD_END,
};

}  // namespace vx::kitcore
