/*
 * Carries one camera's analysed frames and alarm events to the clip recorder, live view, event
 * table, MQTT, web hooks and JSON Lines records. Analysed reduces each frame once and pushes it to
 * the ClipRecorder. Event starts clips for start, update and end, builds records and messages, and
 * sends them. clips_, under mutex_ and keyed by the event's first frame, links an event to its
 * clip: an ended event's record waits there while the clip is Recording, and ClipDone, NoClip
 * (recorder thread) or GiveUpClips (main thread) writes it. startsMs_ keeps each open event's
 * clock start, so its later messages reuse it.
 */
#include "camera/camera_services.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "output/annotate.h"
#include "output/delivery_health.h"
#include "output/event_message.h"
#include "output/output_file.h"
#include "output/records.h"

namespace weapon_detect {
namespace {

// Bounds both sides of a page thumbnail: the best frame is fitted into a 320 by 320 square.
constexpr int kThumbnailWidth = 320;

// The size that fits `frame` into `box`, never larger than the frame, even in both sides
// (H.264 in 4:2:0 asks for that).
cv::Size Fit(cv::Size frame, cv::Size box) {
    // The smallest of the three ratios, capped at 1 so a small frame is never enlarged; 1920x1080
    // into 960x540 gives 0.5, so 960x540.
    const double scale =
        std::min({1.0, static_cast<double>(box.width) / frame.width, static_cast<double>(box.height) / frame.height});
    // & ~1 clears the low bit to round down to even, and max keeps each side at least 2; a
    // 641-wide frame at 0.5 gives lround(320.5) = 321, then 320.
    return {std::max(2, static_cast<int>(std::lround(frame.width * scale)) & ~1),
            std::max(2, static_cast<int>(std::lround(frame.height * scale)) & ~1)};
}

}  // namespace

CameraServices::CameraServices(const CameraPlan& camera, CameraServiceSettings settings, CameraStatus* status,
                               EventTable* events, WebhookSender* webhooks, MqttPublisher* mqtt, RecordSink records)
    : camera_(camera),
      settings_(std::move(settings)),
      status_(status),
      events_(events),
      webhooks_(webhooks),
      mqtt_(mqtt),
      records_(std::move(records)) {
    // Made only when the camera has masks or zones; Analysed draws it on each reduced frame.
    if (!camera_.areas.empty()) overlay_ = std::make_unique<AreaOverlay>(camera_.areas);
    // Clips stay on only when enabled and the plan has a snapshot folder, since a clip's stem lies
    // in that folder.
    settings_.clips.clips = settings_.clips.clips && !camera_.snapshotDir.empty();
    if (status_) {
        LiveView* live = &status_->liveView();
        // The recorder asks the live view for its interval through this; `live` points into
        // status_, which must outlive this object.
        settings_.clips.liveInterval = [live] { return live->Interval(); };
    }
    // A recorder exists when clips are on or there is a live view, because the live view's JPEGs
    // come from it too. Its callbacks capture this, which is why recorder_ is declared last and so
    // destroyed first.
    if (settings_.clips.clips || status_) {
        recorder_ = std::make_unique<ClipRecorder>(
            settings_.clips,
            [this](long long key, const std::string& path, const std::string& error) { ClipDone(key, path, error); },
            [this](Jpeg jpeg) { status_->SetLive(std::move(jpeg)); },
            [this](long long key, const std::string& reason) { Skipped(key, reason); });
    }
    if (mqtt_) {
        mqtt_->AddCamera(camera_.id);
        // The retained weapon state starts OFF, so the hub shows no alarm until an event starts.
        mqtt_->PublishCameraRetained(camera_.id, "weapon", "OFF");
    }
}

CameraServices::~CameraServices() { Close(); }

void CameraServices::Analysed(const cv::Mat& frame, const std::vector<CustomObject>& detections, double time,
                              double delay, double detectorSeconds, const std::vector<CustomObject>& ignored,
                              const std::vector<const char*>& reasons) {
    if (status_) status_->Analysed(delay, detectorSeconds);
    // With no recorder, nothing would take the reduced copy, so no resize is done.
    if (!recorder_ || frame.empty()) return;
    // The one copy the clips and the live view need: reduced, with the detections drawn.
    const cv::Size size = Fit(frame.size(), settings_.reduced);
    cv::Mat reduced;
    // 8-bit three-channel frames resize directly; others are first converted to 8-bit BGR.
    if (frame.type() == CV_8UC3) {
        cv::resize(frame, reduced, size, 0, 0, cv::INTER_AREA);
    } else {
        cv::Mat bgr;
        // Only one- and four-channel frames are converted; any other channel count returns without
        // feeding the clips or the live view.
        if (frame.channels() == 1) cv::cvtColor(frame, bgr, cv::COLOR_GRAY2BGR);
        else if (frame.channels() == 4) cv::cvtColor(frame, bgr, cv::COLOR_BGRA2BGR);
        else return;
        // Samples deeper than 8 bits are scaled by 1/256, which maps 16-bit values onto 0..255.
        if (bgr.depth() != CV_8U) bgr.convertTo(bgr, CV_8U, 1.0 / 256);
        cv::resize(bgr, reduced, size, 0, 0, cv::INTER_AREA);
    }
    if (overlay_) overlay_->Draw(reduced);
    // Drawn after the overlay, so the boxes sit on top; the full frame's size goes along because
    // the detections were found on the full frame.
    DrawDetections(reduced, detections, frame.size());
    DrawIgnored(reduced, ignored, reasons, frame.size());
    recorder_->Push(std::move(reduced), time);
}

std::string CameraServices::Stem(const AlarmEvent& event) const {
    // Snapshot folder, camera id and first frame: the same first frame keys clips_.
    return EventFileStem(camera_.snapshotDir, camera_.id, event.firstFrame);
}

std::string CameraServices::ClipOf(long long key) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = clips_.find(key);
    // A lost clip reads as no clip, so records and snapshot paths do not name a file that will not
    // be written.
    return found == clips_.end() || found->second.state == Clip::State::Lost ? std::string() : found->second.path;
}

std::string CameraServices::SnapshotPath(const AlarmEvent& event) const {
    const std::string clip = ClipOf(event.firstFrame);
    // With a clip, the snapshot takes the clip's path with .jpg instead of the plain stem, since
    // NewEventClip may have chosen a `-<n>` name.
    if (clip.empty()) return Stem(event) + ".jpg";
    return std::filesystem::path(clip).replace_extension(".jpg").string();
}

nlohmann::ordered_json CameraServices::EventRecord(const AlarmEvent& event, const std::string& snapshot,
                                                   const char* phase) const {
    nlohmann::ordered_json record = weapon_detect::EventRecord(camera_.id, event, snapshot, phase);
    const std::string clip = ClipOf(event.firstFrame);
    // A JSON null, not an empty string, when there is no clip.
    record["clip"] = clip.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(clip);
    return record;
}

void CameraServices::StartClip(const AlarmEvent& event) {
    const std::string stem = Stem(event);
    for (const std::string& input : settings_.inputs) {
        std::error_code error;
        // A clip at the same file as an input would overwrite it. With the error_code overload,
        // equivalent returns false when a path does not exist, so a fresh name passes.
        if (std::filesystem::equivalent(stem + ".mp4", input, error)) {
            std::fprintf(stderr,
                         "weapon-detect: camera %s: no clip for the event at frame %lld: it would replace an input\n",
                         camera_.id.c_str(), event.firstFrame);
            return;
        }
    }
    std::unique_ptr<ClipFile> file;
    try {
        file = NewEventClip(stem, settings_.clips.fps);
    } catch (const std::exception& e) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // The entry is made before Lost so that NoClip finds it, counts and reports the loss,
            // and marks it Lost; without it NoClip would return at once.
            clips_[event.firstFrame] = {stem + ".mp4", Clip::State::Recording, std::nullopt};
        }
        Lost(event.firstFrame, e.what());
        return;
    }
    const std::string path = file->path();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The entry is in place before Begin because the recorder thread may report the clip's end
        // at any time after it.
        clips_[event.firstFrame] = {path, Clip::State::Recording, std::nullopt};
    }
    // Begin returning false counts the clip as lost, with the entry already marked for it.
    if (!recorder_->Begin(event.firstFrame, std::move(file), event.startTime)) {
        Lost(event.firstFrame, "the clips had already ended");
    }
}

void CameraServices::EventEnded(const AlarmEvent& event, const std::string& snapshot) {
    nlohmann::ordered_json record = weapon_detect::EventRecord(camera_.id, event, snapshot, nullptr);
    record["clip"] = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = clips_.find(event.firstFrame);
        if (found != clips_.end()) {
            // While the clip is still recording the record is parked here; ClipDone or NoClip
            // writes it with the clip's outcome.
            if (found->second.state == Clip::State::Recording) {
                found->second.record = std::move(record);
                return;
            }
            // A written clip is named and a lost one leaves clip null. The entry is erased either
            // way, since nothing more will arrive for it.
            if (found->second.state == Clip::State::Written) record["clip"] = found->second.path;
            clips_.erase(found);
        }
    }
    // Written outside the lock; a throwing sink propagates to Event's caller, unlike WriteLate.
    records_(record);
}

std::string CameraServices::ClipStateOf(long long key) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = clips_.find(key);
    if (found == clips_.end()) return "none";
    switch (found->second.state) {
        case Clip::State::Recording: return "recording";
        case Clip::State::Written: return "ready";
        case Clip::State::Lost: break;
    }
    return "failed";
}

nlohmann::ordered_json CameraServices::Message(const nlohmann::ordered_json& record, const AlarmEvent& event,
                                               const char* phase, long long id, const std::string& clipState) {
    EventMessageInfo info;
    info.id = id;
    info.clipState = clipState;
    info.publicUrl = settings_.publicUrl;
    const std::string what = phase;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // A start stores its clock start: NowMs minus the stream time already spanned. Updates
        // reuse it and the end erases it. An end with no stored start and 3.5 s of stream time
        // dates its start 3500 ms before now, and the end comes out 3500 ms after that start.
        const auto found = startsMs_.find(event.firstFrame);
        // An event seen first at its end (none before) began when its stream time says.
        info.startMs = found != startsMs_.end()
                           ? found->second
                           : NowMs() - static_cast<long long>((event.endTime - event.startTime) * 1000.0);
        if (what == "start") startsMs_[event.firstFrame] = info.startMs;
        if (what == "end") startsMs_.erase(event.firstFrame);
    }
    // Its end in clock time: the start and the stream time between.
    if (what == "end") info.endMs = info.startMs + static_cast<long long>((event.endTime - event.startTime) * 1000.0);
    // The event store's own times, when it has the event: the page shows the same.
    if (const auto stored = id > 0 && events_ ? events_->Find(id) : std::nullopt) {
        // The table's own times replace the computed ones; id is 0 without an event table, so no
        // lookup happens then.
        info.startMs = stored->event.startMs;
        if (what == "end" && stored->event.endMs) info.endMs = stored->event.endMs;
    }
    return EventMessage(record, info);
}

void CameraServices::Progress(const AlarmEvent& event) {
    // Throttled: nothing is written unless the detection count changed and a second has passed
    // since the last write. progressAt_ and progressDetections_ are touched only by the worker.
    if (!events_ || event.detections == progressDetections_) return;
    const Clock::time_point now = Clock::now();
    if (now - progressAt_ < std::chrono::seconds(1)) return;
    progressAt_ = now;
    progressDetections_ = event.detections;
    events_->Update(camera_.id, event, "update", nullptr, {}, {});
}

void CameraServices::Event(const AlarmEvent& event, const char* phase, const std::string& snapshot) {
    const std::string what = phase;
    // The clip starts first, so the start's record and message already carry its path.
    if (what == "start" && settings_.clips.clips) StartClip(event);
    // The message names the clip as it stands before the record may take it over.
    const nlohmann::ordered_json record = EventRecord(event, snapshot, phase);
    const std::string clip = ClipOf(event.firstFrame);
    // Both are read before EventEnded, which may erase the clip's entry.
    const std::string clipState = ClipStateOf(event.firstFrame);
    if (what == "end") EventEnded(event, snapshot);
    if (recorder_ && what == "end") recorder_->End(event.firstFrame, event.endTime);
    if (settings_.eventEnded && what == "end") settings_.eventEnded();
    if (status_ && what == "start") status_->EventOpened();
    if (status_ && what == "end") status_->EventClosed();
    // An update leaves the retained state as it is; start sets ON and end sets OFF.
    if (mqtt_ && what != "update") mqtt_->PublishCameraRetained(camera_.id, "weapon", what == "end" ? "OFF" : "ON");
    long long id = 0;
    if (events_) {
        Jpeg thumbnail;
        // The thumbnail is only for the page.
        if (status_ && what != "end" && !event.bestFrame.empty()) {
            cv::Mat small;
            const cv::Size size = Fit(event.bestFrame.size(), {kThumbnailWidth, kThumbnailWidth});
            cv::resize(event.bestFrame, small, size, 0, 0, cv::INTER_AREA);
            std::vector<unsigned char> jpeg;
            if (cv::imencode(".jpg", small, jpeg))
                thumbnail = std::make_shared<const std::vector<unsigned char>>(std::move(jpeg));
        }
        // The id returned here goes into the message, the MQTT events and attributes, and the web
        // hook.
        id = events_->Update(camera_.id, event, phase, std::move(thumbnail), snapshot, clip);
    }
    // The clip as it stood before the record took it over.
    const nlohmann::ordered_json message = Message(record, event, phase, id, clipState);
    const std::string line = RecordLine(message);
    if (mqtt_) {
        mqtt_->PublishEvent(camera_.id, line, id);
        // The hub's attributes of the "weapon" sensor: the last alarm.
        nlohmann::ordered_json attributes = {{"event_id",
                                              id > 0 ? nlohmann::ordered_json(id) : nlohmann::ordered_json()},
                                             {"class_name", event.className},
                                             {"best_confidence", event.bestConfidence},
                                             {"start_utc", message["start_utc"]},
                                             {"clip_state", clipState}};
        // The clip and event links are copied into the attributes only when the message carries
        // links.
        if (message.contains("links")) {
            attributes["clip"] = message["links"]["clip"];
            attributes["event"] = message["links"]["event"];
        }
        mqtt_->PublishCameraRetained(camera_.id, "attributes", RecordLine(attributes));
        // The start's first JPEG and each better one; the end adds nothing new.
        std::vector<unsigned char> jpeg;
        if (what != "end" && !event.bestFrame.empty() && cv::imencode(".jpg", event.bestFrame, jpeg)) {
            mqtt_->PublishSnapshot(camera_.id, std::move(jpeg));
        }
    }
    if (webhooks_) webhooks_->Post(line, id);
}

void CameraServices::StateChanged(bool online, const std::string& reason) {
    if (status_) status_->StateChanged(online, reason);
}

void CameraServices::Failed(const std::string& reason) {
    if (status_) status_->SetFailed(reason);
}

void CameraServices::ClipDone(long long key, const std::string& path, const std::string& error) {
    // A clip that ended with an error goes the lost path instead of being marked written.
    if (!error.empty()) {
        Lost(key, error);
        return;
    }
    ++clipsWritten_;
    std::optional<nlohmann::ordered_json> record;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = clips_.find(key);
        if (found == clips_.end()) return;  // given up already (GiveUpClips)
        found->second.state = Clip::State::Written;
        found->second.path = path;
        // A parked record means the event already ended: the record gets the path and the entry is
        // dropped. Otherwise the entry stays Written for EventEnded to read.
        if (found->second.record) {
            record = std::move(found->second.record);
            (*record)["clip"] = path;
            clips_.erase(found);
        }
    }
    // The event table and the late record are handled after the lock is released.
    if (events_) events_->ClipDone(camera_.id, key, true, path);
    if (record) WriteLate(*record);
}

// A clip that will not be written: said, counted, and its event's record (now or at the
// event's end) names no clip.
void CameraServices::Lost(long long key, const std::string& reason) { NoClip(key, reason, clipsLost_); }

// The memory bound of the clips being made: an event beyond it gets no clip by design (said,
// counted, its record's clip null), not a loss.
void CameraServices::Skipped(long long key, const std::string& reason) { NoClip(key, reason, clipsSkipped_); }

void CameraServices::NoClip(long long key, const std::string& reason, std::atomic<long long>& counter) {
    std::optional<nlohmann::ordered_json> record;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = clips_.find(key);
        if (found == clips_.end()) return;  // given up already (GiveUpClips)
        // An event that already ended has its parked record written now with clip null; otherwise
        // the Lost state makes EventEnded leave clip null.
        if (found->second.record) {
            record = std::move(found->second.record);
            clips_.erase(found);
        } else {
            found->second.state = Clip::State::Lost;  // the record, at the event's end, names no clip
        }
    }
    ++counter;
    std::fprintf(stderr, "weapon-detect: camera %s: no clip for the event at frame %lld: %s\n", camera_.id.c_str(), key,
                 reason.c_str());
    if (events_) events_->ClipDone(camera_.id, key, false);
    if (record) WriteLate(*record);
}

void CameraServices::WriteLate(const nlohmann::ordered_json& record) {
    // Runs on the recorder's thread or the main thread, where nobody could catch, so a failure is
    // reported and counted instead of thrown.
    try {
        records_(record);
    } catch (const std::exception& e) {
        ++recordsLost_;
        std::fprintf(stderr, "weapon-detect: camera %s: %s\n", camera_.id.c_str(), e.what());
    }
}

void CameraServices::InputEnded(bool stopped) {
    // A failed camera's "failed" stays (MqttPublisher keeps it).
    if (mqtt_ && !ended_.exchange(true)) mqtt_->PublishState(camera_.id, stopped ? "offline" : "finished");
    if (recorder_) {
        recorder_->EndInput();
        // A stopping run gives the clips StopGrace to take in what they hold before they hurry.
        if (stopped) recorder_->HurryAt(Clock::now() + StopGrace());
    }
    if (status_) status_->SetFinished();
}

bool CameraServices::WaitClips(Clock::time_point deadline) { return !recorder_ || recorder_->Wait(deadline); }

void CameraServices::HurryClips(Clock::time_point at) {
    if (recorder_) recorder_->HurryAt(at);
}

void CameraServices::GiveUpClips() {
    std::vector<nlohmann::ordered_json> records;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Every entry is dropped. Recording clips count as lost, and parked records, whose clip
        // EventEnded set to null, are collected for writing outside the lock.
        for (auto it = clips_.begin(); it != clips_.end();) {
            if (it->second.state == Clip::State::Recording) {
                ++clipsLost_;
                std::fprintf(
                    stderr,
                    "weapon-detect: camera %s: no clip for the event at frame %lld: still being written at the end\n",
                    camera_.id.c_str(), it->first);
            }
            if (it->second.record) records.push_back(std::move(*it->second.record));
            it = clips_.erase(it);
        }
    }
    // Written after unlocking, since the sink may be slow or throw.
    for (const auto& record : records) WriteLate(record);
}

void CameraServices::Close() {
    InputEnded(false);
    // Waits with no deadline, so destruction blocks until every clip result has arrived and no
    // callback can reach a destroyed member.
    WaitClips(Clock::time_point::max());
}

void CameraServices::Discard() {
    if (recorder_) recorder_->Discard();
}

}  // namespace weapon_detect
