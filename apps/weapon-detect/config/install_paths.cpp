/*
 * Finds the plug-in module and the demo models relative to the running executable's folder, read
 * from /proc/self/exe; when that link cannot be read, the working directory is used instead.
 */
#include "config/install_paths.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace weapon_detect {
namespace {

fs::path ExecutableDir() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    // Any read_symlink error, such as on a system without /proc, falls back to the working
    // directory.
    return error ? fs::current_path() : self.parent_path();
}

constexpr const char* kModuleFile = "libZRVCustomWeaponDetection.so";

}  // namespace

std::string DefaultModulePath() {
    const fs::path dir = ExecutableDir();
    const fs::path beside = dir / kModuleFile;
    std::error_code error;
    if (fs::exists(beside, error)) return beside.string();
    // Also reached when the existence check itself fails.
    return (dir / ZRV_BIN_TO_LIB / kModuleFile).lexically_normal().string();
}

std::string DefaultModelFolder() {
    return (ExecutableDir() / ZRV_BIN_TO_DATA / "models" / "demo").lexically_normal().string();
}

}  // namespace weapon_detect
