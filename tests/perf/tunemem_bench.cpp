// Saving a full tune memory table (5000 slots, the most a file holds) through the atomic write
// of the settings directory, against a plain write of the same bytes to a file of the same
// directory, with and without flushing it to disk. On the bench the write window's remount is a
// stand-in command, so its process start is part of the figure as it is on the board.
#include "core/works.h"
#include "settings/tunemem.h"
#include "support/testsupport.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

struct Table {
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    std::string text;
    Table() {
        InitGlobalVar(w.get());
        for (int s = 0; s < kTuneSlots; ++s)
            w->tuneMem[0][s] = TuneMemRec{1, uint8_t(1 + s % 2), int16_t(s % 512), int16_t((s * 7) % 512)};
        text.resize(size_t(kTuneSlots) * 48 + 1);
        text.resize(size_t(FormatTabAtu(w.get(), 0, text.data(), int(text.size()))));
    }
    void plain(bool sync) {
        int fd = open(root.at("/opt/set/plain.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()))
            abort();
        if (sync)
            fsync(fd);
        close(fd);
    }
};

void BM_SaveTabAtuFullTable(benchmark::State& state) {
    Table t;
    for (auto _ : state)
        benchmark::DoNotOptimize(SaveTabAtu(t.w.get(), 0, 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.text.size()));
}

void BM_PlainWriteSameBytes(benchmark::State& state) {
    Table t;
    for (auto _ : state)
        t.plain(false);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.text.size()));
}

void BM_PlainWriteAndSyncSameBytes(benchmark::State& state) {
    Table t;
    for (auto _ : state)
        t.plain(true);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.text.size()));
}

void BM_FormatOnly(benchmark::State& state) {
    Table t;
    std::string out(size_t(kTuneSlots) * 48 + 1, '\0');
    for (auto _ : state)
        benchmark::DoNotOptimize(FormatTabAtu(t.w.get(), 0, out.data(), int(out.size())));
}

} // namespace

BENCHMARK(BM_SaveTabAtuFullTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainWriteSameBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainWriteAndSyncSameBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FormatOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
