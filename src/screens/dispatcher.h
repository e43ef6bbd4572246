// The key and screen dispatcher: what each front-panel key does on each screen.
#pragma once

#include <cstdint>

struct Works;

// Frequency steps of the filter editor; their captions are StepLBLFilter.
extern const int32_t StepFilterVal[4];

// One key event from the key thread: key 1 to 6, mask 0 for a short press, or with the key's own
// bit (1 << (key - 1)) for a long press or a repeat. Returns 1 when the action may repeat while
// the key is held, else 0. Runs on the key thread only.
int DecodeTasto(Works* works, int key, int mask);
