/*
 * Builds the JSON view of a run's options by walking the settings table and the per-camera
 * settings table, reading each entry's member pointer through std::visit and converting it with
 * Value. Strings and string lists pass through MaskSecrets, and an unset optional becomes null. A
 * camera key whose value is null is left out of that camera's object, and users appear only by
 * name and role.
 */
#include "config/settings_view.h"

#include <optional>
#include <type_traits>

#include "util/secrets.h"

namespace weapon_detect {
namespace {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Picks the conversion by type at compile time. An optional recurses on its contained value, so an
// optional string is masked too. Any other type goes to nlohmann's own conversion.
template <typename T>
nlohmann::ordered_json Value(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return MaskSecrets(value);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const std::string& item : value) list.push_back(MaskSecrets(item));
        return list;
    } else if constexpr (IsOptional<T>::value) {
        return value ? Value(*value) : nlohmann::ordered_json();
    } else {
        return value;
    }
}

}  // namespace

nlohmann::ordered_json EffectiveSettings(const Options& options) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const Setting& s : Settings()) {
        const std::string flag = s.Flag();
        // "--threshold" becomes "threshold"; a positional name without leading dashes is used
        // unchanged as the JSON key.
        const std::string name = flag.rfind("--", 0) == 0 ? flag.substr(2) : flag;
        std::visit([&](auto member) { out[name] = Value(options.*member); }, s.field);
    }
    nlohmann::ordered_json cameras = nlohmann::ordered_json::array();
    for (const CameraConfig& c : options.cameras) {
        // Every per-camera key of the table that the camera has (its input and id always).
        nlohmann::ordered_json camera = nlohmann::ordered_json::object();
        for (const CameraSetting& row : CameraSettings()) {
            nlohmann::ordered_json value = std::visit([&c](auto member) { return Value(c.*member); }, row.field);
            // Null means an unset optional, so a camera shows only the keys it was given a value
            // for.
            if (!value.is_null()) camera[row.key] = std::move(value);
        }
        cameras.push_back(std::move(camera));
    }
    out["cameras"] = std::move(cameras);
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    for (const WebUser& u : options.users) users.push_back({{"name", u.name}, {"role", u.role}});
    out["users"] = std::move(users);
    return out;
}

}  // namespace weapon_detect
