// What a run is going to do, worked out from its options before anything is opened: each
// camera's settings, id and output paths, the option mistakes refused up front, and the stop that
// the main thread sleeps on.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "config/options.h"
#include "run/run_plan.h"
#include "config/site_config.h"
#include "run/stop_signal.h"

using namespace weapon_detect;
using Clock = std::chrono::steady_clock;

TEST(RunPlan, CameraIdsAndVideosAreUniquePerCamera) {
    Options options;
    options.inputs = {"a.mp4", "rtsp://user:secret@cam/stream", "in/gate.mp4"};
    options.cameraIds = {"gate", "", ""};  // "" takes the id the input gives
    options.output = "out/records.jsonl";
    options.video = "out/annotated.mp4";
    options.snapshots = "out/snapshots";
    CameraConfig own;  // a config-file camera with its own video
    own.input = "c.mp4";
    own.id = "g/a:te";
    own.video = "out/own.mp4";
    options.cameras = {own};

    std::vector<std::string> outputs;
    const auto plans = CameraPlans(options, CamerasOf(options), outputs);
    ASSERT_EQ(plans.size(), 4u);
    const struct {
        std::string id, video;
        bool realtime;
    } want[] = {
        {"gate", "out/annotated_gate.mp4", false},
        {"cam_stream", "out/annotated_cam_stream.mp4", true},  // no credentials in the id
        {"gate_2", "out/annotated_gate_2.mp4", false},         // the derived "gate" moves
        {"g/a:te", "out/own.mp4", false},
    };
    for (size_t i = 0; i < plans.size(); ++i) {
        SCOPED_TRACE("camera " + std::to_string(i));
        EXPECT_EQ(plans[i].id, want[i].id);
        EXPECT_EQ(plans[i].videoPath, want[i].video);
        EXPECT_EQ(plans[i].realtime, want[i].realtime);
    }
    const std::vector<std::string> wantOutputs = {"out/records.jsonl",        "out/snapshots",
                                                  "out/annotated_gate.mp4",   "out/annotated_cam_stream.mp4",
                                                  "out/annotated_gate_2.mp4", "out/own.mp4"};
    EXPECT_EQ(outputs, wantOutputs);

    // One camera keeps the run's video name as given.
    options.inputs = {"a.mp4"};
    options.cameraIds = {};
    options.cameras = {};
    outputs.clear();
    EXPECT_EQ(CameraPlans(options, CamerasOf(options), outputs).at(0).videoPath, "out/annotated.mp4");
}

// A camera's detector settings are its own from the site config, else the file's global
// ones, else the defaults; the command line's flag replaces every camera's own value.
constexpr const char* kTwoCameras =
    "threshold: 0.6\n"
    "cameras:\n"
    "  - input: /v/own.mp4\n"
    "    threshold: 0.3\n"
    "    stride: 4\n"
    "    models: /m/own\n"
    "  - input: rtsp://user:secret@cam/run\n";

TEST(RunPlan, EachCameraTakesItsOwnValuesBeforeTheRuns) {
    const struct {
        std::string name;
        std::vector<std::string> args;
        float threshold[2];
        int stride[2];
        std::string models[2];  // empty: the default folder
    } cases[] = {
        {"each its own, else the file's, else the default", {}, {0.3f, 0.6f}, {4, 1}, {"/m/own", ""}},
        {"the command line over every camera",
         {"--threshold", "0.7", "--stride", "2", "--models", "/m/cli"},
         {0.7f, 0.7f},
         {2, 2},
         {"/m/cli", "/m/cli"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLI::App app;
        Options options;
        AddOptions(app, options);
        const std::string defaultModels = options.models;
        std::vector<std::string> args(c.args.rbegin(), c.args.rend());  // CLI11 takes them last first
        app.parse(args);
        ApplySiteConfig(app, ParseSiteConfig(kTwoCameras, "/etc/wd/site.yaml"), options);
        std::vector<std::string> outputs;
        const std::vector<CameraPlan> plans = CameraPlans(options, CamerasOf(options), outputs);
        ASSERT_EQ(plans.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(plans[i].input);
            EXPECT_FLOAT_EQ(plans[i].threshold, c.threshold[i]);
            EXPECT_EQ(plans[i].stride, c.stride[i]);
            EXPECT_EQ(plans[i].models, c.models[i].empty() ? defaultModels : c.models[i]);
        }
    }
}

// The page's view of the config shows each camera as the file gave it: its own values only,
// no credentials.
TEST(RunPlan, TheConfigViewShowsEachCameraAsGiven) {
    CLI::App app;
    Options options;
    AddOptions(app, options);
    app.parse(std::vector<std::string>{});
    ApplySiteConfig(app, ParseSiteConfig(kTwoCameras, "/etc/wd/site.yaml"), options);
    const nlohmann::ordered_json cameras = ServiceSettings(options).config["cameras"];
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].size(), 5u) << cameras[0].dump();
    EXPECT_EQ(cameras[0]["input"], "/v/own.mp4");
    EXPECT_EQ(cameras[0]["id"], "");
    EXPECT_FLOAT_EQ(cameras[0]["threshold"].get<float>(), 0.3f);
    EXPECT_EQ(cameras[0]["stride"], 4);
    EXPECT_EQ(cameras[0]["models"], "/m/own");
    const nlohmann::ordered_json second = {{"input", "rtsp://***@cam/run"}, {"id", ""}};
    EXPECT_EQ(cameras[1], second);
}

namespace {

// One camera of an id case: its input, and the id the user gave ("" for none).
struct Camera {
    std::string input, id;
};

// `text` as a double-quoted YAML scalar, control characters escaped.
std::string YamlQuoted(const std::string& text) {
    std::string quoted = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            c = static_cast<unsigned char>(text[++i]);  // a C1 code point: \x80 to \x9f
        } else if (c >= 0x20 && c != 0x7f && c != '"' && c != '\\') {
            quoted += static_cast<char>(c);
            continue;
        }
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x", c);
        quoted += escape;
    }
    return quoted + "\"";
}

// The ids a run gives `cameras`, the first `onCommandLine` of them given on the command line
// (inputs and --camera-id) and the rest in a site config, or the message that refused them.
std::vector<std::string> IdsOf(const std::vector<Camera>& cameras, size_t onCommandLine, std::string& refused) {
    std::vector<std::string> args;
    bool anyGiven = false;
    for (size_t i = 0; i < onCommandLine; ++i) anyGiven = anyGiven || !cameras[i].id.empty();
    for (size_t i = 0; i < onCommandLine; ++i) {
        args.push_back(cameras[i].input);
        if (anyGiven) args.insert(args.end(), {"--camera-id", cameras[i].id});
    }
    std::string yaml = "cameras:\n";
    for (size_t i = onCommandLine; i < cameras.size(); ++i) {
        yaml += "  - input: '" + cameras[i].input + "'\n";
        if (!cameras[i].id.empty()) yaml += "    id: " + YamlQuoted(cameras[i].id) + "\n";
    }
    refused.clear();
    try {
        CLI::App app;
        Options options;
        AddOptions(app, options);
        std::reverse(args.begin(), args.end());  // CLI11 takes them last first
        app.parse(args);
        if (onCommandLine < cameras.size()) ApplySiteConfig(app, ParseSiteConfig(yaml, "site.yaml"), options);
        std::vector<std::string> outputs, ids;
        for (const auto& s : CameraPlans(options, CamerasOf(options), outputs)) ids.push_back(s.id);
        return ids;
    } catch (const std::exception& e) {
        refused = e.what();
        return {};
    }
}

}  // namespace

// Ids from the command line and from a site config go through one policy: the user's ids
// are never renamed, and two that meet (also only as file names and MQTT topics) are refused
// naming both; derived ids move out of the way, until every name is unique.
TEST(RunPlan, CameraIdsAreUniqueByOnePolicyOnTheCommandLineAndInTheSiteConfig) {
    const std::string longName(150, 'x');
    const struct {
        std::string name;
        std::vector<Camera> cameras;
        std::vector<std::string> ids;       // empty: refused
        std::vector<std::string> mentions;  // in the refusal
    } cases[] = {
        // clang-format off
        {"a suffix never lands on another camera's own id",
         {{"a.mp4", ""}, {"x/a.mp4", ""}, {"a_2.mp4", ""}}, {"a", "a_3", "a_2"}, {}},
        {"a given id is never renamed for a derived one mapped onto it",
         {{"a b.mp4", ""}, {"x.mp4", "a_b"}}, {"a b_2", "a_b"}, {}},
        {"a derived id spelt as a file name keeps it before one mapped onto it",
         {{"a b.mp4", ""}, {"a_b.mp4", ""}}, {"a b_2", "a_b"}, {}},
        {"suffixes skip given ids",
         {{"a.mp4", ""}, {"x/a.mp4", ""}, {"y.mp4", "a_2"}}, {"a", "a_3", "a_2"}, {}},
        {"a derived id loses its control characters",
         {{"a\tb.mp4", ""}, {"y.mp4", "a_b"}}, {"a_b_2", "a_b"}, {}},
        {"long derived ids are told apart inside the file name's length",
         {{longName + ".mp4", ""}, {"x/" + longName + ".mp4", ""}}, {longName, longName.substr(0, 98) + "_2"}, {}},
        {"a given id twice is refused",
         {{"a.mp4", "gate"}, {"b.mp4", "yard"}, {"c.mp4", "gate"}}, {}, {"'gate' is given twice"}},
        {"given ids that meet as file names are refused",
         {{"a.mp4", "a b"}, {"b.mp4", "a_b"}}, {}, {"'a_b' is 'a_b' in file names and MQTT topics, as is 'a b'"}},
        // clang-format on
    };
    for (const auto& c : cases) {
        // All on the command line, all in the file, and the first on the command line with
        // the rest in the file.
        for (const size_t onCommandLine : {c.cameras.size(), size_t{0}, size_t{1}}) {
            SCOPED_TRACE(c.name + ", " + std::to_string(onCommandLine) + " on the command line");
            std::string refused;
            const auto ids = IdsOf(c.cameras, onCommandLine, refused);
            EXPECT_EQ(ids, c.ids) << refused;
            for (const auto& m : c.mentions) EXPECT_NE(refused.find(m), std::string::npos) << refused;
            if (c.ids.empty()) {
                // Both places named: the flag with its input's number, or the file's line and key.
                for (const size_t i : {size_t{0}, c.cameras.size() - 1}) {
                    const std::string where = i < onCommandLine
                                                  ? "--camera-id (input " + std::to_string(i + 1) + ")"
                                                  : "cameras[" + std::to_string(i - onCommandLine) + "].id";
                    EXPECT_NE(refused.find(where), std::string::npos) << refused;
                }
            }
        }
    }

    // A control character in a given id is refused where it is read, on both sides.
    for (const std::string id : {"gate\x1b[2J", "a\nb",
                                 "x\xc2\x9b"
                                 "1m"}) {
        std::string refused;
        EXPECT_TRUE(IdsOf({{"a.mp4", id}}, 1, refused).empty());
        EXPECT_NE(refused.find("--camera-id: holds a control character"), std::string::npos) << refused;
        EXPECT_TRUE(IdsOf({{"a.mp4", id}}, 0, refused).empty());
        EXPECT_NE(refused.find("site.yaml:3: cameras[0].id: holds a control character"), std::string::npos) << refused;
    }
}

TEST(RunPlan, OptionsThatDoNotFitAreRefusedNamingTheOption) {
    const struct {
        const char* option;
        std::function<void(Options&)> change;
    } cases[] = {
        // clang-format off
        {"--camera-id", [](Options& o) { o.cameraIds = {"one", "two"}; }},
        {"--camera-id", [](Options& o) { o.cameraIds = {std::string(257, 'x')}; }},
        {"--ground-truth", [](Options& o) { o.groundTruths = {"a.txt", "b.txt"}; }},
        {"inputs", [](Options& o) { o.inputs.assign(1001, "a.mp4"); }},
        {"--mqtt-discovery", [](Options& o) { o.mqttDiscovery = true; }},
        {"--keep-serving", [](Options& o) { o.keepServing = true; }},
        {"--loop", [](Options& o) { o.loop = true; }},
        {"--loop", [](Options& o) { o.loop = true; o.realtime = false; }},
        {"--webhook", [](Options& o) { o.webhooks.assign(17, "http://127.0.0.1:9/x"); }},
        // clang-format on
    };
    for (const auto& c : cases) {
        Options options;
        options.inputs = {"a.mp4"};
        c.change(options);
        std::string refused;
        try {
            std::vector<std::string> outputs;
            CameraPlans(options, CamerasOf(options), outputs);
            ServiceSettings(options);
        } catch (const CLI::ValidationError& e) {
            refused = e.what();
        }
        EXPECT_EQ(refused.rfind(c.option, 0), 0u) << c.option << " gave: '" << refused << "'";
    }
}

TEST(RunPlan, TheEventStoreLivesWithTheRunsOutputs) {
    const struct {
        const char* eventsDb;
        const char* snapshots;
        const char* output;
        const char* expected;
    } cases[] = {
        {"/data/history.db", "/var/snaps", "/var/out.jsonl", "/data/history.db"},
        {"", "/var/snaps", "/var/log/out.jsonl", "/var/snaps/events.db"},
        {"", "", "/var/log/out.jsonl", "/var/log/events.db"},
        {"", "", "out.jsonl", "events.db"},
        {"", "", "-", ""},  // in memory
    };
    for (const auto& c : cases) {
        Options options;
        options.eventsDb = c.eventsDb;
        options.snapshots = c.snapshots;
        options.output = c.output;
        EXPECT_EQ(ServiceSettings(options).eventsDb, c.expected) << c.snapshots << " " << c.output;
    }
}

namespace {
StopSignal* g_signalled = nullptr;
extern "C" void RaiseStop(int) { g_signalled->Raise(); }
}  // namespace

TEST(StopSignal, WakesTheWaiterWithoutPollingAndNeverLosesAWakeUp) {
    StopSignal stop;
    // A wake-up from before the wait is kept; then the deadline ends an empty wait.
    stop.Wake();
    EXPECT_TRUE(stop.WaitUntil(Clock::now() + std::chrono::seconds(30)));
    EXPECT_FALSE(stop.WaitUntil(Clock::now() + std::chrono::milliseconds(20)));
    EXPECT_FALSE(stop.raised());

    // A worker ending on another thread wakes a wait that has no deadline.
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.Wake();
    });
    EXPECT_TRUE(stop.WaitUntil(Clock::time_point::max()));
    worker.join();

    // A real signal handler raises the stop.
    g_signalled = &stop;
    struct sigaction action = {}, before = {};
    action.sa_handler = RaiseStop;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    ASSERT_EQ(raise(SIGUSR1), 0);
    sigaction(SIGUSR1, &before, nullptr);
    EXPECT_TRUE(stop.raised());
    EXPECT_TRUE(stop.flag().load());
    EXPECT_TRUE(stop.WaitUntil(Clock::now() + std::chrono::seconds(30)));
}
