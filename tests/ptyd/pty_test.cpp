#include "ptyd/sys/pty.hpp"

#include <gtest/gtest.h>

TEST(Pty, Placeholder) { SUCCEED(); }
