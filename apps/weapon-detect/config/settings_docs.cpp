/*
 * Holds the hand-written Markdown tables that --help-markdown prints: one for the command-line
 * options, one for the site config keys and one for the storage settings. Each row names the
 * settings it documents by the form Setting::Flag() returns, a long flag or the positional inputs,
 * and gives one cell per column header. The cells mix literal Markdown with ${...} markers. A row
 * with an empty flag list documents something that is not a setting. DocTables builds the three
 * tables once and returns them in a fixed order.
 */
#include "config/settings_docs.h"

namespace weapon_detect {
namespace {

// `weapon-detect --help-markdown: options`, the table of every option.
DocTable OptionsTable() {
    // Names every setting of the table, each in its own row or in a shared one, as with --tls-cert
    // and --tls-key, plus the --hash-password command. Its row order is its own rather than
    // Settings() order, so --ground-truth comes after --camera-id here. Rows whose default is not
    // one plain value, such as --models, --module, --realtime or --engine-threads, write the
    // default out as text instead of using ${default}. The note "(all)" beside the --max-frames
    // default matches that setting's help, "0: all". A new setting needs a row here too for this
    // table to stay complete.
    return {
        "options",
        {"option", "default", "what"},
        DocTable::Covers::kAll,
        {
            {{"inputs"}, {"${option}", "", "video files, image sequences (`frames/%04d.png`), camera indices or URLs"}},
            {{"--config"},
             {"${option FILE}", "",
              "site config file (YAML): cameras, outputs, MQTT; options given on the command line override it"}},
            {{"--demo"}, {"${option}", "", "run the synthetic demo scene; takes no input"}},
            {{"--camera-id"},
             {"${option ID}", "from the input",
              "camera id per input, in input order, one per occurrence; no control characters (above)"}},
            {{"--ground-truth"}, {"${option FILE}", "", "labelled boxes per input, in input order (below)"}},
            {{"--models"},
             {"${option DIR}",
              "the demo models (`share/zrv-weapon-detection/models/demo` relative to the program's prefix)",
              "model folder"}},
            {{"--threshold"}, {"${option T}", "${default}", "detection score threshold, ${range}"}},
            {{"--module"},
             {"${option FILE}",
              "`libZRVCustomWeaponDetection.so` beside the program, else in the prefix's library folder",
              "plug-in module to load"}},
            {{"--load-engine-on-create"},
             {"${option}", "${default}", "ask the engine to prepare the models while loading"}},
            {{"--optimize"}, {"${option}", "${default}", "optimise (warm up) the models after loading"}},
            {{"--stride"}, {"${option N}", "${default}", "analyse every N-th frame (${range})"}},
            {{"--max-frames"}, {"${option N}", "${default} (all)", "read at most N frames per input"}},
            {{"--output"},
             {"${option FILE}", "${default} (standard output; demo: `<output-dir>/detections.jsonl`)",
              "JSON Lines output"}},
            {{"--video"},
             {"${option FILE}", "none (demo: `<output-dir>/annotated.mp4`)",
              "annotated video, `.mp4` or `.avi`; with several inputs the camera id is added to the name; a live "
              "camera's plays at its measured rate ([Live inputs](#live-inputs))"}},
            {{"--snapshots"},
             {"${option DIR}", "none (demo: `<output-dir>/snapshots`)",
              "JPEG snapshot of every alarm event, and its clip"}},
            {{"--output-dir"}, {"${option DIR}", "${default}", "folder for the demo's outputs"}},
            {{"--quiet-time"},
             {"${option S}", "${default}", "seconds without a detection that end an alarm event (${range})"}},
            {{"--quiet"}, {"${option}", "${default}", "no progress line and no summary"}},
            {{"--opencv-threads"},
             {"${option N}", "OpenCV's choice",
              "worker threads of OpenCV's parallel loops, shared by all cameras (1 runs them on the calling "
              "thread)"}},
            {{"--engine-threads"},
             {"${option N}", "every physical core",
              "CPU threads of the inference runtime, shared by all cameras and both models; the same as "
              "`ZRV_ENGINE_THREADS` for other hosts"}},
            {{"--engine-precision"},
             {"${option P}", "`f32`",
              "the runtime's arithmetic: `f32` (32-bit floats), `bf16` (bfloat16), `f16` (16-bit floats; where the "
              "CPU has no 16-bit float unit the runtime uses bfloat16 or f32) or `auto` (the runtime's choice for "
              "the CPU: bfloat16 where it has a bfloat16 unit, else f32, so never slower than `f32`); the same as "
              "`ZRV_ENGINE_PRECISION` for other hosts, which it overrides; any other value is refused (status 2) "
              "with one line naming `engine-precision` and the values it takes. `/metrics` shows it as "
              "`weapon_detect_engine_info{precision=\"…\"} 1`, and each model's load line the precision the "
              "compiled model really runs. What each costs in speed and boxes: "
              "[benchmarks.md](benchmarks.md#precision)"}},
            {{"--realtime"},
             {"${option}", "realtime for camera indices and URLs, not for files",
              "newest frame only with reconnection, or every frame in order; `--realtime` plays a file at its own "
              "frame rate, once"}},
            {{"--loop"},
             {"${option}", "${default}",
              "with `--realtime`: play a file again from its start each time it ends, until stopped (refused "
              "without `--realtime`)"}},
            {{"--append"},
             {"${option}", "append for `--config` runs, replace otherwise",
              "add records to the end of an existing `-o` file as they come, or replace it when the run ends"}},
            {{"--stall-timeout"},
             {"${option S}", "${default}", "seconds without a frame after which a live input is reopened (${range})"}},
            {{"--max-reconnects"},
             {"${option N}", "${default} (never give up)",
              "failed reconnections in a row after which a live input gives up"}},
            {{"--stats-interval"},
             {"${option S}", "60 for live inputs, none for files",
              "seconds between stats records per camera (0: none)"}},
            {{"--mqtt"}, {"${option HOST[:PORT]}", "", "MQTT broker for events, snapshots and states"}},
            {{"--mqtt-topic"}, {"${option PREFIX}", "${default}", "prefix of the MQTT topics"}},
            {{"--mqtt-client-id"}, {"${option ID}", "`weapon-detect-<host>-<pid>`", "MQTT client id"}},
            {{"--mqtt-discovery"}, {"${option}", "${default}", "publish retained discovery configs (needs `--mqtt`)"}},
            {{"--mqtt-discovery-prefix"}, {"${option P}", "${default}", "topic prefix of the discovery configs"}},
            {{"--http"},
             {"${option ADDRESS:PORT}", "none",
              "serve the page, its JSON API and `/metrics` (a port alone binds 127.0.0.1)"}},
            {{"--session-hours"},
             {"${option H}", "${default}",
              "with `--http`: how long a sign-in on the login page lasts (${range}; [Sign-in](#sign-in))"}},
            // Not a setting: a command of its own (run/main.cpp).
            {{},
             {"`--hash-password`", "",
              "read a password from standard input, print its hash for `http.users`, and end "
              "([Sign-in](#sign-in))"}},
            {{"--keep-serving"},
             {"${option}", "${default}",
              "with `--http`: keep serving after the inputs ended, until stopped (refused without `--http`)"}},
            {{"--live-fps"},
             {"${option N}", "${default}",
              "with `--http`: JPEGs a second at most in a camera's live stream (${range}; made only while "
              "somebody watches)"}},
            {{"--tls-cert", "--tls-key"},
             {"${option FILE}", "none",
              "with `--http`, both: serve the page over HTTPS with this PEM certificate and key, read again on "
              "SIGHUP ([TLS](#tls))"}},
            {{"--no-clips"}, {"${option}", "clips on", "no event clips beside the snapshots"}},
            {{"--clip-before", "--clip-after"},
             {"${option S}", "${default}",
              "seconds of video before an event's start and after its end in its clip (${range})"}},
            {{"--webhook"},
             {"${option URL}", "",
              "POST every event as JSON to this `http://` or `https://` URL (repeatable, at most 16)"}},
            {{"--public-url"},
             {"${option URL}", "",
              "the page's address as receivers of web hooks and MQTT messages reach it (`http://` or `https://`, "
              "no user, password, query or fragment): the messages' links start with it, and the discovery "
              "configs name it"}},
            {{"--delivery-timeout"},
             {"${option S}", "${default}",
              "seconds the web hooks and MQTT get after the inputs end to deliver what is still queued (${range}; "
              "after a stop at most 5)"}},
            {{"--events-db"},
             {"${option PATH}", "`events.db` in the snapshot folder, else beside the `-o` file, else in memory",
              "the event history (SQLite), kept across runs for the page and its API "
              "([Event history](#event-history))"}},
            {{"--retain-days"},
             {"${option N}", "${default} (keep)",
              "remove the snapshots and clips of events that started more than N days ago "
              "([Bounded storage](#bounded-storage))"}},
            {{"--max-storage"},
             {"${option SIZE}", "none",
              "the most the snapshot folder's event files may take (`500M`, `20G`, bytes): the oldest go first "
              "([Bounded storage](#bounded-storage))"}},
            {{"--min-free"},
             {"${option SIZE}", "none",
              "below this much free space in the snapshot folder clips stop, below half of it snapshots too "
              "([Bounded storage](#bounded-storage))"}},
        },
    };
}

// `weapon-detect --help-markdown: site-config`, every setting the site config takes.
DocTable SiteConfigTable() {
    // Its rows name exactly the settings that have a config key and none of the command-line-only
    // ones, such as inputs, --config, --video or --quiet. Some key cells add to ${key}, such as
    // the http.address alternative or the note that the TLS files sit under the http mapping. The
    // http.users row stands for users read apart from the table. The --engine-precision range
    // lists the same four values CheckEnginePrecision accepts, and the --webhook row says its key
    // takes a list, matching the vector field.
    return {
        "site-config",
        {"option", "config key", "range", "default"},
        DocTable::Covers::kConfigKeys,
        {
            {{"--models"}, {"${names}", "${key}", "", "the demo models beside the program"}},
            {{"--module"}, {"${names}", "${key}", "", "the module beside the program"}},
            {{"--threshold"}, {"${names}", "${key}", "${range}", "${default}"}},
            {{"--stride"}, {"${names}", "${key}", "${range}", "${default}"}},
            {{"--output"}, {"${names}", "${key}", "", "${default} (standard output)"}},
            {{"--snapshots"}, {"${names}", "${key}", "", "none"}},
            {{"--quiet-time"}, {"${names}", "${key}", "${range} s", "${default}"}},
            {{"--stall-timeout"}, {"${names}", "${key}", "${range} s", "${default}"}},
            {{"--max-reconnects"}, {"${names}", "${key}", "${range}", "${default} (never give up)"}},
            {{"--stats-interval"}, {"${names}", "${key}", "${range} s", "60 for live inputs, none for files"}},
            {{"--realtime"}, {"${names}", "${key}", "true or false", "live inputs yes, files no"}},
            {{"--loop"},
             {"${names}", "${key}", "true or false", "${default} (needs `realtime: true` or `--realtime`)"}},
            {{"--append"}, {"${names}", "${key}", "true or false", "appends with a config file"}},
            {{"--engine-threads"}, {"${names}", "${key}", "${range}", "every physical core"}},
            {{"--engine-precision"},
             {"${names}", "${key}", "`f32`, `bf16`, `f16`, `auto`", "`f32` (or `ZRV_ENGINE_PRECISION`)"}},
            {{"--opencv-threads"}, {"${names}", "${key}", "${range}", "OpenCV's choice"}},
            {{"--mqtt"}, {"${names}", "${key} (required in `mqtt`)", "", "none"}},
            {{"--mqtt-topic"}, {"${names}", "${key}", "", "${default}"}},
            {{"--mqtt-client-id"}, {"${names}", "${key}", "", "`weapon-detect-<host>-<pid>`"}},
            {{"--mqtt-discovery"}, {"${names}", "${key}", "true or false", "${default}"}},
            {{"--mqtt-discovery-prefix"}, {"${names}", "${key}", "", "${default}"}},
            {{"--http"}, {"${names}", "${key}, or `http.address` in the `http` mapping", "", "no page"}},
            {{"--keep-serving"}, {"${names}", "${key}", "true or false", "${default} (needs `http` or `--http`)"}},
            {{"--session-hours"}, {"${names}", "${key}", "${range}", "${default}"}},
            // Read apart from the table (site_config.cpp).
            {{}, {"", "`http.users` (a list; [Sign-in](#sign-in))", "`name`, `password-hash`, `role`", "none"}},
            {{"--live-fps"}, {"${names}", "${key}", "${range}", "${default}"}},
            {{"--tls-cert", "--tls-key"},
             {"${names}", "${key} (under the `http` mapping)", "paths, both or neither", "plain HTTP"}},
            {{"--no-clips"}, {"${names}", "${key}", "", "clips on"}},
            {{"--clip-before", "--clip-after"}, {"${names}", "${key}", "${range} s", "${default}"}},
            {{"--webhook"}, {"${names} (repeatable)", "${key} (a list)", "at most 16", "none"}},
            {{"--delivery-timeout"}, {"${names}", "${key}", "${range} s", "${default}"}},
            {{"--public-url"}, {"${names}", "${key}", "an `http://` or `https://` URL", "none (relative links)"}},
            {{"--events-db"},
             {"${names}", "${key}", "", "`events.db` in the snapshot folder, else beside `output`, else in memory"}},
            {{"--retain-days"}, {"${names}", "${key}", "${range}", "${default} (keep)"}},
            {{"--max-storage", "--min-free"}, {"${names}", "${key}", "a size: `500M`, `20G`, `1.5T`, bytes", "none"}},
        },
    };
}

// `weapon-detect --help-markdown: storage`, the settings of Bounded storage.
DocTable StorageTable() {
    // This table has only three rows, the retention and space settings; the same flags also have
    // rows in both other tables, with different text there.
    return {
        "storage",
        {"option", "config key", "what it does"},
        DocTable::Covers::kListed,
        {
            {{"--retain-days"},
             {"${option N}", "${key}", "the files of events that started more than N days ago are removed"}},
            {{"--max-storage"},
             {"${option SIZE}", "${key}",
              "the event files in the folder take at most SIZE: the oldest events' files go first"}},
            {{"--min-free"},
             {"${option SIZE}", "${key}",
              "below SIZE of free space in the folder's file system, clips stop (see below)"}},
        },
    };
}

}  // namespace

// A function-local static builds the three tables once, on the first call, and the returned
// reference stays valid for the program's life.
const std::vector<DocTable>& DocTables() {
    // The order is options, site-config, storage; each table's first member is the same name as in
    // the --help-markdown: command its function's comment gives.
    static const std::vector<DocTable> tables = {OptionsTable(), SiteConfigTable(), StorageTable()};
    return tables;
}

}  // namespace weapon_detect
