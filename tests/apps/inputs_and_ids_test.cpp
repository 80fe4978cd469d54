// The host program's inputs, camera ids and the options that only work with another, run as
// a user runs it: a file played as a camera ends at its end, a live camera's recording plays
// at the camera's speed, a stream that cannot be opened says why, frames too small to
// search are said once per camera, and ids and options that cannot work are refused.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "program_harness.h"
#include "support/servers.h"

using namespace program_test;
using servers::Process;

namespace {

// A test-pattern video from ffmpeg: Motion-JPEG in AVI.
void WriteClip(const fs::path& path, const std::string& size, int fps, int seconds) {
    Process ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=" + size + ":rate=" + std::to_string(fps), "-t", std::to_string(seconds), "-c:v",
                    "mjpeg", "-q:v", "5", path.string()},
                   path.string() + ".log");
    ASSERT_EQ(ffmpeg.Wait(std::chrono::seconds(120)), 0) << path;
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

// A file played with --realtime ends at its end, once: it is not reopened like a camera
// that dropped, so one pass of a weapon is one event. --loop plays it again, until stopped.
TEST_F(WeaponDetectTest, RealtimeFileEndsAtItsEndUnlessLooped) {
    WriteClip(dir / "clip.avi", "320x240", 25, 3);
    const fs::path out = dir / "out.jsonl";
    Process run(Program({(dir / "clip.avi").string(), "--realtime", "--camera-id", "door", "--module", STEADY_MODULE,
                         "-q", "-o", out.string()}),
                (dir / "run.log").string());
    // Three seconds of video: a generous bound for a loaded machine, well short of for ever.
    ASSERT_EQ(run.Wait(std::chrono::seconds(60)), 0) << ReadText(dir / "run.log");
    const auto records = ReadLines(out);
    EXPECT_EQ(CountRecords(records, "event"), 1) << "one pass of the weapon";
    long long lastFrame = -1;
    for (const auto& r : records) {
        if (r["type"] == "frame") lastFrame = std::max(lastFrame, r["frame"].get<long long>());
        EXPECT_FALSE(r["type"] == "camera" && r["state"] == "offline") << r << ": the end of a file is no outage";
    }
    EXPECT_LT(lastFrame, 75) << "frames beyond the file's 75: it was played again";

    // --loop: frames of a second pass arrive, and only a stop ends it.
    Process looped(Program({(dir / "clip.avi").string(), "--realtime", "--loop", "--module", STEADY_MODULE, "-q", "-o",
                            (dir / "looped.jsonl").string()}),
                   (dir / "looped.log").string());
    EXPECT_TRUE(Eventually([&] {
        for (const auto& r : OutputSoFar(dir / "looped.jsonl")) {
            if (r["type"] == "frame" && r["frame"].get<long long>() >= 80) return true;
        }
        return false;
    })) << ReadText(dir / "looped.log");
    EXPECT_EQ(looped.Stop(SIGTERM, std::chrono::seconds(20)), 130);
}

// Options that only work with another are refused (status 2) from the command line and
// from the site config alike, and so are camera ids that cannot be told apart or printed.
TEST_F(WeaponDetectTest, OptionsAndIdsThatCannotWorkAreRefused) {
    WriteClip(dir / "clip.avi", "160x120", 5, 1);
    const std::string clip = (dir / "clip.avi").string();
    const std::string camera = "cameras:\n  - input: " + clip + "\n";
    const struct {
        std::string name, args, config, mentions;
    } cases[] = {
        {"keep serving without a page", "--keep-serving", "", "--keep-serving: needs --http"},
        {"keep serving without a page, in the file", "", "keep-serving: true\n", "--keep-serving: needs --http"},
        {"keep serving, quoted", "", "keep-serving: \"yes\"\n", "keep-serving"},
        {"discovery without a broker", "--mqtt-discovery", "", "--mqtt-discovery: needs --mqtt"},
        {"loop without realtime", "--loop", "", "--loop: needs --realtime"},
        {"loop without realtime, in the file", "", "loop: true\n", "--loop: needs --realtime"},
        {"an escape in an id", "--camera-id \"$(printf 'a\\033[2Jb')\"", "", "--camera-id: holds a control character"},
        {"a newline in an id, in the file", "", "cameras:\n  - input: " + clip + "\n    id: \"a\\nb\"\n",
         "cameras[0].id: holds a control character"},
        {"ids that meet as file names", clip + " --camera-id 'a b' --camera-id a_b", "",
         "camera id 'a_b' is 'a_b' in file names and MQTT topics, as is 'a b' (at --camera-id (input 1))"},
        {"an id given twice across both", "--camera-id gate", camera + "    id: gate\n",
         "cameras[0].id: camera id 'gate' is given twice (first at --camera-id (input 1))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string args = c.args;
        if (!c.config.empty()) {
            const fs::path file = dir / "site.yaml";
            std::ofstream(file) << c.config << (c.config.find("cameras:") == std::string::npos ? camera : "");
            args += " --config " + file.string();
        }
        if (c.config.empty() || c.args.find("--camera-id") != std::string::npos) args = clip + " " + args;
        const auto o = RunProgram(args + " --module " STEADY_MODULE " -q -o " + (dir / "out.jsonl").string(), dir);
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find(c.mentions), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << "a control character reached the terminal";
        EXPECT_FALSE(fs::exists(dir / "out.jsonl")) << "refused before anything was written";
    }

    // Derived ids: the suffix lands on no other camera's own id, and a file name's control
    // characters never reach the terminal or the records.
    fs::create_directories(dir / "x");
    for (const char* name : {"a.avi", "x/a.avi", "a_2.avi", "e\x1b[31m.avi"}) fs::copy_file(clip, dir / name);
    const auto o = RunProgram(std::string("a.avi x/a.avi a_2.avi \"$(printf 'e\\033[31m.avi')\" --module ") +
                                  STEADY_MODULE + " -q -o out.jsonl",
                              dir, "cd " + dir.string() + " && ");
    ASSERT_EQ(o.status, 0) << o.err;
    std::set<std::string> ids;
    for (const auto& r : ReadLines(dir / "out.jsonl")) ids.insert(r["camera"].get<std::string>());
    EXPECT_EQ(ids, (std::set<std::string>{"a", "a_3", "a_2", "e_[31m"}));
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos);
}

// Frames the plug-in takes but never searches (every section of them under the smallest
// window) are said once per camera, naming the camera and the size; others are not.
TEST_F(WeaponDetectTest, FramesTooSmallToSearchAreSaidOncePerCamera) {
    WriteClip(dir / "tiny.avi", "40x30", 25, 1);
    WriteClip(dir / "narrow.avi", "60x400", 25, 1);
    WriteClip(dir / "fine.avi", "160x120", 25, 1);
    const auto o = RunProgram((dir / "tiny.avi").string() + " " + (dir / "narrow.avi").string() + " " +
                                  (dir / "fine.avi").string() + " --module " STEADY_MODULE " -q -o " +
                                  (dir / "out.jsonl").string(),
                              dir);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(Occurrences(o.err, "too small to search"), 2u) << o.err;
    EXPECT_EQ(Occurrences(o.err, "camera tiny: frames of 40 x 30 pixels are too small to search"), 1u) << o.err;
    EXPECT_EQ(Occurrences(o.err, "camera narrow: frames of 60 x 400 pixels are too small to search"), 1u) << o.err;
}

// A live camera's recording plays at the camera's speed: a 10 fps Motion-JPEG stream over
// HTTP gives a video whose duration is the time its frames were read over.
TEST_F(WeaponDetectTest, LiveCameraRecordingPlaysAtTheCamerasSpeed) {
    const int port = servers::FreePort();
    Process server({"ffmpeg",
                    "-hide_banner",
                    "-loglevel",
                    "error",
                    "-re",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc=size=320x240:rate=10",
                    "-t",
                    "60",
                    "-c:v",
                    "mjpeg",
                    "-q:v",
                    "5",
                    "-f",
                    "mpjpeg",
                    "-listen",
                    "1",
                    "http://127.0.0.1:" + std::to_string(port) + "/live"},
                   (dir / "ffmpeg.log").string());
    ASSERT_TRUE(servers::WaitForPort(port, std::chrono::seconds(10)));
    const fs::path video = dir / "cam.avi";
    Process run(Program({"http://127.0.0.1:" + std::to_string(port) + "/live", "--camera-id", "cam", "--module",
                         STEADY_MODULE, "--video", video.string(), "--max-frames", "60", "-q", "-o",
                         (dir / "out.jsonl").string()}),
                (dir / "run.log").string());
    ASSERT_EQ(run.Wait(std::chrono::seconds(120)), 0) << ReadText(dir / "run.log");
    server.Stop(SIGKILL);

    // The frames' capture times span the time the recording covers.
    double first = -1, last = -1;
    for (const auto& r : ReadLines(dir / "out.jsonl")) {
        if (r["type"] != "frame") continue;
        const double t = r["time"].get<double>();
        if (first < 0) first = t;
        last = t;
    }
    ASSERT_GT(last - first, 3.0) << "frames over most of six seconds";
    cv::VideoCapture check(video.string());
    ASSERT_TRUE(check.isOpened());
    const double fps = check.get(cv::CAP_PROP_FPS);
    const double frames = check.get(cv::CAP_PROP_FRAME_COUNT);
    ASSERT_GT(fps, 0);
    const double duration = frames / fps;
    // Within a quarter (or a second) of the real span; a declared rate of 90 for a 10 fps
    // camera would make it a tenth.
    EXPECT_NEAR(duration, last - first, std::max(1.0, 0.25 * (last - first)))
        << frames << " frames at " << fps << " fps";
    EXPECT_NEAR(fps, 10.0, 3.0) << "the camera's measured rate";
}

// A stream URL that redirects to itself says why it cannot be opened, naming the URL with
// its password masked, whether it is read as a camera or frame by frame.
TEST_F(WeaponDetectTest, RedirectLoopSaysWhyNamingTheMaskedUrl) {
    const int port = servers::FreePort();
    const fs::path script = dir / "redirect.py";
    std::ofstream(script) << "import http.server, sys\n"
                             "class Loop(http.server.BaseHTTPRequestHandler):\n"
                             "    def do_GET(self):\n"
                             "        self.send_response(302)\n"
                             "        self.send_header('Location', self.path)\n"
                             "        self.send_header('Content-Length', '0')\n"
                             "        self.end_headers()\n"
                             "    def log_message(self, *args):\n"
                             "        pass\n"
                             "http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Loop).serve_forever()\n";
    Process server({"python3", script.string(), std::to_string(port)}, (dir / "server.log").string());
    ASSERT_TRUE(servers::WaitForPort(port, std::chrono::seconds(10)));
    const std::string url = "http://viewer:s3cret@127.0.0.1:" + std::to_string(port) + "/loop";
    const std::string shown = "http://***@127.0.0.1:" + std::to_string(port) + "/loop";
    for (const std::string mode : {"--max-reconnects 0", "--no-realtime"}) {
        SCOPED_TRACE(mode);
        const auto o = RunProgram("'" + url + "' " + mode + " --module " STEADY_MODULE " -q", dir);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find(shown + ": too many redirects"), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("s3cret"), std::string::npos) << o.err;
    }
}
