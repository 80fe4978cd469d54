/*
 * Serves the detector's web page and JSON API through the HTTP library's routing, with every
 * request fed to it by a RequestGate that owns the socket, threads and bounds. WebServer builds a
 * PageServer, registers the routes on it, then starts the gate with a handler that calls
 * PageServer::Serve once per request head. Every route first passes Refused (the pre-routing
 * handler), which asks SignIn who sent the request. The event stream and a camera's live Motion
 * JPEG are long answers: the gate runs them on stream threads, and their chunk providers wait in
 * 250 ms slices. Between slices they check whether the client and the server are still there.
 */
#include "web/web_server.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>

#include <httplib.h>

#include "output/records.h"
#include "util/test_limits.h"
#include "util/utc_time.h"
#include "web/page.h"
#include "web/request_gate.h"
#include "web/sign_in.h"
#include "web/tls_context.h"

namespace weapon_detect {

// The library's routing and answers, fed one request at a time by the RequestGate.
class PageServer : public httplib::Server {
public:
    // The library ends a streamed answer (a clip) once its own listening socket is invalid;
    // this server never listens itself, so it is marked as serving until Stopping().
    PageServer() { svr_sock_ = INT_MAX; }
    // Marks the server as no longer serving, so that any streamed answer still being written ends.
    ~PageServer() override { svr_sock_ = INVALID_SOCKET; }

    // Answers the request at the stream's start; true when the connection may carry another.
    // The page takes no body and the gate refuses one before it is read; should a head
    // announcing one get here anyway, its connection is closed after the answer, so that the
    // body is never taken for a request.
    bool Serve(httplib::Stream& stream, bool last) {
        // `closed` is set by the library when the answer asked to close the connection; `body` is
        // set when the head announces a body.
        bool closed = false, body = false;
        const bool answered = process_request(stream, last, closed, [&body](httplib::Request& req) {
            const std::string length = req.get_header_value("Content-Length");
            // A Content-Length made only of zeros ("0", "000") or absent counts as no body; "12"
            // does count. The sign-in form's Content-Length is non-zero, so its connection also
            // closes after the answer.
            body = req.has_header("Transfer-Encoding") || length.find_first_not_of('0') != std::string::npos;
            if (body) {
                // Replaced rather than added, so the answer says the connection closes and the
                // library itself sets `closed`.
                req.headers.erase("Connection");
                req.set_header("Connection", "close");
            }
        });
        // The connection carries another request only when the answer went out, neither side asked
        // to close, it was not the gate's last request and no body follows the head.
        return answered && !closed && !last && !body;
    }
    // Called before the gate stops, so that clips being written end instead of holding a worker.
    void Stopping() { svr_sock_ = INVALID_SOCKET; }
};

namespace {

// Caps both ?limit= of /api/events and the unfinished events in an event stream's hello.
constexpr size_t kMaxEvents = 500;
constexpr size_t kMaxNameBytes = 64;
constexpr size_t kDefaultEvents = 100;
// 32 << 20 is 33,554,432 bytes (32 MiB); a larger snapshot file is not read, and the thumbnail is
// sent instead.
constexpr std::streamsize kMaxSnapshotBytes = 32 << 20;

void NoStore(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
}

void SendJpeg(httplib::Response& res, const Jpeg& jpeg) {
    // Covers both a null Jpeg and an empty one: the client gets a bare 404 with no body.
    if (!jpeg || jpeg->empty()) {
        res.status = 404;
        return;
    }
    NoStore(res);
    res.set_content(reinterpret_cast<const char*>(jpeg->data()), jpeg->size(), "image/jpeg");
}

// A whole file the program wrote, into memory, if it is not too large.
bool ReadSmallFile(const std::string& path, std::string& bytes) {
    // Opened at its end (ios::ate), so tellg gives the size without reading; a missing or
    // unreadable file fails here.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamsize size = in.tellg();
    // tellg returns -1 on failure; a negative or oversized size gives false, and the caller falls
    // back to the thumbnail.
    if (size < 0 || size > kMaxSnapshotBytes) return false;
    bytes.resize(static_cast<size_t>(size));
    in.seekg(0);
    return static_cast<bool>(in.read(bytes.data(), size));
}

void ServePage(httplib::Response& res) {
    NoStore(res);
    // Resources load only from the page's own origin, with inline script and style allowed, as the
    // embedded page needs.
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self'; "
                   "media-src 'self'; connect-src 'self'");
    res.set_content(kPageHtml, "text/html; charset=utf-8");
}

void ServeCameras(const std::vector<const CameraStatus*>& cameras, httplib::Response& res) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const CameraStatus* c : cameras) list.push_back(c->Json());
    NoStore(res);
    res.set_content(RecordLine(list), "application/json");
}

void SendJsonError(httplib::Response& res, int status, const std::string& error) {
    res.status = status;
    NoStore(res);
    res.set_content(RecordLine({{"error", error}}), "application/json");
}

// How long a stream waits for its next message before it looks whether its client is still
// there and the server still serving.
constexpr auto kStreamSlice = std::chrono::milliseconds(250);
constexpr auto kPingEvery = std::chrono::seconds(15);

// The request targets whose answers are streams (RequestGate): the path, before any query.
bool IsStreamTarget(const std::string& target) {
    // Must agree with the live.mjpeg route's pattern: a target the gate does not take for a stream
    // reaches ServeLiveStream off a stream thread and gets 404.
    static const std::regex live(R"(/api/cameras/\d{1,6}/live\.mjpeg)");
    // "/api/cameras/3/live.mjpeg?t=1" is cut to "/api/cameras/3/live.mjpeg" and matches; seven
    // digits ("/api/cameras/1234567/...") do not.
    const std::string path = target.substr(0, target.find('?'));
    return path == "/api/stream" || std::regex_match(path, live);
}

void ServeLive(const std::vector<const CameraStatus*>& cameras, const httplib::Request& req, httplib::Response& res) {
    // The route allows at most six digits, so stoul cannot overflow; an index past the last camera
    // gets 404.
    const size_t index = std::stoul(req.matches[1]);
    if (index >= cameras.size()) {
        res.status = 404;
        return;
    }
    SendJpeg(res, cameras[index]->live());
}

// A 400 answer naming what was wrong.
void BadRequest(httplib::Response& res, const std::string& why) {
    NoStore(res);
    res.status = 400;
    res.set_content(RecordLine({{"error", why}}), "application/json");
}

bool IsNumber(const std::string& text, size_t maxDigits) {
    // Empty text fails; a text of at most maxDigits digits always fits the later stoul or stoll
    // (15 digits fit a long long).
    return !text.empty() && text.size() <= maxDigits && text.find_first_not_of("0123456789") == std::string::npos;
}

// The filters of GET /api/events; false (answered 400, naming the parameter) for a bad one.
bool ReadQuery(const httplib::Request& req, httplib::Response& res, EventQuery& q) {
    // A parameter given empty counts as absent, so "?camera=" filters on nothing.
    for (const char* name : {"camera", "class"}) {
        if (!req.has_param(name) || req.get_param_value(name).empty()) continue;
        const std::string value = req.get_param_value(name);
        if (value.size() > 256) {
            BadRequest(res, std::string(name) + " is longer than 256 bytes");
            return false;
        }
        (std::string(name) == "camera" ? q.camera : q.className) = value;
    }
    for (const char* name : {"since", "until"}) {
        if (!req.has_param(name) || req.get_param_value(name).empty()) continue;
        // ParseUtc takes epoch milliseconds or ISO 8601; anything else stops the query with 400
        // naming the parameter.
        const auto ms = ParseUtc(req.get_param_value(name));
        if (!ms) {
            BadRequest(res, std::string(name) + " must be epoch milliseconds or an ISO 8601 date and time");
            return false;
        }
        (std::string(name) == "since" ? q.sinceMs : q.untilMs) = *ms;
    }
    if (req.has_param("unacknowledged")) {
        const std::string value = req.get_param_value("unacknowledged");
        // Only "1"/"true" set the filter; "0", "false" or an empty value leave it off, and any
        // other value is refused.
        if (value == "1" || value == "true") {
            q.unacknowledged = true;
        } else if (value != "0" && value != "false" && !value.empty()) {
            BadRequest(res, "unacknowledged must be 1 or 0");
            return false;
        }
    }
    if (req.has_param("limit")) {
        const std::string text = req.get_param_value("limit");
        if (!IsNumber(text, 6)) {
            BadRequest(res, "limit must be a number from 0 to " + std::to_string(kMaxEvents));
            return false;
        }
        // Any count up to six digits is accepted and clamped: "999999" becomes 500, "0" stays 0.
        q.limit = static_cast<int>(std::min<size_t>(std::stoul(text), kMaxEvents));
    }
    if (req.has_param("before") && !req.get_param_value("before").empty()) {
        const std::string text = req.get_param_value("before");
        if (!IsNumber(text, 15)) {
            BadRequest(res, "before must be an event id");
            return false;
        }
        // Up to 15 digits, matching the event routes' ids; the value is passed on as the paging
        // cursor.
        q.before = std::stoll(text);
    }
    return true;
}

// The state an event stream's answer keeps between the library's calls.
struct EventStream {
    // Subscribed before the hello is built, so nothing published meanwhile is lost.
    std::unique_ptr<EventFeed::Subscription> subscription;
    std::string hello;  // sent first
    // Time of the last message written; a ping goes out kPingEvery after it when nothing else was
    // sent.
    std::chrono::steady_clock::time_point lastWrite = std::chrono::steady_clock::now();
};

struct LiveStream {
    std::unique_ptr<LiveView::Viewer> viewer;
    LiveView* view = nullptr;
    // Handed to the view's Next on every call, carried from one provider call to the next.
    unsigned long long seen = 0;
};

void ServeEvents(const EventTable& events, const httplib::Request& req, httplib::Response& res) {
    EventQuery query;
    // Without ?limit= a page holds 100 events; ReadQuery may replace it.
    query.limit = static_cast<int>(kDefaultEvents);
    if (!ReadQuery(req, res, query)) return;
    const EventEntryPage page = events.Query(query);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const EventEntry& e : page.events) list.push_back(e.Json());
    // next_before is JSON null when there is no older page; total comes from the table's answer.
    const nlohmann::ordered_json answer = {{"events", std::move(list)},
                                           {"next_before", page.nextBefore ? nlohmann::ordered_json(*page.nextBefore)
                                                                           : nlohmann::ordered_json()},
                                           {"total", page.total}};
    NoStore(res);
    res.set_content(RecordLine(answer), "application/json");
}

void NotFound(httplib::Response& res, long long id) {
    NoStore(res);
    res.status = 404;
    res.set_content(RecordLine({{"error", "no event " + std::to_string(id)}}), "application/json");
}

void ServeEvent(const EventTable& events, const httplib::Request& req, httplib::Response& res) {
    const long long id = std::stoll(req.matches[1]);
    const auto entry = events.Find(id);
    // Returns with a 404 JSON error naming the id when the table has no such event.
    if (!entry) return NotFound(res, id);
    NoStore(res);
    res.set_content(RecordLine(entry->Json()), "application/json");
}

// Who acknowledged, as given: at most 64 printable ASCII characters.
bool GoodName(const std::string& name) {
    // Checks bytes, so 64 is the bound in bytes; an empty name passes.
    if (name.size() > kMaxNameBytes) return false;
    for (const char c : name) {
        // char is compared as signed here, so bytes of 0x80 and above are negative and are refused
        // too, along with control characters.
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// `by`: who acknowledges (a session's user), else as the request names it (?by=).
void AckEvent(EventTable& events, const httplib::Request& req, httplib::Response& res,
              const std::optional<std::string>& user) {
    const long long id = std::stoll(req.matches[1]);
    // A signed-in session's user name wins; with a token or open access the ?by= parameter names
    // who acknowledged.
    const std::string by = user ? *user : req.get_param_value("by");
    if (!GoodName(by)) return BadRequest(res, "by must be at most 64 printable ASCII characters");
    // A null result means no event with that id, answered as 404 like a lookup.
    const auto entry = events.Ack(id, by);
    if (!entry) return NotFound(res, id);
    NoStore(res);
    res.set_content(RecordLine(entry->Json()), "application/json");
}

// The snapshot's file once written, else the thumbnail.
void SendSnapshot(const EventEntry& entry, httplib::Response& res) {
    std::string bytes;
    // Falls back to the in-memory thumbnail (404 when there is none) when no snapshot was written,
    // it cannot be read, or it exceeds 32 MiB.
    if (entry.snapshotPath.empty() || !ReadSmallFile(entry.snapshotPath, bytes)) return SendJpeg(res, entry.thumbnail);
    NoStore(res);
    res.set_content(std::move(bytes), "image/jpeg");
}

// The clip once it is written, read from its file as the client asks (byte ranges too).
void SendClip(const EventEntry& entry, httplib::Response& res) {
    // Shared with the provider, which outlives this call and reads from it while the answer is
    // written.
    auto file = std::make_shared<std::ifstream>(entry.clipPath, std::ios::binary | std::ios::ate);
    // A clip is served only once its state says "ready" and the file opened.
    if (entry.event.clipState != "ready" || !*file) {
        res.status = 404;
        return;
    }
    const std::streamoff size = file->tellg();
    NoStore(res);
    res.set_content_provider(static_cast<size_t>(size), "video/mp4",
                             [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Each provider call reads at most 64 KiB from the asked offset;
                                 // the library calls again for the rest of the range.
                                 char buffer[64 * 1024];
                                 file->seekg(static_cast<std::streamoff>(offset));
                                 const auto n = static_cast<std::streamsize>(std::min(length, sizeof buffer));
                                 // A short read (the file shrank) ends the answer instead of
                                 // sending garbage.
                                 if (!file->read(buffer, n)) return false;
                                 return sink.write(buffer, static_cast<size_t>(n));
                             });
}

void ServeEventFile(const EventTable& events, const httplib::Request& req, httplib::Response& res) {
    const auto entry = events.Find(std::stoll(req.matches[1]));
    const std::string what = req.matches[2];
    if (!entry) {
        res.status = 404;
        return;
    }
    // Gone for good: said, rather than a stand-in picture or a bare 404.
    if (entry->event.filesRemovedMs && !(what == "thumbnail" && entry->thumbnail)) {
        res.status = 410;
        NoStore(res);
        res.set_content(RecordLine({{"error", "the event's snapshot and clip were removed to bound the storage"},
                                    {"files_removed_utc", FormatUtc(*entry->event.filesRemovedMs)}}),
                        "application/json");
        return;
    }
    // An event of an earlier run has no thumbnail kept: its snapshot stands in.
    if (what == "thumbnail" && entry->thumbnail) return SendJpeg(res, entry->thumbnail);
    if (what == "thumbnail") return SendSnapshot(*entry, res);
    if (what == "snapshot") return SendSnapshot(*entry, res);
    // Only "clip" remains, since the route admits only the three names.
    SendClip(*entry, res);
}

}  // namespace

bool WebServer::IsLoopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

WebServer::WebServer(WebSettings settings, EventTable& events, std::vector<const CameraStatus*> cameras,
                     MoreMetrics moreMetrics, EventFeed& feed)
    : settings_(std::move(settings)),
      events_(events),
      cameras_(std::move(cameras)),
      moreMetrics_(std::move(moreMetrics)),
      feed_(feed),
      signIn_(std::make_unique<SignIn>(
          SignInSettings{settings_.token, settings_.users, settings_.sessionLifetime, settings_.tls()})),
      server_(std::make_unique<PageServer>()) {
    // Starts from GateLimits' defaults; a test's shorter limits replace the three times when it
    // sets them.
    GateLimits limits;
    const TestLimits& shorter = CurrentTestLimits();
    limits.requestTime = LimitOr(shorter.requestTime, limits.requestTime);
    limits.writeStall = LimitOr(shorter.writeStall, limits.writeStall);
    limits.answerTime = LimitOr(shorter.answerTime, limits.answerTime);
    // Only said in the answers' Keep-Alive header; the gate keeps the time. Whole seconds, at
    // least one (a test's limits may be shorter).
    server_->set_keep_alive_timeout(
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.requestTime).count()));
    server_->set_keep_alive_max_count(limits.requestsPerConnection);
    server_->set_payload_max_length(4096);  // the sign-in form, as the gate bounds it
    // Routes are registered before the gate starts, so the first request finds them.
    Routes();
    if (settings_.tls()) tls_ = std::make_shared<TlsCertificates>(settings_.tlsCert, settings_.tlsKey);
    // Needs settings_ initialised before signIn_, since signIn_'s initializer reads it.
    gate_ = std::make_unique<RequestGate>(
        settings_.host, settings_.port, limits,
        [this](httplib::Stream& stream, bool last) { return server_->Serve(stream, last); }, IsStreamTarget, tls_);
    // With port 0 the gate took a free port; url() then reports the real one.
    settings_.port = gate_->port();
}

WebServer::~WebServer() {
    // Stopping comes first so streamed clips end at once; the gate is then reset explicitly. That
    // way its threads, which call into server_ and this, end before the other members are
    // destroyed.
    server_->Stopping();
    gate_.reset();
}

std::string WebServer::url() const {
    const bool v6 = settings_.host.find(':') != std::string::npos;
    return (tls_ ? "https://" : "http://") + (v6 ? "[" + settings_.host + "]" : settings_.host) + ":" +
           std::to_string(settings_.port) + "/";
}

void WebServer::ReloadTls() {
    if (!tls_) return;
    // A failed reload keeps serving the previous certificate; either outcome is written to stderr.
    try {
        tls_->Reload();
        std::fprintf(stderr, "weapon-detect: reloaded the TLS certificate %s and key %s for new connections\n",
                     settings_.tlsCert.c_str(), settings_.tlsKey.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "weapon-detect: the TLS certificate was not reloaded, the old one stays: %s\n", e.what());
    }
}

void WebServer::Routes() {
    using httplib::Request;
    using httplib::Response;
    httplib::Server& s = *server_;
    // Runs before each route: Handled means Refused already wrote the answer and no route runs.
    s.set_pre_routing_handler([this](const Request& req, Response& res) {
        return Refused(req, res) ? httplib::Server::HandlerResponse::Handled
                                 : httplib::Server::HandlerResponse::Unhandled;
    });
    // A throwing route answers a plain 500, so the exception never reaches the gate, which would
    // close the connection.
    s.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain");
    });

    s.Get("/", [](const Request&, Response& res) { ServePage(res); });
    s.Get("/api/cameras", [this](const Request&, Response& res) { ServeCameras(cameras_, res); });
    s.Get(R"(/api/cameras/(\d{1,6})/live\.jpg)",
          [this](const Request& req, Response& res) { ServeLive(cameras_, req, res); });
    s.Get(R"(/api/cameras/(\d{1,6})/live\.mjpeg)",
          [this](const Request& req, Response& res) { ServeLiveStream(req, res); });
    s.Get("/api/stream", [this](const Request&, Response& res) { ServeEventStream(res); });
    s.Get("/api/events", [this](const Request& req, Response& res) { ServeEvents(events_, req, res); });
    s.Get(R"(/api/events/(\d{1,15}))", [this](const Request& req, Response& res) { ServeEvent(events_, req, res); });
    s.Post(R"(/api/events/(\d{1,15})/ack)", [this](const Request& req, Response& res) {
        // Who is asked again here for the session's user name; Refused already checked that
        // somebody is signed in.
        const auto who = signIn_->Who(req);
        const bool session = who && who->via == Principal::Via::Session;
        AckEvent(events_, req, res, session ? std::optional<std::string>(who->name) : std::nullopt);
    });
    s.Get(R"(/api/events/(\d{1,15})/(snapshot|thumbnail|clip))",
          [this](const Request& req, Response& res) { ServeEventFile(events_, req, res); });
    s.Get("/api/storage", [this](const Request&, Response& res) {
        // Without a storage callback the answer is a 404 naming the options that set the bounds.
        if (!settings_.storage) {
            res.status = 404;
            res.set_content(RecordLine({{"error", "no storage bounds set (--max-storage, --retain-days, --min-free)"}}),
                            "application/json");
            return;
        }
        NoStore(res);
        res.set_content(RecordLine(settings_.storage()), "application/json");
    });
    s.Get("/api/deliveries", [this](const Request&, Response& res) {
        NoStore(res);
        res.set_content(RecordLine(settings_.deliveries ? settings_.deliveries() : nlohmann::ordered_json::array()),
                        "application/json");
    });
    s.Get("/login", [this](const Request& req, Response& res) { signIn_->LoginPage(req, res); });
    s.Post("/login", [this](const Request& req, Response& res) { signIn_->Login(req, res); });
    s.Post("/logout", [this](const Request& req, Response& res) { signIn_->Logout(req, res); });
    s.Get("/api/me", [this](const Request& req, Response& res) {
        const auto who = signIn_->Who(req);
        // Indexed by Principal::Via's order (Open, Token, Session), so an open request reports
        // "none".
        static const char* const kVia[] = {"none", "token", "session"};
        NoStore(res);
        res.set_content(RecordLine({{"name", who ? who->name : ""},
                                    {"role", who ? who->role : ""},
                                    {"signed_in_with", who ? kVia[static_cast<int>(who->via)] : "none"}}),
                        "application/json");
    });
    s.Get("/api/config", [this](const Request&, Response& res) {
        NoStore(res);
        res.set_content(RecordLine(settings_.config), "application/json");
    });
    s.Get("/metrics", [this](const Request&, Response& res) {
        NoStore(res);
        res.set_content(Metrics(), "text/plain; version=0.0.4; charset=utf-8");
    });
}

// True when the answer is already written: the request is neither signed in nor admitted to an
// admin-only path.
bool WebServer::Refused(const httplib::Request& req, httplib::Response& res) {
    // The sign-in's own routes are open to all: they are how one signs in.
    if (req.path == "/login" || req.path == "/logout") return false;
    const auto who = signIn_->Who(req);
    if (!who) {
        // A browser opening the page unsigned is sent to the form with 303; any other path gets
        // 401 JSON.
        if (req.path == "/" && req.method == "GET") {
            res.status = 303;
            res.set_header("Location", "/login");
            NoStore(res);
            return true;
        }
        res.set_header("WWW-Authenticate", "Bearer");
        SendJsonError(res, 401, "sign in on /login, or give the token");
        return true;
    }
    // Metrics and the configuration need the admin role; a viewer gets 403 naming their name and
    // role.
    if ((req.path == "/metrics" || req.path == "/api/config") && !who->admin()) {
        SendJsonError(res, 403, "for admins only; " + who->name + " is a " + who->role);
        return true;
    }
    return false;
}

void WebServer::ServeEventStream(httplib::Response& res) {
    // A target the gate did not take for a stream (written otherwise) would hold a worker.
    if (!RequestGate::InStream()) return SendJsonError(res, 404, "not found");
    auto stream = std::make_shared<EventStream>();
    stream->subscription = feed_.Subscribe();
    // A null subscription means the feed's subscriber limit is reached: 503 naming that limit.
    if (!stream->subscription) {
        return SendJsonError(res, 503,
                             "at most " + std::to_string(EventFeed::kMaxSubscribers) + " event streams at once");
    }
    // Subscribed first: what changes while the hello is made comes after it, maybe twice.
    nlohmann::ordered_json open = nlohmann::ordered_json::array();
    for (const EventEntry& e : events_.Unfinished(kMaxEvents)) open.push_back(e.Json());
    nlohmann::ordered_json cameras = nlohmann::ordered_json::array();
    for (const CameraStatus* c : cameras_) cameras.push_back(c->Json());
    const nlohmann::ordered_json hello = {{"events_open", std::move(open)},
                                          {"cameras", std::move(cameras)},
                                          {"deliveries",
                                           settings_.deliveries ? settings_.deliveries() : nlohmann::ordered_json::array()}};
    std::string line = RecordLine(hello);
    // The trailing newline is dropped so the line fits a single server-sent event's data field.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // The browser reconnects after 2 s rather than its default 3.
    stream->hello = "retry: 2000\n" + EventFeed::Format(stream->subscription->since(), "hello", line);
    NoStore(res);
    // Asks proxies not to buffer the stream, so events arrive as they happen.
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider("text/event-stream", [stream](size_t, httplib::DataSink& sink) {
        using Clock = std::chrono::steady_clock;
        // The first call writes the hello alone; swapping in an empty string frees it and marks it
        // sent.
        if (!stream->hello.empty()) {
            const bool ok = sink.write(stream->hello.data(), stream->hello.size());
            std::string().swap(stream->hello);
            return ok;
        }
        const Clock::time_point ping = stream->lastWrite + kPingEvery;
        // Waits at most 250 ms, or less when a ping is due sooner, so is_writable is checked often
        // and a ping can go out on time.
        const EventFeed::Text text = stream->subscription->Next(std::min(Clock::now() + kStreamSlice, ping));
        if (text) {
            stream->lastWrite = Clock::now();
            return sink.write(text->data(), text->size());
        }
        // Fell behind, or the feed closed: the client reconnects and starts whole again.
        if (stream->subscription->closed()) return false;
        if (Clock::now() >= ping) {
            stream->lastWrite = Clock::now();
            // A comment line: the browser ignores it, and it keeps idle proxies and the connection
            // open.
            static const std::string kPing = ": ping\n\n";
            return sink.write(kPing.data(), kPing.size());
        }
        // Nothing to send this slice: continue while the client is there and the gate is not
        // stopping.
        return sink.is_writable();
    });
}

void WebServer::ServeLiveStream(const httplib::Request& req, httplib::Response& res) {
    // The same stream-thread requirement as the event stream; checked before any viewer is taken.
    if (!RequestGate::InStream()) return SendJsonError(res, 404, "not found");
    const size_t index = std::stoul(req.matches[1]);
    if (index >= cameras_.size()) return SendJsonError(res, 404, "no camera " + std::to_string(index));
    LiveView& view = cameras_[index]->liveView();
    if (view.closed()) return SendJsonError(res, 404, "camera " + cameras_[index]->id() + ": its input ended");
    auto stream = std::make_shared<LiveStream>();
    stream->view = &view;
    // A null viewer means a per-camera or total viewer limit was reached; the 503 names both
    // limits.
    stream->viewer = view.Watch();
    if (!stream->viewer) {
        return SendJsonError(res, 503,
                             "at most " + std::to_string(LiveView::kViewersPerCamera) +
                                 " live viewers of a camera and " + std::to_string(LiveView::kViewersInAll) +
                                 " in all");
    }
    NoStore(res);
    // One part per new JPEG, written from the shared buffer as it is.
    auto parts = [stream](size_t, httplib::DataSink& sink) {
        // A viewer that left frees its place at once, not after writes into its buffers fail.
        if (!sink.is_writable()) return false;
        // Waits up to one slice for a frame newer than `seen`.
        const Jpeg jpeg = stream->view->Next(stream->seen, std::chrono::steady_clock::now() + kStreamSlice);
        if (jpeg) {
            // Each part gets its own boundary and length, so a browser replaces the shown image
            // with each JPEG.
            const std::string head =
                "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg->size()) + "\r\n\r\n";
            // Any failed write ends the answer, which releases the viewer with the stream state.
            return sink.write(head.data(), head.size()) &&
                   sink.write(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()) && sink.write("\r\n", 2);
        }
        // The camera's input ended: so does its stream.
        if (stream->view->closed()) {
            // done ends the chunked answer normally; true lets the library finish it.
            sink.done();
            return true;
        }
        return sink.is_writable();
    };
    res.set_chunked_content_provider("multipart/x-mixed-replace;boundary=frame", std::move(parts));
}

// Called only when the page serves TLS, since it reads tls_ without checking it.
void WebServer::TlsMetrics(MetricsText& m) const {
    m.Family("weapon_detect_tls_reloads_total", "counter",
             "Reloads of the page's TLS certificate (SIGHUP) by outcome.");
    m.Sample("weapon_detect_tls_reloads_total", {{"result", "ok"}}, static_cast<double>(tls_->reloadsOk()));
    m.Sample("weapon_detect_tls_reloads_total", {{"result", "failed"}}, static_cast<double>(tls_->reloadsFailed()));
    m.Family("weapon_detect_tls_certificate_expiry_seconds", "gauge",
             "Seconds until the page's current TLS certificate expires (negative once it has).");
    // notAfter minus the current time in seconds: a certificate that expired an hour ago reports
    // -3600.
    m.Sample("weapon_detect_tls_certificate_expiry_seconds", {},
             static_cast<double>(tls_->current()->notAfter() - static_cast<long long>(std::time(nullptr))));
}

std::string WebServer::Metrics() const {
    MetricsText m;
    // Writes one family, then one sample per camera labelled with its id, from the value the
    // getter returns.
    auto perCamera = [&](const std::string& name, const char* type, const std::string& help, auto value) {
        m.Family(name, type, help);
        for (const CameraStatus* c : cameras_) m.Sample(name, {{"camera", c->id()}}, static_cast<double>(value(*c)));
    };
    perCamera("weapon_detect_frames_read_total", "counter", "Frames read from the camera's input.",
              [](const CameraStatus& c) { return c.progress().frames.load(); });
    perCamera("weapon_detect_frames_analysed_total", "counter", "Frames handed to the detector.",
              [](const CameraStatus& c) { return c.progress().analysed.load(); });
    perCamera("weapon_detect_frames_dropped_total", "counter", "Live frames never analysed (a newer one was).",
              [](const CameraStatus& c) { return c.progress().dropped.load(); });
    perCamera("weapon_detect_frames_decoded_total", "counter",
              "Frames decoded (a live stream's Motion JPEG frames only when analysed).",
              [](const CameraStatus& c) { return c.progress().decoded.load(); });
    perCamera("weapon_detect_events_total", "counter", "Alarm events that ended.",
              [](const CameraStatus& c) { return c.progress().events.load(); });
    perCamera("weapon_detect_detections_total", "counter", "Detections reported by the detector.",
              [](const CameraStatus& c) { return c.progress().detections.load(); });
    perCamera("weapon_detect_masked_total", "counter",
              "Detections that raised no alarm because a mask covered at least half of their box.",
              [](const CameraStatus& c) { return c.progress().masked.load(); });
    perCamera("weapon_detect_outside_zones_total", "counter",
              "Detections that raised no alarm because they touched none of the camera's required zones.",
              [](const CameraStatus& c) { return c.progress().outsideZones.load(); });
    perCamera("weapon_detect_reconnections_total", "counter", "Times the live input came back after going offline.",
              [](const CameraStatus& c) { return c.reconnections(); });
    m.Family("weapon_detect_camera_state", "gauge", "1 for the camera's current state, 0 for the others.");
    for (const CameraStatus* c : cameras_) {
        const std::string state = c->state();
        // One sample per state and camera: 1 for the current state and 0 for the other three, so
        // every state series is always present.
        for (const char* s : {"online", "offline", "failed", "finished"}) {
            m.Sample("weapon_detect_camera_state", {{"camera", c->id()}, {"state", s}}, state == s ? 1 : 0);
        }
    }
    m.Family("weapon_detect_analysis_delay_seconds", "histogram",
             "Seconds from a live frame's capture to the detector's result.");
    for (const CameraStatus* c : cameras_) {
        m.HistogramSamples("weapon_detect_analysis_delay_seconds", {{"camera", c->id()}}, c->delay().Read());
    }
    m.Family("weapon_detect_detector_seconds", "histogram",
             "Seconds the detector took per analysed frame (its engine passes and own work).");
    for (const CameraStatus* c : cameras_) {
        m.HistogramSamples("weapon_detect_detector_seconds", {{"camera", c->id()}}, c->detectorTime().Read());
    }
    perCamera("weapon_detect_detector_cpu_seconds_total", "counter",
              "CPU seconds of the camera's worker thread inside the detector's calls (the inference runtime's own "
              "threads not included).",
              [](const CameraStatus& c) { return c.progress().detectorCpuNs.load() / 1e9; });
    perCamera("weapon_detect_live_frames_total", "counter",
              "JPEGs made for the live view (its stream and stills); none while nobody watches.",
              [](const CameraStatus& c) { return c.liveView().frames(); });
    perCamera("weapon_detect_live_viewers", "gauge", "Viewers of the camera's live stream now.",
              [](const CameraStatus& c) { return c.liveView().viewers(); });
    m.Family("weapon_detect_event_streams", "gauge", "Clients of the event stream (/api/stream) now.");
    m.Sample("weapon_detect_event_streams", {}, static_cast<double>(feed_.subscribers()));
    signIn_->Metrics(m);
    // TLS metrics appear only when serving TLS; the extra metrics callback, when given, writes
    // last.
    if (tls_) TlsMetrics(m);
    if (moreMetrics_) moreMetrics_(m);
    return m.text();
}

}  // namespace weapon_detect
