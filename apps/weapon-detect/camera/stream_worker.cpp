/*
 * Drives one camera from input to outputs: Run() picks RunFile() for frame-by-frame reading or
 * RunLive() for a reconnecting LiveSource, and both feed Analyse(), which runs the detector,
 * filters detections through the areas, scores them, writes frame records, updates the alarm
 * tracker and writes the annotated and live video. Ended alarms go through WriteEvent(), which
 * writes a snapshot and either hands the event to the attached CameraServices or writes and
 * publishes it itself. StreamProgress holds the counters other threads read; SetState() runs on
 * the live reader's thread. After Run(), the caller commits or discards the outputs and may call
 * FinishScore().
 */
#include "camera/stream_worker.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "camera/alarm_events.h"
#include "camera/camera_services.h"
#include "output/annotate.h"
#include "output/output_file.h"
#include "output/records.h"
#include "camera/searchable_frame.h"
#include "util/secrets.h"

namespace weapon_detect {

namespace {

// CPU time the calling thread has used, in nanoseconds.
long long ThreadCpuNs() {
    timespec t{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
    // Seconds and nanoseconds combined: 2 s and 5 ns give 2000000005; a failed call gives 0.
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

StreamWorker::StreamWorker(std::unique_ptr<VideoSource> source, PluginModule::Detector detector, CameraPlan plan,
                           JsonLinesWriter& records, MqttPublisher* mqtt, std::chrono::steady_clock::time_point start)
    : source_(std::move(source)),
      detector_(std::move(detector)),
      plan_(std::move(plan)),
      records_(records),
      mqtt_(mqtt),
      start_(start),
      alarms_(std::make_unique<AlarmTracker>(plan_.quietSeconds, [this](cv::Mat& image) {
          // The overlay is made only in the body below, and only when the plan has areas, so the
          // callback checks it for null.
          if (areaOverlay_) areaOverlay_->Draw(image);
      })) {
    // Without a source (a realtime camera) the total stays 0, meaning unknown.
    if (source_) progress_.total = source_->frameCount();
    if (!plan_.areas.empty()) {
        areaRules_ = std::make_unique<AreaRules>(plan_.areas);
        areaOverlay_ = std::make_unique<AreaOverlay>(plan_.areas);
    }
    nextStats_ = plan_.statsSeconds;
    if (!plan_.groundTruth.empty()) {
        GroundTruth truth = ReadGroundTruth(plan_.groundTruth);
        // Checked only when the frame count is known; frame numbers start at 0, so a last frame of
        // 100 in a 100-frame video is reported as frame 101 beyond its 100 frames.
        if (progress_.total > 0 && truth.lastFrame >= progress_.total) {
            throw GroundTruthError(truth.path + ":" + std::to_string(truth.lastFrameLine) + ": frame " +
                                   std::to_string(truth.lastFrame + 1) + " is beyond the video's " +
                                   std::to_string(progress_.total) + " frames");
        }
        // Without a source the scorer assumes 25 frames per second.
        scorer_ = std::make_unique<Scorer>(std::move(truth), source_ ? source_->fps() : 25.0);
    }
}

std::optional<Score> StreamWorker::FinishScore() {
    if (!scorer_) return std::nullopt;
    // The scorer learns how many frames were read and whether the input ended by itself before it
    // scores.
    scorer_->FramesRead(progress_.frames, reachedEnd_);
    return scorer_->Finish();
}

double StreamWorker::Now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void StreamWorker::Run(const std::atomic<bool>& stop) {
    if (plan_.realtime) {
        RunLive(stop);
    } else {
        RunFile(stop);
    }
    // An alarm still open when the input stops is closed and written like any other ended one.
    if (const auto ended = alarms_->Finish()) WriteEvent(*ended);
    // The clips end on their own thread; the run waits for them (SiteServices::Close).
    if (services_) services_->InputEnded(stop);
}

void StreamWorker::RunFile(const std::atomic<bool>& stop) {
    // Only every stride-th frame is written, so the video's rate is the input's divided by the
    // stride: 25 fps with stride 5 gives 5 fps.
    if (!plan_.videoPath.empty()) OpenVideo(source_->fps() / plan_.stride, source_->size());
    cv::Mat frame;
    long long index = -1;
    // `index` is the last frame read, so index + 1 is the count read: with maxFrames 100 the loop
    // stops after frames 0 to 99.
    while (!stop && (plan_.maxFrames <= 0 || index + 1 < plan_.maxFrames)) {
        if (!source_->Read(frame)) {
            reachedEnd_ = true;
            const std::string early = source_->EndedEarly();
            if (!early.empty()) ReportEndedEarly(early);
            return;
        }
        ++index;
        ++progress_.frames;
        ++progress_.decoded;
        // Frames 0, stride, 2 × stride and so on are analysed; every frame is still counted as
        // read and decoded.
        if (index % plan_.stride != 0) continue;
        // A capture time of -1 marks a file frame: no delay is measured for it.
        Analyse(frame, index, source_->Timestamp(), -1.0);
    }
}

void StreamWorker::ReportEndedEarly(const std::string& early) {
    // Frames never analysed: said, recorded and a failure of the run.
    ++progress_.errors;
    std::fprintf(stderr, "weapon-detect: camera %s: input %s %s\n", plan_.id.c_str(), MaskSecrets(plan_.input).c_str(),
                 early.c_str());
    records_.Write(InputErrorRecord(plan_.id, Now(), MaskSecrets(plan_.input), early));
}

void StreamWorker::RunLive(const std::atomic<bool>& stop) {
    // A file given --realtime is read at its own pace, like a camera, and ends at its end.
    const bool file = source_ != nullptr;
    LiveSettings liveSettings = plan_.live;
    if (file) {
        liveSettings.paceFps = source_->fps();
        liveSettings.atEnd = plan_.loop ? LiveSettings::AtEnd::Restart : LiveSettings::AtEnd::Finish;
    }
    const std::string input = source_ ? source_->input() : plan_.input;
    // The file's VideoSource is released here; LiveSource opens the input itself from its name.
    source_.reset();
    LiveSource live(input, liveSettings, start_,
                    [this](bool online, const std::string& reason, double time) { SetState(online, reason, time); });
    LiveFrame frame;
    // Starting at -stride lets frame 0 pass the stride check below.
    long long lastAnalysed = -plan_.stride;
    while (!stop && !live.finished() && (plan_.maxFrames <= 0 || progress_.frames < plan_.maxFrames)) {
        if (!live.Take(frame, std::chrono::milliseconds(200))) continue;
        // The counters are the LiveSource's own, copied after each frame taken.
        progress_.frames = live.read();
        progress_.dropped = live.dropped();
        progress_.decoded = live.decoded();
        progress_.cameraFps = live.cameraFps();
        // The stride counts source frame numbers, not frames taken: with stride 3 and frames 0, 2
        // and 5 taken, 0 and 5 are analysed.
        if (frame.index - lastAnalysed < plan_.stride) continue;
        lastAnalysed = frame.index;
        if (!liveVideo_ && !videoFailed_ && !plan_.videoPath.empty()) {
            // Opens once the camera's rate is measured; a file's own rate is known.
            liveVideo_ = std::make_unique<LiveVideo>(plan_.videoPath, file ? liveSettings.paceFps : 0.0);
        }
        Analyse(frame.image, frame.index, frame.captureTime, frame.captureTime);
    }
    progress_.dropped = live.dropped();
    progress_.decoded = live.decoded();
    // reachedEnd_ is set only for a file that delivered frames and finished on its own.
    if (file && live.finished() && live.read() > 0) {
        reachedEnd_ = true;
        // Frame counts of some containers are estimates: one frame short is not a truncation.
        const long long total = progress_.total;
        // With a total of 100, 99 frames read pass without a word; 98 are reported.
        if (total > 0 && live.read() + 1 < total) {
            ReportEndedEarly("ended after " + std::to_string(live.read()) + " of " + std::to_string(total) +
                             " frames: the rest cannot be read (a truncated or damaged file)");
        }
    }
    // A camera that gave up without a single frame never worked: a failure, so that a
    // service manager restarting on failure sees it.
    if (!stop && live.finished() && live.read() == 0) {
        // The throw leaves Run() before it closes the open alarm and tells the services the input
        // ended.
        throw std::runtime_error("gave up without a single frame from " + input);
    }
}

void StreamWorker::OpenVideo(double fps, cv::Size size) {
    // On failure video_ stays null, so Analyse writes no annotated file video.
    try {
        video_ = std::make_unique<VideoOutput>(plan_.videoPath, fps, size);
    } catch (const std::exception& e) {
        VideoFailed(e.what());
    }
}

void StreamWorker::VideoFailed(const std::string& reason) {
    // videoFailed_ also keeps RunLive from opening a LiveVideo after a failure.
    videoFailed_ = true;
    ++progress_.errors;
    std::fprintf(stderr, "weapon-detect: camera %s: %s; the analysis goes on without it\n", plan_.id.c_str(),
                 MaskSecrets(reason).c_str());
    records_.Write(OutputErrorRecord(plan_.id, Now(), plan_.videoPath, MaskSecrets(reason)));
}

void StreamWorker::Analyse(cv::Mat& frame, long long index, double streamTime, double captureTime) {
    // Once said, no later frame is checked, whatever its size.
    if (!tooSmallSaid_ && !FrameIsSearched(frame.cols, frame.rows)) {
        // The plug-in takes such frames without a word and never searches them: said once.
        tooSmallSaid_ = true;
        std::fprintf(stderr,
                     "weapon-detect: camera %s: frames of %d x %d pixels are too small to search (the module "
                     "searches sections of at least %d x %d pixels); nothing will be found in them\n",
                     plan_.id.c_str(), frame.cols, frame.rows, kSmallestSearchedSide, kSmallestSearchedSide);
    }
    ++progress_.analysed;
    const double before = Now();
    // Thread CPU time around the call, beside the wall time from Now(): it shows how much of the
    // worker's time the detector's calls take.
    const long long cpuBefore = ThreadCpuNs();
    auto detections = detector_->RunInference(frame, plan_.id);
    progress_.detectorCpuNs += ThreadCpuNs() - cpuBefore;
    const double now = Now();
    // A negative capture time gives a delay of -1, and progress_.delay keeps its last live value.
    const double delay = captureTime >= 0 ? now - captureTime : -1.0;
    if (captureTime >= 0) progress_.delay = delay;
    progress_.detections += static_cast<long long>(detections.size());
    // Runs before the scorer, the records and the alarms, so they see only the kept detections;
    // the ignored ones are in ignored_.
    const uint64_t touched = ApplyAreas(detections, frame.size());
    if (scorer_) scorer_->Frame(index, detections);
    // A frame with any detection, kept or ignored, gets a record; a frame with none gets none.
    if (!detections.empty() || !ignored_.empty()) {
        records_.Write(FrameRecord(plan_.id, index, streamTime, detections, delay, ignored_, ignoredWhy_));
    }
    if (services_) services_->Analysed(frame, detections, streamTime, delay, now - before, ignored_, ignoredWhy_);
    // The tracker gets the frame before anything is drawn on it; drawing for the videos comes
    // after.
    const AlarmChanges changes = alarms_->Update(index, streamTime, detections, frame, touched,
                                                 areaRules_ ? &areaRules_->areas().zones : nullptr);
    if (changes.ended) WriteEvent(*changes.ended);
    // With services, a new or improved alarm goes out as an event; an alarm that is merely open
    // only reports progress.
    if (services_ && (changes.started || changes.improved)) {
        services_->Event(*alarms_->open(), changes.started ? "start" : "update", {});
    } else if (services_ && alarms_->open()) {
        services_->Progress(*alarms_->open());
    }
    // With services, they publish the event (with its id and links).
    if (mqtt_ && !services_ && (changes.started || changes.improved)) {
        PublishEvent(*alarms_->open(), changes.started ? "start" : "update");
    }
    if (video_ || liveVideo_) {
        // The frame is ours: the next read replaces it.
        if (areaOverlay_) areaOverlay_->Draw(frame);
        DrawDetections(frame, detections);
        DrawIgnored(frame, ignored_, ignoredWhy_);
        if (video_) video_->Write(frame);
    }
    if (liveVideo_) {
        try {
            liveVideo_->Write(frame, index, captureTime);  // may keep the frame: it is not used below
        } catch (const std::exception& e) {
            // A failing live video is dropped and, through videoFailed_, never reopened; the
            // analysis goes on.
            liveVideo_.reset();
            VideoFailed(e.what());
        }
    }
    if (plan_.statsSeconds > 0 && now >= nextStats_) {
        // Rate since the last stats record (or the start): 50 frames analysed over 10 s gives 5
        // fps; 0 when no time has passed.
        const double fps = now > statsTime_ ? (progress_.analysed - statsAnalysed_) / (now - statsTime_) : 0.0;
        records_.Write(StatsRecord(plan_.id, now, progress_.frames, progress_.analysed, progress_.dropped,
                                   progress_.decoded, fps, progress_.cameraFps, captureTime >= 0 ? delay : -1.0));
        statsAnalysed_ = progress_.analysed;
        statsTime_ = now;
        // The next record is due statsSeconds after this one, not after the previous due time, so
        // a late frame shifts the schedule.
        nextStats_ = now + plan_.statsSeconds;
    }
}

uint64_t StreamWorker::ApplyAreas(std::vector<CustomObject>& detections, cv::Size frame) {
    // Cleared for every frame, so the records and the drawing see only this frame's ignored
    // detections.
    ignored_.clear();
    ignoredWhy_.clear();
    if (!areaRules_) return 0;
    uint64_t touched = 0;
    size_t kept = 0;
    // Kept detections are compacted to the front in their order and the tail erased afterwards;
    // the ignored ones move out in their order, each with its reason at the same position.
    for (size_t i = 0; i < detections.size(); ++i) {
        const AreaVerdict verdict = areaRules_->Judge(detections[i].box, frame);
        if (verdict.kind == AreaVerdict::Kind::Alarm) {
            // Each kept detection adds the bits of the zones it touches.
            touched |= verdict.zones;
            if (kept != i) detections[kept] = std::move(detections[i]);
            ++kept;
            continue;
        }
        // A Masked verdict counts as masked; any other non-alarm verdict counts as outside the
        // zones.
        ++(verdict.kind == AreaVerdict::Kind::Masked ? progress_.masked : progress_.outsideZones);
        ignored_.push_back(std::move(detections[i]));
        ignoredWhy_.push_back(IgnoredReason(verdict.kind));
    }
    detections.erase(detections.begin() + static_cast<std::ptrdiff_t>(kept), detections.end());
    return touched;
}

void StreamWorker::PublishEvent(const AlarmEvent& event, const char* phase) {
    mqtt_->PublishEvent(plan_.id, RecordLine(EventJson(event, {}, phase)));
    std::vector<unsigned char> jpeg;
    // The snapshot goes out only when the best frame encodes; otherwise the event is published
    // alone.
    if (cv::imencode(".jpg", event.bestFrame, jpeg)) mqtt_->PublishSnapshot(plan_.id, std::move(jpeg));
}

void StreamWorker::WriteEvent(const AlarmEvent& event) {
    std::string snapshot;
    // Below half the storage floor the snapshot gives way; the record is still written.
    const std::string refusal = services_ ? services_->SnapshotRefusal() : std::string();
    if (!refusal.empty()) {
        std::fprintf(stderr, "weapon-detect: camera %s: no snapshot for the event at frame %lld: %s\n",
                     plan_.id.c_str(), event.firstFrame, refusal.c_str());
    }
    // Without a snapshot directory, or with a refusal, the snapshot path stays empty and the
    // record is written with it empty.
    if (!plan_.snapshotDir.empty() && refusal.empty()) {
        // Beside the event's clip, under the same name.
        snapshot = services_ ? services_->SnapshotPath(event)
                             : EventFileStem(plan_.snapshotDir, plan_.id, event.firstFrame) + ".jpg";
        std::vector<unsigned char> jpeg;
        // A failed encoding throws, which ends the run through Run().
        if (!cv::imencode(".jpg", event.bestFrame, jpeg)) throw std::runtime_error("cannot encode " + snapshot);
        // Never over an earlier run's snapshot of the same camera and frame number.
        snapshot = WriteNewFile(snapshot, jpeg);
    }
    const bool publish = mqtt_ && !services_;  // with services, they publish it
    // Built before the services or the records take the event, with the same snapshot path.
    const std::string message = publish ? RecordLine(EventJson(event, snapshot, "end")) : std::string();
    if (scorer_) scorer_->Event(event.firstFrame, event.lastFrame);
    // With services, the record waits for the event's clip (CameraServices).
    if (services_) {
        services_->Event(event, "end", snapshot);
    } else {
        records_.Write(EventJson(event, snapshot, nullptr));
    }
    if (publish) mqtt_->PublishEvent(plan_.id, message);
    // Counted once per ended event, whichever way it was written.
    ++progress_.events;
}

nlohmann::ordered_json StreamWorker::EventJson(const AlarmEvent& event, const std::string& snapshot,
                                               const char* phase) const {
    return services_ ? services_->EventRecord(event, snapshot, phase) : EventRecord(plan_.id, event, snapshot, phase);
}

void StreamWorker::SetState(bool online, const std::string& rawReason, double time) {
    // Secrets are masked before the reason reaches the services, standard error, the records or
    // MQTT.
    const std::string reason = MaskSecrets(rawReason);
    // Runs on the reader's thread: a failure here is the records' own, and the worker's next
    // write reports it.
    progress_.online = online;
    if (services_) services_->StateChanged(online, reason);
    const char* state = online ? "online" : "offline";
    std::fprintf(stderr, "weapon-detect: camera %s %s: %s\n", plan_.id.c_str(), state, reason.c_str());
    try {
        records_.Write(CameraRecord(plan_.id, state, time, reason));
        // Inside the try, so the state is published only when its record was written.
        if (mqtt_) mqtt_->PublishState(plan_.id, state);
    } catch (const std::exception&) {
    }
}

void StreamWorker::ReportFailure(const std::string& rawReason) {
    const std::string reason = MaskSecrets(rawReason);
    progress_.failed = true;
    if (services_) services_->Failed(reason);
    std::fprintf(stderr, "weapon-detect: camera %s failed: %s\n", plan_.id.c_str(), reason.c_str());
    try {
        records_.Write(CameraRecord(plan_.id, "failed", Now(), reason));
    } catch (const std::exception&) {
        // The records themselves cannot be written: the message above says it all.
    }
    // Published even when the record could not be written.
    if (mqtt_) mqtt_->PublishState(plan_.id, "failed");
}

void StreamWorker::DiscardOutputs() {
    if (video_) video_->Discard();
    if (liveVideo_) liveVideo_->Discard();
}

void StreamWorker::CommitOutputs() {
    // Finish() returning false means no frame was written; only a message follows here.
    if ((video_ && !video_->Finish()) || (liveVideo_ && !liveVideo_->Finish())) {
        std::fprintf(stderr, "weapon-detect: no frame was written for %s; the video is not kept\n",
                     plan_.videoPath.c_str());
    }
}

}  // namespace weapon_detect
