// libFuzzer harness: the Blosc filter (32001) decoding a stored chunk; the chunk size its
// values record must agree with the dataset's, which the input gives.
#include <blosc.h>

#include "blosc_filter.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start();
    blosc_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::decode(blosc_filter, fuzz::parse(data, size));
    return 0;
}
