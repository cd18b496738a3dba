// The c-blosc (1.x) side of kitcore: filter registration, library start, thread count and
// compressor queries.  blosc.h stays out of every translation unit that sees blosc2.h.
#include "blosc_shared.h"

#include <blosc.h>

#include "blosc_filter.h"

namespace kit {
namespace {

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

PyObject* register_blosc_() { return blosc_shared::register_filter<kBlosc>(); }

void init_blosc() { blosc_init(); }

PyMethodDef blosc_thread_methods[] = {
    {"set_blosc_max_threads", blosc_shared::with_keywords(blosc_shared::set_max_threads<kBlosc>),
     METH_VARARGS | METH_KEYWORDS,
     "set_blosc_max_threads(nthreads)\n--\n\nSet the number of threads c-blosc uses; returns "
     "the previous count."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef blosc_query_methods[] = {
    {"blosc_compressor_list", blosc_shared::compressor_list<kBlosc>, METH_NOARGS,
     "blosc_compressor_list()\n--\n\nThe compressor names of c-blosc."},
    {"blosc_compcode_to_compname_",
     blosc_shared::with_keywords(blosc_shared::compcode_to_compname<kBlosc>),
     METH_VARARGS | METH_KEYWORDS,
     "blosc_compcode_to_compname_(compcode)\n--\n\nThe c-blosc name of a compressor code."},
    {"blosc_get_complib_info_", blosc_shared::get_complib_info<kBlosc>, METH_NOARGS,
     "blosc_get_complib_info_()\n--\n\n{compressor: (library, version)} for c-blosc."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kit
