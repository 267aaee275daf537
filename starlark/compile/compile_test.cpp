#include <gtest/gtest.h>

#include "starlark/compile/compile.h"

TEST(Compile, Placeholder) {}
