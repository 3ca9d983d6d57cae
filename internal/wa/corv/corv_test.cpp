#include "internal/wa/corv/corv.h"

#include <gtest/gtest.h>

#include "internal/wa/corv/internal.h"

namespace velqor::wa::corv {
namespace {
TEST(Placeholder, Builds) {}
}  // namespace
}  // namespace velqor::wa::corv
