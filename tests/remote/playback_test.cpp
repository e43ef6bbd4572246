// The playback thread on a clocked device: the bench's PulseAudio sink through ALSA's pulse
// plugin. Opus chunks handed to the "SO" handler in real time must come out of the sink.
#include "remote/audio.h"

#include "remote/remote_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

// A helper of the test: a process group of its own, ended with the test even when the test
// process dies (a sanitizer's halt, the test runner's time-out), and its output kept out of the
// runner's pipe, which a survivor would otherwise hold open and keep the runner waiting on.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0)
            fd = open("/dev/null", O_WRONLY);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid, int sig) {
    if (pid <= 0)
        return;
    kill(-pid, sig);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        usleep(50 * 1000);
    kill(-pid, SIGKILL);
    waitpid(pid, &status, WNOHANG);
}

bool haveTools() {
    return system("command -v pulseaudio >/dev/null && command -v parecord >/dev/null") == 0;
}

struct PlaybackTest : ::testing::Test, RemoteFixture {
    pid_t pulse = -1, rec = -1;
    void TearDown() override {
        stop(rec, SIGINT);
        stop(pulse, SIGTERM);
        destroyAudioCodecs(w.get());
    }
};

TEST_F(PlaybackTest, OpusChunksPlayOnTheClockedSink) {
    if (!haveTools())
        GTEST_SKIP() << "PulseAudio is not installed";
    std::string src = getenv("BIXZAL_SOURCE_DIR") ? getenv("BIXZAL_SOURCE_DIR") : BIXZAL_SOURCE_DIR;
    pulse = spawn({"python3", src + "/bench/audio.py", root.path}, root.path + "/audio.out");
    std::string sock = root.path + "/run/pulse/native";
    for (int i = 0; i < 200 && !root.exists("/run/pulse/native"); ++i)
        usleep(50 * 1000);
    ASSERT_TRUE(root.exists("/run/pulse/native"));
    setenv("PULSE_SERVER", ("unix:" + sock).c_str(), 1);
    rec = spawn({"parecord", "--server=unix:" + sock, "--device=bo.monitor", "--rate=48000", "--channels=2",
                 "--format=s16le", "--file-format=wav", root.path + "/rec.wav"},
                root.path + "/parecord.out");

    snprintf(setup.AudioOut, sizeof setup.AudioOut, "%s", "pulse:bo");
    setSetupFlag(setup.EnableWrite, '1');
    w->audioBuffers = 10;
    w->chunkFrames = 480;
    w->bufferChunks = 10;
    w->audioCompress = 30000;
    createAudioCodecs(w.get());
    params.audioOn = 1;
    std::thread player(th_scrivi, w.get());
    for (int i = 0; i < 1000 && w->playbackReady.load() != 1; ++i)
        usleep(10 * 1000);
    ASSERT_EQ(w->playbackReady.load(), 1);
    playRingReset(w.get());
    w->wsConnected = 1;

    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, nullptr);
    int16_t pcm[480 * 2];
    uint8_t packet[1500];
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; k < 300; ++k) {
        for (int i = 0; i < 480; ++i)
            pcm[2 * i] = pcm[2 * i + 1] = int16_t(8000 * std::sin(2 * M_PI * 1000 * (k * 480 + i) / 48000.0));
        int n = opus_encode(enc, pcm, 480, packet, sizeof packet);
        ASSERT_GT(n, 0);
        remoteAudioChunk(w.get(), packet, n);
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    opus_encoder_destroy(enc);
    EXPECT_EQ(logCount("th_scrivi pcm callback started"), 1);

    w->wsConnected = 0;
    for (int i = 0; i < 300 && logCount("th_scrivi output audio interface closed") == 0; ++i)
        usleep(10 * 1000);
    EXPECT_EQ(logCount("th_scrivi output audio interface closed"), 1);
    setSetupFlag(setup.EnableWrite, '0');
    player.join();
    EXPECT_EQ(w->runFlag.load(), 0u) << "the end of the remote mode ends the program";
    EXPECT_EQ(logCount("th_scrivi ERR"), 0);

    stop(rec, SIGINT);
    rec = -1;
    std::string wav = root.read("/rec.wav");
    ASSERT_GT(wav.size(), 44u + 48000u * 4u) << "at least a second recorded";
    const int16_t* s = reinterpret_cast<const int16_t*>(wav.data() + 44);
    size_t samples = (wav.size() - 44) / 2;
    double sum = 0;
    for (size_t i = 0; i < samples; ++i)
        sum += double(s[i]) * s[i];
    double rms = std::sqrt(sum / double(samples));
    // The tone's RMS is 5657; a second or two of it in the recording gives well above 1000.
    EXPECT_GT(rms, 1000.0);
}

} // namespace
