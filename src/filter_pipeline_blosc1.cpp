// c-blosc (1.x) codec names, kept apart from every translation unit that includes blosc2.h.
#include <blosc.h>

#include "filter_pipeline.h"

namespace vx {

int blosc1_compname_to_compcode(const char* compname) {
    return compname ? blosc_compname_to_compcode(compname) : -1;
}

}  // namespace vx
