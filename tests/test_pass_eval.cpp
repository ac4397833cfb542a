#include <gtest/gtest.h>

#include "pass_eval.h"
