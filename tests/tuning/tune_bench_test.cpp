// The autotune against the amplifier simulator of the bench: the program's own link thread talks
// to bench/ampsim.py over its pseudo-terminal, a tune is started as the TUNE key starts it, and
// the simulator's L network into a fixed antenna impedance says how good the match is.
#include "amplifier/automation.h"
#include "amplifier/linear.h"
#include "core/tuneword.h"
#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "settings/setup.h"
#include "settings/tunemem.h"
#include "support/simamp.h"
#include "support/testsupport.h"
#include "tuning/autotune.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct Load {
    double r, x;
    char type; // the setting AutoTuneTipo: '0' the present search, '1' the fast one
};

class TuneOnSimulator : public ::testing::TestWithParam<Load> {};

TEST_P(TuneOnSimulator, CompleteSearchMatchesTheLoad) {
    TempRoot root;
    SimAmp sim;
    ASSERT_TRUE(sim.start(root.path)) << sim.error;
    const Load load = GetParam();
    SetupRecord setup{};
    setup.AutoTuneTipo = load.type;
    auto w = std::make_unique<Works>();
    LinkRun link(w.get(), &setup);
    ASSERT_TRUE(link.start()) << "the set-up sequence did not finish";

    ASSERT_TRUE(sim.tuneRun(load.r, load.x, 14200000));
    TuneResult res = runCompleteTune(w.get(), sim, root.path, 240);
    ASSERT_TRUE(res.ended) << "the search did not end";
    EXPECT_LE(res.swr, 1.2) << "L" << res.l << " C" << res.c << " " << res.mode;
    // the amplifier holds the word the program ended on
    EXPECT_EQ(res.word, w->tuneWord.load());
    EXPECT_EQ(ExistError(w.get(), ERR_TUNE_MAX_SWR), 0);
    EXPECT_EQ(ExistError(w.get(), ERR_TUNE_TIMEOUT), 0);

    // the match is stored for the slot of 14.2 MHz in the file of bank 0, antenna 1
    char line[64];
    snprintf(line, sizeof line, "3130 14200000 1 %d %d %d\n", DecodeModoFromTuneval(res.word),
             DecodeInduttanzaFromTuneval(res.word), DecodeCapacitaFromTuneval(res.word));
    EXPECT_NE(root.read("/opt/set/atu_ant1.txt").find(line), std::string::npos)
        << "no line " << line << " in:\n"
        << root.read("/opt/set/atu_ant1.txt");

    // away to a frequency with nothing stored (default word), then back: command 27 recalls it
    w->freqHz = 7100000;
    GestioneLoadTuneVal(w.get(), 0);
    ASSERT_TRUE(waitQueueEmpty(w.get()));
    TuneResult away = simTuner(sim);
    EXPECT_EQ(away.word, 0x00800000u);
    w->freqHz = 14200000;
    GestioneLoadTuneVal(w.get(), 0);
    ASSERT_TRUE(waitQueueEmpty(w.get()));
    TuneResult back = simTuner(sim);
    EXPECT_EQ(back.word, res.word);
    EXPECT_LE(back.swr, 1.2);
    link.stop();
}

INSTANTIATE_TEST_SUITE_P(Loads, TuneOnSimulator,
                         ::testing::Values(Load{50, 0, '0'}, Load{240, 225, '0'}, Load{12, -30, '0'},
                                           Load{50, 0, '1'}, Load{240, 225, '1'}, Load{12, -30, '1'}),
                         [](const auto& info) {
                             const Load& l = info.param;
                             return std::string(l.type == '1' ? "Fast" : "Present") + "_R" + std::to_string(int(l.r)) +
                                    (l.x < 0 ? "_minus_j" : "_j") + std::to_string(int(l.x < 0 ? -l.x : l.x));
                         });

} // namespace
