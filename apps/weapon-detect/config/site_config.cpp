/*
 * Reads a site config from YAML into a SiteConfig, checking every value against the same settings
 * table the command line uses, so types, ranges, lengths and each setting's own check are shared.
 * Reader wraps the file path so that each failure throws ConfigError naming path, line and key.
 * Check walks the top-level keys, with ReadCamera and ReadUsers handling their lists and
 * ReadSetting recording each value it fills in `given`. Once all keys are read, ResolveAgainst
 * rewrites relative paths against the file's folder.
 */
#include "config/site_config.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "util/bounded_read.h"
#include "config/areas_config.h"
#include "input/video_source.h"
#include "web/password_hash.h"

namespace fs = std::filesystem;

namespace weapon_detect {
namespace {

// The byte limits handed to ReadTextFile: 4 MiB for the whole file and 64 KiB for any single line.
constexpr size_t kMaxConfigBytes = 4u << 20;
constexpr size_t kMaxConfigLine = 64u << 10;

// Holds only the file path. Every check throws through Fail, so a caller never continues past a
// bad value.
class Reader {
public:
    explicit Reader(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    [[noreturn]] void Fail(const YAML::Node& node, const std::string& key, const std::string& what) const {
        throw ConfigError(Where(node, key) + ": " + what);
    }
    // "path:line" or "path:line: key", for messages.
    std::string Where(const YAML::Node& node, const std::string& key) const {
        const int line = node.Mark().line >= 0 ? node.Mark().line + 1 : 0;
        return path_ + ":" + std::to_string(line) + (key.empty() ? "" : ": " + key);
    }

    template <typename T>
    T Scalar(const YAML::Node& node, const std::string& key, const char* kind) const {
        // A list or mapping is refused here before conversion, so it gets "must be <kind>" instead
        // of a YAML exception. A failed conversion is reported with the raw text. Fail never
        // returns, so no return is needed after the catch.
        if (!node.IsScalar()) Fail(node, key, std::string("must be ") + kind);
        try {
            return node.as<T>();
        } catch (const YAML::Exception&) {
            Fail(node, key, std::string("must be ") + kind + ", not '" + node.Scalar() + "'");
        }
    }
    std::string Text(const YAML::Node& n, const std::string& key, size_t maxBytes = 0) const {
        const std::string text = Scalar<std::string>(n, key, "text");
        // An empty value is always refused. A maxBytes of 0 means no length limit.
        if (text.empty()) Fail(n, key, "must not be empty");
        if (maxBytes > 0 && text.size() > maxBytes) Fail(n, key, "longer than " + std::to_string(maxBytes) + " bytes");
        return text;
    }
    // The setting's own check of a text value.
    void Check(const YAML::Node& n, const std::string& key, const Setting& s, const std::string& text) const {
        // A setting without a check accepts any non-empty text. An invalid_argument from the check
        // becomes a ConfigError carrying the check's own message.
        if (!s.check) return;
        try {
            s.check(text);
        } catch (const std::invalid_argument& e) {
            Fail(n, key, e.what());
        }
    }
    double Number(const YAML::Node& n, const std::string& key, const Setting& s) const {
        const double value = Scalar<double>(n, key, "a number");
        // .nan and .inf are refused even for unranged settings. For a range of 0 to 1, 1.5 fails
        // and 1 passes, because the bounds are inclusive.
        if (!std::isfinite(value) || (s.ranged && (value < s.low || value > s.high))) {
            Fail(n, key, "must be a number from " + FormatBound(s.low) + " to " + FormatBound(s.high));
        }
        return value;
    }
    template <typename T>
    T Integer(const YAML::Node& n, const std::string& key, const Setting& s) const {
        const T value = Scalar<T>(n, key, "a whole number");
        // The integer is compared with the setting's bounds; a value too large for T has already
        // failed in the conversion.
        if (s.ranged && (value < s.low || value > s.high)) {
            Fail(n, key, "must be from " + FormatBound(s.low) + " to " + FormatBound(s.high));
        }
        return value;
    }
    bool Flag(const YAML::Node& n, const std::string& key) const { return Scalar<bool>(n, key, "true or false"); }

    // The keys of a mapping, in order, each a plain word given once.
    struct Entry {
        std::string key;
        YAML::Node keyNode, value;
    };
    std::vector<Entry> Entries(const YAML::Node& map, const std::string& where) const {
        std::vector<Entry> entries;
        std::map<std::string, int> lines;
        for (const auto& entry : map) {
            const std::string prefix = where.empty() ? "" : where + ".";
            if (!entry.first.IsScalar()) Fail(entry.first, where, "keys must be plain words, not lists or mappings");
            const std::string key = entry.first.Scalar();
            const int line = entry.first.Mark().line + 1;
            const auto [seen, fresh] = lines.emplace(key, line);
            if (!fresh)
                Fail(entry.first, prefix + key, "given twice (first on line " + std::to_string(seen->second) + ")");
            entries.push_back({key, entry.first, entry.second});
        }
        return entries;
    }

private:
    std::string path_;
};

// Strips std::optional so that ReadValue branches on the contained type. Assigning to an optional
// target then sets it.
template <typename T>
struct Unwrapped {
    using type = T;
};
template <typename T>
struct Unwrapped<std::optional<T>> {
    using type = T;
};

// Reads one value as its setting says: its type, range and length.
template <typename T>
void ReadValue(const Reader& r, const YAML::Node& n, const std::string& key, const Setting& s, T& target) {
    using V = typename Unwrapped<T>::type;
    if constexpr (std::is_same_v<V, std::string>) {
        const std::string text = r.Text(n, key, s.maxBytes);
        r.Check(n, key, s, text);
        target = text;
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
        // The target is cleared first, so the file's list replaces any earlier value instead of
        // adding to it. Each item is named key[i] in messages.
        if (!n.IsSequence()) r.Fail(n, key, "must be a list");
        target.clear();
        for (size_t i = 0; i < n.size(); ++i) {
            const std::string item = key + "[" + std::to_string(i) + "]";
            target.push_back(r.Text(n[i], item, s.maxBytes));
            r.Check(n[i], item, s, target.back());
        }
    } else if constexpr (std::is_same_v<V, bool>) {
        // negatedInFile inverts the file's boolean: for such a setting, "false" in the file stores
        // true and "true" stores false.
        target = r.Flag(n, key) != s.negatedInFile;
    } else if constexpr (std::is_integral_v<V>) {
        target = r.Integer<V>(n, key, s);
    } else {
        // Every other type is read as a range-checked double and then cast to the field's type.
        target = static_cast<V>(r.Number(n, key, s));
    }
}

// Marks the setting's long flag as given. SiteConfig::Has and ResolveAgainst rely on that mark to
// tell file values from defaults.
void ReadSetting(const Reader& r, const YAML::Node& n, const std::string& name, const Setting& s, SiteConfig& site) {
    std::visit([&](auto member) { ReadValue(r, n, name, s, site.values.*member); }, s.field);
    site.given.insert(s.Flag());
}

// The keys of the table under `section.`, for the message about an unknown one.
std::string KeysUnder(const std::string& section) {
    std::string keys;
    for (const Setting& s : Settings()) {
        if (s.key.rfind(section + ".", 0) != 0) continue;
        keys += (keys.empty() ? "" : ", ") + s.key.substr(section.size() + 1);
    }
    return keys;
}

// Area keys go to AreasReader. Every other key must be in CameraSettings and is read with the
// global Setting of the same flag, so a per-camera value obeys the same range, length and check as
// the global one.
void ReadCamera(const Reader& r, const YAML::Node& node, size_t index, CameraConfig& camera) {
    const std::string where = "cameras[" + std::to_string(index) + "]";
    if (!node.IsMap()) r.Fail(node, where, "must be a mapping with at least 'input'");
    AreasReader areas(r.path(), where);
    // Named members rather than structured bindings: lambdas below capture them, which C++17
    // allows only for variables.
    for (const Reader::Entry& entry : r.Entries(node, where)) {
        const std::string& key = entry.key;
        const YAML::Node& v = entry.value;
        const std::string name = where + "." + key;
        const auto& keys = CameraSettings();
        if (AreasReader::Reads(key)) {
            areas.Read(key, v, camera.areas);
            continue;
        }
        const auto known = std::find_if(keys.begin(), keys.end(), [&](const CameraSetting& c) { return c.key == key; });
        if (known == keys.end()) {
            std::string list;
            for (const CameraSetting& c : keys) list += (list.empty() ? "" : ", ") + c.key;
            // The area keys are appended by hand because they are read by AreasReader and are not
            // rows of CameraSettings.
            list += ", mask, zones, require";
            r.Fail(entry.keyNode, name, "unknown key (known: " + list + ")");
        }
        const Setting& setting = SettingFor(known->flag);
        std::visit([&](auto member) { ReadValue(r, v, name, setting, camera.*member); }, known->field);
        // Remembers where the id was written, so a later message about ids that meet can point at
        // the file.
        if (key == "id") camera.idOrigin = r.Where(v, name);
    }
    // Checked after the loop because keys may come in any order.
    if (camera.input.empty()) r.Fail(node, where, "has no 'input'");
    // Runs only after all of the camera's keys are read, so area keys may appear in any order.
    areas.Finish(camera.areas);
}

// http.users: the login page's users, each {name, password-hash, role}.
void ReadUsers(const Reader& r, const YAML::Node& node, std::vector<WebUser>& users) {
    // Refuses an empty or non-list value, as well as a list of more than 1000 users.
    constexpr size_t kMaxUsers = 1000;
    if (!node.IsSequence() || node.size() == 0) {
        r.Fail(node, "http.users", "must be a list of users, each with name, password-hash and role");
    }
    if (node.size() > kMaxUsers) r.Fail(node, "http.users", "more than " + std::to_string(kMaxUsers) + " users");
    std::map<std::string, int> lines;
    for (size_t i = 0; i < node.size(); ++i) {
        const std::string where = "http.users[" + std::to_string(i) + "]";
        if (!node[i].IsMap()) r.Fail(node[i], where, "must be a mapping with name, password-hash and role");
        WebUser user;
        for (const Reader::Entry& entry : r.Entries(node[i], where)) {
            const std::string key = where + "." + entry.key;
            if (entry.key == "name") {
                user.name = r.Text(entry.value, key, 64);
                for (const char c : user.name) {
                    // Allows only bytes from 0x21 to 0x7e, so a space, a control character or any
                    // non-ASCII byte fails whether char is signed or not.
                    if (c < 0x21 || c > 0x7e) r.Fail(entry.value, key, "must be printable ASCII without spaces");
                }
                // User names must be unique across the whole list; the map keeps the line of the
                // first use.
                const auto [seen, fresh] = lines.emplace(user.name, entry.value.Mark().line + 1);
                if (!fresh)
                    r.Fail(entry.value, key,
                           "'" + user.name + "' is given twice (first on line " + std::to_string(seen->second) + ")");
            } else if (entry.key == "password-hash") {
                user.hash = r.Text(entry.value, key, 512);
                try {
                    CheckPasswordHash(user.hash);
                } catch (const std::invalid_argument& e) {
                    r.Fail(entry.value, key, e.what());
                }
            } else if (entry.key == "role") {
                user.role = r.Text(entry.value, key);
                if (user.role != "viewer" && user.role != "admin") r.Fail(entry.value, key, "must be viewer or admin");
            } else {
                r.Fail(entry.keyNode, key, "unknown key (known: name, password-hash, role)");
            }
        }
        // Name and hash are checked after the loop, because either key may come last.
        if (user.name.empty()) r.Fail(node[i], where, "has no 'name'");
        if (user.hash.empty())
            r.Fail(node[i], where, "has no 'password-hash' (make one with weapon-detect --hash-password)");
        users.push_back(std::move(user));
    }
}

// Relative paths in the file name files beside it, wherever the program is started from
// (a service's working folder is "/").
void ResolveAgainst(const fs::path& folder, SiteConfig& site) {
    // Leaves empty values, "-", live inputs and absolute paths alone. With folder "/etc/wd",
    // "models/../m" becomes "/etc/wd/m".
    auto resolvePath = [&](std::string& path) {
        if (path.empty() || path == "-" || IsLiveInput(path) || fs::path(path).is_absolute()) return;
        path = (folder / path).lexically_normal().string();
    };
    auto resolve = [&](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            if (value) resolvePath(*value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            resolvePath(value);
        }
    };
    for (const Setting& s : Settings()) {
        // Only settings the file gave are resolved; defaults are left untouched.
        if (!s.path || !site.Has(s)) continue;
        std::visit([&](auto member) { resolve(site.values.*member); }, s.field);
    }
    for (auto& camera : site.cameras) {
        for (const CameraSetting& c : CameraSettings()) {
            // Camera fields are resolved whenever the matching global setting is marked as a path.
            if (!SettingFor(c.flag).path) continue;
            std::visit([&](auto member) { resolve(camera.*member); }, c.field);
        }
    }
}

// Declared here because ParseSiteConfig calls it and its definition comes later.
SiteConfig Check(const std::string& path, const YAML::Node& root);

}  // namespace

SiteConfig LoadSiteConfig(const std::string& path) {
    std::string text;
    try {
        // A failure to read the file becomes a ConfigError, so callers need to catch only one
        // type.
        text = ReadTextFile(path, kMaxConfigBytes, kMaxConfigLine);
    } catch (const UnreadableFile& e) {
        throw ConfigError(std::string("cannot read the config file ") + e.what());
    }
    return ParseSiteConfig(text, path);
}

SiteConfig ParseSiteConfig(const std::string& text, const std::string& path) {
    YAML::Node root;
    try {
        // DeepRecursion must be caught before ParserException, because the more general handler
        // would otherwise catch it and report the plain parser message instead of the depth.
        root = YAML::Load(text);
    } catch (const YAML::DeepRecursion& e) {
        throw ConfigError(path + ":" + std::to_string(e.mark.line + 1) + ": nested " + std::to_string(e.depth()) +
                          " levels deep; a site config needs four");
    } catch (const YAML::ParserException& e) {
        throw ConfigError(path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
    try {
        // A YAML exception thrown while checking, and not turned into a ConfigError by Reader, is
        // given the same path:line form here.
        return Check(path, root);
    } catch (const YAML::Exception& e) {
        throw ConfigError(path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
}

namespace {
SiteConfig Check(const std::string& path, const YAML::Node& root) {
    const Reader r(path);
    // An empty file loads as a null node and is refused here too.
    if (!root.IsMap()) r.Fail(root, "", "the config file must be a mapping with a 'cameras' list");
    SiteConfig site;
    for (const auto& [key, keyNode, v] : r.Entries(root, "")) {
        if (key == "cameras") {
            if (!v.IsSequence() || v.size() == 0) r.Fail(v, key, "must be a list of cameras");
            if (v.size() > kMaxCameras) {
                r.Fail(v, key, "more than " + std::to_string(kMaxCameras) + " cameras; run several processes instead");
            }
            // The list is sized first so that each ReadCamera fills its own element in place, with
            // its index used in messages.
            site.cameras.resize(v.size());
            for (size_t i = 0; i < v.size(); ++i) ReadCamera(r, v[i], i, site.cameras[i]);
        } else if (key == "http" && v.IsMap()) {
            // The long form: the address and the page's other settings under one key.
            for (const auto& [sub, subNode, m] : r.Entries(v, "http")) {
                const std::string name = "http." + sub;
                if (sub == "users") {
                    ReadUsers(r, m, site.values.users);
                    continue;
                }
                // "address" is read as the --http setting; every other sub-key is looked up by its
                // full key, such as "http.x".
                const Setting* inner = sub == "address" ? &SettingFor("--http") : SettingForKey(name);
                if (!inner) {
                    const std::string more = KeysUnder("http");
                    r.Fail(subNode, name,
                           "unknown key (known: address, users" + (more.empty() ? "" : ", " + more) + ")");
                }
                ReadSetting(r, m, name, *inner, site);
            }
            // In the long form the address is required, even if the other keys are given.
            if (!site.Has(SettingFor("--http"))) r.Fail(v, key, "has no 'address'");
        } else if (const Setting* setting = key.find('.') == std::string::npos ? SettingForKey(key) : nullptr) {
            // Keys with a dot never match at the top level, so a dotted key must be nested under
            // its section. An "http" value that is not a mapping also reaches this lookup.
            ReadSetting(r, v, key, *setting, site);
        } else if (key == "mqtt") {
            // Unlike http, mqtt has only the mapping form.
            if (!v.IsMap()) r.Fail(v, key, "must be a mapping with 'host'");
            for (const auto& [sub, subNode, m] : r.Entries(v, "mqtt")) {
                const std::string name = "mqtt." + sub;
                const Setting* inner = SettingForKey(name);
                if (!inner) {
                    r.Fail(subNode, name,
                           "unknown key (known: " + KeysUnder("mqtt") +
                               "; the user and password come from WEAPON_DETECT_MQTT_USERNAME and "
                               "WEAPON_DETECT_MQTT_PASSWORD)");
                }
                ReadSetting(r, m, name, *inner, site);
            }
            if (!site.Has(SettingFor("--mqtt"))) r.Fail(v, key, "has no 'host'");
        } else {
            // Any key that matched no branch ends the read here.
            r.Fail(keyNode, key, "unknown key");
        }
    }
    // Catches a file that has no "cameras" key at all; an empty list has already failed above.
    if (site.cameras.empty()) r.Fail(root, "cameras", "the config file names no camera");
    // Ids that meet are refused with those of the command line, by the same rule
    // (UniqueCameraIds).
    ResolveAgainst(fs::path(path).parent_path(), site);
    // Relative paths in the returned config are already resolved against the file's folder.
    return site;
}
}  // namespace

}  // namespace weapon_detect
