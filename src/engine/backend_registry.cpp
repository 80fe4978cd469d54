/*
 * Looks up rows of the backend table that CMake writes. The table is built on first use, and its
 * rows stay at the same addresses for the whole process, so the pointers that the lookups return
 * never go stale.
 */
#include "engine/backend_registry.h"

namespace zrv::engine {

const std::vector<BackendEntry>& Backends() {
    // This function-local static is built from the generated rows on the first call only; every
    // later lookup reads this same vector.
    static const std::vector<BackendEntry> table = generated::BuiltBackends();
    return table;
}

std::vector<const BackendEntry*> AvailableBackends() {
    std::vector<const BackendEntry*> available;
    for (const BackendEntry& backend : Backends()) {
        if (backend.available()) available.push_back(&backend);
    }
    return available;
}

const BackendEntry* FindBackend(const std::string& id) {
    for (const BackendEntry& backend : Backends()) {
        if (id == backend.id) return &backend;
    }
    return nullptr;
}

const BackendEntry& DefaultBackend() {
    // CMake refuses to configure a default the build does not carry.
    static const BackendEntry& backend = *FindBackend(generated::DefaultBackendId());
    return backend;
}

bool BackendSettingsUsable(const BackendEntry& backend, std::string& why) {
    // A backend with a null settingsUsable has no settings, so it passes without writing why.
    return backend.settingsUsable == nullptr || backend.settingsUsable(why);
}

int EngineTypeOf(Device device) { return device == Device::NvidiaGpuTensorRt ? 1 : 0; }

}  // namespace zrv::engine
