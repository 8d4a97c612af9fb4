// main() of the model-based tests: RapidCheck properties run as gtest tests.
// RC_PARAMS from the environment wins; without it the build's default
// (ZUB_RC_DEFAULT_PARAMS, set per build flavour so that make check stays
// bounded) applies.  A failing property prints its shrunk command sequence
// and the RC_PARAMS line that replays it.
#include <gtest/gtest.h>

#include <cstdlib>

#ifndef ZUB_RC_DEFAULT_PARAMS
#define ZUB_RC_DEFAULT_PARAMS "max_success=100"
#endif

int main(int argc, char** argv) {
    setenv("RC_PARAMS", ZUB_RC_DEFAULT_PARAMS, /*overwrite=*/0);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
