// The answer decoder against damaged answers: random bytes, every truncation and single-byte
// changes of each valid answer, and a few heavier damages. Whatever comes in, nothing is read
// past the answer, a frame too short is ignored, a refused answer leaves the context record
// exactly as it was (apart from the retry counters), and an accepted one chooses the next state.
#include "amplifier/decode.h"

#include "amplifier/amp_peer.h"
#include "core/works.h"
#include "errors/errors.h"
#include "services/cmdqueue.h"
#include "settings/calibration.h"
#include "settings/setup.h"
#include "support/robust.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// The decoder paces the link with a short sleep after every answer; the many thousand answers
// here would take minutes, so in this program the sleep returns at once.
extern "C" int usleep(useconds_t) {
    return 0;
}

namespace {

std::string status(int s0, int s1, int fwd, int refl, int faults, int peak) {
    char buf[64];
    snprintf(buf, sizeof buf, "ST%X%X%04d%04d%04d%04d%04d%04d%X%X%X0%04d;", s0, s1, 1200, fwd, refl, 2048,
             2048, 3000, faults & 0xF, faults >> 4, 0, peak);
    return buf;
}

// Every answer the decoder accepts in the table tests, and a few status answers.
std::vector<std::string> validAnswers() {
    std::vector<std::string> a = {
        "VSM001.005;",
        "VSM002.0107;",
        "TU5;",
        "SA2;",
        "FM100014070000;",
        "FM000000000000;",
        "FM099999999999;",
        "CPFFFF;",
        "AT10;",
        "AT21;",
        "AB1;",
        "AB0;",
        "AN2;",
        "AN1;",
        "MR0;",
        "GS0123456789;",
        "GS012;",
        "ER0000" + hexText("BZ2024-000123", 32) + ";",
        "ER0001" + hexText(std::string(32, 'C'), 32) + ";",
        "ER0002" + hexText("1101.002", 32) + ";",
        "ER0002" + hexText("0001.002", 8) + ";",
        "ER0003" + hexText("1.050000000", 32) + ";",
        "ER0003" + hexText("0.500000000999", 14) + ";",
        "ER0003" + hexText("2.000000000", 11) + ";",
        "ER0003" + hexText("0.000000000", 11) + ";",
        "CM1.000000000;",
        "FA00014070000;",
        "MT100800000;",
        "FS00001;",
        "MP1;",
        "TS4095409515003700;",
        "FN1100;",
        "PS0001100000800050;",
        "SF3000003;",
        "SE1;",
        "GM00020100;",
    };
    a.push_back(status(0, 0, 0, 0, 0, 0));
    a.push_back(status(0x0C, 0x08, 1000, 200, 0x25, 1000));
    a.push_back(status(0x04, 0x06, 1000, 1000, 0xDA, 2000));
    return a;
}

struct DecodeRobust : ::testing::Test {
    TempRoot root;
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();
    CalibRow rows[2]{};
    std::vector<unsigned char> before = std::vector<unsigned char>(sizeof(Works));
    std::vector<unsigned char> after = std::vector<unsigned char>(sizeof(Works));
    int refused = 0, accepted = 0, ignored = 0;

    void SetUp() override {
        prepareDecodeRecord(w.get(), &setup, rows);
        rows[0].kFwd = rows[0].kRefl = 1e-4f;
        rows[0].kPwin = 1e-6f;
    }
    void TearDown() override { w->calibTable = nullptr; }

    // Decodes one input from a buffer of exactly its size and checks what the decoder did.
    void feed(const std::string& input) {
        SCOPED_TRACE(::testing::PrintToString(input));
        ExactBytes in(input);
        w->retryCount = 1;
        w->retryTotal = 7;
        linearProcessStatus = LIN_STATE_DECODE;
        memcpy(before.data(), static_cast<void*>(w.get()), sizeof(Works));
        const int meterSteps = number_ofStep_meter_FWD;

        DecodeCatCmd(w.get(), in.data.get(), int(in.size));

        const bool wasRefused = w->retryTotal.load() != 7;
        if (input.size() < 3) {
            ignored++;
            EXPECT_EQ(linearProcessStatus.load(), LIN_STATE_DECODE);
        } else if (wasRefused) {
            refused++;
            EXPECT_EQ(w->retryTotal.load(), 8);
            EXPECT_EQ(w->retryCount.load(), 2);
            EXPECT_EQ(linearProcessStatus.load(), LIN_FREQ_SENSE);
        } else {
            accepted++;
            // A refusal mark in the third place is never taken for an answer.
            const char mark = input[2];
            EXPECT_FALSE(mark == '?' || mark == '!' || mark == '&');
            EXPECT_NE(linearProcessStatus.load(), LIN_STATE_DECODE);
        }
        if (input.size() < 3 || wasRefused) {
            w->retryCount = 1;
            w->retryTotal = 7;
            memcpy(after.data(), static_cast<void*>(w.get()), sizeof(Works));
            if (before != after) {
                size_t i = 0;
                while (before[i] == after[i])
                    ++i;
                ADD_FAILURE() << "byte " << i << " of the context record changed";
            }
            EXPECT_EQ(number_ofStep_meter_FWD, meterSteps);
        }
        EXPECT_NE(memchr(w->generalSettings, 0, sizeof w->generalSettings), nullptr);
    }
};

TEST_F(DecodeRobust, RandomBytes) {
    Rng rng(0xDEC0DE01);
    const std::string alphabet = "STVMUAFCPBNRGEOKQ0123456789ABCDEFabcdef;?!&";
    for (int i = 0; i < 3000 && !HasFailure(); ++i) {
        size_t n = rng.below(i % 10 == 0 ? 600 : 48);
        std::string s = rng.chance(50) ? rng.bytes(n) : rng.textFrom(alphabet, n, 10);
        // Half of them start with the letters of a real answer, to get past the first test.
        if (rng.chance(50) && s.size() >= 2) {
            static const char* const kHeads[] = {"ST", "VS", "TU", "SA", "FM", "CP", "AT", "AB", "AN",
                                                 "MR", "GS", "ER", "CM", "FA", "FN", "PS", "SF"};
            const char* h = rng.pick(kHeads);
            s[0] = h[0];
            s[1] = h[1];
        }
        if (rng.chance(70))
            s += ';';
        feed(s);
    }
    // The table above reaches every outcome, so the checks of each have run.
    EXPECT_GT(ignored, 0);
    EXPECT_GT(refused, 100);
    EXPECT_GT(accepted, 100);
}

TEST_F(DecodeRobust, EveryTruncationOfEveryValidAnswer) {
    for (int peak : {0, 1}) {
        w->enablePwrPeak = uint8_t(peak);
        w->maxPower = '1';
        for (const std::string& a : validAnswers()) {
            for (size_t k = 0; k < a.size() && !HasFailure(); ++k) {
                feed(a.substr(0, k));       // cut off, as a buffer would end
                feed(a.substr(0, k) + ";"); // cut short by the amplifier
            }
            feed(a);
        }
    }
    EXPECT_GT(refused, 100);
}

TEST_F(DecodeRobust, SingleByteChangesOfEveryValidAnswer) {
    Rng rng(0xDEC0DE02);
    const std::string specials =
        std::string(";?!&0123456789ABCDEFabcdefGg x\xff\x80", 33) + std::string(1, '\0');
    for (int peak : {0, 1}) {
        w->enablePwrPeak = uint8_t(peak);
        for (const std::string& a : validAnswers()) {
            for (size_t at = 0; at < a.size() && !HasFailure(); ++at)
                for (int k = 0; k < 3; ++k) {
                    std::string m = a;
                    char c;
                    do
                        c = rng.chance(60) ? specials[rng.below(specials.size())] : rng.byte();
                    while (c == a[at]);
                    m[at] = c;
                    feed(m);
                }
        }
    }
    EXPECT_GT(refused, 1000);
    EXPECT_GT(accepted, 1000);
}

TEST_F(DecodeRobust, HeavierDamagesOfValidAnswers) {
    Rng rng(0xDEC0DE03);
    const std::vector<std::string> answers = validAnswers();
    for (int i = 0; i < 3000 && !HasFailure(); ++i) {
        w->enablePwrPeak = uint8_t(rng.below(2));
        w->tuneRunning = uint8_t(rng.below(4));
        w->ampInitDone = uint8_t(rng.chance(80));
        w->attenuatorAmp = w->attenuator.load();
        feed(mutateMany(rng, rng.pick(answers), rng.range(1, 6)));
    }
    EXPECT_GT(refused, 100);
    EXPECT_GT(accepted, 100);
}

} // namespace
