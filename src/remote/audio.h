// Remote audio: the capture thread that sends the receiver's audio to the client, the playback
// thread and its callback that play the client's audio from a ring of chunk slots, the two
// handlers of the server for audio configuration and audio chunks, and the codecs.
#pragma once

#include "core/audiolimits.h"

#include <cstdint>

struct Works;
typedef struct _snd_async_handler snd_async_handler_t;
typedef struct _snd_pcm snd_pcm_t;

constexpr int periodsize = 48; // frames of one played period

// A chunk size as the audio buffers hold it: 1 .. kMaxChunkFrames.
int audioChunkFrames(int32_t frames);

// Creates the Opus encoder and decoder of start-up, the encoder with the bitrate of the settings.
void createAudioCodecs(Works* works);
void destroyAudioCodecs(Works* works);

// Server-side handlers of "CF" (audio configuration) and "SO" (one chunk for the loudspeaker).
void remoteAudioConfig(Works* works, const uint8_t* data, int n);
void remoteAudioChunk(Works* works, const uint8_t* data, int n);
// The playback ring from the start: the prebuffer counts the chunks still wanted before play.
void playRingReset(Works* works);
// Storage of the ring (200 slots of 960 frames); the playback thread points playRing at it.
int16_t* playRingStorage();

// Encodes or copies one captured chunk of `frames` stereo frames (held to kMaxChunkFrames) and
// sends it as "SO".
int sendWebSockAudioFrame(Works* works, const int16_t* samples, int frames);

// One period has been played: the read position moves on and, each time it passes slot 0, the
// writer is put back bufferChunks ahead when it ran too far ahead or fell too far behind.
void playPeriodDone(Works* works);
// Feeds the device with periods from the ring while it can take them (the body of the callback).
void playbackFeed(Works* works, snd_pcm_t* pcm);

void MyRecCallback(snd_async_handler_t* handler);
void ExitAUDIOread(Works* works);
void ExitAUDIOwrite(Works* works);

void* th_leggi(void* works);
void* th_scrivi(void* works);
