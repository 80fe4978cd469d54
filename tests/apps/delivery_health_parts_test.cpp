// The parts of delivery health and event messages on their own: a channel's changes said once
// each (line, listener, metric), outcomes that stop once their sink is cleared, a web hook
// whose receiver is gone said down while nothing is posted, and the event message's id,
// times and links, with the public addresses that are refused.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "output/delivery_health.h"
#include "output/event_message.h"
#include "output/webhook_sender.h"
#include "support/servers.h"

using namespace weapon_detect;

namespace {

// A URL on a loopback port nobody listens on now.
std::string ClosedUrl() { return "http://u:pw@127.0.0.1:" + std::to_string(servers::FreePort()) + "/hook"; }

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(DeliveryHealth, EachChangeIsSaidOnceToStandardErrorTheListenerAndTheMetric) {
    DeliveryHealth health;
    std::vector<nlohmann::ordered_json> told;
    health.SetListener([&](const std::string& type, const nlohmann::ordered_json& data) {
        EXPECT_EQ(type, "delivery");
        told.push_back(data);
    });
    const size_t mqtt = health.Add("mqtt", "127.0.0.1:1883", "MQTT broker 127.0.0.1:1883");
    const size_t hook = health.Add("webhook 1", "http://***@h/x", "web hook 1 http://***@h/x");
    ::testing::internal::CaptureStderr();
    health.Set(mqtt, true, {});  // up already: nothing
    health.Set(mqtt, false, "Connection refused");
    health.Set(mqtt, false, "Connection refused");  // down already: nothing
    health.Set(mqtt, true, {});
    health.Set(hook, false, "HTTP status 503");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "weapon-detect: MQTT broker 127.0.0.1:1883 unreachable: Connection refused\n"
              "weapon-detect: MQTT broker 127.0.0.1:1883 reachable again\n"
              "weapon-detect: web hook 1 http://***@h/x unreachable: HTTP status 503\n");
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0]["channel"], "mqtt");
    EXPECT_EQ(told[0]["up"], false);
    EXPECT_EQ(told[0]["error"], "Connection refused");
    EXPECT_EQ(told[1]["up"], true);
    EXPECT_EQ(told[1]["error"], "") << "an up channel has no error";
    EXPECT_EQ(told[2]["channel"], "webhook 1");

    const auto json = health.Json();
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["up"], true);
    EXPECT_EQ(json[1]["up"], false);
    EXPECT_EQ(json[1]["target"], "http://***@h/x");
    EXPECT_GE(json[1]["since_ms"].get<long long>(), json[0]["since_ms"].get<long long>());
    MetricsText m;
    health.Metrics(m);
    EXPECT_NE(m.text().find("weapon_detect_delivery_up{channel=\"mqtt\"} 1\n"), std::string::npos) << m.text();
    EXPECT_NE(m.text().find("weapon_detect_delivery_up{channel=\"webhook 1\"} 0\n"), std::string::npos) << m.text();
}

TEST(DeliveryHealth, OutcomesReachTheSinkUntilItIsCleared) {
    DeliveryHealth health;
    const size_t hook = health.Add("webhook 2", "http://h/", "web hook 2 http://h/");
    std::vector<std::string> seen;
    health.SetOutcomeSink([&](long long id, const std::string& channel, const std::string& state, int attempts,
                              const std::string& error) {
        seen.push_back(std::to_string(id) + " " + channel + " " + state + " " + std::to_string(attempts) + " " + error);
    });
    health.Outcome(hook, 7, "pending", 1, "HTTP status 503");
    health.Outcome(hook, 0, "delivered", 1, "");  // no event: not told
    health.Outcome(hook, 7, "delivered", 2, "");
    health.SetOutcomeSink({});
    health.Outcome(hook, 8, "pending", 0, "");
    EXPECT_EQ(seen, (std::vector<std::string>{"7 webhook 2 pending 1 HTTP status 503", "7 webhook 2 delivered 2 "}));
}

// Nothing is posted: the hook's receiver is looked at all the same, and its absence said
// within seconds; the message posted then waits, and is failed for its event at the end.
TEST(DeliveryHealth, AWebHookWithoutAReceiverIsSaidDownWhileIdleAndItsMessageFailsAtTheEnd) {
    DeliveryHealth health;
    std::vector<std::string> outcomes;
    health.SetOutcomeSink([&](long long id, const std::string&, const std::string& state, int, const std::string&) {
        outcomes.push_back(std::to_string(id) + " " + state);
    });
    ::testing::internal::CaptureStderr();
    {
        WebhookSender sender({ClosedUrl()}, &health);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (health.up(0) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_FALSE(health.up(0)) << "not said down within 30 s";
        sender.Post("{}", 5);
        sender.Drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
        sender.Finish();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Occurrences(err, "unreachable: Couldn't connect to server"), 1u) << err;
    EXPECT_EQ(err.find("pw@"), std::string::npos) << err;
    ASSERT_FALSE(outcomes.empty());
    EXPECT_EQ(outcomes.front(), "5 pending");
    EXPECT_EQ(outcomes.back(), "5 failed");
}

TEST(EventMessage, CarriesTheIdTimesAndLinksAfterTheRecordsFields) {
    const nlohmann::ordered_json record = {{"type", "event"},   {"camera", "door"},    {"phase", "end"},
                                           {"start_time", 1.5}, {"snapshot", "s.jpg"}, {"clip", "c.mp4"}};
    const struct {
        std::string name, publicUrl, clipState;
        std::optional<long long> endMs;
        std::string event, snapshot;
        nlohmann::ordered_json clip;
    } cases[] = {
        {"relative, clip recording", "", "recording", std::nullopt, "/#event-12", "/api/events/12/snapshot",
         "/api/events/12/clip"},
        {"public, clip ready", "https://g.example/wd", "ready", 1765436402500, "https://g.example/wd/#event-12",
         "https://g.example/wd/api/events/12/snapshot", "https://g.example/wd/api/events/12/clip"},
        {"no clip", "", "none", 1765436402500, "/#event-12", "/api/events/12/snapshot", nullptr},
        {"clip failed", "http://h:8080", "failed", std::nullopt, "http://h:8080/#event-12",
         "http://h:8080/api/events/12/snapshot", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventMessageInfo info;
        info.id = 12;
        info.startMs = 1765436400123;
        info.endMs = c.endMs;
        info.clipState = c.clipState;
        info.publicUrl = c.publicUrl;
        const auto m = EventMessage(record, info);
        std::vector<std::string> keys;
        for (const auto& [key, value] : m.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"type", "camera", "phase", "event_id", "start_utc", "end_utc",
                                                  "start_time", "snapshot", "clip", "clip_state", "links"}));
        EXPECT_EQ(m["event_id"], 12);
        EXPECT_EQ(m["start_utc"], "2025-12-11T07:00:00.123Z");
        EXPECT_EQ(m["end_utc"],
                  c.endMs ? nlohmann::ordered_json("2025-12-11T07:00:02.500Z") : nlohmann::ordered_json());
        EXPECT_EQ(m["clip_state"], c.clipState);
        EXPECT_EQ(m["links"]["event"], c.event);
        EXPECT_EQ(m["links"]["snapshot"], c.snapshot);
        EXPECT_EQ(m["links"]["clip"], c.clip);
        EXPECT_EQ(m["snapshot"], "s.jpg") << "the record's own fields stay";
    }
}

TEST(EventMessage, PublicUrlsAreHttpWithAHostAndNothingSecretOrAppended) {
    EXPECT_EQ(CheckPublicUrl("https://guard.example:8443/wd/"), "https://guard.example:8443/wd");
    EXPECT_EQ(CheckPublicUrl("http://10.0.0.5:8080"), "http://10.0.0.5:8080");
    const struct {
        std::string url, says;
    } refused[] = {
        {"ftp://guard.example/", "not an http:// or https:// URL"},
        {"guard.example", "not an http:// or https:// URL"},
        {"https://user:secret@guard.example/", "no user or password"},
        {"https://guard.example/?a=1", "a query or a fragment"},
        {"https://guard.example/#x", "a query or a fragment"},
        {"https://guard example/", "a space or a control character"},
        {"https://guard.example/\r\nX: y", "a space or a control character"},
        {"http://", "not a usable URL"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.url);
        try {
            CheckPublicUrl(c.url);
            ADD_FAILURE() << "taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
        }
    }
}
