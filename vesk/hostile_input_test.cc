// Damaged records, forged fields and wrong command-line forms: each is refused
// or shown safely, never a crash.
#include <gtest/gtest.h>

#include "child_test_util.h"
