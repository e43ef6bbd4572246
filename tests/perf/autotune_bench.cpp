// The complete autotune search of both types (AutoTuneTipo '0', the present search, and '1', the
// fast one) against the bench's amplifier simulator, one load per case: the
// program's own link thread, decoder and search over the simulator's pseudo-terminal. Reported
// per load: the steps of the search ("steps"), the time from the start to the end of the search
// on the bench link ("tune_s", the program's own pauses and the simulator's answers in real
// time; the serial line's transfer time is not modelled) and the SWR the simulator sees with the
// result ("swr").
#include "support/simamp.h"
#include "support/testsupport.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct Load {
    double r, x;
};
const Load kLoads[] = {{50, 0}, {240, 225}, {12, -30}};

void BM_CompleteSearch(benchmark::State& state) {
    const Load load = kLoads[state.range(0)];
    const char type = char('0' + state.range(1));
    int steps = 0;
    double seconds = 0, swr = 0;
    for (auto _ : state) {
        TempRoot root;
        SimAmp sim;
        SetupRecord setup{};
        setup.AutoTuneTipo = type;
        auto w = std::make_unique<Works>();
        LinkRun link(w.get(), &setup);
        if (!sim.start(root.path) || !link.start() || !sim.tuneRun(load.r, load.x, 14200000)) {
            state.SkipWithError("the simulator or the link did not start");
            break;
        }
        TuneResult r = runCompleteTune(w.get(), sim, root.path, 240);
        link.stop();
        if (!r.ended) {
            state.SkipWithError("the search did not end");
            break;
        }
        state.SetIterationTime(r.seconds);
        steps = r.steps;
        seconds = r.seconds;
        swr = r.swr;
    }
    state.counters["steps"] = steps;
    state.counters["tune_s"] = seconds;
    state.counters["swr"] = swr;
    state.SetLabel(std::string(type == '1' ? "fast " : "present ") + std::to_string(int(load.r)) + (load.x < 0 ? "-j" : "+j") +
                   std::to_string(int(std::abs(load.x))) + " ohm");
}
BENCHMARK(BM_CompleteSearch)->ArgsProduct({{0, 1, 2}, {0, 1}})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
