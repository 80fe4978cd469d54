/*
 * Draws a single status line on standard error from a background thread. The thread sleeps on a
 * condition variable for 500 ms at a time and redraws whenever the wait times out. The destructor
 * sets done_ and notifies, so the thread ends without waiting out the interval, and is then
 * joined. Each draw overwrites the previous one in place.
 */
#include "run/progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace weapon_detect {

ProgressLine::ProgressLine(const std::vector<std::unique_ptr<StreamWorker>>& workers, bool enabled)
    : workers_(workers), enabled_(enabled) {
    if (!enabled_) return;
    // The thread exists only when drawing is enabled; the destructor's early return matches this.
    thread_ = std::thread([this] {
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for returns false on a timeout, which triggers a draw, and true once done_ is set,
        // which ends the loop. The lock is held during Draw, so the destructor waits for a draw
        // that is under way.
        while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return done_; })) {
            Draw(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    });
}

ProgressLine::~ProgressLine() {
    if (!enabled_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // The newline ends the redrawn line, so later output starts on a fresh line.
    std::fputs("\n", stderr);
}

void ProgressLine::Draw(double seconds) {
    // Files with a known length: share done and time left. Live inputs: the rate analysed
    // against the camera's, frames dropped and the current delay.
    std::string line;
    // snprintf truncates anything beyond 160 characters per camera.
    char part[160];
    for (const auto& worker : workers_) {
        const StreamProgress& p = worker->progress();
        const long long total = p.total;
        // An offline camera is reported first, whatever its kind.
        if (!p.online) {
            std::snprintf(part, sizeof part, "%s: offline", worker->plan().id.c_str());
        } else if (worker->plan().realtime) {
            // The rate is frames analysed over elapsed time: 300 frames in 20 s shows 15.0.
            std::snprintf(part, sizeof part, "%s: %.1f/%.1f fps, %lld dropped, delay %.2f s", worker->plan().id.c_str(),
                          seconds > 0 ? p.analysed / seconds : 0.0, static_cast<double>(p.cameraFps),
                          static_cast<long long>(p.dropped), static_cast<double>(p.delay));
        } else if (total > 0) {
            // 250 of 1000 frames after 10 s gives done = 0.25 and left = 10 × 0.75 / 0.25 = 30 s.
            // More frames than the total clamp to 100 %, and done = 0 shows 0 s left.
            const double done = std::min(1.0, static_cast<double>(p.frames) / static_cast<double>(total));
            const double left = done > 0 ? seconds * (1 - done) / done : 0.0;
            std::snprintf(part, sizeof part, "%s: %.0f%%, %.0f s left", worker->plan().id.c_str(), done * 100, left);
        } else {
            std::snprintf(part, sizeof part, "%s: %lld frames", worker->plan().id.c_str(),
                          static_cast<long long>(p.frames));
        }
        if (!line.empty()) line += " | ";
        line += part;
    }
    long long detections = 0, events = 0;
    for (const auto& worker : workers_) {
        detections += worker->progress().detections;
        events += worker->progress().events;
    }
    std::snprintf(part, sizeof part, " | %lld detections, %lld events", detections, events);
    line += part;
    // The line is cut to 200 characters so that it stays short.
    if (line.size() > 200) line.resize(200);
    // "\r" returns to the start of the line, and "\033[K" clears what is left of a longer earlier
    // line.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
}

}  // namespace weapon_detect
