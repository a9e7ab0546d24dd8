#pragma once

// The app tests' file helpers, for the harness's tests: whole files read and written, folders
// listed.

#include "app/tests/app_test_env.h"

namespace brenvik::harness_test {

using app::testing::entries_of;
using app::testing::read_text;
using app::testing::write_text;

}  // namespace brenvik::harness_test
