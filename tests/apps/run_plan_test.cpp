// What a run is going to do, worked out from its options before anything is opened: camera
// ids and output paths per camera, the option mistakes refused up front, and the stop that
// the main thread sleeps on.
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "run_plan.h"
#include "stop_signal.h"

using namespace weapon_detect;
using Clock = std::chrono::steady_clock;

TEST(RunPlan, CameraIdsAndVideosAreUniquePerCamera) {
    Options options;
    options.inputs = {"a.mp4", "rtsp://user:secret@cam/stream", "b.mp4"};
    options.cameraIds = {"gate", "", "gate"};  // "" takes the id the input gives
    options.output = "out/records.jsonl";
    options.video = "out/annotated.mp4";
    options.snapshots = "out/snapshots";
    CameraConfig own;  // a config-file camera with its own video
    own.input = "c.mp4";
    own.id = "g/a:te";
    own.video = "out/own.mp4";
    options.cameras = {own};

    std::vector<std::string> outputs;
    const auto settings = CameraSettings(options, CamerasOf(options), outputs);
    ASSERT_EQ(settings.size(), 4u);
    const struct {
        std::string id, video;
        bool realtime;
    } want[] = {
        {"gate", "out/annotated_gate.mp4", false},
        {"cam_stream", "out/annotated_cam_stream.mp4", true},  // no credentials in the id
        {"gate_3", "out/annotated_gate_3.mp4", false},         // the second "gate" is told apart
        {"g/a:te", "out/own.mp4", false},
    };
    for (size_t i = 0; i < settings.size(); ++i) {
        SCOPED_TRACE("camera " + std::to_string(i));
        EXPECT_EQ(settings[i].cameraId, want[i].id);
        EXPECT_EQ(settings[i].videoPath, want[i].video);
        EXPECT_EQ(settings[i].realtime, want[i].realtime);
    }
    const std::vector<std::string> wantOutputs = {"out/records.jsonl",        "out/snapshots",
                                                  "out/annotated_gate.mp4",   "out/annotated_cam_stream.mp4",
                                                  "out/annotated_gate_3.mp4", "out/own.mp4"};
    EXPECT_EQ(outputs, wantOutputs);

    // One camera keeps the run's video name as given.
    options.inputs = {"a.mp4"};
    options.cameraIds = {};
    options.cameras = {};
    outputs.clear();
    EXPECT_EQ(CameraSettings(options, CamerasOf(options), outputs).at(0).videoPath, "out/annotated.mp4");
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
            CameraSettings(options, CamerasOf(options), outputs);
            ServiceSettings(options);
        } catch (const CLI::ValidationError& e) {
            refused = e.what();
        }
        EXPECT_EQ(refused.rfind(c.option, 0), 0u) << c.option << " gave: '" << refused << "'";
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
