// The exported typed bisection functions (see bisect.h).  The index module compiles this
// file into its own objects so that the 24 functions stay visible symbols of its shared
// object (a static library's symbols are hidden when a module is linked).
#include "bisect.h"

#include "vellix/export.h"

#define VX_BISECT_PAIR(X, T, V)                                                         \
    VX_EXPORT_C int32_t bisect_left_##X(const T* a, V x, int32_t hi, int32_t offset) {  \
        return vx::bisect::left(a, x, hi, offset);                                      \
    }                                                                                   \
    VX_EXPORT_C int32_t bisect_right_##X(const T* a, V x, int32_t hi, int32_t offset) { \
        return vx::bisect::right(a, x, hi, offset);                                     \
    }

VX_BISECT_PAIR(b, int8_t, int64_t)
VX_BISECT_PAIR(ub, uint8_t, int64_t)
VX_BISECT_PAIR(s, int16_t, int64_t)
VX_BISECT_PAIR(us, uint16_t, int64_t)
VX_BISECT_PAIR(i, int32_t, int64_t)
VX_BISECT_PAIR(ui, uint32_t, uint32_t)
VX_BISECT_PAIR(ll, int64_t, int64_t)
VX_BISECT_PAIR(ull, uint64_t, uint64_t)
VX_BISECT_PAIR(e, uint16_t, double)
VX_BISECT_PAIR(f, float, double)
VX_BISECT_PAIR(d, double, double)
VX_BISECT_PAIR(g, long double, long double)

#undef VX_BISECT_PAIR
