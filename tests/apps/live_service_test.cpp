// The host program as a service, against real servers on loopback: a live stream served by
// ffmpeg (newest-frame analysis, bounded delay, dropped frames counted, reconnection after
// the server is killed and started again), an MQTT broker (every message with the right
// payload, nothing lost while the broker is down), and the site config file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "program_harness.h"
#include "support/servers.h"

using namespace program_test;
using servers::Process;

namespace {

std::vector<std::string> StreamServer(const fs::path& clip, int port) {
    return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", clip.string(), "-c:v", "mpeg4",
            "-q:v", "5", "-f", "mpegts", "-listen", "1", "http://127.0.0.1:" + std::to_string(port) + "/live"};
}

int Count(const std::vector<nlohmann::json>& records, const std::string& type, const std::string& state = "") {
    int n = 0;
    for (const auto& r : records) n += r["type"] == type && (state.empty() || r.value("state", "") == state);
    return n;
}

}  // namespace

TEST_F(WeaponDetectTest, LiveStreamKeepsUpAndReconnects) {
    WriteSmallVideo(dir / "scene.avi", 300);
    const int port = servers::FreePort();
    auto server = std::make_unique<Process>(StreamServer(dir / "scene.avi", port), (dir / "ffmpeg1.log").string());
    ASSERT_TRUE(servers::WaitForPort(port, std::chrono::seconds(10)));

    // A detector four times slower than the camera (10 fps against 25).
    const ScopedEnv slow("STEADY_MODULE_DELAY_MS", "100");
    const fs::path part = dir / "out.part.jsonl";
    Process run({WEAPON_DETECT, "http://127.0.0.1:" + std::to_string(port) + "/live", "--module", STEADY_MODULE,
                 "--camera-id", "gate", "--stats-interval", "1", "--stall-timeout", "3", "--max-reconnects", "8",
                 "-q", "-o", (dir / "out.jsonl").string()},
                (dir / "run.log").string());
    // Under way with frames dropped: then kill the server.
    ASSERT_TRUE(Eventually([&] {
        for (const auto& r : RecordsSoFar(part)) {
            if (r["type"] == "stats" && r["dropped"].get<long>() > 0) return true;
        }
        return false;
    }));
    server->Stop(SIGKILL);
    ASSERT_TRUE(Eventually([&] { return Count(RecordsSoFar(part), "camera", "offline") == 1; }));
    server = std::make_unique<Process>(StreamServer(dir / "scene.avi", port), (dir / "ffmpeg2.log").string());
    // Online again, and frames analysed after that.
    ASSERT_TRUE(Eventually([&] {
        const auto records = RecordsSoFar(part);
        bool again = false;
        int framesAfter = 0;
        for (const auto& r : records) {
            if (r["type"] == "camera" && r["state"] == "online" && Count(records, "camera", "online") == 2) again = true;
            if (again && r["type"] == "frame") ++framesAfter;
        }
        return framesAfter > 5;
    })) << "the camera came back";
    EXPECT_EQ(run.Stop(SIGTERM, std::chrono::seconds(20)), 130);
    server.reset();

    const auto records = ReadLines(dir / "out.jsonl");
    std::vector<std::string> states;
    long dropped = 0;
    double worstDelay = 0;
    for (const auto& r : records) {
        if (r["type"] == "camera") states.push_back(r["state"]);
        if (r["type"] == "stats") dropped = std::max(dropped, r["dropped"].get<long>());
        if (r["type"] == "frame") {
            ASSERT_TRUE(r.contains("delay")) << r;
            worstDelay = std::max(worstDelay, r["delay"].get<double>());
            EXPECT_EQ(r["camera"], "gate");
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"online", "offline", "online"}));
    // How many depends on how fast a loaded machine lets the server send; that some are is
    // the point.
    EXPECT_GT(dropped, 0) << "frames the slow detector never saw are counted";
    // Newest-frame analysis: the delay stays near one analysis (about 0.1 s here), it does not
    // grow with the stream; analysing every frame would lag by 0.6 s per second of it.
    EXPECT_LT(worstDelay, 3.0);
}

namespace {
// One subscriber line: topic, payload length, payload as hex.
struct Message {
    std::string topic;
    size_t length = 0;
    std::string payload;
};

std::vector<Message> ReadMessages(const fs::path& log) {
    std::vector<Message> messages;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Message m;
        std::string length, hex;
        if (!std::getline(fields, m.topic, '|') || !std::getline(fields, length, '|')) continue;
        std::getline(fields, hex);
        m.length = std::stoul(length);
        for (size_t i = 0; i + 1 < hex.size(); i += 2) m.payload += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        messages.push_back(std::move(m));
    }
    return messages;
}
}  // namespace

TEST_F(WeaponDetectTest, MqttDeliversEveryMessageAcrossABrokerRestart) {
    WriteSmallVideo(dir / "scene.avi", 300);
    const int port = servers::FreePort();
    const fs::path conf = dir / "mosquitto.conf";
    // The broker keeps the subscriber's session (its subscription and the messages queued for
    // it) across its restart only if it can save it: started as root it drops to its own
    // user, which needs a folder it may write.
    const fs::path store = dir / "broker-store";
    fs::create_directories(store);
    fs::permissions(store, fs::perms::all);
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence true\n"
                        << "persistence_location " << store.string() << "/\n";
    auto broker = std::make_unique<Process>(std::vector<std::string>{"mosquitto", "-c", conf.string()},
                                            (dir / "broker.log").string());
    ASSERT_TRUE(servers::WaitForPort(port, std::chrono::seconds(10)));
    // A subscriber with a session the broker keeps across its restart.
    const fs::path received = dir / "received.txt";
    Process subscriber({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "weapon-detect/#",
                        "-q", "1", "-c", "-i", "test-subscriber", "-F", "%t|%l|%x"},
                       received.string());
    ASSERT_TRUE(Eventually([&] {
        Process({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "weapon-detect/probe", "-m", "x",
                 "-q", "1"},
                (dir / "pub.log").string())
            .Wait(std::chrono::seconds(5));
        for (const auto& m : ReadMessages(received)) {
            if (m.topic == "weapon-detect/probe") return true;
        }
        return false;
    }));

    // Bursts of detections: several events over a run of about eight seconds, and a live
    // camera that cannot be reached, for the state topic.
    const ScopedEnv bursts("STEADY_MODULE_BURSTS", "1");
    const ScopedEnv slow("STEADY_MODULE_DELAY_MS", "25");
    const int closed = servers::FreePort();
    Process run({WEAPON_DETECT, (dir / "scene.avi").string(), "http://127.0.0.1:" + std::to_string(closed) + "/none",
                 "--camera-id", "door", "--camera-id", "yard", "--module", STEADY_MODULE, "--quiet-time", "0.2",
                 "--max-reconnects", "0", "--mqtt", "127.0.0.1:" + std::to_string(port), "-q", "-o",
                 (dir / "out.jsonl").string(), "--snapshots", (dir / "snaps").string()},
                (dir / "run.log").string());
    auto ends = [&] {
        int n = 0;
        for (const auto& m : ReadMessages(received)) {
            n += m.topic == "weapon-detect/door/events" && nlohmann::json::parse(m.payload)["phase"] == "end";
        }
        return n;
    };
    // The broker goes down after the first event and comes back once another event was
    // recorded while it was away.
    ASSERT_TRUE(Eventually([&] { return ends() >= 1; }));
    broker->Stop(SIGTERM);
    const int eventsBefore = Count(OutputSoFar(dir / "out.jsonl"), "event");
    ASSERT_TRUE(Eventually([&] { return Count(OutputSoFar(dir / "out.jsonl"), "event") > eventsBefore; }))
        << "no event while the broker was down";
    broker = std::make_unique<Process>(std::vector<std::string>{"mosquitto", "-c", conf.string()},
                                       (dir / "broker2.log").string());
    ASSERT_TRUE(servers::WaitForPort(port, std::chrono::seconds(10)));
    EXPECT_EQ(run.Wait(std::chrono::seconds(120)), 1) << "the camera that never delivered failed";
    std::ifstream runLog(dir / "run.log");
    const std::string said((std::istreambuf_iterator<char>(runLog)), {});
    EXPECT_EQ(said.find("MQTT messages were lost"), std::string::npos) << said;
    std::ifstream brokerLog(dir / "broker.log");
    const std::string brokerSaid((std::istreambuf_iterator<char>(brokerLog)), {});
    ASSERT_EQ(brokerSaid.find("Error saving"), std::string::npos) << "the broker kept no session\n" << brokerSaid;

    const int events = Count(ReadLines(dir / "out.jsonl"), "event");
    ASSERT_GE(events, 4);
    EXPECT_TRUE(Eventually([&] { return ends() == events; })) << ends() << " of " << events << " events arrived";
    std::map<std::string, std::vector<Message>> byTopic;
    for (auto& m : ReadMessages(received)) byTopic[m.topic].push_back(m);
    const auto& available = byTopic["weapon-detect/available"];
    ASSERT_FALSE(available.empty());
    EXPECT_EQ(available.front().payload, "online");
    EXPECT_EQ(available.back().payload, "offline");
    ASSERT_FALSE(byTopic["weapon-detect/door/snapshot"].empty());
    const auto& snapshot = byTopic["weapon-detect/door/snapshot"].front();
    EXPECT_GT(snapshot.length, 100u);
    EXPECT_EQ(snapshot.payload.substr(0, 2), "\xff\xd8") << "a JPEG";
    const auto first = nlohmann::json::parse(byTopic["weapon-detect/door/events"].front().payload);
    EXPECT_EQ(first["phase"], "start");
    EXPECT_EQ(first["camera"], "door");
    ASSERT_FALSE(byTopic["weapon-detect/yard/state"].empty());
    EXPECT_EQ(byTopic["weapon-detect/yard/state"].front().payload, "offline");
    EXPECT_EQ(byTopic["weapon-detect/yard/state"].back().payload, "failed");
    subscriber.Stop();
}

TEST_F(WeaponDetectTest, SiteConfigMistakesNameFileLineAndKey) {
    WriteSceneVideo(dir / "clip.avi", 60, 66);
    const std::string clip = (dir / "clip.avi").string();
    const struct {
        std::string name, text, mentions;
    } cases[] = {
        {"unknown key", "cameras:\n  - input: " + clip + "\n    colour: red\n", ":3: cameras[0].colour: unknown key"},
        {"wrong type", "threshold: high\ncameras:\n  - input: " + clip + "\n", ":1: threshold: must be a number"},
        {"out of range", "cameras:\n  - input: " + clip + "\n    stride: 0\n", ":3: cameras[0].stride: must be from 1"},
        {"duplicate id", "cameras:\n  - input: " + clip + "\n    id: a\n  - input: " + clip + "\n    id: a\n",
         ":5: cameras[1].id: camera id 'a' is given twice (first at "},
        {"missing input", "cameras:\n  - id: a\n", ":2: cameras[0]: has no 'input'"},
        {"no cameras", "output: x.jsonl\n", ":1: cameras: the config file names no camera"},
        {"mqtt without host", "mqtt:\n  topic: t\ncameras:\n  - input: " + clip + "\n", ":2: mqtt: has no 'host'"},
        {"syntax", "cameras: [\n", ":2:"},
        {"complex key", "? [a, b]\n: 1\ncameras:\n  - input: " + clip + "\n", ":1: keys must be plain words"},
        {"key twice", "threshold: 0.5\nthreshold: 0.6\ncameras:\n  - input: " + clip + "\n",
         ":2: threshold: given twice (first on line 1)"},
        {"cameras twice", "cameras:\n  - input: " + clip + "\ncameras:\n  - input: " + clip + "\n",
         ":3: cameras: given twice (first on line 1)"},
        {"camera key twice", "cameras:\n  - input: " + clip + "\n    input: " + clip + "\n",
         ":3: cameras[0].input: given twice"},
        {"deep nesting", "cameras: " + [] {
             std::string nested;
             for (int i = 0; i < 100000; ++i) nested += "[\n";
             return nested;
         }(), ":100001: nested 500 levels deep"},
        {"too many cameras", "cameras:\n" + [&] {
             std::string list;
             for (int i = 0; i < 1001; ++i) list += "  - input: " + clip + "\n";
             return list;
         }(), ":2: cameras: more than 1000 cameras"},
        {"id too long", "cameras:\n  - input: " + clip + "\n    id: " + std::string(300, 'x') + "\n",
         ":3: cameras[0].id: longer than 256 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "site.yaml";
        std::ofstream(file) << c.text;
        const auto o = RunProgram("--config " + file.string() + " --module " STEADY_MODULE " -q", dir);
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find(file.string() + c.mentions), std::string::npos) << o.err;
    }

    // A good file: its cameras with their own settings, the command line over the file, and
    // relative paths taken from the file's folder, not from where the program starts.
    fs::create_directories(dir / "conf");
    std::ofstream(dir / "conf" / "site.yaml") << "threshold: 0.7\noutput: site.jsonl\ncameras:\n  - input: ../clip.avi"
                                              << "\n    id: lobby\n  - input: " << clip << "\n    id: hall\n    stride: 2\n";
    const auto o = RunProgram("--config " + (dir / "conf" / "site.yaml").string() + " --module " STEADY_MODULE " -q -t 0.3", dir);
    ASSERT_EQ(o.status, 0) << o.err;
    std::map<std::string, std::set<std::string>> infos;
    for (const auto& r : ReadLines(dir / "conf" / "site.jsonl")) {
        if (r["type"] == "frame") infos[r["camera"]].insert(r["detections"][0]["info"].get<std::string>());
    }
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(*infos["lobby"].begin(), "Detection Score Threshold:0.300000") << "the command line wins";
}

TEST_F(WeaponDetectTest, OneCamerasFailureStaysItsOwn) {
    WriteSceneVideo(dir / "clip.avi", 60, 90);
    const std::string clip = (dir / "clip.avi").string();
    // The first camera's video cannot be written (its folder is a file); the second is fine.
    std::ofstream(dir / "not-a-folder") << "x";
    std::ofstream(dir / "site.yaml") << "output: " << (dir / "out.jsonl").string() << "\ncameras:\n  - input: " << clip
                                     << "\n    id: broken\n    video: " << (dir / "not-a-folder" / "v.avi").string()
                                     << "\n  - input: " << clip << "\n    id: fine\n";
    const auto o = RunProgram("--config " + (dir / "site.yaml").string() + " --module " STEADY_MODULE " -q", dir);
    EXPECT_EQ(o.status, 1) << "the exit status says an output failed";
    EXPECT_NE(o.err.find("camera broken: cannot write " + (dir / "not-a-folder" / "v.avi").string() + ": Not a directory"),
              std::string::npos)
        << "the system's reason: " << o.err;
    std::map<std::string, int> frames;
    std::string brokenError;
    for (const auto& r : ReadLines(dir / "out.jsonl")) {
        if (r["type"] == "frame") ++frames[r["camera"].get<std::string>()];
        if (r["type"] == "error" && r["camera"] == "broken") brokenError = r["reason"];
    }
    EXPECT_NE(brokenError.find("Not a directory"), std::string::npos);
    EXPECT_EQ(frames["fine"], 10) << "the other camera analysed its whole clip";
    EXPECT_EQ(frames["broken"], 10) << "a video that cannot be written does not stop the analysis";
}

TEST_F(WeaponDetectTest, LiveCameraVideoThatCannotOpenNeverStopsTheAnalysis) {
    WriteSceneVideo(dir / "scene.avi", 60, 110);
    const int port = servers::FreePort();
    Process server(StreamServer(dir / "scene.avi", port), (dir / "ffmpeg.log").string());
    ASSERT_TRUE(servers::WaitForPort(port, std::chrono::seconds(10)));
    const auto o = RunProgram("http://127.0.0.1:" + std::to_string(port) + "/live --camera-id gate --max-reconnects 0 "
                              "--module " STEADY_MODULE " -q -o " + (dir / "out.jsonl").string() + " --video " +
                                  (dir / "missing" / "v.mp4").string(),
                              dir, "timeout -s KILL 60 ");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("No such file or directory; the analysis goes on without it"), std::string::npos) << o.err;
    const auto records = ReadLines(dir / "out.jsonl");
    EXPECT_EQ(Count(records, "error"), 1);
    EXPECT_GT(Count(records, "frame"), 5) << "the camera went on";
}

TEST_F(WeaponDetectTest, GroundTruthThatDoesNotFitTheVideoIsRefusedNamingTheLine) {
    WriteSceneVideo(dir / "clip.avi", 60, 70);  // ten frames
    const struct {
        std::string text, mentions;
    } cases[] = {
        {"1,1,10,10,20,20\n2,1,x,10,20,20\n", "gt.txt:2: column 3 is not a number"},
        {"1,1,10,10,20,20\n11,1,10,10,20,20\n", "gt.txt:2: frame 11 is beyond the video's 10 frames"},
    };
    for (const auto& c : cases) {
        std::ofstream(dir / "gt.txt") << c.text;
        const auto o = RunProgram((dir / "clip.avi").string() + " --ground-truth " + (dir / "gt.txt").string() +
                                      " --module " STEADY_MODULE " -q -o " + (dir / "o.jsonl").string(),
                                  dir);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find(c.mentions), std::string::npos) << o.err;
        EXPECT_FALSE(fs::exists(dir / "o.jsonl"));
    }
}

TEST_F(WeaponDetectTest, StopKeepsWhatHealthyCamerasWroteWhileAnotherHangs) {
    // A blocked camera is left behind 2.5 s after the stop rather than 5 s: still more than a
    // live reader's own second, so that healthy cameras finish.
    const ScopedEnv limits("WEAPON_DETECT_TEST_LIMITS", "worker-give-up=2500");
    WriteSceneVideo(dir / "clip.avi", 0, 150);
    // Half a stream in a FIFO whose writer stays: the reader opens it, then blocks in a read.
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -i " + (dir / "clip.avi").string() +
                           " -frames:v 60 -c:v mpeg4 -f mpegts " + (dir / "stream.ts").string())
                              .c_str()),
              0);
    std::ifstream ts(dir / "stream.ts", std::ios::binary);
    const std::string stream((std::istreambuf_iterator<char>(ts)), {});
    ASSERT_EQ(mkfifo((dir / "stuck.fifo").c_str(), 0600), 0);
    const servers::SilentServer silent;
    ASSERT_GT(silent.port(), 0);
    const ScopedEnv slow("STEADY_MODULE_DELAY_MS", "40");
    const struct {
        std::string name, hanging;
        bool workerLeftBehind;
    } cases[] = {
        // A live camera hanging in open (ten seconds at a time): its reader is left behind.
        {"hangs in open", "http://127.0.0.1:" + std::to_string(silent.port()) + "/x", false},
        // A file blocked in a read: its worker is left behind, and only its video is lost.
        {"blocks in a read", (dir / "stuck.fifo").string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() == ".jsonl" || entry.path().filename().string().rfind("v_", 0) == 0) {
                fs::remove(entry.path());
            }
        }
        const fs::path part = dir / "out.part.jsonl";
        Process run({WEAPON_DETECT, c.hanging, (dir / "clip.avi").string(), "--camera-id", "hung", "--camera-id",
                     "healthy", "--module", STEADY_MODULE, "-q", "-o", (dir / "out.jsonl").string(), "--video",
                     (dir / "v.avi").string()},
                    (dir / "run.log").string());
        int writer = -1;
        if (c.workerLeftBehind) {
            // Opened once the program reads it (bounded: a FIFO without a reader refuses a
            // non-blocking writer).
            ASSERT_TRUE(Eventually([&] { return (writer = open((dir / "stuck.fifo").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
            fcntl(writer, F_SETFL, 0);
            ASSERT_EQ(write(writer, stream.data(), stream.size() / 2), static_cast<ssize_t>(stream.size() / 2));
        }
        ASSERT_TRUE(Eventually([&] { return Count(RecordsSoFar(part), "frame") >= 5; }));
        EXPECT_EQ(run.Stop(SIGTERM, std::chrono::seconds(30)), 130);
        if (writer >= 0) close(writer);
        std::ifstream log(dir / "run.log");
        const std::string said((std::istreambuf_iterator<char>(log)), {});
        EXPECT_EQ(said.find("camera hung was still blocked in its input at the stop; its video is not kept") !=
                      std::string::npos,
                  c.workerLeftBehind)
            << said;
        EXPECT_EQ(said.find("healthy was still blocked"), std::string::npos) << said;
        ASSERT_TRUE(fs::exists(dir / "out.jsonl")) << said;
        int healthy = 0;
        for (const auto& r : ReadLines(dir / "out.jsonl")) healthy += r["type"] == "frame" && r["camera"] == "healthy";
        EXPECT_GE(healthy, 5);
        EXPECT_TRUE(fs::exists(dir / "v_healthy.avi")) << said;
        EXPECT_FALSE(fs::exists(dir / "v_hung.part.avi"));
        EXPECT_FALSE(fs::exists(part));
    }
}

namespace {
// A broker on a free loopback port with a subscriber to every topic under `filter` (none
// when `filter` is empty).
struct BrokerWithSubscriber {
    BrokerWithSubscriber(const fs::path& dir, const std::string& filter, const std::string& extraConf = "")
        : port(servers::FreePort()), received(dir / "received.txt"), probeLog(dir / "pub.log") {
        std::ofstream(dir / "mosquitto.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\n" << extraConf;
        broker = std::make_unique<Process>(
            std::vector<std::string>{"mosquitto", "-c", (dir / "mosquitto.conf").string()}, (dir / "broker.log").string());
        ready = servers::WaitForPort(port, std::chrono::seconds(10));
        if (!ready || filter.empty()) return;
        subscriber = std::make_unique<Process>(
            std::vector<std::string>{"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", filter, "-q",
                                     "1", "-v", "-F", "%t|%l|%x"},
            received.string());
        // Subscribed once a probe comes through.
        ready = Probe("probe");
    }
    // Publishes to `topic` until the subscriber has a message on it, at most a minute. The
    // broker passes messages on in the order it takes them: whatever it took before the probe
    // has come through too. The subscriber's filter must match `topic`.
    bool Probe(const std::string& topic) {
        return Eventually([&] {
            Process({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-m", "x"},
                    probeLog.string())
                .Wait(std::chrono::seconds(5));
            for (const auto& m : ReadMessages(received)) {
                if (m.topic == topic) return true;
            }
            return false;
        });
    }
    int port;
    fs::path received, probeLog;
    std::unique_ptr<Process> broker, subscriber;
    bool ready = false;
};
}  // namespace

TEST_F(WeaponDetectTest, MqttTopicsStaySafeWhateverTheIdOrPrefix) {
    WriteSceneVideo(dir / "clip.avi", 60, 90);
    BrokerWithSubscriber mqtt(dir, "#");
    ASSERT_TRUE(mqtt.ready);
    const std::string address = "127.0.0.1:" + std::to_string(mqtt.port);
    // An id that is not UTF-8 and holds a separator and a wildcard (control characters are
    // refused in ids: inputs_and_ids_test.cpp).
    Process run({WEAPON_DETECT, (dir / "clip.avi").string(), "--camera-id", "caf\xe9/#", "--module", STEADY_MODULE,
                 "--quiet-time", "0", "--mqtt", "mqtt://" + address, "-q", "-o", (dir / "out.jsonl").string()},
                (dir / "run.log").string());
    EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0);
    const int events = Count(ReadLines(dir / "out.jsonl"), "event");
    ASSERT_GT(events, 0);
    auto ends = [&] {
        int n = 0;
        for (const auto& m : ReadMessages(mqtt.received)) {
            n += m.topic == "weapon-detect/caf___/events" && nlohmann::json::parse(m.payload)["phase"] == "end";
        }
        return n;
    };
    EXPECT_TRUE(Eventually([&] { return ends() == events; })) << ends() << " of " << events;
    // A clean disconnection at the end: "offline" once, not again from the last will, which
    // the broker would have sent before it takes the probe that follows the program's end.
    ASSERT_TRUE(mqtt.Probe("probe/after-run"));
    int offline = 0;
    for (const auto& m : ReadMessages(mqtt.received)) offline += m.topic == "weapon-detect/available" && m.payload == "offline";
    EXPECT_EQ(offline, 1);

    const struct {
        std::string name, prefix;
    } bad[] = {{"wildcard #", "site/#"}, {"wildcard +", "site/+/x"}, {"not UTF-8", "caf\xe9"},
               {"control character", "a\x01"}, {"empty", ""}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        Process refused({WEAPON_DETECT, (dir / "clip.avi").string(), "--module", STEADY_MODULE, "--mqtt", address,
                         "--mqtt-topic", c.prefix, "-q", "-o", (dir / "bad.jsonl").string()},
                        (dir / "bad.log").string());
        EXPECT_EQ(refused.Wait(std::chrono::seconds(30)), 2);
        std::ifstream log(dir / "bad.log");
        const std::string said((std::istreambuf_iterator<char>(log)), {});
        EXPECT_NE(said.find("--mqtt-topic"), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(dir / "bad.jsonl"));
    }
}

TEST_F(WeaponDetectTest, CameraThatNeverDeliversIsAFailure) {
    const servers::SilentServer silent;
    ASSERT_GT(silent.port(), 0);
    const struct {
        std::string name, url;
    } cases[] = {
        {"nobody listens", "http://127.0.0.1:" + std::to_string(servers::FreePort()) + "/notfound"},
        {"never answers", "http://127.0.0.1:" + std::to_string(silent.port()) + "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = RunProgram(c.url + " --camera-id door --max-reconnects 0 --stall-timeout 1 --module " STEADY_MODULE
                                  " -q -o " + (dir / "out.jsonl").string(),
                                  dir);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find("camera door failed"), std::string::npos) << o.err;
        const auto records = ReadLines(dir / "out.jsonl");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back()["state"], "failed");
    }
}

TEST_F(WeaponDetectTest, CredentialsInAStreamUrlAreNeverShown) {
    const std::string url = "http://admin:s3cret@127.0.0.1:" + std::to_string(servers::FreePort()) + "/cam";
    const struct {
        std::string name, args;
    } cases[] = {
        {"live camera that gives up", url + " --max-reconnects 0"},
        {"stream read frame by frame", url + " --no-realtime"},
        {"as a camera id", url + " --camera-id rtsp://admin:s3cret@door --max-reconnects 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = RunProgram(c.args + " --module " STEADY_MODULE " -o " + (dir / "out.jsonl").string(), dir,
                                  "timeout -s KILL 60 ");
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find("***@"), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("s3cret"), std::string::npos) << o.err;
        std::ifstream records(dir / "out.jsonl");
        const std::string text((std::istreambuf_iterator<char>(records)), {});
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
}

TEST_F(WeaponDetectTest, MqttThatCannotDeliverSaysWhyAndFails) {
    WriteSceneVideo(dir / "clip.avi", 60, 70);
    const servers::SilentServer silent;
    ASSERT_GT(silent.port(), 0);
    // A broker that takes only a known user.
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + (dir / "passwords").string() + " guard right").c_str()), 0);
    BrokerWithSubscriber locked(dir, "", "allow_anonymous false\npassword_file " + (dir / "passwords").string() + "\n");
    ASSERT_TRUE(locked.ready);
    const std::string lockedAddress = "127.0.0.1:" + std::to_string(locked.port);
    const struct {
        std::string name, address, env;
        int status;
        std::string mentions;
    } cases[] = {
        {"nobody listens", "127.0.0.1:" + std::to_string(servers::FreePort()), "", 1, "Connection refused"},
        {"never answers", "127.0.0.1:" + std::to_string(silent.port()), "", 1, "never answered"},
        {"wrong password", lockedAddress, "WEAPON_DETECT_MQTT_USERNAME=guard WEAPON_DETECT_MQTT_PASSWORD=wrong ", 1,
         "Not authorized"},
        {"TLS scheme", "mqtts://" + lockedAddress, "", 2, "'mqtts://' is not supported"},
        {"credentials in the address", "guard:right@" + lockedAddress, "", 2, "no user or password in the address"},
        {"no port after the colon", "127.0.0.1:", "", 2, "no MQTT port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o =
            RunProgram((dir / "clip.avi").string() + " --module " STEADY_MODULE " -q --delivery-timeout 1 --mqtt " +
                           c.address + " -o " + (dir / "out.jsonl").string(),
                       dir, "timeout -s KILL 60 env " + c.env);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(c.mentions), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("right"), std::string::npos) << "no password shown";
    }
}
