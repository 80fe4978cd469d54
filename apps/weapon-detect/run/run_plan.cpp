/*
 * Turns the parsed options into what the run will do, before any input is opened or any output is
 * written. CamerasOf merges the command line's per-input values with the config's cameras.
 * CameraPlans then resolves each camera's values, the camera's own before the run's, makes every
 * id unique and collects every output path for the caller's clash checks. ServiceSettings gathers
 * the page, TLS, storage, web hook and discovery settings and refuses a setting whose partner is
 * missing. Nothing here keeps state; beyond the options, only the page-token and engine-precision
 * environment variables are read.
 */
#include "run/run_plan.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include <CLI/CLI.hpp>

#include "config/camera_ids.h"
#include "input/video_source.h"
#include "output/event_message.h"
#include "output/output_file.h"
#include "util/secrets.h"
#include "config/settings_view.h"
#include "config/site_config.h"
#include "store/byte_size.h"

namespace fs = std::filesystem;

namespace weapon_detect {

// Each per-input list is either empty or as long as options.inputs, so index i of each list
// belongs to input i. For example, two inputs with one --camera-id throw before any camera is
// built.
std::vector<CameraConfig> CamerasOf(const Options& options) {
    if (!options.cameraIds.empty() && options.cameraIds.size() != options.inputs.size()) {
        throw CLI::ValidationError("--camera-id", "give one camera id per input");
    }
    if (!options.groundTruths.empty() && options.groundTruths.size() != options.inputs.size()) {
        throw CLI::ValidationError("--ground-truth", "give one ground-truth file per input");
    }
    std::vector<CameraConfig> cameras;
    for (size_t i = 0; i < options.inputs.size(); ++i) {
        CameraConfig camera;
        camera.input = options.inputs[i];
        if (!options.cameraIds.empty()) {
            camera.id = options.cameraIds[i];
            // Inputs count from 1, so the first one reads "--camera-id (input 1)". This origin
            // travels with the id into CameraPlans' id requests.
            camera.idOrigin = "--camera-id (input " + std::to_string(i + 1) + ")";
        }
        if (!options.groundTruths.empty()) camera.groundTruth = options.groundTruths[i];
        cameras.push_back(std::move(camera));
    }
    // Config-file cameras follow the command line's and keep their own ids, ground truth and
    // overrides.
    cameras.insert(cameras.end(), options.cameras.begin(), options.cameras.end());

    // The limit is checked on the merged list, so command-line inputs and config cameras count
    // together.
    if (cameras.size() > kMaxCameras) {
        throw CLI::ValidationError("inputs", "more than " + std::to_string(kMaxCameras) +
                                                 " cameras; run several processes instead");
    }
    // Only the command line's ids are measured here, and only after the count check, so a run that
    // breaks both rules reports the camera count.
    for (const auto& id : options.cameraIds) {
        if (id.size() > kMaxCameraIdBytes) {
            throw CLI::ValidationError("--camera-id", "longer than " + std::to_string(kMaxCameraIdBytes) + " bytes");
        }
    }
    return cameras;
}

namespace {

// The annotated video of one camera: its own, or the run's with the camera's name added
// when there are several cameras; empty for none.
std::string VideoPathFor(const Options& options, const CameraConfig& camera, const std::string& cameraId,
                         size_t cameraCount) {
    // A camera's own video path wins and is never renamed, even with several cameras.
    if (camera.video) return *camera.video;
    if (options.video.empty()) return {};
    fs::path video(options.video);
    // Only the file name is replaced, so the folder is kept. With two cameras, out.mp4 becomes
    // out_X.mp4, where X is FileNameFor of that camera's id.
    if (cameraCount > 1) {
        video.replace_filename(video.stem().string() + "_" + FileNameFor(cameraId) + video.extension().string());
    }
    return video.string();
}

}  // namespace

// Ids are made unique across all cameras before any plan is filled, so plans[i].id is ids[i].
std::vector<CameraPlan> CameraPlans(const Options& options, const std::vector<CameraConfig>& cameras,
                                    std::vector<std::string>& outputs) {
    std::vector<CameraIdRequest> requests;
    for (const CameraConfig& camera : cameras) {
        const bool given = !camera.id.empty();
        // An unset id falls back to DefaultCameraId of the input. Given or derived, the id goes
        // through MaskSecrets first, so ids are compared and used in their masked form.
        requests.push_back({MaskSecrets(given ? camera.id : DefaultCameraId(camera.input)), given, camera.idOrigin});
    }
    const std::vector<std::string> ids = UniqueCameraIds(requests);
    // realtime is optional and only an explicit true allows --loop; when it is unset it would
    // later default per input, and it is still refused here.
    if (options.loop && options.realtime != true) {
        throw CLI::ValidationError("--loop", "needs --realtime (in a site config: loop needs realtime: true)");
    }
    std::vector<CameraPlan> plans(cameras.size());
    // Paths go in a fixed order: records, snapshots, events database, then one video per camera.
    // An output of "-" names no file, so it is left out of the clash checks.
    if (options.output != "-") outputs.push_back(options.output);
    if (!options.snapshots.empty()) outputs.push_back(options.snapshots);
    if (!options.eventsDb.empty()) outputs.push_back(options.eventsDb);
    for (size_t i = 0; i < cameras.size(); ++i) {
        const CameraConfig& camera = cameras[i];
        CameraPlan& s = plans[i];
        s.input = camera.input;
        s.id = ids[i];
        s.models = camera.models.value_or(options.models);
        s.threshold = camera.threshold.value_or(options.threshold);
        s.stride = camera.stride.value_or(options.stride);
        s.maxFrames = options.maxFrames;
        s.snapshotDir = options.snapshots;
        s.quietSeconds = options.quietSeconds;
        // Each camera resolves realtime on its own: when the options leave it unset, a live input
        // (IsLiveInput) runs in real time.
        s.realtime = options.realtime.value_or(IsLiveInput(camera.input));
        s.loop = options.loop;
        s.live.stallSeconds = options.stallSeconds;
        s.live.maxReconnects = options.maxReconnects;
        // This depends on realtime resolved above: 60 seconds for real-time cameras, 0 for the
        // rest, unless statsSeconds is given.
        s.statsSeconds = options.statsSeconds.value_or(s.realtime ? 60.0 : 0.0);
        // An absent ground truth becomes the empty string.
        s.groundTruth = camera.groundTruth.value_or("");
        s.areas = camera.areas;
        s.videoPath = VideoPathFor(options, camera, s.id, cameras.size());
        if (!s.videoPath.empty()) outputs.push_back(s.videoPath);
    }
    return plans;
}

namespace {

// The page's certificate and key: both or neither, and only for a page.
void TlsSettings(const Options& options, SiteServiceSettings& s) {
    // A single file given alone is refused, and the error names the flag that was given. For
    // example, a cert without a key reports that --tls-cert needs --tls-key.
    if (options.tlsCert.empty() != options.tlsKey.empty()) {
        const bool noKey = options.tlsKey.empty();
        throw CLI::ValidationError(noKey ? "--tls-cert" : "--tls-key",
                                   std::string("needs ") + (noKey ? "--tls-key" : "--tls-cert") +
                                       " (in a site config: http.tls-cert and http.tls-key go together)");
    }
    // Only a full pair reaches this check, since a lone cert or key threw above.
    if (!options.tlsCert.empty() && options.http.empty()) {
        throw CLI::ValidationError("--tls-cert", "needs --http (in a site config: http.tls-cert needs http.address)");
    }
    s.tlsCert = options.tlsCert;
    s.tlsKey = options.tlsKey;
}

// The bounds of the snapshot folder (store/retention.h); they need that folder.
void StorageSettings(const Options& options, SiteServiceSettings& s) {
    RetentionSettings& r = s.retention;
    r.folder = options.snapshots;
    r.retainDays = options.retainDays;
    // One loop handles both byte sizes; each tuple holds the flag for messages, the option's text
    // and the field it sets. An empty text leaves the field as it was, and text that ParseByteSize
    // rejects becomes a ValidationError quoting the flag and the text.
    for (const auto& [flag, text, bytes] : {std::tuple{"--max-storage", &options.maxStorage, &r.maxBytes},
                                            std::tuple{"--min-free", &options.minFree, &r.minFree}}) {
        if (text->empty()) continue;
        try {
            *bytes = ParseByteSize(*text);
        } catch (const std::invalid_argument& e) {
            throw CLI::ValidationError(flag, *text + ": " + e.what());
        }
    }
    if (r.any() && options.snapshots.empty()) {
        // The error names the first bound that is set, in this order: retain days, max storage,
        // min free. For example, --max-storage with --min-free and no --snapshots reports
        // --max-storage.
        const char* flag = r.retainDays > 0 ? "--retain-days" : r.maxBytes > 0 ? "--max-storage" : "--min-free";
        throw CLI::ValidationError(flag, "needs --snapshots, the folder it bounds (in a site config: snapshots)");
    }
}

}  // namespace

std::string EnginePrecisionAskedFor(const Options& options) {
    if (!options.enginePrecision.empty()) return options.enginePrecision;
    // Hosts other than this one set the engine's arithmetic by its environment variable; it
    // is read here the same way (a value the engine refuses fails every load anyway).
    const char* environment = std::getenv("ZRV_ENGINE_PRECISION");
    // An empty variable counts as unset and falls through to the default.
    if (environment && *environment) return environment;
    return kEngineDefaultPrecision;
}

// The checks run in this order, which decides which refusal the user sees first: TLS, discovery,
// keep-serving, storage, then the web hook count.
SiteServiceSettings ServiceSettings(const Options& options) {
    SiteServiceSettings s;
    s.http = options.http;
    TlsSettings(options, s);
    // The token comes only from the environment; while the variable is unset, s.token keeps its
    // default.
    if (const char* token = std::getenv("WEAPON_DETECT_HTTP_TOKEN")) s.token = token;
    s.users = options.users;
    s.sessionHours = options.sessionHours;
    s.config = EffectiveSettings(options);
    s.webhooks = options.webhooks;
    s.clips = !options.noClips;
    s.clipBefore = options.clipBefore;
    s.clipAfter = options.clipAfter;
    s.liveFps = options.liveFps;
    s.enginePrecision = EnginePrecisionAskedFor(options);
    s.discovery = options.mqttDiscovery;
    s.discoveryPrefix = options.mqttDiscoveryPrefix;
    // CheckPublicUrl's result is what gets stored, not the option's text.
    if (!options.publicUrl.empty()) s.publicUrl = CheckPublicUrl(options.publicUrl);
    // The event history lives with the run's other outputs: the snapshots and clips it names,
    // else the records.
    if (!options.eventsDb.empty()) {
        s.eventsDb = options.eventsDb;
    } else if (!options.snapshots.empty()) {
        // With --snapshots /data/snaps the file is /data/snaps/events.db. With only -o
        // /data/out.jsonl it is /data/events.db, and with a bare -o out.jsonl it is a relative
        // events.db. With -o - and neither of the others it stays empty.
        s.eventsDb = (fs::path(options.snapshots) / "events.db").string();
    } else if (options.output != "-") {
        s.eventsDb = (fs::path(options.output).parent_path() / "events.db").string();
    }
    // A setting that only works with another is refused without it, from the command line
    // or the site config alike: silently doing nothing would look like it works.
    if (s.discovery && options.mqtt.empty()) {
        throw CLI::ValidationError("--mqtt-discovery",
                                   "needs --mqtt (in a site config: mqtt.discovery needs mqtt.host)");
    }
    if (options.keepServing && options.http.empty()) {
        throw CLI::ValidationError("--keep-serving", "needs --http (in a site config: keep-serving needs http)");
    }
    StorageSettings(options, s);
    // A thread per web hook: a bounded number of them.
    if (s.webhooks.size() > WebhookSender::kMaxHooks) {
        throw CLI::ValidationError("--webhook", "at most " + std::to_string(WebhookSender::kMaxHooks) +
                                                    " web hooks, not " + std::to_string(s.webhooks.size()));
    }
    return s;
}

}  // namespace weapon_detect
