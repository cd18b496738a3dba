// libFuzzer harness: the Blosc2 filter (32026) decoding a stored chunk, a plain super-chunk
// frame or a b2nd frame (the seeds hold both; the values may carry a rank and chunk shape;
// their chunk size must agree with the dataset's, which the input gives).
#include <blosc2.h>

#include "blosc2_filter.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start();
    blosc2_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::decode(blosc2_filter_function, fuzz::parse(data, size));
    return 0;
}
