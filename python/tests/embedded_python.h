// The interpreter of a GoogleTest program that drives the binding in process:
// started once for the program, with `vadoze` registered as a built-in and
// the plain C allocator (so that the sanitizer sees every object), isolated
// from the environment. Include it in one source file of the program.
#pragma once

#include <gtest/gtest.h>

#include "lib.h"

namespace vadoze::py_testing {

class PythonEnvironment : public testing::Environment {
public:
    void SetUp() override {
        ASSERT_NE(PyImport_AppendInittab("vadoze", PyInit_vadoze), -1);
        PyPreConfig preconfig;
        PyPreConfig_InitIsolatedConfig(&preconfig);
        preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
        ASSERT_FALSE(PyStatus_Exception(Py_PreInitialize(&preconfig)));
        PyConfig config;
        PyConfig_InitIsolatedConfig(&config);
        PyStatus status = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        ASSERT_FALSE(PyStatus_Exception(status));
    }
    void TearDown() override { Py_FinalizeEx(); }
};

inline testing::Environment* const python_environment = testing::AddGlobalTestEnvironment(new PythonEnvironment);

}  // namespace vadoze::py_testing
