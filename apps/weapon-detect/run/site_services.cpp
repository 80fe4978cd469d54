/*
 * Builds and tears down the services all cameras share: the event store, the web page and its live
 * feed, web hooks, MQTT discovery and state, and snapshot-folder retention. The constructor opens
 * the store first. Then, for each worker, it makes a CameraStatus (with a page only) and a
 * CameraServices wired to the store, hooks, MQTT and the worker's records writer, and attaches it
 * to that worker. Retention is started and the web server made only after every camera exists.
 * Close waits for each camera's clips. The destructor drains the feed, detaches the delivery
 * callbacks and stops the server before closing the cameras.
 */
#include "run/site_services.h"

#include <sys/resource.h>

#include <cmath>
#include <cstdio>

#include "config/addresses.h"
#include "output/mqtt_discovery.h"

namespace weapon_detect {
namespace {

// An empty path still makes a store; the warning is the only sign that the history will not
// outlast the run.
std::unique_ptr<EventStore> OpenEventStore(const std::string& path) {
    if (path.empty()) {
        std::fprintf(stderr,
                     "weapon-detect: the event history is kept in memory for this run only (no snapshot folder, "
                     "-o file or --events-db)\n");
    }
    return std::make_unique<EventStore>(path);
}

// A page others can reach is said to be open when nothing is asked for, and to carry its
// passwords and session cookies in clear text without TLS.
void WarnOpenPage(const WebSettings& web) {
    // A loopback host gets no warning. Otherwise at most one warning is printed: no token and no
    // users, or else no TLS, where the message names passwords when users are set and the token
    // otherwise.
    if (WebServer::IsLoopback(web.host)) return;
    if (web.token.empty() && web.users.empty()) {
        std::fprintf(stderr,
                     "weapon-detect: the page on %s is open to the network without a token or users "
                     "(set WEAPON_DETECT_HTTP_TOKEN, or give http.users in a site config)\n",
                     web.host.c_str());
    } else if (!web.tls()) {
        std::fprintf(stderr,
                     "weapon-detect: the page on %s asks for %s, but without TLS they cross the network "
                     "in clear text, as do the session cookies (serve it with TLS or behind a reverse proxy "
                     "that has it)\n",
                     web.host.c_str(), web.users.empty() ? "the token" : "passwords");
    }
}

}  // namespace

// Clips alone ask for the services only when there is a snapshot folder; each other setting asks
// on its own.
bool SiteServices::Wanted(const SiteServiceSettings& settings, bool snapshots, bool mqtt) {
    return !settings.http.empty() || !settings.webhooks.empty() || (settings.clips && snapshots) || mqtt ||
           settings.retention.any();
}

SiteServices::SiteServices(const SiteServiceSettings& settings,
                           const std::vector<std::unique_ptr<StreamWorker>>& workers, MqttPublisher* mqtt)
    : mqtt_(mqtt),
      health_(settings.health),
      enginePrecision_(settings.enginePrecision),
      events_(OpenEventStore(settings.eventsDb)) {
    // Without a page, web stays at its defaults; the page fields are filled only in the branch
    // below.
    WebSettings web;
    if (!settings.http.empty()) {
        const HostPort address = ParseHttpAddress(settings.http);
        web.host = address.host;
        web.port = address.port;
        web.token = settings.token;
        web.tlsCert = settings.tlsCert;
        web.tlsKey = settings.tlsKey;
        web.users = settings.users;
        // Hours become whole seconds, rounded: 12.5 hours is 45000 seconds.
        web.sessionLifetime = std::chrono::seconds(std::lround(settings.sessionHours * 3600));
        web.config = settings.config;
        // This is set only when delivery health exists. The lambda captures this, and the
        // destructor resets server_ before this object goes away.
        if (health_) web.deliveries = [this] { return health_->Json(); };
        WarnOpenPage(web);
        // Many clients at once are many descriptors; take what the system allows.
        rlimit files{};
        // Only the soft limit is raised, up to the hard one. A failing getrlimit or setrlimit
        // leaves the limit as it was, and no error is raised.
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
    }
    // Each event message's outcome per channel, kept with the event.
    SetDeliveryOutcome([this](long long id, const std::string& channel, const std::string& state, int attempts,
                              const std::string& error) { events_.SetDelivery(id, channel, state, attempts, error); });
    if (!settings.webhooks.empty()) webhooks_ = std::make_unique<WebhookSender>(settings.webhooks, health_);

    // Made before the cameras, whose clips and snapshots ask it; started once they are there.
    if (settings.retention.any()) retention_ = std::make_unique<Retention>(settings.retention, events_.store());
    std::vector<std::string> ids, inputs;
    std::vector<const CameraStatus*> statuses;
    // All inputs are gathered in a first pass so each camera's settings carry the full list, not
    // only the inputs before it.
    for (const auto& worker : workers) inputs.push_back(worker->plan().input);
    for (const auto& worker : workers) {
        const CameraPlan& plan = worker->plan();
        ids.push_back(plan.id);
        CameraStatus* status = nullptr;
        if (!settings.http.empty()) {
            // statuses.size() before the push is this camera's index among the statuses. statuses_
            // owns them, and statuses lends raw pointers to the server. With a page, statuses_
            // lines up with cameras_, which MoreMetrics indexes together.
            statuses_.push_back(
                std::make_unique<CameraStatus>(plan, worker->progress(), statuses.size(), settings.liveFps, &viewers_));
            status = statuses_.back().get();
            status->SetListener([this](const CameraStatus& camera) { feed_.Publish("camera", camera.Json()); });
            statuses.push_back(status);
        }
        CameraServiceSettings c;
        c.clips.clips = settings.clips;
        c.clips.beforeSeconds = settings.clipBefore;
        c.clips.afterSeconds = settings.clipAfter;
        c.inputs = inputs;
        c.publicUrl = settings.publicUrl;
        if (Retention* r = retention_.get()) {
            // These callbacks keep the raw Retention pointer; retention_ is owned by this object.
            c.clips.mayStart = [r] { return r->ClipRefusal(); };
            c.snapshotRefusal = [r] { return r->SnapshotRefusal(); };
            c.eventEnded = [r] { r->EventEnded(); };
        }
        JsonLinesWriter& records = worker->records();
        // The event table is there without the page too: it gives the events their ids.
        cameras_.push_back(std::make_unique<CameraServices>(plan, std::move(c), status, &events_, webhooks_.get(), mqtt,
                                                            [&records](const nlohmann::ordered_json& record) {
                                                                records.Write(record);
                                                            }));
        worker->Attach(cameras_.back().get());
    }
    if (retention_) {
        // Set before the server is made below, so the page receives it in web; Start waits until
        // every camera's callbacks are in place.
        web.storage = [this] { return retention_->Json(); };
        retention_->Start();
    }
    if (!settings.http.empty()) {
        // The feed gets events and delivery changes only with a page, since only the server is
        // given the feed.
        events_.SetListener(
            [this](const std::string& type, const nlohmann::ordered_json& event) { feed_.Publish(type, event); });
        SetDeliveryListener(
            [this](const std::string& type, const nlohmann::ordered_json& channel) { feed_.Publish(type, channel); });
        server_ = std::make_unique<WebServer>(
            web, events_, statuses, [this](MetricsText& m) { MoreMetrics(m); }, feed_);
        // The watch calls into server_, and the destructor resets it before server_.
        if (web.tls()) tlsReload_ = std::make_unique<ReloadWatch>([this] { server_->ReloadTls(); });
    }
    if (mqtt && settings.discovery) {
        DiscoveryInfo info;
        // A public URL P becomes P with a trailing slash; without one, the page's own url() is
        // used.
        info.configurationUrl = settings.publicUrl.empty() ? url() : settings.publicUrl + "/";
        for (const RetainedMessage& m : DiscoveryConfigs(settings.discoveryPrefix, mqtt->topicPrefix(), ids, info)) {
            mqtt->PublishRetained(m.topic, m.payload);
        }
    }
    if (mqtt) {
        // Files are there from the start; live cameras say so themselves once connected.
        for (const auto& worker : workers) {
            // Real-time cameras are skipped here; every other camera is marked online at once.
            if (!worker->plan().realtime) mqtt->PublishState(worker->plan().id, "online");
        }
    }
}

// The order is: close the feed, wait up to kFeedDrain for it to empty, detach the health callbacks
// that capture this, stop the TLS watch, then the server, then close every camera.
SiteServices::~SiteServices() {
    feed_.Close();
    // Closing the server drops its connections with whatever they had not yet sent.
    feed_.WaitEmpty(std::chrono::steady_clock::now() + kFeedDrain);
    // The senders outlive this object: nothing of it is called from here on.
    if (health_) {
        health_->SetListener({});
        health_->SetOutcomeSink({});
    }
    tlsReload_.reset();
    server_.reset();
    Close();
}

void SiteServices::SetDeliveryListener(DeliveryHealth::Listener listener) {
    if (health_) health_->SetListener(std::move(listener));
}

void SiteServices::SetDeliveryOutcome(DeliveryOutcome outcome) {
    if (health_) health_->SetOutcomeSink(std::move(outcome));
}

void SiteServices::Close() {
    for (auto& camera : cameras_) camera->Close();
}

// Returns false when any camera's clips had to be given up. Until a stop is seen, it waits for
// each camera in turn without a deadline. From the first stop on, clips are hurried to end by now
// plus StopGrace, and any still unfinished after a further kGiveUpAfter are given up.
bool SiteServices::Close(const std::atomic<bool>& stop) {
    using Clock = CameraServices::Clock;
    for (auto& camera : cameras_) camera->InputEnded(stop);
    auto giveUpAt = Clock::time_point::max();
    auto stopped = [&] {
        // This runs only once: after the first stop, giveUpAt is no longer max, so later calls
        // return at once.
        if (!stop || giveUpAt != Clock::time_point::max()) return;
        const auto hurryAt = Clock::now() + CameraServices::StopGrace();
        for (auto& camera : cameras_) camera->HurryClips(hurryAt);
        giveUpAt = hurryAt + kGiveUpAfter;
    };
    bool all = true;
    for (auto& camera : cameras_) {
        // A stop may come while the clips of a normal end are being made: looked at often.
        for (;;) {
            stopped();
            // Each wait lasts at most 100 ms, so a stop raised meanwhile is seen. True means this
            // camera's clips are done.
            if (camera->WaitClips(std::min(giveUpAt, Clock::now() + std::chrono::milliseconds(100)))) break;
            if (Clock::now() >= giveUpAt) {
                camera->GiveUpClips();
                all = false;
                break;
            }
        }
    }
    return all;
}

long long SiteServices::clipsLost() const {
    long long lost = 0;
    // Lost records are summed with lost clips into one count.
    for (const auto& camera : cameras_) lost += camera->clipsLost() + camera->recordsLost();
    return lost;
}

void SiteServices::Discard() {
    for (auto& camera : cameras_) camera->Discard();
}

// The engine sample is a constant 1 that carries the precision as a label. The per-camera families
// take their camera id from statuses_[i].
void SiteServices::MoreMetrics(MetricsText& m) const {
    m.Family("weapon_detect_engine_info", "gauge",
             "The engine's arithmetic as asked for (--engine-precision, else ZRV_ENGINE_PRECISION, else the "
             "engine's default): f32, bf16, f16 or auto.");
    m.Sample("weapon_detect_engine_info", {{"precision", enginePrecision_}}, 1.0);
    if (health_) health_->Metrics(m);
    if (retention_) retention_->Metrics(m);
    m.Family("weapon_detect_clip_frames_dropped_total", "counter",
             "Frames the clip recorder could not take in time (the clip repeats the frame before).");
    for (size_t i = 0; i < cameras_.size(); ++i) {
        // A camera without a clip recorder reports 0 here and for the pre-roll bytes.
        const ClipRecorder* r = cameras_[i]->recorder();
        m.Sample("weapon_detect_clip_frames_dropped_total", {{"camera", statuses_[i]->id()}},
                 r ? static_cast<double>(r->dropped()) : 0.0);
    }
    m.Family("weapon_detect_clips_written_total", "counter", "Event clips written whole.");
    for (size_t i = 0; i < cameras_.size(); ++i) {
        m.Sample("weapon_detect_clips_written_total", {{"camera", statuses_[i]->id()}},
                 static_cast<double>(cameras_[i]->clipsWritten()));
    }
    m.Family("weapon_detect_clips_failed_total", "counter",
             "Event clips lost: not written, or not whole (the run ends with status 1).");
    for (size_t i = 0; i < cameras_.size(); ++i) {
        m.Sample("weapon_detect_clips_failed_total", {{"camera", statuses_[i]->id()}},
                 static_cast<double>(cameras_[i]->clipsLost()));
    }
    m.Family("weapon_detect_clips_skipped_total", "counter",
             "Events that got no clip because the most clips were being made at once.");
    for (size_t i = 0; i < cameras_.size(); ++i) {
        m.Sample("weapon_detect_clips_skipped_total", {{"camera", statuses_[i]->id()}},
                 static_cast<double>(cameras_[i]->clipsSkipped()));
    }
    m.Family("weapon_detect_preroll_bytes", "gauge", "Bytes of JPEG frames held in the camera's pre-roll ring.");
    for (size_t i = 0; i < cameras_.size(); ++i) {
        const ClipRecorder* r = cameras_[i]->recorder();
        m.Sample("weapon_detect_preroll_bytes", {{"camera", statuses_[i]->id()}},
                 r ? static_cast<double>(r->ringBytes()) : 0.0);
    }
    m.Family("weapon_detect_event_store_failures_total", "counter",
             "Event changes the event history could not record (the run ends with status 1).");
    m.Sample("weapon_detect_event_store_failures_total", {}, static_cast<double>(events_.storeFailures()));
    if (mqtt_) {
        m.Family("weapon_detect_mqtt_queue_length", "gauge", "MQTT messages waiting or not yet acknowledged.");
        m.Sample("weapon_detect_mqtt_queue_length", {}, static_cast<double>(mqtt_->pending()));
        m.Family("weapon_detect_mqtt_dropped_total", "counter", "MQTT messages dropped from a full queue.");
        m.Sample("weapon_detect_mqtt_dropped_total", {}, static_cast<double>(mqtt_->dropped()));
        m.Family("weapon_detect_mqtt_connected", "gauge", "1 while connected to the broker.");
        // The connection state is reported as 1 or 0.
        m.Sample("weapon_detect_mqtt_connected", {}, mqtt_->connected() ? 1 : 0);
    }
    if (webhooks_) {
        m.Family("weapon_detect_webhook_queue_length", "gauge", "Events waiting for the web hooks.");
        m.Sample("weapon_detect_webhook_queue_length", {}, static_cast<double>(webhooks_->queued()));
        m.Family("weapon_detect_webhook_delivered_total", "counter", "Events the web hooks took.");
        m.Sample("weapon_detect_webhook_delivered_total", {}, static_cast<double>(webhooks_->delivered()));
        m.Family("weapon_detect_webhook_failures_total", "counter", "Failed attempts to deliver to a web hook.");
        m.Sample("weapon_detect_webhook_failures_total", {}, static_cast<double>(webhooks_->failures()));
        m.Family("weapon_detect_webhook_dropped_total", "counter", "Events dropped from a full web hook queue.");
        m.Sample("weapon_detect_webhook_dropped_total", {}, static_cast<double>(webhooks_->dropped()));
        m.Family("weapon_detect_webhook_refused_total", "counter",
                 "Events a web hook refused for good (a 4xx other than 408, 425 and 429, too many redirects).");
        m.Sample("weapon_detect_webhook_refused_total", {}, static_cast<double>(webhooks_->refused()));
    }
}

}  // namespace weapon_detect
