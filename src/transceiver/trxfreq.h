// The frequencies the transceiver followers hand on to the amplifier.
#pragma once

#include <cstdint>

// Highest frequency any band of the amplifier can hold.
constexpr uint32_t kTrxMaxFreqHz = 100000000;

// One follower's refusals, so that a run of unusable values is logged once and not every poll.
struct FreqGate {
    bool refusing = false;
};

// True when hz (1 Hz .. kTrxMaxFreqHz) can start a band change. Otherwise false, and logged with
// `who` at the first refusal since the last usable value.
bool trxFreqUsable(FreqGate* gate, const char* who, uint32_t hz);
