// Host-profile specifics that tests need: the root under which system paths are opened.
#pragma once

#include <cstdint>
#include <string>

// The root directory (the working directory at start-up unless a test sets another one).
const std::string& platHostRoot();
// Lets a test run the program's code in a temporary root without changing directory.
void platHostSetRoot(const std::string& root);

// Clock seams for tests, which must not set the machine's clock. The wall clock the program reads
// steps by `seconds`, as a clock set by hand or by time sync steps it; the monotonic clock does
// not move.
void platHostStepWallClock(int64_t seconds);
// Both clocks move on by ms at once, as if that much time had passed.
void platHostPassTime(int64_t ms);
