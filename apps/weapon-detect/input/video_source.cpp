/*
 * Classifies input strings as camera indices, stream URLs, printf-style image sequences or plain
 * files, and opens each with the OpenCV reader that suits it. VideoSource opens its input on a
 * detached thread and reads the first frame there, while the constructor polls the caller's stop
 * flag every 50 ms. The first frame, the reported rate and the frame count are kept. For
 * sequences, the numbers of the matching files are also kept. Read hands out that cached frame
 * first, then reads on. After Read fails, EndedEarly compares the frames read against the file
 * count or the listed sequence numbers.
 */
#include "input/video_source.h"

#include "input/stream_probe.h"
#include "util/thread_name.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <filesystem>
#include <stdexcept>

namespace weapon_detect {
// One to three digits, so "007" counts and "1000" does not.
bool IsCameraIndex(const std::string& input) {
    return !input.empty() && input.size() < 4 &&
           std::all_of(input.begin(), input.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool IsStreamUrl(const std::string& input) { return input.find("://") != std::string::npos; }

namespace {
// A stream that does not answer, or stops delivering, for this long ends.
constexpr int kStreamTimeoutMs = 10000;
}  // namespace

bool IsLiveInput(const std::string& input) { return IsCameraIndex(input) || IsStreamUrl(input); }

namespace {
// The numbers of the frames a sequence pattern names now, sorted.
std::vector<long long> SequenceFrames(const std::string& pattern) {
    const std::filesystem::path path(pattern);
    const std::string name = path.filename().string();
    // The prefix ends at the first '%' and the suffix starts after the next 'd', so for
    // "frames/%04d.png" the prefix is empty and the suffix is ".png".
    const auto percent = name.find('%');
    const auto d = percent == std::string::npos ? std::string::npos : name.find('d', percent);
    if (d == std::string::npos) return {};
    const std::string before = name.substr(0, percent), after = name.substr(d + 1);
    std::vector<long long> frames;
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::error_code error;
    // An error while listing ends the loop quietly and keeps the numbers found so far.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string file = it->path().filename().string();
        // The name must be longer than prefix plus suffix, so at least one digit lies between
        // them.
        if (file.size() <= before.size() + after.size() || file.compare(0, before.size(), before) != 0 ||
            file.compare(file.size() - after.size(), after.size(), after) != 0) {
            continue;
        }
        const std::string digits = file.substr(before.size(), file.size() - before.size() - after.size());
        // Fifteen digits at most, so stoll cannot overflow.
        if (digits.size() > 15 ||
            !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
            continue;
        }
        // Leading zeros are dropped: "0007.png" gives 7, and "7.png" beside it would add 7 again.
        frames.push_back(std::stoll(digits));
    }
    std::sort(frames.begin(), frames.end());
    return frames;
}
}  // namespace

bool IsImageSequence(const std::string& input) { return !IsLiveInput(input) && input.find('%') != std::string::npos; }

bool OpenCapture(cv::VideoCapture& capture, const std::string& input, int openTimeoutMs, int readTimeoutMs) {
    if (IsCameraIndex(input)) return capture.open(std::stoi(input));
    if (IsStreamUrl(input)) {
        return capture.open(input, cv::CAP_FFMPEG,
                            {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, openTimeoutMs, cv::CAP_PROP_READ_TIMEOUT_MSEC,
                             readTimeoutMs});
    }
    // The image-sequence reader copes with frames that change size.
    if (input.find('%') != std::string::npos) return capture.open(input, cv::CAP_IMAGES);
    return capture.open(input);
}

VideoSource::VideoSource(const std::string& input, const std::atomic<bool>& stop) : input_(input) {
    const bool camera = IsCameraIndex(input);
    const bool url = IsStreamUrl(input);
    const bool sequence = !camera && !url && input.find('%') != std::string::npos;
    // Only plain files are checked in advance, so a missing, folder or unreadable path gets its
    // own message before any opening is tried.
    if (!camera && !url && !sequence) {
        std::error_code error;
        const auto status = std::filesystem::status(input, error);
        if (!std::filesystem::exists(status)) throw std::runtime_error("input " + input + " does not exist");
        if (std::filesystem::is_directory(status)) {
            throw std::runtime_error("input " + input + " is a folder (for an image sequence give a pattern such as " +
                                     input + "/%04d.png)");
        }
        if (access(input.c_str(), R_OK) != 0) {
            throw std::runtime_error("cannot read input " + input + ": " + std::strerror(errno));
        }
    }

    // Shared with the opening thread through a shared_ptr, so the state outlives whichever side
    // finishes last.
    struct Opening {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool opened = false;
        bool abandoned = false;  // the caller stopped waiting
        std::string why;         // why a stream could not be opened, when its server says
        cv::Mat first;
    };
    auto capture = std::make_shared<cv::VideoCapture>();
    auto opening = std::make_shared<Opening>();
    std::thread([capture, opening, input] {
        NameThisThread("wd-open");  // the decoder's threads, started here, inherit the name
        bool opened = false;
        cv::Mat first;
        std::string why;
        try {
            // Success requires a non-empty first frame, and an exception from OpenCV counts as
            // failure.
            opened = OpenCapture(*capture, input, kStreamTimeoutMs, kStreamTimeoutMs) && capture->read(first) &&
                     !first.empty();
        } catch (const std::exception&) {
            opened = false;
        }
        if (!opened)
            why = WhyStreamCannotOpen(input, kStreamTimeoutMs, [opening] {
                std::lock_guard<std::mutex> lock(opening->mutex);
                return opening->abandoned;
            });
        std::lock_guard<std::mutex> lock(opening->mutex);
        opening->why = why;
        opening->opened = opened;
        opening->first = first;
        opening->finished = true;
        opening->done.notify_all();
    }).detach();

    std::unique_lock<std::mutex> lock(opening->mutex);
    // Waits in 50 ms slices so a stop is noticed while the opening thread may still be blocked.
    while (!opening->done.wait_for(lock, std::chrono::milliseconds(50), [&] { return opening->finished; })) {
        if (stop) {
            opening->abandoned = true;
            // The lock is held, so abandoned is set before the thread can read it; the thread
            // keeps its own copies of the capture and state.
            throw OpenInterrupted();
        }
    }
    if (!opening->opened) {
        throw std::runtime_error(
            "cannot read input " + input +
            (opening->why.empty() ? " (not a readable video, image sequence, camera or stream)" : ": " + opening->why));
    }
    capture_ = capture;
    first_ = opening->first;
    firstPending_ = true;
    size_ = first_.size();
    const double fps = capture_->get(cv::CAP_PROP_FPS);
    // A rate outside (0, 1000) keeps the default of 25.
    if (fps > 0.0 && fps < 1000.0) fps_ = fps;
    const double count = capture_->get(cv::CAP_PROP_FRAME_COUNT);
    // Counts from cameras and streams are ignored.
    if (!IsLiveInput(input) && count > 0 && count < 1e12) frameCount_ = static_cast<long long>(count);
    if (sequence) sequenceFrames_ = SequenceFrames(input);
}

std::string VideoSource::EndedEarly() const {
    // index_ is zero-based and starts at -1, so read is the number of frames handed out.
    const long long read = index_ + 1;
    if (!sequenceFrames_.empty()) {
        // The reader stops at the first frame it cannot read; say which, and what is left.
        const auto total = static_cast<long long>(sequenceFrames_.size());
        // No message when the whole list was read or nothing was.
        if (read >= total || read == 0) return {};
        // With files 1, 2, 3 and 5 and three frames read, last is 3 and next is 5, so frame 4 "is
        // missing". If next were 4, that file exists but "cannot be read".
        const long long last = sequenceFrames_[static_cast<size_t>(read - 1)];
        const long long next = sequenceFrames_[static_cast<size_t>(read)];
        char name[64];
        std::snprintf(name, sizeof name, "%lld", last + 1);
        return "ended after " + std::to_string(read) + " of " + std::to_string(total) + " frames: frame " + name +
               (next == last + 1 ? " cannot be read" : " is missing");
    }
    // Frame counts of some containers are estimates: one frame short is not a truncation.
    if (frameCount_ > 0 && read + 1 < frameCount_) {
        // With a count of 100, reading 99 frames gives no message, while reading 98 does.
        return "ended after " + std::to_string(read) + " of " + std::to_string(frameCount_) +
               " frames: the rest cannot be read (a truncated or damaged file)";
    }
    return {};
}

bool VideoSource::Read(cv::Mat& frame) {
    if (firstPending_) {
        // The cached frame is released so it is not held twice.
        frame = first_;
        first_ = cv::Mat();
        firstPending_ = false;
    } else if (!capture_->read(frame) || frame.empty()) {
        return false;
    }
    ++index_;
    // Image sequences and some cameras report no position: count frames instead.
    const double msec = capture_->get(cv::CAP_PROP_POS_MSEC);
    // Without a position, frame index 50 at 25 fps gives 2.0 s.
    timestamp_ = msec > 0.0 ? msec / 1000.0 : static_cast<double>(index_) / fps_;
    return true;
}

}  // namespace weapon_detect
