// The autotune search fed with arbitrary measurements: each input byte pair is one status answer
// (SWR, drive and the high-SWR bit). Whatever the amplifier reports, the search keeps L and C in
// their nine bits, leaves exactly one arrangement in every word it measures with, stays in its
// states and ends within its step limits.
#include "amplifier/linear.h"
#include "core/tuneword.h"
#include "core/works.h"
#include "errors/errors.h"
#include "platform/host/host.h"
#include "services/cmdqueue.h"
#include "settings/setup.h"
#include "tuning/autotune.h"
#include "tuning/tuneval.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

bool validState(int s) {
    return (s >= 200 && s <= 211) || (s >= 400 && s <= 410) || (s >= 450 && s <= 457);
}

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string root = [] {
        char tmpl[] = "/tmp/bixzal-fuzz-XXXXXX";
        std::string r = mkdtemp(tmpl) ? tmpl : "/tmp";
        std::filesystem::create_directories(r + "/opt/set");
        std::filesystem::create_directories(r + "/var/log");
        platHostSetRoot(r);
        return r;
    }();
    tunePause = [](int) {};
    static SetupRecord setup{};
    auto w = std::make_unique<Works>();
    InitGlobalVar(w.get());
    w->setup = &setup;
    InitErrorTable(w.get());
    w->errorMute = 0;
    w->ModeWorkIdx = 0;
    w->autoTuneMode = 1;
    w->tuneWord = 0x00800000u;
    size_t at = 0;
    if (size > 0) {
        w->fineTuneOk = data[0] & 1;
        w->swrEscAutoTune = float(data[0] >> 1) / 20.0f; // 0 to 6.35
        w->autoTuneMaxCicli = (data[0] >> 1) % 5;
        at = 1;
    }
    StartAutotune(w.get());
    w->cmdQueueUrgent = 0;
    for (int c; (c = PopCmdLinear(w.get())) >= 0;) {
    }
    int steps = 0;
    while (w->tuneRunning.load() != 0 && at + 1 < size) {
        const uint8_t a = data[at], b = data[at + 1];
        at += 2;
        w->swr = a == 255 ? 100.0f : float(a) / 25.0f; // 0, then 1.0 ... 10.2, and 100
        w->fwdPower = float(b & 0x7F);
        w->pwrInRaw = int16_t((b & 0x7F) * 8);
        w->ampStatus1 = (b & 0x80) ? 0x03 : 0x01;
        w->tuneRunning = 1;
        TuneTask(w.get());
        ++steps;
        for (int c; (c = PopCmdLinear(w.get())) >= 0;) {
        }
        check(w->tuneC.load() >= 0 && w->tuneC.load() <= 511);
        check(w->tuneL.load() >= 0 && w->tuneL.load() <= 511);
        check(DecodeCapacitaFromTuneval(w->tuneWord.load()) == w->tuneC.load() || w->tuneStep.load() < 404);
        check(DecodeInduttanzaFromTuneval(w->tuneWord.load()) == w->tuneL.load() || w->tuneStep.load() < 404);
        const uint32_t mode = w->tuneWord.load() & TUNE_MODE_BITS;
        check(mode == TUNE_BIT_CL || mode == TUNE_BIT_LC || mode == TUNE_BIT_BYPASS);
        check(w->tuneRunning.load() == 0 || validState(w->tuneStep.load()));
        // the longest search: grid, three refinements and the hill climb, each under its limit
        check(steps < 4000);
    }
    return 0;
}
