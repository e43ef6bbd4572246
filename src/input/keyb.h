// The technician's USB keyboard: a few maintenance hot keys (screenshot, settings save, remote
// service shell, the CAT port's DTR and RTS lines, stopping the program).
#pragma once

#include <linux/input.h>

#include <cstddef>
#include <functional>

struct Works;

// The keyboard thread: finds the keyboard, grabs it and acts on its key presses.
void* keyb(void* works);
// Opens the remote service shell.
void RemoteConnection();
// Acts on one input record; returns false when the key ends the keyboard thread (F12).
bool HandleKeybEvent(Works* works, const input_event& ev);
// Splits a byte stream of native input records into events, keeping a partial record for the
// next call; hands each to onEvent and stops, returning false, once onEvent returns false.
struct KeybStream {
    unsigned char pending[sizeof(input_event)];
    size_t have = 0;
};
bool FeedKeybBytes(KeybStream* stream, const unsigned char* data, size_t len,
                   const std::function<bool(const input_event&)>& onEvent);
