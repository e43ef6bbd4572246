// The sizes of the remote audio ring, which the audio threads and the settings reader both hold
// chunk times and buffering to.
#pragma once

constexpr int kPlaySlots = 200;
// The longest chunk, 20 ms (the longest a client's "CF" asks for): the room of one slot of the
// ring, of the capture buffers and of the frame a captured chunk is sent in. The settings reader
// holds ChunkTime to kMaxChunkMs; the audio side keeps every chunk size it is handed to it too.
constexpr int kMaxChunkFrames = 960;
constexpr int kFramesPerMs = 48;
constexpr int kMaxChunkMs = kMaxChunkFrames / kFramesPerMs;
constexpr int kMaxBufferChunks = kPlaySlots / 2 - 1;
