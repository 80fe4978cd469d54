// Event clips and snapshots as evidence, on the real program: a stop with a long pre-roll ends
// promptly while other work loads both cores and commits what was written; no clip or
// snapshot replaces a file that was there, an earlier run's included; a clip lost to a full
// disk (a tiny tmpfs mounted here) is a failure, counted on /metrics, and no record names it.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "program_harness.h"
#include "support/http_probe.h"
#include "support/servers.h"

using namespace program_test;
using servers::Process;

namespace {

// A test video made by ffmpeg from one of its sources.
void WriteVideo(const fs::path& path, const std::string& source, double seconds) {
    Process ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-t",
                    std::to_string(seconds), "-c:v", "mjpeg", "-q:v", "3", path.string()},
                   path.string() + ".log");
    ASSERT_EQ(ffmpeg.Wait(std::chrono::seconds(120)), 0) << ReadText(path.string() + ".log");
}

std::vector<nlohmann::json> Events(const fs::path& output) {
    std::vector<nlohmann::json> events;
    for (const auto& r : ReadLines(output)) {
        if (r["type"] == "event") events.push_back(r);
    }
    return events;
}

// Every file and link in `dir`: a file by its size and a hash of its bytes, a link by where
// it points.
std::map<std::string, std::string> Contents(const fs::path& dir) {
    std::map<std::string, std::string> contents;
    for (const auto& f : fs::directory_iterator(dir)) {
        const std::string bytes = f.is_symlink() ? std::string() : ReadText(f.path());
        contents[f.path().filename().string()] = f.is_symlink() ? "-> " + fs::read_symlink(f.path()).string()
                                                                : std::to_string(bytes.size()) + " bytes, hash " +
                                                                      std::to_string(std::hash<std::string>{}(bytes));
    }
    return contents;
}

// What every event record must hold: a snapshot that exists, and a clip that exists (or
// null) under the snapshot's name; no part file is left in the folder.
void ExpectRecordsNameOnlyWhatExists(const std::vector<nlohmann::json>& events, const fs::path& snapshots) {
    for (const auto& e : events) {
        ASSERT_TRUE(e["snapshot"].is_string()) << e;
        EXPECT_TRUE(fs::exists(e["snapshot"].get<std::string>())) << e;
        if (e["clip"].is_null()) continue;
        const fs::path clip = e["clip"].get<std::string>();
        EXPECT_TRUE(fs::is_regular_file(clip)) << e;
        EXPECT_EQ(clip.stem(), fs::path(e["snapshot"].get<std::string>()).stem()) << e;
    }
    for (const auto& f : fs::directory_iterator(snapshots)) {
        EXPECT_EQ(f.path().string().find(".part"), std::string::npos) << f.path();
    }
}

}  // namespace

TEST_F(WeaponDetectTest, AStopWithALongPrerollEndsPromptlyUnderLoad) {
    // The clips hurry 1 s after the stop rather than 5 s.
    const ScopedEnv limits("WEAPON_DETECT_TEST_LIMITS", "stop-grace=1000");
    // An event every two seconds with a minute of pre-roll: each clip begins with everything
    // the ring holds, more than the clip thread can encode while two other processes keep
    // both cores busy, so the stop finds it far behind.
    WriteVideo(dir / "long.avi", "testsrc=size=960x540:rate=25", 30);
    const ScopedEnv bursts("STEADY_MODULE_BURSTS", "1");
    Process load({"stress-ng", "--cpu", "2", "--timeout", "600s", "-q"}, (dir / "stress.log").string());
    const struct {
        const char* name;
        std::vector<std::string> options;
        int status;
        bool everyClip;  // every event keeps its clip
    } cases[] = {
        {"a long pre-roll", {"--clip-before", "60", "--clip-after", "0"}, 130, true},
        {"a long pre-roll and the default after", {"--clip-before", "60"}, 130, true},
        // Each clip stays open for a minute after its event: from the fifth event on, more
        // than four at once, and those events get no clip (by design, named by no record).
        {"a long pre-roll and after, with the page",
         {"--clip-before", "60", "--clip-after", "60", "--http", "127.0.0.1:" + std::to_string(servers::FreePort())},
         130,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / "out.jsonl", snaps = dir / "snaps", log = dir / "run.log";
        fs::remove_all(snaps);
        fs::remove(out);
        std::vector<std::string> args{(dir / "long.avi").string(),
                                      "--realtime",
                                      "--camera-id",
                                      "door",
                                      "--module",
                                      STEADY_MODULE,
                                      "--quiet-time",
                                      "0.2",
                                      "-q",
                                      "-o",
                                      out.string(),
                                      "--snapshots",
                                      snaps.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Process run(Program(args), log.string());
        // Ten events in, the pre-roll growing with each.
        auto streamSeconds = [&] {
            double latest = 0;
            for (const auto& r : OutputSoFar(out)) {
                if (r["type"] == "frame") latest = std::max(latest, r["time"].get<double>());
            }
            return latest;
        };
        ASSERT_TRUE(Eventually([&] { return streamSeconds() >= 20.0 || !run.running(); })) << ReadText(log);
        ASSERT_TRUE(run.running()) << ReadText(log);
        const auto stopped = std::chrono::steady_clock::now();
        // Documented: 5 s for the cameras and the clips (the clips 1 s here), a few more to end the
        // open clips.
        EXPECT_EQ(run.Stop(SIGTERM, std::chrono::seconds(40)), c.status) << ReadText(log);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
        EXPECT_LT(seconds, 40.0) << ReadText(log);
        // The records committed; every clip kept with what it had at the stop, or named by
        // no record when lost.
        ASSERT_TRUE(fs::exists(out)) << ReadText(log);
        const auto events = Events(out);
        EXPECT_GE(events.size(), 5u) << ReadText(log);
        if (c.everyClip) {
            // No clip lost: an event without one is only one that met the bound on open clips
            // (by design, and said), which a slow machine meets sooner.
            const std::string said = ReadText(log);
            for (const auto& e : events) {
                const std::string skipped = "no clip for the event at frame " +
                                            std::to_string(e["first_frame"].get<long long>()) +
                                            ": more than 4 clips at once";
                EXPECT_TRUE(e["clip"].is_string() || said.find(skipped) != std::string::npos) << e << "\n" << said;
            }
        }
        ExpectRecordsNameOnlyWhatExists(events, snaps);
    }
}

TEST_F(WeaponDetectTest, AClipOrSnapshotNeverReplacesAFileThatWasThere) {
    // The module reports from the third frame on: one event, named door_2 when that is free.
    WriteVideo(dir / "clip.avi", "testsrc=size=320x240:rate=25", 2);
    const fs::path snaps = dir / "snaps";
    auto run = [&](const fs::path& out) {
        return RunProgram((dir / "clip.avi").string() + " --camera-id door --module " + STEADY_MODULE + " -q -o " +
                              out.string() + " --snapshots " + snaps.string(),
                          dir);
    };
    const struct {
        const char* name;
        std::function<void()> before;
    } cases[] = {
        {"an unrelated file named like the clip", [&] { std::ofstream(snaps / "door_2.mp4") << "not a clip"; }},
        {"an unrelated file named like the snapshot", [&] { std::ofstream(snaps / "door_2.jpg") << "a photo"; }},
        {"a dangling link named like the clip",
         [&] { fs::create_symlink(dir / "elsewhere.mp4", snaps / "door_2.mp4"); }},
        {"an earlier run into the same folder",
         [&] {
             const Outcome first = run(dir / "first.jsonl");
             ASSERT_EQ(first.status, 0) << first.err;
             const auto events = Events(dir / "first.jsonl");
             ASSERT_EQ(events.size(), 1u);
             EXPECT_EQ(events[0]["clip"], (snaps / "door_2.mp4").string());
             EXPECT_EQ(events[0]["snapshot"], (snaps / "door_2.jpg").string());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(snaps);
        fs::create_directories(snaps);
        c.before();
        const auto there = Contents(snaps);
        ASSERT_FALSE(there.empty());
        const Outcome o = run(dir / "out.jsonl");
        ASSERT_EQ(o.status, 0) << o.err;
        // Everything that was there is as it was (but the event history, which every run adds
        // to), and nothing was written through the link.
        for (const auto& [name, content] : there) {
            if (name.rfind("events.db", 0) != 0) {
                EXPECT_EQ(Contents(snaps)[name], content) << name;
            }
        }
        EXPECT_FALSE(fs::exists(dir / "elsewhere.mp4"));
        // The event's snapshot and clip are new files of one name, the next free one.
        const auto events = Events(dir / "out.jsonl");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["snapshot"], (snaps / "door_2-2.jpg").string()) << events[0];
        EXPECT_EQ(events[0]["clip"], (snaps / "door_2-2.mp4").string()) << events[0];
        ExpectRecordsNameOnlyWhatExists(events, snaps);
        cv::VideoCapture clip((snaps / "door_2-2.mp4").string());
        EXPECT_GT(clip.get(cv::CAP_PROP_FRAME_COUNT), 10);
    }
}

TEST_F(WeaponDetectTest, AClipLostToAFullDiskIsAFailureNamedByNoRecord) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    // Noise that H.264 cannot squeeze: the snapshot (written as the event ends, early) fits
    // in 384 KiB, the clip that goes on for five more seconds does not.
    WriteVideo(dir / "noise.avi", "nullsrc=s=320x180:r=25,geq=random(1)*255:128:128", 1.8);
    const fs::path snaps = dir / "snaps";
    fs::create_directories(snaps);
    ASSERT_EQ(mount("tmpfs", snaps.c_str(), "tmpfs", 0, "size=384k"), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{snaps};

    const ScopedEnv bursts("STEADY_MODULE_BURSTS", "1");
    const ScopedEnv paced("STEADY_MODULE_DELAY_MS", "20");  // the clip thread takes every frame
    const int port = servers::FreePort();
    const fs::path out = dir / "out.jsonl", log = dir / "run.log";
    Process run(Program({(dir / "noise.avi").string(), "--camera-id", "door", "--module", STEADY_MODULE, "--quiet-time",
                         "0.2", "--clip-before", "1", "--clip-after", "5", "-o", out.string(), "--snapshots",
                         snaps.string(), "--http", "127.0.0.1:" + std::to_string(port), "--keep-serving"}),
                log.string());
    // The records are committed before the page goes on serving.
    ASSERT_TRUE(Eventually([&] { return fs::exists(out) || !run.running(); })) << ReadText(log);
    const auto metrics =
        servers::CurlGet("http://127.0.0.1:" + std::to_string(port) + "/metrics", (dir / "metrics.txt").string());
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("weapon_detect_clips_failed_total{camera=\"door\"} 1"), std::string::npos)
        << metrics.body;
    EXPECT_EQ(run.Stop(SIGTERM, std::chrono::seconds(30)), 1) << ReadText(log);

    const std::string said = ReadText(log);
    EXPECT_NE(said.find("no clip for the event at frame 0"), std::string::npos) << said;
    EXPECT_NE(said.find("is the disk full?"), std::string::npos) << said;
    const auto events = Events(out);
    ASSERT_EQ(events.size(), 1u) << said;
    EXPECT_TRUE(events[0]["clip"].is_null()) << events[0];
    ExpectRecordsNameOnlyWhatExists(events, snaps);
}

TEST_F(WeaponDetectTest, ASnapshotFolderThatIsADanglingLinkIsNamedWithWhatIsWrong) {
    WriteVideo(dir / "clip.avi", "testsrc=size=320x240:rate=25", 1);
    fs::create_symlink(dir / "gone", dir / "snaps");
    const Outcome o = RunProgram((dir / "clip.avi").string() + " --module " + STEADY_MODULE + " -q -o " +
                                     (dir / "out.jsonl").string() + " --snapshots " + (dir / "snaps").string(),
                                 dir);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("the snapshot folder " + (dir / "snaps").string() + ": it is a link to " +
                         (dir / "gone").string() + ", which does not exist"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find("filesystem error"), std::string::npos) << o.err;
}
