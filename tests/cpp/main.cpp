// Test main: an embedded interpreter is up for helpers that build Python objects.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    Py_InitializeEx(0);
    int rc = RUN_ALL_TESTS();
    Py_FinalizeEx();
    return rc;
}
