// The Blosc2 diagnostics: one line on stderr per event, only when the environment variable
// BLOSC_TRACE is set (to anything, even empty).  Used by the filter and by the direct
// Blosc2 slice reader of the array helpers.
#pragma once

#include <cstdio>
#include <cstdlib>

#define VX_B2_TRACE(level, fmt, ...)                                                           \
    do {                                                                                       \
        if (std::getenv("BLOSC_TRACE"))                                                        \
            std::fprintf(stderr, "[%s] - " fmt " (%s:%d)\n", level __VA_OPT__(, ) __VA_ARGS__, \
                         __FILE_NAME__, __LINE__);                                             \
    } while (0)
