// A picture whose chunk claims more bytes than its file holds must be refused before the decoder
// allocates for the claim. The test binary replaces malloc to see the largest request made while
// the picture is read; an address- or thread-sanitised build has its own malloc, so the check
// needs a plain one.
#include "display/png.h"

#include "core/works.h"
#include "display/display_fixtures.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BIXZAL_OWN_MALLOC 0
#else
#define BIXZAL_OWN_MALLOC 1
#endif

namespace {
std::atomic<size_t> largestRequest{0};
std::atomic<bool> watching{false};
} // namespace

#if BIXZAL_OWN_MALLOC
extern "C" void* __libc_malloc(size_t);
extern "C" void* malloc(size_t n) {
    if (watching.load(std::memory_order_relaxed) && n > largestRequest.load(std::memory_order_relaxed))
        largestRequest.store(n, std::memory_order_relaxed);
    return __libc_malloc(n);
}
#endif

namespace {

void put32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        s += char((v >> shift) & 0xFF);
}

// The CRC-32 that PNG chunks carry.
uint32_t crc32Of(const std::string& bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (c & 1 ? 0xEDB88320u : 0);
    }
    return ~c;
}

// A chunk with its correct checksum.
std::string chunk(const char* type, const std::string& data) {
    std::string c;
    put32(c, uint32_t(data.size()));
    std::string body = std::string(type, 4) + data;
    c += body;
    put32(c, crc32Of(body));
    return c;
}

TEST(PngClaims, AChunkLongerThanTheFileIsRefusedBeforeAnythingIsAllocatedForIt) {
    if (!BIXZAL_OWN_MALLOC)
        GTEST_SKIP() << "needs the plain allocator";
    TempRoot root;
    const std::filesystem::path previousDir = std::filesystem::current_path();
    std::filesystem::current_path(root.path);
    std::string ihdr;
    put32(ihdr, 16);
    put32(ihdr, 16);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5); // 8 bits, RGBA
    // 42 bytes: the signature, the header and a text chunk that claims 0x7A000012 bytes.
    std::string file = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr);
    put32(file, 0x7A000012);
    file += "tEXt";
    file += 'k';
    ASSERT_EQ(file.size(), 42u);
    root.write("/claim.png", file);

    MemFb screen;
    for (uint32_t i = 0; i < screen.fb.size; ++i)
        screen.fb.background[i] = uint8_t(i * 7);
    const std::vector<uint8_t> before(screen.fb.background, screen.fb.background + screen.fb.size);
    auto works = std::make_unique<Works>();
    works->fb = &screen.fb;
    snprintf(works->imageName, sizeof works->imageName, "claim");
    largestRequest = 0;
    watching = true;
    getPng(works.get());
    watching = false;
    std::filesystem::current_path(previousDir);

    EXPECT_LT(largestRequest.load(), size_t(1) << 20);
    EXPECT_EQ(0, memcmp(screen.fb.background, before.data(), before.size()));
    const auto log = root.logLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("err: claim.png error during init_io"), std::string::npos) << log[0];
}

} // namespace
