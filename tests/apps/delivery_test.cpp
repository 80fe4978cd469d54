// How the host program's alarms leave it, against real peers on loopback: web hooks with a
// Python receiver that answers slowly, badly or with redirects, and MQTT with mosquitto
// brokers that refuse what the program sends. What cannot be delivered by the end of the run
// is counted and makes the exit status 1; a stop ends the deliveries within their bound; no
// password of a web hook URL is ever shown; URLs, the number of hooks and topic prefixes that
// cannot work are refused at start.
#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

#include "program_harness.h"
#include "support/http_probe.h"
#include "support/servers.h"

using namespace program_test;
using servers::Process;

namespace {

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

using servers::Within;

// A test pattern at 25 frames per second, quickly made; the steady module reports a weapon
// in every third frame, so with --quiet-time 0 a second holds about eight events.
void WriteTestVideo(const fs::path& path, int seconds) {
    Process ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=640x360:rate=25", "-t", std::to_string(seconds), "-c:v", "mjpeg", "-q:v", "5",
                    path.string()},
                   path.string() + ".log");
    ASSERT_EQ(ffmpeg.Wait(std::chrono::seconds(120)), 0);
}

// tests/support/webhook_receiver.py on a free loopback port, stopped by the destructor.
class Receiver {
public:
    Receiver(const fs::path& dir, const std::vector<std::string>& options)
        : port_(servers::FreePort()), taken_(dir / "taken.txt"), attempts_(dir / "attempts.txt") {
        fs::remove(taken_);
        fs::remove(attempts_);
        std::vector<std::string> argv{"python3",       WEBHOOK_RECEIVER, std::to_string(port_),
                                      taken_.string(), "--attempts",     attempts_.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        process_ = std::make_unique<Process>(argv, (dir / "receiver.log").string());
        ready_ = servers::WaitForPort(port_, std::chrono::seconds(10));
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    // POSTs answered, taken or not.
    int Attempts() const {
        const std::string text = ReadText(attempts_);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    // The messages taken, as (phase, first frame).
    std::vector<std::pair<std::string, long long>> Taken() const {
        std::vector<std::pair<std::string, long long>> taken;
        std::istringstream lines(ReadText(taken_));
        for (std::string line; std::getline(lines, line);) {
            const auto m = nlohmann::json::parse(line.substr(0, line.rfind('\t')));
            taken.emplace_back(m["phase"].get<std::string>(), m["first_frame"].get<long long>());
        }
        return taken;
    }

private:
    int port_;
    fs::path taken_, attempts_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

std::set<long long> EventFirstFrames(const fs::path& records) {
    std::set<long long> firsts;
    for (const auto& r : ReadLines(records)) {
        if (r["type"] == "event") firsts.insert(r["first_frame"].get<long long>());
    }
    return firsts;
}

// "N web hook messages were lost (…)" on standard error: N, or -1 when not said.
long long LostSaid(const std::string& err) {
    const auto at = err.find(" web hook messages were lost");
    if (at == std::string::npos) return -1;
    const auto start = err.rfind("weapon-detect: ", at);
    return std::stoll(err.substr(start + 15, at - start - 15));
}

}  // namespace

TEST_F(WeaponDetectTest, WebHooksDeliverBeforeTheEndOrTheRunFailsCountingTheLoss) {
    WriteTestVideo(dir / "many.avi", 12);
    WriteTestVideo(dir / "short.avi", 2);
    enum class Arrives { kAllOrCounted, kAll, kEndsOnly, kNone };
    const struct {
        std::string name;
        std::vector<std::string> receiver;  // its options
        std::string path;                   // of the hook on the receiver
        std::string input;
        int delayMs;  // per analysed frame
        Arrives arrives;
        int status;                 // -1: 0 or 1, as kAllOrCounted says
        std::string said;           // on standard error
        int stopAfterAttempts = 0;  // SIGTERM once the receiver answered this many POSTs
    } cases[] = {
        // About 200 messages at 60 ms each: more than the run lasts, less than the drain.
        {"slow receiver, many events", {"--delay", "0.06"}, "/hook", "many.avi", 0, Arrives::kAllOrCounted, -1, ""},
        {"307 followed", {}, "/redirect/307/hook", "short.avi", 0, Arrives::kAll, 0, ""},
        {"308 followed", {}, "/redirect/308/hook", "short.avi", 0, Arrives::kAll, 0, ""},
        // Every start is refused for good: counted once each, and the ends still go.
        {"404 for every start",
         {},
         "/refuse/404/hook",
         "short.avi",
         0,
         Arrives::kEndsOnly,
         1,
         "refused an event (HTTP status 404)"},
        {"422 for every start",
         {},
         "/refuse/422/hook",
         "short.avi",
         0,
         Arrives::kEndsOnly,
         1,
         "refused an event (HTTP status 422)"},
        {"redirect loop", {}, "/loop", "short.avi", 0, Arrives::kNone, 1, "refused an event"},
        {"redirect to another scheme",
         {},
         "/redirect/307/x?to=ftp://127.0.0.1:1/x",
         "short.avi",
         0,
         Arrives::kNone,
         1,
         "refused an event"},
        // The seventh failure is followed by a wait of 30 s; the stop ends it.
        {"503 for ever, stopped in a retry wait",
         {"--status", "503"},
         "/hook",
         "many.avi",
         150,
         Arrives::kNone,
         1,
         "events were not delivered to the web hook http://***@127.0.0.1:",
         7},
    };
    // The deliveries after a stop get half a second here, not the program's five: still far
    // below the retry wait that the stop must end and the run's own delivery timeout.
    const ScopedEnv limits("WEAPON_DETECT_TEST_LIMITS", "stop-drain=500");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path scratch = dir / c.name;
        fs::create_directories(scratch);
        Receiver receiver(scratch, c.receiver);
        ASSERT_TRUE(receiver.ready());
        const std::string hook = "http://user:S3CRET@127.0.0.1:" + std::to_string(receiver.port()) + c.path;
        const ScopedEnv slow("STEADY_MODULE_DELAY_MS", std::to_string(c.delayMs));
        const int page = servers::FreePort();
        std::vector<std::string> args{(dir / c.input).string(),
                                      "--camera-id",
                                      "door",
                                      "--module",
                                      STEADY_MODULE,
                                      "--quiet-time",
                                      "0",
                                      "-q",
                                      "-o",
                                      (scratch / "out.jsonl").string(),
                                      "--webhook",
                                      hook};
        if (c.stopAfterAttempts > 0) args.insert(args.end(), {"--http", std::to_string(page)});
        Process run(Program(args), (scratch / "run.log").string());
        int status = -1;
        if (c.stopAfterAttempts > 0) {
            ASSERT_TRUE(Within(std::chrono::seconds(120), [&] { return receiver.Attempts() >= c.stopAfterAttempts; }))
                << ReadText(scratch / "run.log");
            // Nothing the page serves names the hook's password.
            for (const char* route : {"/metrics", "/api/cameras", "/api/events", "/"}) {
                const auto reply = servers::CurlGet("http://127.0.0.1:" + std::to_string(page) + route,
                                                    (scratch / "page.txt").string());
                EXPECT_EQ(reply.status, 200) << route;
                EXPECT_EQ(reply.body.find("S3CRET"), std::string::npos) << route;
            }
            const auto stopped = std::chrono::steady_clock::now();
            status = run.Stop(SIGTERM, std::chrono::seconds(60));
            EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(20))
                << "a stop waits for the web hooks at most the stop's drain, not the retry wait";
        } else {
            status = run.Wait(std::chrono::seconds(180));
        }
        const std::string err = ReadText(scratch / "run.log");
        if (c.status >= 0) {
            EXPECT_EQ(status, c.status) << err;
        }
        EXPECT_EQ(err.find("S3CRET"), std::string::npos) << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;

        const std::set<long long> events = EventFirstFrames(scratch / "out.jsonl");
        ASSERT_FALSE(events.empty());
        std::set<long long> started, ended;
        for (const auto& [phase, first] : receiver.Taken()) {
            if (phase == "start") started.insert(first);
            if (phase == "end") ended.insert(first);
        }
        const long long missing = static_cast<long long>(2 * events.size() - started.size() - ended.size());
        switch (c.arrives) {
            case Arrives::kAllOrCounted:
                // Either every message went out and the run succeeded, or it failed saying
                // how many did not.
                if (status == 0) {
                    EXPECT_EQ(missing, 0) << err;
                    EXPECT_EQ(LostSaid(err), -1) << err;
                } else {
                    EXPECT_EQ(status, 1) << err;
                    EXPECT_GE(LostSaid(err), missing) << err;
                    EXPECT_GT(LostSaid(err), 0) << err;
                }
                break;
            case Arrives::kAll:
                EXPECT_EQ(started, events);
                EXPECT_EQ(ended, events);
                EXPECT_EQ(LostSaid(err), -1) << err;
                break;
            case Arrives::kEndsOnly:
                EXPECT_TRUE(started.empty());
                EXPECT_EQ(ended, events) << "a refused message held up the ones after it";
                EXPECT_EQ(Occurrences(err, "refused an event"), 1u) << "said once\n" << err;
                EXPECT_EQ(LostSaid(err), static_cast<long long>(events.size())) << err;
                break;
            case Arrives::kNone:
                EXPECT_TRUE(started.empty() && ended.empty());
                EXPECT_GE(LostSaid(err), static_cast<long long>(2 * events.size())) << err;
                EXPECT_NE(err.find("http://***@127.0.0.1:"), std::string::npos) << "the hook is named, masked\n" << err;
                break;
        }
    }
}

TEST_F(WeaponDetectTest, WebHookUrlsThatCannotWorkAndTooManyHooksAreRefusedAtStart) {
    WriteTestVideo(dir / "short.avi", 1);
    const std::string forged = "\r\nweapon-detect: forged line";
    std::vector<std::string> seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen.insert(seventeen.end(), {"--webhook", "http://127.0.0.1:1/" + std::to_string(i)});
    const fs::path config = dir / "site.yaml";
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::string yaml;  // a site config, when not empty
        std::string mentions;
    } cases[] = {
        {"CR LF in a URL",
         {"--webhook", "http://127.0.0.1:1/x" + forged},
         "",
         "--webhook: a URL with a control character"},
        {"CR LF in the site config",
         {"--config", config.string()},
         "webhooks:\n  - \"http://127.0.0.1:1/x\\r\\nweapon-detect: forged line\"\n",
         "webhooks[0]: a URL with a control character"},
        {"seventeen hooks", seventeen, "", "--webhook: at most 16 web hooks, not 17"},
        {"no host", {"--webhook", "http://"}, "", "--webhook: not a usable URL"},
        {"a password in a URL that cannot be used",
         {"--webhook", "http://user:S3CRET@[::1/x"},
         "",
         "--webhook: not a usable URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.yaml.empty())
            std::ofstream(config) << "cameras:\n  - input: " << (dir / "short.avi").string() << "\n" << c.yaml;
        std::vector<std::string> args{"--module", STEADY_MODULE, "-q", "-o", (dir / "out.jsonl").string()};
        if (c.yaml.empty()) args.insert(args.begin(), (dir / "short.avi").string());
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process run(Program(args), (dir / "run.log").string());
        EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 2);
        const std::string err = ReadText(dir / "run.log");
        EXPECT_NE(err.find(c.mentions), std::string::npos) << err;
        EXPECT_EQ(err.find("S3CRET"), std::string::npos) << err;
        EXPECT_EQ(err.find('\r'), std::string::npos) << err;
        EXPECT_EQ(err.find("\nweapon-detect: forged"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(dir / "out.jsonl")) << "nothing was run";
    }
}

TEST_F(WeaponDetectTest, MqttPrefixesAreCheckedAtStartAndBrokerRefusalsSayTheirReason) {
    WriteTestVideo(dir / "short.avi", 1);
    auto broker = [&](const std::string& name, const std::string& extra) {
        const int port = servers::FreePort();
        const fs::path conf = dir / (name + ".conf");
        std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n" << extra;
        auto p = std::make_unique<Process>(std::vector<std::string>{"mosquitto", "-c", conf.string()},
                                           (dir / (name + ".log")).string());
        EXPECT_TRUE(servers::WaitForPort(port, std::chrono::seconds(10)));
        return std::make_pair(std::move(p), port);
    };

    // Prefixes that cannot start topics, on the command line and in the site config: refused
    // before anything connects.
    const auto [plain, plainPort] = broker("plain", "");
    const std::string address = "127.0.0.1:" + std::to_string(plainPort);
    const fs::path config = dir / "site.yaml";
    std::ofstream(config) << "cameras:\n  - input: " << (dir / "short.avi").string() << "\nmqtt:\n  host: " << address
                          << "\n  discovery: true\n  discovery-prefix: \"home/#\"\n";
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::string mentions;
    } prefixes[] = {
        {"#",
         {"--mqtt-discovery-prefix", "#"},
         "--mqtt-discovery-prefix: cannot start MQTT topics: it holds a wildcard"},
        {"+ in a level", {"--mqtt-discovery-prefix", "home/+"}, "--mqtt-discovery-prefix: cannot start MQTT topics"},
        {"empty", {"--mqtt-discovery-prefix", ""}, "--mqtt-discovery-prefix: cannot start MQTT topics: it is empty"},
        {"empty level", {"--mqtt-discovery-prefix", "home//x"}, "it has an empty level"},
        {"control character", {"--mqtt-discovery-prefix", "home\x01"}, "it holds a control character"},
        {"broker's own topics", {"--mqtt-discovery-prefix", "$SYS"}, "it starts with '$'"},
        {"empty level in the topic", {"--mqtt-topic", "site/"}, "--mqtt-topic: cannot start MQTT topics"},
        {"site config", {"--config", config.string()}, "mqtt.discovery-prefix: cannot start MQTT topics"},
    };
    for (const auto& c : prefixes) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--module", STEADY_MODULE, "-q", "-o", (dir / "out.jsonl").string()};
        if (c.args.front() != "--config") {
            args.insert(args.end(), {(dir / "short.avi").string(), "--mqtt", address, "--mqtt-discovery"});
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process run(Program(args), (dir / "run.log").string());
        EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 2);
        const std::string err = ReadText(dir / "run.log");
        EXPECT_NE(err.find(c.mentions), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(dir / "out.jsonl")) << "nothing was run";
    }
    EXPECT_EQ(ReadText(dir / "plain.log").find("as weapon-detect"), std::string::npos) << "nothing connected";

    // Brokers that take the connection but not what the program sends: the broker's reason,
    // and a failed run.
    const struct {
        std::string name, config, reason;
    } refusals[] = {
        // The program's last will is retained: such a broker refuses the connection itself.
        {"no retained messages", "retain_available false\n", "the broker refused the connection: Retain not supported"},
        // Acknowledged with a refusal, not delivered.
        {"publishing not authorised", "acl_file " + (dir / "acl").string() + "\n",
         "the MQTT broker refused a message to weapon-detect/available: Not authorized"},
    };
    std::ofstream(dir / "acl") << "topic read #\n";
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        const auto [refusing, port] = broker("refusing", c.config);
        Process run(Program({(dir / "short.avi").string(), "--module", STEADY_MODULE, "-q", "-o",
                             (dir / "out.jsonl").string(), "--mqtt", "127.0.0.1:" + std::to_string(port),
                             "--delivery-timeout", "2"}),
                    (dir / "run.log").string());
        EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 1);
        const std::string err = ReadText(dir / "run.log");
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_NE(err.find("MQTT messages were lost"), std::string::npos) << err;
    }
}
