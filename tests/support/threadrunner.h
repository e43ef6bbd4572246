// Runs a thread body of the program under test and makes sure it has ended when the test does.
#pragma once

#include "core/works.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <ctime>

struct ThreadRunner {
    pthread_t thread{};
    bool started = false;

    void start(void* (*body)(void*), Works* w) {
        ASSERT_EQ(pthread_create(&thread, nullptr, body, w), 0);
        started = true;
    }
    // True when the thread ended within the time allowed.
    bool joinWithin(int ms) {
        if (!started)
            return true;
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_sec += ms / 1000;
        ts.tv_nsec += (ms % 1000) * 1000000L;
        if (ts.tv_nsec >= 1000000000L) {
            ts.tv_sec++;
            ts.tv_nsec -= 1000000000L;
        }
        bool ok = pthread_timedjoin_np(thread, nullptr, &ts) == 0;
        if (ok)
            started = false;
        return ok;
    }
    void stop(Works* w) {
        w->runFlag = 0;
        if (started)
            pthread_join(thread, nullptr);
        started = false;
    }
};
