// Small records that hang off the context record and are shared by several subsystems.
#pragma once

#include <cstdint>

// Spectrum line shared by the EXT IO link (writer) and the spectrum display (reader), guarded by
// serMut. `data` holds the 854 points of the local display in dBm; `aux` is the second array.
struct SpectrumRec {
    float* data;
    float* aux;
    uint8_t head[20];
};

// One CW key event received from the remote client.
struct CwEvent {
    int32_t clientSec;
    int32_t clientUsec;
    int32_t localSec;
    int32_t localUsec;
    char key;
    char pad[3];
};
static_assert(sizeof(CwEvent) == 20, "CW events are 20 bytes");

constexpr int kCwRingSize = 8000;
constexpr int kSpectrumPoints = 854;
