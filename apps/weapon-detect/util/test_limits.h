// Waits and deadlines that the program's tests shorten, so that a test of a bound waits
// milliseconds where a site waits seconds. They come only from the environment variable
// WEAPON_DETECT_TEST_LIMITS, a list of key=milliseconds ("request-time=300,write-stall=300"),
// read once at start. A limit not given keeps the value its own code holds (an empty optional
// here): with the variable unset the program runs exactly as it always does. For tests only;
// no user setting and no documentation for users.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace weapon_detect {

inline constexpr const char* kTestLimitsVariable = "WEAPON_DETECT_TEST_LIMITS";

struct TestLimits {
    using Limit = std::optional<std::chrono::milliseconds>;
    Limit requestTime;   // request-time: the page's head, TLS handshake and worker wait
    Limit writeStall;    // write-stall: a write to a client without progress
    Limit answerTime;    // answer-time: a whole answer at most
    Limit stillWait;     // still-wait: /live.jpg waiting for a fresh JPEG
    Limit stopGrace;     // stop-grace: clips after a stop before they hurry
    Limit workerGiveUp;  // worker-give-up: camera threads after a stop before one is left behind
    Limit stopDrain;     // stop-drain: web hooks and MQTT delivering after a stop at most
    Limit probeUp;       // probe-up: an idle web hook's receiver looked at while up
    Limit probeDown;     // probe-down: ... and while down
};

// Parses the variable's text (empty: nothing set). Throws std::invalid_argument with one line
// naming the variable and the key: an unknown key, a key given twice, a value that is not a
// whole number of milliseconds from 1 to 3600000.
TestLimits ParseTestLimits(const std::string& text);

// This process's limits, parsed from the environment at the first call (main makes it before
// anything else, so that a bad value ends the start); throws as ParseTestLimits then.
const TestLimits& CurrentTestLimits();

// `set` when a test gave it, else the program's own value.
inline std::chrono::milliseconds LimitOr(const TestLimits::Limit& set, std::chrono::milliseconds own) {
    return set ? *set : own;
}

}  // namespace weapon_detect
