/*
 * Checks no more than that the writer's header compiles and links here.
 */
#include "PCMWriter.h"

#include <gtest/gtest.h>

TEST(PCMWriter, Builds) { SUCCEED(); }
