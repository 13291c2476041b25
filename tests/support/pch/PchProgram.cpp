// Makes the tests' precompiled header (cmake/OrvaleTesting.cmake): a test
// program without tests, compiled and linked as every test program is.
#include <gtest/gtest.h>
