// The phone's side of an audio device as the echo canceller sees it, for the tests that check where
// the echo lies in the canceller's reference through glitches of the device.
#pragma once

#include "EchoSuppressor.h"
#include "MediaChannel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <vector>

namespace audiotest {

constexpr int kFrame = kbrphone::EchoSuppressor::kFrameSamples;
constexpr int kReach = kbrphone::EchoSuppressor::kFilterSamples;

// The phone's side of the device as the echo canceller sees it: noise to play (its own for each
// frame number), the canceller fed as the phone feeds it, and for each captured frame where the echo
// lies in its reference by the device's account (samples back from the reference's start; -1: not
// found).
class EchoProbe : public MediaChannel {
public:
    bool getFrame(uint32_t number, int16_t* samples, int count, bool) override {
        std::lock_guard<std::mutex> guard(lock);
        if (number == missing)
            return false;
        std::mt19937 random(number * 7919u + 17u);
        std::normal_distribution<double> noise(0.0, 3000.0);
        for (int i = 0; i < count; ++i)
            samples[i] = int16_t(std::max(-30000.0, std::min(30000.0, noise(random))));
        echo.played(number, samples, count);
        fetched = number;
        return true;
    }
    void silenced(uint32_t number, int offset, int count) override {
        std::lock_guard<std::mutex> guard(lock);
        echo.silenced(number, offset, count);
    }
    void putFrame(uint32_t number, int16_t* samples, int count) override {
        std::lock_guard<std::mutex> guard(lock);
        if (count == kFrame) {
            lags[number] = lagOf(number, samples);
            // The canceller at work on it too, as the phone has it: where it finds the echo itself.
            std::vector<int16_t> copy(samples, samples + count);
            echo.cancel(number, copy.data(), count);
        }
        ++captured;
        changed.notify_all();
    }
    // Waits (at most timeoutMs) until count more frames than now were captured; false on time-out.
    bool waitCaptured(size_t count, int timeoutMs) {
        std::unique_lock<std::mutex> guard(lock);
        const size_t until = captured + count;
        return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return captured >= until; });
    }

    // The lag of the echo in frame's reference: the best match of the frame with what the filter
    // sees, if it explains most of the frame.
    int lagOf(uint32_t number, const int16_t* samples) const {
        std::vector<int16_t> reference(kReach + kFrame);
        echo.copyReference(number, kReach, reference.data(), int(reference.size()));
        double heard = 0;
        for (int i = 0; i < kFrame; ++i)
            heard += double(samples[i]) * samples[i];
        if (heard < 500.0 * 500.0 * kFrame)
            return -1;
        int best = -1;
        double bestScore = 0.5;
        for (int lag = 0; lag <= kReach; ++lag) {
            double cross = 0, energy = 0;
            for (int i = 0; i < kFrame; ++i) {
                const double r = reference[size_t(kReach - lag + i)];
                cross += samples[i] * r;
                energy += r * r;
            }
            if (energy <= 0 || cross <= 0)
                continue;
            const double score = cross / std::sqrt(energy * heard);
            if (score > bestScore) {
                bestScore = score;
                best = lag;
            }
        }
        return best;
    }

    // The lag most frames in [from, to) show.
    int usualLag(uint32_t from, uint32_t to) {
        std::lock_guard<std::mutex> guard(lock);
        std::map<int, int> votes;
        for (auto it = lags.lower_bound(from); it != lags.end() && it->first < to; ++it)
            ++votes[it->second];
        int lag = -2, most = 0;
        for (const auto& v : votes)
            if (v.second > most) {
                most = v.second;
                lag = v.first;
            }
        return lag;
    }
    // Frames in [from, to) whose echo lies elsewhere than lag.
    int framesOffLag(uint32_t from, int lag, uint32_t to = 0xFFFFFFFFu) {
        std::lock_guard<std::mutex> guard(lock);
        int off = 0;
        for (auto it = lags.lower_bound(from); it != lags.end() && it->first < to; ++it)
            off += it->second >= 0 && it->second != lag;
        return off;
    }
    uint32_t lastCaptured() {
        std::lock_guard<std::mutex> guard(lock);
        return lags.empty() ? 0 : lags.rbegin()->first;
    }

    std::mutex lock;
    std::condition_variable changed;
    size_t captured = 0;
    kbrphone::EchoSuppressor echo;
    std::map<uint32_t, int> lags;
    uint32_t fetched = 0;
    uint32_t missing = 0xFFFFFFFFu;
};

} // namespace audiotest
