// Delivery health of the real program against real peers on loopback: a mosquitto broker and
// a web hook receiver that go down in the middle of a live run and come back. Each outage is
// said on standard error within seconds (also while no event is being sent), followed by the
// metric and /api/deliveries, and no event message is lost. Then what a home-automation hub
// reads from the broker after a run: the discovery configs against the documented keys, and
// every camera's retained state once the program is gone.
#include <regex>
#include <set>
#include <sstream>

#include "program_harness.h"
#include "support/http_probe.h"
#include "support/servers.h"

using namespace program_test;
using servers::Process;

namespace {

using Clock = std::chrono::steady_clock;

using servers::Within;

std::string Url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// A mosquitto on `port` that keeps its subscribers' sessions across a restart (saved in
// `store`, a folder its own user may write).
class Broker {
public:
    Broker(const fs::path& dir, int port) : dir_(dir), port_(port), conf_(dir / "mosquitto.conf") {
        const fs::path store = dir / "broker-store";
        fs::create_directories(store);
        fs::permissions(store, fs::perms::all);
        std::ofstream(conf_) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence true\n"
                             << "persistence_location " << store.string() << "/\nmax_queued_messages 0\n";
    }
    bool Start() {
        process_ = std::make_unique<Process>(std::vector<std::string>{"mosquitto", "-c", conf_.string()},
                                             (dir_ / ("broker" + std::to_string(++starts_) + ".log")).string());
        return servers::WaitForPort(port_, std::chrono::seconds(10));
    }
    void Stop() { process_.reset(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

private:
    fs::path dir_;
    int port_;
    fs::path conf_;
    int starts_ = 0;
    std::unique_ptr<Process> process_;
};

struct Message {
    std::string topic, payload;
    bool retained = false;
};

// mosquitto_sub output written with -F "%r|%t|%p" (retained flag, topic, payload), one a line.
std::vector<Message> ReadMessages(const fs::path& file) {
    std::vector<Message> messages;
    std::istringstream lines(ReadText(file));
    for (std::string line; std::getline(lines, line);) {
        const auto a = line.find('|'), b = line.find('|', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        messages.push_back({line.substr(a + 1, b - a - 1), line.substr(b + 1), line.substr(0, a) == "1"});
    }
    return messages;
}

// The event messages among them: JSON bodies with a phase.
std::vector<nlohmann::json> EventMessages(const std::vector<std::string>& bodies) {
    std::vector<nlohmann::json> events;
    for (const auto& body : bodies) {
        if (nlohmann::json::accept(body)) {
            auto m = nlohmann::json::parse(body);
            if (m.contains("phase")) events.push_back(std::move(m));
        }
    }
    return events;
}

// The channel's sample of weapon_detect_delivery_up: "1", "0", or "" when absent.
std::string DeliveryUp(const std::string& metrics, const std::string& channel) {
    const std::string name = "weapon_detect_delivery_up{channel=\"" + channel + "\"} ";
    const auto at = metrics.find(name);
    return at == std::string::npos ? std::string() : metrics.substr(at + name.size(), 1);
}

}  // namespace

TEST_F(WeaponDetectTest, BrokerAndWebHookOutagesAreSaidWithinSecondsAndLoseNothing) {
    // The idle web hook's receiver looked at every 500 ms while up, 300 ms while down.
    const ScopedEnv limits("WEAPON_DETECT_TEST_LIMITS", "probe-up=500,probe-down=300");
    WriteSmallVideo(dir / "scene.avi", 300);
    Broker broker(dir, servers::FreePort());
    ASSERT_TRUE(broker.Start());
    // A subscriber whose session (QoS 1) the broker keeps while it is away and across its
    // restart, so that what the program sends after the restart reaches it.
    const fs::path received = dir / "mqtt.txt";
    auto subscribe = [&](const std::string& log) {
        return std::make_unique<Process>(std::vector<std::string>{"mosquitto_sub", "-h", "127.0.0.1", "-p",
                                                                  std::to_string(broker.port()), "-t",
                                                                  "weapon-detect/+/events", "-q", "1", "-c", "-i",
                                                                  "health-test", "-F", "%r|%t|%p"},
                                         log);
    };
    auto subscriber = subscribe(received.string());
    const int hookPort = servers::FreePort(), page = servers::FreePort();
    const fs::path taken = dir / "taken.txt";
    const std::vector<std::string> receiverArgs{"python3", WEBHOOK_RECEIVER, std::to_string(hookPort), taken.string()};
    auto receiver = std::make_unique<Process>(receiverArgs, (dir / "receiver.log").string());
    ASSERT_TRUE(servers::WaitForPort(hookPort, std::chrono::seconds(10)));

    // A camera that plays the scene for ever, an alarm every two seconds.
    const ScopedEnv bursts("STEADY_MODULE_BURSTS", "1");
    const ScopedEnv slow("STEADY_MODULE_DELAY_MS", "20");
    const std::string publicUrl = "https://guard.example:8443/wd";
    const std::string hook = "http://user:S3CRET@127.0.0.1:" + std::to_string(hookPort) + "/hook";
    Process run(Program({(dir / "scene.avi").string(),
                         "--realtime",
                         "--loop",
                         "--camera-id",
                         "door",
                         "--module",
                         STEADY_MODULE,
                         "--quiet-time",
                         "0.2",
                         "--clip-before",
                         "1",
                         "--clip-after",
                         "0.5",
                         "-q",
                         "-o",
                         (dir / "out.jsonl").string(),
                         "--snapshots",
                         (dir / "snaps").string(),
                         "--mqtt",
                         broker.address(),
                         "--webhook",
                         hook,
                         "--http",
                         std::to_string(page),
                         "--public-url",
                         publicUrl + "/"}),
                (dir / "run.log").string());
    auto said = [&] { return ReadText(dir / "run.log"); };
    auto get = [&](const std::string& route) {
        return servers::CurlGet(Url(page, route), (dir / "page.txt").string()).body;
    };
    auto hookBodies = [&] {
        std::vector<std::string> bodies;
        std::istringstream lines(ReadText(taken));
        for (std::string line; std::getline(lines, line);) bodies.push_back(line.substr(0, line.rfind('\t')));
        return bodies;
    };
    auto mqttBodies = [&] {
        std::vector<std::string> bodies;
        for (const auto& m : ReadMessages(received)) bodies.push_back(m.payload);
        for (const auto& m : ReadMessages(dir / "mqtt2.txt")) bodies.push_back(m.payload);
        return bodies;
    };
    auto ends = [&](const std::vector<std::string>& bodies) {
        int n = 0;
        for (const auto& m : EventMessages(bodies)) n += m["phase"] == "end";
        return n;
    };
    const std::string mqttChannel = "MQTT broker " + broker.address();
    const std::string hookChannel = "web hook 1 http://***@127.0.0.1:" + std::to_string(hookPort) + "/hook";

    // Both take the first event; both are up.
    ASSERT_TRUE(Within(std::chrono::seconds(120), [&] { return ends(hookBodies()) >= 1 && ends(mqttBodies()) >= 1; }))
        << said();
    const std::string before = get("/metrics");
    EXPECT_EQ(DeliveryUp(before, "mqtt"), "1") << before;
    EXPECT_EQ(DeliveryUp(before, "webhook 1"), "1") << before;

    // Both go away. Each is said once, within seconds, whether or not an event was under way.
    subscriber.reset();
    broker.Stop();
    receiver.reset();
    const auto downAt = Clock::now();
    ASSERT_TRUE(Within(std::chrono::seconds(30), [&] {
        const std::string err = said();
        return err.find(mqttChannel + " unreachable: ") != std::string::npos &&
               err.find(hookChannel + " unreachable: ") != std::string::npos;
    })) << said();
    EXPECT_LT(Clock::now() - downAt, std::chrono::seconds(30));
    const std::string down = get("/metrics");
    EXPECT_EQ(DeliveryUp(down, "mqtt"), "0") << down;
    EXPECT_EQ(DeliveryUp(down, "webhook 1"), "0") << down;
    const auto deliveries = nlohmann::json::parse(get("/api/deliveries"));
    ASSERT_EQ(deliveries.size(), 2u) << deliveries;
    EXPECT_EQ(deliveries[0]["channel"], "mqtt");
    EXPECT_EQ(deliveries[0]["target"], broker.address());
    EXPECT_EQ(deliveries[1]["channel"], "webhook 1");
    EXPECT_EQ(deliveries[1]["target"], "http://***@127.0.0.1:" + std::to_string(hookPort) + "/hook");
    for (const auto& d : deliveries) {
        EXPECT_FALSE(d["up"].get<bool>()) << d;
        EXPECT_FALSE(d["error"].get<std::string>().empty()) << d;
        EXPECT_GT(d["since_ms"].get<long long>(), 0) << d;
    }

    // Events go on while both are away; then both come back, and are said to.
    const int eventsBefore = CountRecords(OutputSoFar(dir / "out.jsonl"), "event");
    ASSERT_TRUE(Within(std::chrono::seconds(60),
                       [&] { return CountRecords(OutputSoFar(dir / "out.jsonl"), "event") >= eventsBefore + 2; }))
        << "no event while the channels were down\n"
        << said();
    ASSERT_TRUE(broker.Start());
    subscriber = subscribe((dir / "mqtt2.txt").string());
    receiver = std::make_unique<Process>(receiverArgs, (dir / "receiver2.log").string());
    ASSERT_TRUE(servers::WaitForPort(hookPort, std::chrono::seconds(10)));
    ASSERT_TRUE(Within(std::chrono::seconds(30), [&] {
        const std::string err = said();
        return err.find(mqttChannel + " reachable again") != std::string::npos &&
               err.find(hookChannel + " reachable again") != std::string::npos;
    })) << said();
    const std::string up = get("/metrics");
    EXPECT_EQ(DeliveryUp(up, "mqtt"), "1") << up;
    EXPECT_EQ(DeliveryUp(up, "webhook 1"), "1") << up;

    // One more event after the return, then a stop: everything is delivered.
    const int eventsBack = CountRecords(OutputSoFar(dir / "out.jsonl"), "event");
    ASSERT_TRUE(Within(std::chrono::seconds(60),
                       [&] { return CountRecords(OutputSoFar(dir / "out.jsonl"), "event") > eventsBack; }));
    // The messages' ids are the page's.
    const auto latest = EventMessages(hookBodies());
    ASSERT_FALSE(latest.empty());
    const std::string snapshot =
        "/api/events/" + std::to_string(latest.back()["event_id"].get<long long>()) + "/snapshot";
    EXPECT_EQ(servers::CurlGet(Url(page, snapshot), (dir / "snapshot.jpg").string()).status, 200) << snapshot;
    // Each channel's outcome is kept with the event: the last one ended reached both.
    long long lastEnded = 0;
    for (const auto& m : latest) {
        if (m["phase"] == "end") lastEnded = m["event_id"].get<long long>();
    }
    ASSERT_GT(lastEnded, 0);
    nlohmann::json stored;
    EXPECT_TRUE(Within(std::chrono::seconds(30), [&] {
        stored = nlohmann::json::parse(get("/api/events/" + std::to_string(lastEnded)));
        std::map<std::string, std::string> states;
        for (const auto& d : stored.value("deliveries", nlohmann::json::array())) {
            states[d["channel"].get<std::string>()] = d["state"].get<std::string>();
        }
        return states == std::map<std::string, std::string>{{"mqtt", "delivered"}, {"webhook 1", "delivered"}};
    })) << stored;
    EXPECT_EQ(run.Stop(SIGTERM, std::chrono::seconds(60)), 130) << said();
    const std::string err = said();
    EXPECT_EQ(err.find("messages were lost"), std::string::npos) << err;
    // After the stop the camera's retained state is offline, as is the program's.
    const fs::path after = dir / "after-stop.txt";
    Process({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", "weapon-detect/available",
             "-t", "weapon-detect/door/state", "--retained-only", "-W", "3", "-F", "%r|%t|%p"},
            after.string())
        .Wait(std::chrono::seconds(20));
    std::map<std::string, std::string> kept;
    for (const auto& m : ReadMessages(after)) kept[m.topic] = m.payload;
    EXPECT_EQ(kept["weapon-detect/door/state"], "offline") << ReadText(after);
    EXPECT_EQ(kept["weapon-detect/available"], "offline") << ReadText(after);
    EXPECT_EQ(err.find("S3CRET"), std::string::npos) << err;
    // One line per change: down once and back once each.
    for (const std::string& channel : {mqttChannel, hookChannel}) {
        size_t n = 0;
        for (auto at = err.find(channel + " unreachable"); at != std::string::npos;
             at = err.find(channel + " unreachable", at + 1)) {
            ++n;
        }
        EXPECT_EQ(n, 1u) << channel << "\n" << err;
    }

    // Every event's start and end reached both, with one id per event, its UTC times and
    // links under the public address.
    std::set<long long> recorded;
    for (const auto& r : ReadLines(dir / "out.jsonl")) {
        if (r["type"] == "event") recorded.insert(r["first_frame"].get<long long>());
    }
    ASSERT_GE(recorded.size(), 4u);
    const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (const auto& [name, bodies] :
         {std::make_pair("web hook", hookBodies()), std::make_pair("MQTT", mqttBodies())}) {
        SCOPED_TRACE(name);
        std::map<long long, long long> ids;  // first frame -> event id
        std::set<long long> started, ended;
        for (const auto& m : EventMessages(bodies)) {
            const long long first = m["first_frame"].get<long long>();
            const long long id = m["event_id"].get<long long>();
            EXPECT_TRUE(ids.emplace(first, id).first->second == id) << "one id per event: " << m;
            const std::string base = publicUrl + "/api/events/" + std::to_string(id);
            EXPECT_EQ(m["links"]["event"], publicUrl + "/#event-" + std::to_string(id)) << m;
            EXPECT_EQ(m["links"]["snapshot"], base + "/snapshot") << m;
            EXPECT_EQ(m["links"]["clip"], base + "/clip") << m;
            EXPECT_TRUE(std::regex_match(m["start_utc"].get<std::string>(), utc)) << m;
            if (m["phase"] == "start") {
                started.insert(first);
                EXPECT_TRUE(m["end_utc"].is_null()) << m;
                EXPECT_EQ(m["clip_state"], "recording") << m;
            }
            if (m["phase"] == "end") {
                ended.insert(first);
                ASSERT_TRUE(m["end_utc"].is_string()) << m;
                EXPECT_TRUE(std::regex_match(m["end_utc"].get<std::string>(), utc)) << m;
                EXPECT_GE(m["end_utc"].get<std::string>(), m["start_utc"].get<std::string>()) << m;
                // The clip's post-roll is still being recorded when the event ends.
                EXPECT_NE(m["clip_state"], "none") << m;
            }
        }
        EXPECT_EQ(started, recorded);
        EXPECT_EQ(ended, recorded);
    }
}

TEST_F(WeaponDetectTest, DiscoveryConfigsCarryTheDocumentedKeysAndStatesEndOfflineAfterTheRun) {
    WriteSmallVideo(dir / "scene.avi", 60);
    Broker broker(dir, servers::FreePort());
    ASSERT_TRUE(broker.Start());
    // Every state the cameras go through, as it happens.
    const fs::path states = dir / "states.txt";
    Process watcher({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
                     "weapon-detect/+/state", "-F", "%r|%t|%p"},
                    states.string());
    ASSERT_TRUE(Eventually([&] {
        Process({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
                 "weapon-detect/probe/state", "-m", "x"},
                (dir / "pub.log").string())
            .Wait(std::chrono::seconds(5));
        return ReadText(states).find("weapon-detect/probe/state") != std::string::npos;
    }));
    const int page = servers::FreePort();
    Process run(Program({(dir / "scene.avi").string(), "--camera-id", "front door", "--module", STEADY_MODULE, "-q",
                         "-o", (dir / "out.jsonl").string(), "--snapshots", (dir / "snaps").string(), "--mqtt",
                         broker.address(), "--mqtt-discovery", "--http", std::to_string(page), "--public-url",
                         "http://guard.example/wd"}),
                (dir / "run.log").string());
    ASSERT_EQ(run.Wait(std::chrono::seconds(120)), 0) << ReadText(dir / "run.log");

    // The file's camera was online, finished at its end, and is offline with the program.
    std::vector<std::string> seen;
    ASSERT_TRUE(Eventually([&] {
        seen.clear();
        for (const auto& m : ReadMessages(states)) {
            if (m.topic == "weapon-detect/front_door/state") seen.push_back(m.payload);
        }
        return !seen.empty() && seen.back() == "offline";
    })) << ReadText(states);
    EXPECT_EQ(seen, (std::vector<std::string>{"online", "finished", "offline"}));

    // What a hub that subscribes after the run reads: only what is retained.
    const fs::path received = dir / "retained.txt";
    Process({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", "homeassistant/#", "-t",
             "weapon-detect/#", "--retained-only", "-W", "3", "-F", "%r|%t|%p"},
            received.string())
        .Wait(std::chrono::seconds(20));
    std::map<std::string, std::string> retained;
    for (const auto& m : ReadMessages(received)) {
        if (m.retained) retained[m.topic] = m.payload;
    }
    EXPECT_EQ(retained["weapon-detect/available"], "offline");
    EXPECT_EQ(retained["weapon-detect/front_door/state"], "offline");

    // The documented keys of each config, and where its device and origin point.
    const struct {
        std::string component, object;
        std::vector<std::string> keys;
    } configs[] = {
        {"binary_sensor",
         "weapon",
         {"name", "unique_id", "state_topic", "payload_on", "payload_off", "device_class", "json_attributes_topic",
          "availability", "availability_mode", "device", "origin"}},
        {"camera", "snapshot", {"name", "unique_id", "topic", "availability", "availability_mode", "device", "origin"}},
        {"event",
         "alarm",
         {"name", "unique_id", "state_topic", "event_types", "value_template", "availability", "availability_mode",
          "device", "origin"}},
    };
    std::set<std::string> uniqueIds;
    for (const auto& c : configs) {
        SCOPED_TRACE(c.component);
        const std::string topic = "homeassistant/" + c.component + "/weapon-detect/front_door_" + c.object + "/config";
        ASSERT_TRUE(retained.count(topic)) << ReadText(received);
        const auto config = nlohmann::json::parse(retained[topic]);
        std::set<std::string> keys;
        for (const auto& [key, value] : config.items()) keys.insert(key);
        EXPECT_EQ(keys, std::set<std::string>(c.keys.begin(), c.keys.end())) << config;
        EXPECT_TRUE(uniqueIds.insert(config["unique_id"].get<std::string>()).second) << config;
        const auto& device = config["device"];
        EXPECT_EQ(device["name"], "front door");
        EXPECT_EQ(device["configuration_url"], "http://guard.example/wd/");
        EXPECT_FALSE(device["sw_version"].get<std::string>().empty());
        const auto& origin = config["origin"];
        EXPECT_EQ(origin["name"], "weapon-detect");
        EXPECT_EQ(origin["sw_version"], device["sw_version"]);
        EXPECT_EQ(origin["support_url"], "http://guard.example/wd/");
        ASSERT_EQ(config["availability"].size(), 2u);
        for (const auto& a : config["availability"]) {
            EXPECT_TRUE(retained.count(a["topic"].get<std::string>())) << a;
        }
    }
    const auto sensor =
        nlohmann::json::parse(retained["homeassistant/binary_sensor/weapon-detect/front_door_weapon/config"]);
    EXPECT_EQ(retained[sensor["state_topic"].get<std::string>()], "OFF");
    // The sensor's attributes: the last alarm's class, score and clip link.
    const std::string attributesTopic = sensor["json_attributes_topic"];
    ASSERT_TRUE(retained.count(attributesTopic)) << ReadText(received);
    const auto attributes = nlohmann::json::parse(retained[attributesTopic]);
    EXPECT_FALSE(attributes["class_name"].get<std::string>().empty()) << attributes;
    EXPECT_GT(attributes["best_confidence"].get<double>(), 0.0) << attributes;
    EXPECT_EQ(attributes["clip"],
              "http://guard.example/wd/api/events/" + std::to_string(attributes["event_id"].get<long long>()) + "/clip")
        << attributes;
    // A crash says nothing itself: the broker's last will makes the program offline.
    Process crash(Program({(dir / "scene.avi").string(), "--realtime", "--loop", "--camera-id", "front door",
                           "--module", STEADY_MODULE, "-q", "-o", (dir / "crash.jsonl").string(), "--mqtt",
                           broker.address()}),
                  (dir / "crash.log").string());
    auto retainedNow = [&](const std::string& topic) {
        const fs::path file = dir / "now.txt";
        Process({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", topic,
                 "--retained-only", "-W", "2", "-F", "%r|%t|%p"},
                file.string())
            .Wait(std::chrono::seconds(20));
        const auto messages = ReadMessages(file);
        return messages.empty() ? std::string() : messages.back().payload;
    };
    ASSERT_TRUE(Eventually([&] { return retainedNow("weapon-detect/available") == "online"; }));
    EXPECT_EQ(crash.Stop(SIGKILL), -1);
    EXPECT_TRUE(Eventually([&] { return retainedNow("weapon-detect/available") == "offline"; }))
        << "no last will after a crash";

    const auto alarm = nlohmann::json::parse(retained["homeassistant/event/weapon-detect/front_door_alarm/config"]);
    EXPECT_EQ(alarm["event_types"], nlohmann::json({"start", "update", "end"}));
    EXPECT_EQ(alarm["state_topic"], "weapon-detect/front_door/events");
}
