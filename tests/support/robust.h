// Reproducible random input for the robustness tests: a small generator whose sequence depends
// on nothing but its seed (unlike the standard distributions, which differ between libraries),
// and the usual ways of damaging a valid input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// SplitMix64: fast, and every seed gives a full-period sequence.
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(seed) {}
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // 0 .. n-1 (n > 0).
    size_t below(size_t n) { return size_t(next() % n); }
    int range(int lo, int hi) { return lo + int(below(size_t(hi - lo + 1))); }
    bool chance(int percent) { return below(100) < size_t(percent); }
    char byte() { return char(next() & 0xFF); }
    template <typename T, size_t N> const T& pick(const T (&items)[N]) { return items[below(N)]; }
    template <typename T> const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }

    std::string bytes(size_t n) {
        std::string s(n, '\0');
        for (char& c : s)
            c = byte();
        return s;
    }
    // Bytes drawn from an alphabet, with a share of arbitrary bytes mixed in.
    std::string textFrom(const std::string& alphabet, size_t n, int rawPercent) {
        std::string s(n, '\0');
        for (char& c : s)
            c = chance(rawPercent) ? byte() : alphabet[below(alphabet.size())];
        return s;
    }
};

// One byte of `s` replaced: by a byte of `specials` half of the time, else by any byte.
inline std::string mutateByte(Rng& rng, const std::string& s, const std::string& specials) {
    std::string m = s;
    if (m.empty())
        return m;
    size_t at = rng.below(m.size());
    char c;
    do {
        c = (!specials.empty() && rng.chance(50)) ? specials[rng.below(specials.size())] : rng.byte();
    } while (c == s[at]);
    m[at] = c;
    return m;
}

// A few damages at once: replaced, inserted, deleted and duplicated bytes.
inline std::string mutateMany(Rng& rng, const std::string& s, int count) {
    std::string m = s;
    for (int i = 0; i < count; ++i) {
        size_t at = m.empty() ? 0 : rng.below(m.size());
        switch (rng.below(4)) {
        case 0:
            if (!m.empty())
                m[at] = rng.byte();
            break;
        case 1:
            m.insert(m.begin() + long(at), rng.byte());
            break;
        case 2:
            if (!m.empty())
                m.erase(at, 1);
            break;
        default:
            if (!m.empty())
                m.insert(at, m.substr(at, rng.below(8) + 1));
            break;
        }
    }
    return m;
}

// A heap copy of exactly the bytes of `s` and no terminator, so that AddressSanitizer reports any
// read past the end.
struct ExactBytes {
    std::unique_ptr<char[]> data;
    size_t size;
    explicit ExactBytes(const std::string& s) : data(new char[s.empty() ? 1 : s.size()]), size(s.size()) {
        if (!s.empty())
            memcpy(data.get(), s.data(), s.size());
    }
};
