// A check for the fuzz targets: on failure it says what broke and aborts, so
// that libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, what)                                            \
    do {                                                                  \
        if (!(cond)) {                                                    \
            std::fprintf(stderr, "check failed: %s (%s)\n", what, #cond); \
            std::abort();                                                 \
        }                                                                 \
    } while (0)
