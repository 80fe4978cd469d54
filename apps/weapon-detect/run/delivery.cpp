/*
 * Gives the web hooks and the MQTT publisher one shared, bounded drain before closing them, and
 * then reports what each of them lost. The deadline is worked out once from `seconds` and the
 * stop-drain limit, and is pulled in at most once if a stop arrives while draining. Web hooks are
 * handed the deadline through Drain; MQTT's acknowledgements are polled through pending(). Finish
 * and Close come only after the wait, so the loss counters read after them are final.
 */
#include "run/delivery.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "util/test_limits.h"

namespace weapon_detect {
namespace {

using Clock = std::chrono::steady_clock;

// The fractional seconds are cast to the clock's own tick, so 0.5 gives now plus 500 ms.
Clock::time_point After(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

bool FinishDeliveries(WebhookSender* hooks, MqttPublisher* mqtt, StopSignal& stop, double seconds) {
    if (!hooks && !mqtt) return false;
    const auto& shorter = CurrentTestLimits().stopDrain;
    // A stop-drain limit set by the tests replaces the 5-second default.
    const double stopDrain = shorter ? std::chrono::duration<double>(*shorter).count() : kStopDrainSeconds;
    bool hurried = stop.raised();
    // With seconds = 30 and stopDrain = 5, a stop that is already raised gives a deadline 5 s from
    // now; otherwise it is 30 s from now.
    auto deadline = After(hurried ? std::min(seconds, stopDrain) : seconds);
    // This is called before the wait, so the same deadline bounds the offline message too.
    if (mqtt) mqtt->SayOffline();
    if (hooks) hooks->Drain(deadline);
    auto done = [&] { return (!hooks || hooks->idle()) && (!mqtt || mqtt->pending() == 0); };
    // The broker's acknowledgements come on its client's thread without a wake-up for this
    // one: look every 20 ms; a stop wakes it at once.
    while (!done() && Clock::now() < deadline) {
        // This runs only once, because `hurried` latches. A stop 10 s into a 30 s drain moves the
        // deadline to 5 s from then; std::min keeps any deadline that is already earlier.
        if (!hurried && stop.raised()) {
            hurried = true;
            deadline = std::min(deadline, After(stopDrain));
            // The web hooks are told again, so their retries and POSTs also end at the shorter
            // deadline.
            if (hooks) hooks->Drain(deadline);
        }
        stop.WaitUntil(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
    }
    bool lost = false;
    if (hooks) {
        hooks->Finish();
        if (hooks->lost() > 0) {
            lost = true;
            std::fprintf(stderr,
                         "weapon-detect: %lld web hook messages were lost (%lld dropped from a full queue, %lld "
                         "refused by the receiver, %lld not delivered in time)\n",
                         hooks->lost(), hooks->dropped(), hooks->refused(), hooks->undelivered());
        }
    }
    if (mqtt) {
        mqtt->Close();
        // MQTT has no single loss counter here, so the three causes are summed.
        const long long mqttLost = mqtt->dropped() + mqtt->rejected() + mqtt->undelivered();
        if (mqttLost > 0) {
            lost = true;
            std::fprintf(stderr,
                         "weapon-detect: %lld MQTT messages were lost (%lld dropped from a full queue, %lld "
                         "refused, %lld not delivered in time)\n",
                         mqttLost, mqtt->dropped(), mqtt->rejected(), mqtt->undelivered());
        }
    }
    // True when either channel lost anything.
    return lost;
}

}  // namespace weapon_detect
