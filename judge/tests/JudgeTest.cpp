#include "Judge.h"
#include <gtest/gtest.h>
TEST(Judge, Builds) { SUCCEED(); }
