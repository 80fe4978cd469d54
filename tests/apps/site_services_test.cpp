// The page, its API and metrics, event clips, web hooks and MQTT discovery of the host
// program, against real parts started here on loopback: chromium (tests/support/cdp_page.py), curl, promtool, a Python
// web hook receiver, mosquitto and mosquitto_sub.
#include <sys/resource.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "page_driver.h"
#include "program_harness.h"
#include "support/http_probe.h"
#include "support/servers.h"

using namespace program_test;
using servers::CurlGet;
using servers::Process;

namespace {

std::string Url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

using servers::Within;

// A short clip of the demo scene as a test video, quickly made.
void WriteTestVideo(const fs::path& path, int seconds) {
    Process ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=640x360:rate=25", "-t", std::to_string(seconds), "-c:v", "mjpeg", "-q:v", "5",
                    path.string()},
                   path.string() + ".log");
    ASSERT_EQ(ffmpeg.Wait(std::chrono::seconds(120)), 0);
}

}  // namespace

TEST_F(WeaponDetectTest, DemoPageShowsTheAlarmWithAPlayableClipInChromium) {
    // Two seconds of video, the stand-in module reporting a handgun from the third frame on:
    // one alarm, ended with the input.
    constexpr int kFrames = 50;
    WriteSmallVideo(dir / "clip.avi", kFrames);
    const int port = servers::FreePort();
    const fs::path out = dir / "out";
    fs::create_directories(out);
    Process run(Program({(dir / "clip.avi").string(), "--camera-id", "door", "--module", STEADY_MODULE, "-o",
                         (out / "detections.jsonl").string(), "--snapshots", (out / "snapshots").string(), "--http",
                         "127.0.0.1:" + std::to_string(port), "--keep-serving"}),
                (dir / "run.log").string());
    // The alarm ends, and its clip is written, while the page is kept.
    nlohmann::json events;
    ASSERT_TRUE(Within(std::chrono::seconds(300), [&] {
        const auto reply = CurlGet(Url(port, "/api/events"), (dir / "events.json").string());
        if (reply.status != 200) return false;
        events = nlohmann::json::parse(reply.body)["events"];
        return !events.empty() && events[0]["clip_state"] == "ready" && fs::exists(out / "detections.jsonl");
    })) << ReadText(dir / "run.log");
    EXPECT_NE(ReadText(dir / "run.log").find("the page is at " + Url(port, "/")), std::string::npos);

    // The record names the clip; it is whole (no part file) and covers the event with its
    // pre- and post-roll, as far as the video goes.
    nlohmann::json record;
    for (const auto& r : ReadLines(out / "detections.jsonl")) {
        if (r["type"] == "event") record = r;
    }
    ASSERT_TRUE(record.contains("clip")) << "no event record";
    ASSERT_TRUE(fs::exists(record["clip"].get<std::string>()));
    for (const auto& f : fs::directory_iterator(out / "snapshots")) {
        EXPECT_EQ(f.path().string().find(".part"), std::string::npos) << f.path();
    }
    const double videoEnd = kFrames / 25.0;
    const double expected = std::min(record["end_time"].get<double>() + 5.0, videoEnd) -
                            std::max(record["start_time"].get<double>() - 5.0, 0.0);
    EXPECT_EQ(events[0]["class_name"], "handgun");

    // The browser: the alarm in the list, the clip's video element playable and as long as
    // the event's clip should be.
    const fs::path artifacts = fs::path(TEST_ARTIFACTS);
    fs::create_directories(artifacts);
    const fs::path screenshot = artifacts / "page.png";
    fs::remove(screenshot);
    const nlohmann::json page = DrivePage(dir, "clip", {Url(port, "/"), "--shot", screenshot.string()});
    ASSERT_FALSE(page.contains("error")) << page.dump(1);
    const std::string text = page.value("text", "");
    EXPECT_NE(text.find("handgun"), std::string::npos);
    EXPECT_NE(text.find("door"), std::string::npos);
    ASSERT_EQ(page["ready"], "1") << page.dump(1);
    EXPECT_TRUE(page["visible"].get<bool>()) << "the clip's video is in the list, not shown";
    EXPECT_NEAR(std::stod(page["duration"].get<std::string>()), expected, 0.5);
    EXPECT_EQ(page["script_errors"], nlohmann::json::array());
    const cv::Mat image = cv::imread(screenshot.string());
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(image.size(), cv::Size(1400, 800));

    // The metrics page as Prometheus reads it, with the run's counts.
    const auto metrics = CurlGet(Url(port, "/metrics"), (dir / "metrics.txt").string());
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(std::system(("promtool check metrics < " + (dir / "metrics.txt").string() + " > " +
                           (dir / "promtool.log").string() + " 2>&1").c_str()),
              0)
        << ReadText(dir / "promtool.log");
    const std::string frames = std::to_string(kFrames);
    EXPECT_NE(metrics.body.find("weapon_detect_frames_analysed_total{camera=\"door\"} " + frames), std::string::npos);
    EXPECT_NE(metrics.body.find("weapon_detect_events_total{camera=\"door\"} 1"), std::string::npos);
    EXPECT_NE(metrics.body.find("weapon_detect_detector_seconds_count{camera=\"door\"} " + frames), std::string::npos);
    // The calls on the worker's thread took some of its CPU time.
    const std::string cpu = "weapon_detect_detector_cpu_seconds_total{camera=\"door\"} ";
    const size_t at = metrics.body.find(cpu);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::stod(metrics.body.substr(at + cpu.size())), 0.0);

    // The clip by its event id, in ranges as browsers ask for it.
    const std::string clipUrl = Url(port, events[0]["clip"].get<std::string>());
    const auto part = CurlGet(clipUrl, (dir / "range.bin").string(), "-r 0-99");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body.size(), 100u);
    EXPECT_EQ(CurlGet(clipUrl, (dir / "clip.mp4").string()).body, ReadText(record["clip"].get<std::string>()));

    EXPECT_EQ(run.Stop(SIGTERM, std::chrono::seconds(30)), 0) << "a finished run stopped while serving";
}

TEST_F(WeaponDetectTest, WebhooksReceiveEveryEventAcrossAReceiverRestart) {
    WriteSmallVideo(dir / "scene.avi", 300);
    const int port = servers::FreePort(), closed = servers::FreePort();
    const fs::path received = dir / "received.txt";
    const std::vector<std::string> receiver{"python3", WEBHOOK_RECEIVER, std::to_string(port), received.string()};
    auto hook = std::make_unique<Process>(receiver, (dir / "receiver.log").string());
    ASSERT_TRUE(servers::WaitForPort(port, std::chrono::seconds(10)));

    const ScopedEnv bursts("STEADY_MODULE_BURSTS", "1");
    const ScopedEnv slow("STEADY_MODULE_DELAY_MS", "25");
    Process run(Program({(dir / "scene.avi").string(), "--camera-id", "door", "--module", STEADY_MODULE,
                 "--quiet-time", "0.2", "--clip-before", "1", "--clip-after", "0.5", "-q", "-o",
                 (dir / "out.jsonl").string(), "--snapshots", (dir / "snaps").string(), "--webhook",
                 Url(port, "/hook"), "--webhook", Url(closed, "/down")}),
                (dir / "run.log").string());
    auto messages = [&] {
        std::vector<std::pair<nlohmann::json, std::string>> got;
        std::istringstream lines(ReadText(received));
        std::string line;
        while (std::getline(lines, line)) {
            const auto tab = line.rfind('\t');
            got.emplace_back(nlohmann::json::parse(line.substr(0, tab)), line.substr(tab + 1));
        }
        return got;
    };
    auto ends = [&] {
        int n = 0;
        for (const auto& m : messages()) n += m.first["phase"] == "end";
        return n;
    };
    // The receiver goes away after the first event and comes back once another event was
    // recorded while it was away.
    ASSERT_TRUE(Within(std::chrono::seconds(120), [&] { return ends() >= 1; }));
    hook.reset();
    const int eventsBefore = CountRecords(OutputSoFar(dir / "out.jsonl"), "event");
    ASSERT_TRUE(Within(std::chrono::seconds(120),
                       [&] { return CountRecords(OutputSoFar(dir / "out.jsonl"), "event") > eventsBefore; }))
        << "no event while the receiver was down\n"
        << ReadText(dir / "run.log");
    hook = std::make_unique<Process>(receiver, (dir / "receiver2.log").string());
    ASSERT_TRUE(servers::WaitForPort(port, std::chrono::seconds(10)));
    // The hook that never answered lost every message: a failure, after the drain.
    EXPECT_EQ(run.Wait(std::chrono::seconds(180)), 1) << ReadText(dir / "run.log");

    // Every event's start and end arrived as JSON, with the clip its record names; every
    // clip was written whole.
    std::map<long long, std::string> clips;
    for (const auto& r : ReadLines(dir / "out.jsonl")) {
        if (r["type"] == "event") clips[r["first_frame"].get<long long>()] = r["clip"].get<std::string>();
    }
    ASSERT_GE(clips.size(), 4u);
    for (const auto& [first, clip] : clips) EXPECT_TRUE(fs::exists(clip)) << clip;
    for (const auto& f : fs::directory_iterator(dir / "snaps")) {
        EXPECT_EQ(f.path().string().find(".part"), std::string::npos) << f.path();
    }
    std::set<long long> started, ended;
    for (const auto& [m, type] : messages()) {
        EXPECT_EQ(type, "application/json");
        EXPECT_EQ(m["camera"], "door");
        const long long first = m["first_frame"].get<long long>();
        if (m["phase"] == "start") started.insert(first);
        if (m["phase"] == "end") {
            ended.insert(first);
            EXPECT_EQ(m["clip"], clips[first]);
        }
    }
    EXPECT_EQ(started.size(), clips.size());
    EXPECT_EQ(ended.size(), clips.size());
    // The hook that never answered: said and counted; the one that came back lost nothing.
    const std::string said = ReadText(dir / "run.log");
    EXPECT_NE(said.find(Url(closed, "/down") + " unreachable: "), std::string::npos) << said;
    EXPECT_NE(said.find("not delivered to the web hook " + Url(closed, "/down")), std::string::npos) << said;
    EXPECT_EQ(said.find("not delivered to the web hook " + Url(port, "/hook")), std::string::npos) << said;
}

TEST_F(WeaponDetectTest, AClipNeverReplacesAnInput) {
    // A clip reviewed again from the snapshot folder, under the name its own event's clip
    // would take (the module reports from the third frame on).
    fs::create_directories(dir / "snaps");
    const fs::path input = dir / "snaps" / "door_2.mp4";
    WriteTestVideo(input, 2);
    const std::string before = ReadText(input);
    Process run(Program({input.string(), "--camera-id", "door", "--module", STEADY_MODULE, "-q", "-o",
                         (dir / "out.jsonl").string(), "--snapshots", (dir / "snaps").string()}),
                (dir / "run.log").string());
    ASSERT_EQ(run.Wait(std::chrono::seconds(120)), 0) << ReadText(dir / "run.log");
    EXPECT_EQ(ReadText(input), before);
    EXPECT_NE(ReadText(dir / "run.log").find("it would replace an input"), std::string::npos) << ReadText(dir / "run.log");
    const auto records = ReadLines(dir / "out.jsonl");
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records.back()["clip"].is_null()) << records.back();
}

TEST_F(WeaponDetectTest, MqttDiscoveryConfigsAndStatesArriveRetained) {
    WriteSmallVideo(dir / "scene.avi", 60);
    const int port = servers::FreePort();
    const fs::path conf = dir / "mosquitto.conf";
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n";
    Process broker({"mosquitto", "-c", conf.string()}, (dir / "broker.log").string());
    ASSERT_TRUE(servers::WaitForPort(port, std::chrono::seconds(10)));
    Process run(Program({(dir / "scene.avi").string(), "--camera-id", "front door", "--module", STEADY_MODULE,
                 "-q", "-o", (dir / "out.jsonl").string(), "--mqtt", "127.0.0.1:" + std::to_string(port),
                 "--mqtt-discovery"}),
                (dir / "run.log").string());
    ASSERT_EQ(run.Wait(std::chrono::seconds(120)), 0) << ReadText(dir / "run.log");

    // A subscriber that comes after the run gets only what was kept (retained).
    const fs::path received = dir / "received.txt";
    Process subscriber({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "homeassistant/#", "-t",
                        "weapon-detect/#", "-W", "3", "-F", "%r|%t|%l|%p"},
                       received.string());
    subscriber.Wait(std::chrono::seconds(20));
    std::map<std::string, std::string> retained;
    std::map<std::string, size_t> lengths;
    std::istringstream lines(ReadText(received));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string flag, topic, length, payload;
        if (!std::getline(fields, flag, '|') || !std::getline(fields, topic, '|') || !std::getline(fields, length, '|')) {
            continue;
        }
        std::getline(fields, payload);
        if (flag != "1") continue;
        retained[topic] = payload;
        lengths[topic] = std::stoul(length);
    }
    const std::string sensorTopic = "homeassistant/binary_sensor/weapon-detect/front_door_weapon/config";
    const std::string cameraTopic = "homeassistant/camera/weapon-detect/front_door_snapshot/config";
    ASSERT_TRUE(retained.count(sensorTopic)) << ReadText(received);
    ASSERT_TRUE(retained.count(cameraTopic)) << ReadText(received);
    const auto sensor = nlohmann::json::parse(retained[sensorTopic]);
    const auto image = nlohmann::json::parse(retained[cameraTopic]);
    EXPECT_EQ(sensor["name"], "Weapon detected");
    EXPECT_EQ(sensor["device"]["name"], "front door");
    EXPECT_NE(sensor["unique_id"], image["unique_id"]);
    // Every topic a config points to holds a retained state: the sensor is off after the
    // run, the image is the last alarm's JPEG, the camera and the program are gone.
    EXPECT_EQ(retained[sensor["state_topic"].get<std::string>()], sensor["payload_off"].get<std::string>());
    EXPECT_GT(lengths[image["topic"].get<std::string>()], 1000u);
    for (const auto& config : {sensor, image}) {
        ASSERT_EQ(config["availability"].size(), 2u);
        EXPECT_EQ(retained[config["availability"][0]["topic"].get<std::string>()], "offline");
        EXPECT_EQ(retained[config["availability"][1]["topic"].get<std::string>()], "offline");
    }
}

TEST_F(WeaponDetectTest, HostileRequestsAreAnsweredAndAnalysisKeepsItsRate) {
    WriteTestVideo(dir / "clip.avi", 40);
    const int port = servers::FreePort();
    const ScopedEnv token("WEAPON_DETECT_HTTP_TOKEN", "s3cret");
    Process run(Program({(dir / "clip.avi").string(), "--realtime", "--loop", "--camera-id", "gate", "--module",
                 STEADY_MODULE, "-q", "-o", (dir / "out.jsonl").string(), "--stats-interval", "1", "--snapshots",
                 (dir / "snaps").string(), "--http", "127.0.0.1:" + std::to_string(port)}),
                (dir / "run.log").string());
    ASSERT_TRUE(servers::WaitForPort(port, std::chrono::seconds(60)));
    const fs::path body = dir / "body.bin";
    const std::string withToken = "-H 'Authorization: Bearer s3cret'";
    ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
        const auto reply = CurlGet(Url(port, "/api/events"), body.string(), withToken);
        return reply.status == 200 && nlohmann::json::parse(reply.body)["events"].size() > 0;
    }));

    // The token, on every route.
    for (const std::string path : {"/", "/metrics", "/api/cameras", "/api/events", "/api/cameras/0/live.jpg",
                                   "/api/events/1/thumbnail"}) {
        const int refused = path == "/" ? 303 : 401;  // the page sends a browser to sign in
        EXPECT_EQ(CurlGet(Url(port, path), body.string()).status, refused) << path;
        EXPECT_EQ(CurlGet(Url(port, path), body.string(), "-H 'Authorization: Bearer s3cre'").status, refused) << path;
        EXPECT_EQ(CurlGet(Url(port, path + "?token=s3cretX"), body.string()).status, refused) << path;
        EXPECT_EQ(CurlGet(Url(port, path), body.string(), withToken).status, 200) << path;
        EXPECT_EQ(CurlGet(Url(port, path + "?token=s3cret"), body.string()).status, 200) << path;
    }

    // Paths out of the event table, in every parameter: never a file, never a 200.
    for (const std::string path :
         {"/../../../../etc/passwd", "/api/events/../../../../etc/passwd", "/api/events/1/../../../../etc/passwd",
          "/api/events/%2e%2e%2f%2e%2e%2fetc%2fpasswd/snapshot", "/api/events/1%2f..%2f..%2fetc%2fpasswd/clip",
          "/api/events/1/clip%2f..%2f..%2f..%2fetc%2fpasswd", "/api/events/-1/snapshot",
          "/api/events/99999999999999999999/clip", "/api/cameras/..%2f..%2fetc%2fpasswd/live.jpg",
          "/api/cameras/1/live.jpg", "/api/cameras/0/live.jpg/..%2f..%2fetc%2fpasswd",
          "/api/events?limit=..%2f..%2fetc%2fpasswd", "/api/events?limit=-5", "/metrics/..%2f..%2fetc%2fpasswd",
          "/%2fetc%2fpasswd", "/etc/passwd", "/api/events/1/snapshot/%00"}) {
        const auto reply = CurlGet(Url(port, path), body.string(), withToken + " --path-as-is");
        EXPECT_TRUE(reply.status == 404 || reply.status == 400) << path << " answered " << reply.status;
        EXPECT_EQ(reply.body.find("root:"), std::string::npos) << path;
    }
    // Parameters the routes do not take change nothing.
    const auto snapshot = CurlGet(Url(port, "/api/events/1/snapshot?path=/etc/passwd&file=../../etc/passwd"),
                                  body.string(), withToken);
    EXPECT_EQ(snapshot.status, 200);
    EXPECT_EQ(snapshot.body.substr(0, 2), "\xff\xd8");
    EXPECT_EQ(CurlGet(Url(port, "/api/events?limit=100000"), body.string(), withToken).status, 200);

    // An oversized request is refused, and the server goes on.
    {
        servers::RawConnection big(port);
        ASSERT_TRUE(big.connected());
        big.Send("GET /api/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\nX-Big: " +
                 std::string(200000, 'a') + "\r\n\r\n");
        const std::string answer = big.Receive(3000);
        EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer.substr(0, 200);
    }
    {
        servers::RawConnection longUri(port);
        longUri.Send("GET /api/events?" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(longUri.Receive(3000).find("HTTP/1.1 200"), std::string::npos);
    }
    EXPECT_EQ(CurlGet(Url(port, "/api/cameras"), body.string(), withToken).status, 200);

    // A thousand slow clients, each holding a request it never finishes: the analysis keeps
    // its rate (the stats records' analysed rate), and the page answers once they are gone.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &files);
    auto rates = [&] {
        std::vector<double> fps;
        std::ifstream in(dir / "out.part.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            if (!nlohmann::json::accept(line)) continue;
            const auto r = nlohmann::json::parse(line);
            if (r["type"] == "stats") fps.push_back(r["fps"].get<double>());
        }
        return fps;
    };
    ASSERT_TRUE(Within(std::chrono::seconds(30), [&] { return rates().size() >= 4; }));
    const std::vector<double> before = rates();
    {
        std::vector<std::unique_ptr<servers::RawConnection>> slow;
        for (int i = 0; i < 1000; ++i) {
            slow.push_back(std::make_unique<servers::RawConnection>(port));
            if (slow.back()->connected()) slow.back()->Send("GET /api/events HTTP/1.1\r\nHost: x\r\n");
        }
        // Three stats records written while they hold on.
        ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return rates().size() > before.size() + 2; }));
        const std::vector<double> during = rates();
        // The fault this catches is analysis waiting on the page (a rate near zero). The bound
        // is loose on purpose: on a machine shared with other jobs the rate itself varies, and
        // speed is measured by the benchmarks, not here.
        const double rateBefore = before.back();
        for (size_t i = before.size(); i < during.size(); ++i) {
            EXPECT_GT(during[i], 0.25 * rateBefore) << "stats record " << i << " during the slow clients";
        }
    }
    EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
        return CurlGet(Url(port, "/api/cameras"), body.string(), withToken).status == 200;
    }));
    // A file played as a camera with --loop starts over at its end: stopped here, as a service is.
    EXPECT_EQ(run.Stop(SIGTERM, std::chrono::seconds(30)), 130) << ReadText(dir / "run.log");
}
