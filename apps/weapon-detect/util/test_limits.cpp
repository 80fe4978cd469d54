#include "util/test_limits.h"

#include <cstdlib>
#include <stdexcept>

namespace weapon_detect {
namespace {

struct Key {
    const char* name;
    TestLimits::Limit TestLimits::*limit;
};

constexpr Key kKeys[] = {
    {"request-time", &TestLimits::requestTime}, {"write-stall", &TestLimits::writeStall},
    {"answer-time", &TestLimits::answerTime},   {"still-wait", &TestLimits::stillWait},
    {"stop-grace", &TestLimits::stopGrace},     {"worker-give-up", &TestLimits::workerGiveUp},
    {"stop-drain", &TestLimits::stopDrain},     {"probe-up", &TestLimits::probeUp},
    {"probe-down", &TestLimits::probeDown},
};

constexpr long long kMostMs = 3600000;

[[noreturn]] void Refuse(const std::string& why) {
    throw std::invalid_argument(std::string(kTestLimitsVariable) + ": " + why);
}

}  // namespace

TestLimits ParseTestLimits(const std::string& text) {
    TestLimits limits;
    if (text.empty()) return limits;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t equals = item.find('=');
        if (equals == std::string::npos) Refuse("'" + item + "' is not key=milliseconds");
        const std::string name = item.substr(0, equals), value = item.substr(equals + 1);
        const Key* key = nullptr;
        for (const Key& k : kKeys) {
            if (name == k.name) key = &k;
        }
        if (!key) {
            std::string known;
            for (const Key& k : kKeys) known += std::string(known.empty() ? "" : ", ") + k.name;
            Refuse("unknown key '" + name + "' (known: " + known + ")");
        }
        TestLimits::Limit& limit = limits.*(key->limit);
        if (limit) Refuse(name + ": given twice");
        long long ms = 0;
        bool whole = !value.empty() && value.size() <= 7;
        for (const char c : value) {
            whole = whole && c >= '0' && c <= '9';
            if (whole) ms = ms * 10 + (c - '0');
        }
        if (!whole || ms < 1 || ms > kMostMs) {
            Refuse(name + ": '" + value + "' is not a whole number of milliseconds from 1 to " +
                   std::to_string(kMostMs));
        }
        limit = std::chrono::milliseconds(ms);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return limits;
}

const TestLimits& CurrentTestLimits() {
    static const TestLimits limits = [] {
        const char* text = std::getenv(kTestLimitsVariable);
        return text ? ParseTestLimits(text) : TestLimits{};
    }();
    return limits;
}

}  // namespace weapon_detect
