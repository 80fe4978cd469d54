/*
 * Holds the live side of the event history. Update folds each alarm phase for one (camera, first
 * frame) key into a StoredEvent kept in current_, inserts or saves it in the store, keeps its
 * thumbnail and tells the listener. ClipDone later settles the clip state and drops the entry once
 * the event is no longer open. SetDelivery and Ack write to the store first, then copy the change
 * into any event still held, so that copy carries it when it is saved again. Reads ask the store
 * without the lock and take it only to attach thumbnails and full paths.
 */
#include "store/event_table.h"

#include <cmath>
#include <cstdio>

#include "output/records.h"
#include "util/utc_time.h"

namespace weapon_detect {
namespace {

// An absent value becomes JSON null, so the key stays in the object instead of being dropped.
nlohmann::ordered_json OptionalMs(const std::optional<long long>& ms) {
    return ms ? nlohmann::ordered_json(*ms) : nlohmann::ordered_json();
}

// Like OptionalMs, but formatted as UTC text; an absent time is null.
nlohmann::ordered_json OptionalUtc(const std::optional<long long>& ms) {
    return ms ? nlohmann::ordered_json(FormatUtc(*ms)) : nlohmann::ordered_json();
}

// An empty stored path means no file, shown as null.
nlohmann::ordered_json OptionalText(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
}

}  // namespace

nlohmann::ordered_json EventEntry::Json() const {
    const StoredEvent& e = event;
    // Every link of the event hangs off this path, e.g. id 42 gives "/api/events/42/snapshot".
    const std::string base = "/api/events/" + std::to_string(e.id);
    nlohmann::ordered_json deliveries = nlohmann::ordered_json::array();
    for (const DeliveryState& d : e.deliveries) {
        deliveries.push_back(
            {{"channel", d.channel}, {"state", d.state}, {"attempts", d.attempts}, {"error", d.error}});
    }
    // The confidence is rounded to four decimals: 0.876543 gives 8765.43, rounded to 8765, then
    // 0.8765. The snapshot and thumbnail links are always present; the clip link is present only
    // once clip_state is "ready".
    return {{"id", e.id},
            {"camera", e.camera},
            {"class_name", e.className},
            {"best_confidence", std::round(e.bestConfidence * 10000) / 10000},
            {"state", e.state},
            {"phase", e.phase},
            {"start_ms", e.startMs},
            {"start_utc", FormatUtc(e.startMs)},
            {"end_ms", OptionalMs(e.endMs)},
            {"end_utc", OptionalUtc(e.endMs)},
            {"updated_ms", e.updatedMs},
            {"start_time", Seconds(e.startTime)},
            {"end_time", Seconds(e.endTime)},
            {"first_frame", e.firstFrame},
            {"last_frame", e.lastFrame},
            {"detections", e.detections},
            {"snapshot", base + "/snapshot"},
            {"thumbnail", base + "/thumbnail"},
            {"clip", e.clipState == "ready" ? nlohmann::ordered_json(base + "/clip") : nlohmann::ordered_json()},
            {"clip_state", e.clipState},
            {"files", {{"snapshot", OptionalText(e.snapshot)}, {"clip", OptionalText(e.clip)}}},
            {"acknowledged_ms", OptionalMs(e.acknowledgedMs)},
            {"acknowledged_utc", OptionalUtc(e.acknowledgedMs)},
            {"acknowledged_by",
             e.acknowledgedBy ? nlohmann::ordered_json(*e.acknowledgedBy) : nlohmann::ordered_json()},
            {"deliveries", std::move(deliveries)},
            {"zones", e.zones},
            {"files_removed_ms", OptionalMs(e.filesRemovedMs)},
            {"files_removed_utc", OptionalUtc(e.filesRemovedMs)}};
}

// A null store is replaced by EventStore(""), which the header describes as in memory for this run
// only.
EventTable::EventTable(std::unique_ptr<EventStore> store, size_t thumbnails)
    : store_(store ? std::move(store) : std::make_unique<EventStore>("")), thumbnailCapacity_(thumbnails) {}

void EventTable::SetListener(Listener listener) {
    const std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

// Reads thumbnails_, so callers hold mutex_. Every caller in this file does. Stored names are
// turned into full paths by the store.
EventEntry EventTable::Entry(StoredEvent event) const {
    EventEntry entry;
    if (const auto found = thumbnails_.find(event.id); found != thumbnails_.end()) entry.thumbnail = found->second;
    entry.snapshotPath = store_->FullPath(event.snapshot);
    entry.clipPath = store_->FullPath(event.clip);
    entry.event = std::move(event);
    return entry;
}

// Called with mutex_ held, so listeners see changes in commit order and must not re-enter the
// table.
void EventTable::Committed(const char* type, const StoredEvent& event) {
    if (!listener_) return;
    listener_(type, Entry(event).Json());
}

// storeFailures_ is atomic, so storeFailures() reads it without the lock.
void EventTable::Failed(const std::exception& e) {
    // Said each time: a full disk is rare and each event missing from the history matters.
    ++storeFailures_;
    std::fprintf(stderr, "weapon-detect: the event history is incomplete: %s\n", e.what());
}

// A null thumbnail or a capacity of 0 keeps nothing. Past capacity, the smallest ids are erased:
// with 500 kept, a 501st removes the lowest id.
void EventTable::KeepThumbnail(long long id, Jpeg thumbnail) {
    if (!thumbnail || thumbnailCapacity_ == 0) return;
    thumbnails_[id] = std::move(thumbnail);
    while (thumbnails_.size() > thumbnailCapacity_) thumbnails_.erase(thumbnails_.begin());
}

// Only the first call for a key sets the start time, the first frame and the clip path. A clipPath
// passed later is ignored. The clip starts as "recording" when a path is given, otherwise "none".
long long EventTable::Update(const std::string& camera, const AlarmEvent& event, const char* phase, Jpeg thumbnail,
                             const std::string& snapshotPath, const std::string& clipPath) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const long long now = NowMs();
    const std::string what = phase;
    auto [it, added] = current_.try_emplace({camera, event.firstFrame});
    StoredEvent& e = it->second;
    if (added) {
        e.camera = camera;
        e.startMs = now;
        e.firstFrame = event.firstFrame;
        e.clip = store_->Stored(clipPath);
        e.clipState = clipPath.empty() ? "none" : "recording";
    }
    e.phase = what;
    e.className = event.className;
    e.bestConfidence = event.bestConfidence;
    e.startTime = event.startTime;
    e.endTime = event.endTime;
    e.lastFrame = event.lastFrame;
    e.detections = event.detections;
    e.zones = event.zones;
    e.updatedMs = now;
    // A later phase without a snapshot keeps the one already stored.
    if (!snapshotPath.empty()) e.snapshot = store_->Stored(snapshotPath);
    // The end time is derived from the stream's span. With startMs 1000000, startTime 3.2 and
    // endTime 7.45, the span is 4.25 s, so endMs is 1004250. A negative span is clamped to 0.
    if (what == "end") {
        e.state = "ended";
        // The last detection, by the stream's clock from the start.
        e.endMs = e.startMs + std::llround(std::max(0.0, event.endTime - event.startTime) * 1000);
    }
    try {
        // An id of 0 means not stored yet. A refused insert leaves it 0, so the next Update tries
        // Insert again.
        if (e.id == 0) {
            e.id = store_->Insert(e);
        } else {
            store_->Save(e);
        }
    } catch (const std::exception& error) {
        Failed(error);
        const long long id = e.id;
        // Even on failure, an ended event is dropped unless its clip still records. The returned
        // id is 0 when the event was never inserted.
        if (what == "end" && e.clipState != "recording") current_.erase(it);
        return id;
    }
    const long long id = e.id;
    // The thumbnail and the listener follow only a successful commit.
    KeepThumbnail(id, std::move(thumbnail));
    Committed("event", e);
    // An ended event whose clip still records stays held so that ClipDone can find it. All others
    // at their end are dropped.
    if (what == "end" && e.clipState != "recording") current_.erase(it);
    return id;
}

void EventTable::ClipDone(const std::string& camera, long long firstFrame, bool ok, const std::string& path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = current_.find({camera, firstFrame});
    // The key may already be gone, or may never have been updated; the report is then ignored.
    if (found == current_.end()) return;
    StoredEvent& e = found->second;
    e.clipState = ok ? "ready" : "failed";
    // A success without a path keeps the path stored at the start. A failure clears it, so no file
    // is linked.
    if (ok && !path.empty()) e.clip = store_->Stored(path);
    if (!ok) e.clip.clear();
    e.updatedMs = NowMs();
    try {
        // An event the store never accepted (id 0) is neither saved nor announced.
        if (e.id != 0) {
            store_->Save(e);
            Committed("event", e);
        }
    } catch (const std::exception& error) {
        Failed(error);
    }
    // An event still open stays held, now with a settled clip state, so its end Update erases it.
    if (e.state != "open") current_.erase(found);
}

void EventTable::SetDelivery(long long eventId, const std::string& channel, const std::string& state, int attempts,
                             const std::string& error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const DeliveryState delivery{channel, state, attempts, error};
    try {
        // When the store returns false, the held copy is left as it is.
        if (!store_->SetDelivery(eventId, delivery)) return;
    } catch (const std::exception& e) {
        Failed(e);
        return;
    }
    // current_ is keyed by camera and frame, not by id, so every entry is checked. A channel
    // already listed is replaced in place; a new one is appended.
    for (auto& [key, e] : current_) {
        if (e.id != eventId) continue;
        bool replaced = false;
        for (DeliveryState& d : e.deliveries) {
            if (d.channel == channel) {
                d = delivery;
                replaced = true;
            }
        }
        if (!replaced) e.deliveries.push_back(delivery);
    }
}

std::optional<EventEntry> EventTable::Ack(long long id, const std::string& by) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The store returns the event with its kept acknowledgement, or nothing for an unknown id.
    std::optional<StoredEvent> e = store_->Ack(id, by, NowMs());
    if (!e) return std::nullopt;
    // An open event's next update carries its acknowledgement too.
    for (auto& [key, open] : current_) {
        if (open.id != id) continue;
        open.acknowledgedMs = e->acknowledgedMs;
        open.acknowledgedBy = e->acknowledgedBy;
    }
    Committed("ack", *e);
    return Entry(std::move(*e));
}

std::vector<EventEntry> EventTable::Newest(size_t limit) const {
    EventQuery q;
    // Capped at 2^20 (1048576) so the cast to int cannot overflow.
    q.limit = static_cast<int>(std::min<size_t>(limit, 1 << 20));
    return Query(q).events;
}

EventEntryPage EventTable::Query(const EventQuery& query) const {
    // The store query runs outside mutex_, so a slow query does not hold up updates. The lock
    // covers only attaching thumbnails.
    EventPage page = store_->Query(query);
    const std::lock_guard<std::mutex> lock(mutex_);
    EventEntryPage entries;
    entries.nextBefore = page.nextBefore;
    entries.total = page.total;
    for (StoredEvent& e : page.events) entries.events.push_back(Entry(std::move(e)));
    return entries;
}

std::vector<EventEntry> EventTable::Unfinished(size_t limit) const {
    std::vector<StoredEvent> events = store_->Unfinished(static_cast<int>(std::min<size_t>(limit, 1 << 20)));
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<EventEntry> entries;
    for (StoredEvent& e : events) entries.push_back(Entry(std::move(e)));
    return entries;
}

std::optional<EventEntry> EventTable::Find(long long id) const {
    std::optional<StoredEvent> e = store_->Find(id);
    if (!e) return std::nullopt;
    const std::lock_guard<std::mutex> lock(mutex_);
    return Entry(std::move(*e));
}

// Counted by the store, so it includes events of earlier runs.
long long EventTable::total() const { return store_->Count(); }

}  // namespace weapon_detect
