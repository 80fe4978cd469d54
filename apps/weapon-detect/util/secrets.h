// Stream URLs may carry a user and a password ("rtsp://user:password@host/..."): every
// message, record, progress line and MQTT payload shows them masked.
#pragma once

#include <string>

namespace weapon_detect {

// `text` with the user information of every URL in it replaced by "***"
// ("rtsp://***@host/stream"); the rest unchanged.
std::string MaskSecrets(const std::string& text);

}  // namespace weapon_detect
