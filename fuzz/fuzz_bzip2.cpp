// libFuzzer harness: the bzip2 filter (307) decoding a stored chunk.  Its values hold no
// chunk size: the harness says which chunk HDF5 would copy out, as an open dataset would.
#include "bzip2_filter.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::decode(bzip2_deflate, fuzz::parse(data, size));
    return 0;
}
