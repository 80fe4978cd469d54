// The table of the inference backends a build carries. Each backend's own source gives its
// row (a function returning its BackendEntry), and its build file
// (src/engine/<folder>/CMakeLists.txt) lists that function with zrv_engine_backend(); CMake
// writes the list into the table. Nothing else in the engine names a backend.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/backend.h"

namespace zrv::engine {

struct BackendEntry {
    // The value of ZRV_ENGINE_BACKEND that makes it the one libZRVLIB runs: "openvino".
    const char* id = "";
    // Its name in messages: "OpenVINO", "OpenCV DNN".
    const char* name = "";
    // Where its forward pass runs; what its instances answer from RunsOn().
    Device device = Device::Cpu;
    // Whether it can run on this machine (a GPU backend: whether there is such a GPU).
    bool (*available)() = nullptr;
    // A new, unloaded instance.
    std::unique_ptr<InferenceBackend> (*make)() = nullptr;
    // Whether the settings it reads from the environment (once per process) can be used;
    // false with one line naming the variable and the values it takes. Null: it has none
    // (only OpenVINO has some: ZRV_ENGINE_THREADS, ZRV_ENGINE_PRECISION).
    bool (*settingsUsable)(std::string& why) = nullptr;
};

// Every backend this build carries, in the order of src/engine/CMakeLists.txt. The entries
// stay where they are for the life of the process.
const std::vector<BackendEntry>& Backends();
// Those of them that can run on this machine.
std::vector<const BackendEntry*> AvailableBackends();
// The one libZRVLIB runs (ZRV_ENGINE_BACKEND); always carried.
const BackendEntry& DefaultBackend();
// The backend of `id`; null when this build does not carry it.
const BackendEntry* FindBackend(const std::string& id);

// Whether `backend`'s settings can be used (true for a backend without settings).
bool BackendSettingsUsable(const BackendEntry& backend, std::string& why);

// What ZRVLIB::GetEngineType answers for a backend on `device`: 1 for an NVIDIA GPU through
// TensorRT, 0 (the CPU) for every other.
int EngineTypeOf(Device device);

namespace generated {
// Written by CMake from the backends' build files (backend_list.cpp.in): the rows in order,
// and the id of the default.
std::vector<BackendEntry> BuiltBackends();
const char* DefaultBackendId();
}  // namespace generated

}  // namespace zrv::engine
