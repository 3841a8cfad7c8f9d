// The one bound of the suite's waits. A wait returns as soon as its state holds, so a
// passing test takes no longer for it; the bound only has to cover a loaded two-core
// machine running the suite under a sanitizer. A test that is about a shorter time (a
// reply that must come within a limit of the library's, a record that must not come)
// names its own.
#pragma once

#include <chrono>

namespace qxtest {

inline constexpr std::chrono::milliseconds kWait{std::chrono::seconds(90)};

}  // namespace qxtest
