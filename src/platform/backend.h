// What the shared part of the platform layer takes from the backend in use.
#pragma once

#include <cstdint>

// Microseconds the backend adds to the monotonic clock: time a test of the host profile lets pass
// without waiting for it. Always 0 on the device.
int64_t platClockPassedUs();
