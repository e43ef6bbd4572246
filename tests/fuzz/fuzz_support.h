// Shared by the fuzz targets: a host-profile root of their own for the files the readers open,
// on a memory file system where there is one, so that the many writes of a run cost little.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Creates the root once and makes it the platform's root; the working directory stays (libFuzzer
// reads and writes its corpus there). The program's log goes nowhere: a run writes millions of
// lines.
void fuzzRootInit();
// Replaces a file under the root (system path) with the bytes.
void fuzzWriteFile(const char* sysPath, const uint8_t* data, size_t size);
std::string fuzzReadFile(const char* sysPath);
// Makes a system path of the root a link to a file of this computer (the fonts).
void fuzzLinkFile(const char* sysPath, const char* hostPath);
// Stops the run with a message: a finding that no sanitizer would report on its own.
[[noreturn]] void fuzzFail(const char* what, const std::string& detail);

// Bytes handed to a reader in pieces of at most `piece` (a socket that delivers a frame in parts).
struct FuzzBytes {
    const uint8_t* p;
    size_t n, pos, piece;
};
// A read callback over FuzzBytes (ctx): up to `want` bytes, 0 at the end.
inline ssize_t fuzzBytesRead(void* ctx, void* buf, size_t want) {
    FuzzBytes* m = static_cast<FuzzBytes*>(ctx);
    size_t k = want < m->piece ? want : m->piece;
    if (k > m->n - m->pos)
        k = m->n - m->pos;
    memcpy(buf, m->p + m->pos, k);
    m->pos += k;
    return ssize_t(k);
}
