#include "core/sandbox/helper.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {
TEST(Helper, Placeholder) {}
}  // namespace
}  // namespace brenvik
