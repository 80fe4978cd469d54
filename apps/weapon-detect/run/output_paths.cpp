/*
 * Keeps outputs from landing on inputs or on one another. ProtectReadFiles records every path the
 * run reads in the shared ProtectedFiles() registry. RefuseClashingPaths consults that registry,
 * so it has to run after ProtectReadFiles. MakeSnapshotFolder checks or creates the snapshot
 * directory.
 */
#include "run/output_paths.h"

#include <filesystem>
#include <stdexcept>

#include "input/video_source.h"
#include "output/read_files.h"

namespace fs = std::filesystem;

namespace weapon_detect {

void ProtectReadFiles(const Options& options, const std::vector<CameraPlan>& cameras) {
    ReadFiles& files = ProtectedFiles();
    if (!options.config.empty()) files.Add(options.config);
    files.Add(options.module);
    files.AddFolder(options.models);
    for (const auto& camera : cameras) {
        // An image sequence registers its frames; a live input has no file to register.
        if (IsImageSequence(camera.input)) {
            files.AddSequence(camera.input);
        } else if (!IsLiveInput(camera.input)) {
            files.Add(camera.input);
        }
        if (!camera.groundTruth.empty()) files.Add(camera.groundTruth);
        files.AddFolder(camera.models);
    }
}

// Writing an output over an input would destroy it; two outputs in one file would mix into
// one corrupt file.
void RefuseClashingPaths(const std::vector<std::string>& outputs) {
    // fs::equivalent can answer only when both paths exist. For an output not yet made, the weakly
    // canonical spellings are compared instead, which resolves "." and ".." and links in the parts
    // that exist.
    auto same = [](const std::string& a, const std::string& b) {
        std::error_code error;
        if (fs::equivalent(a, b, error)) return true;
        return fs::weakly_canonical(a, error) == fs::weakly_canonical(b, error);
    };
    for (size_t i = 0; i < outputs.size(); ++i) {
        const std::string read = ProtectedFiles().Match(outputs[i]);
        if (!read.empty()) {
            throw std::runtime_error("output " + outputs[i] + " is the input " + read +
                                     ", which this run reads and never writes");
        }
        // Each output is compared only with the earlier ones, so the error names the second
        // occurrence.
        for (size_t k = 0; k < i; ++k) {
            if (same(outputs[i], outputs[k])) throw std::runtime_error("output " + outputs[i] + " is given twice");
        }
    }
}

void MakeSnapshotFolder(const std::string& folder) {
    const std::string shown = "the snapshot folder " + folder;
    std::error_code error;
    // symlink_status describes the link itself and status describes its target, so a dangling link
    // shows up as a symlink whose target does not exist.
    const fs::file_status link = fs::symlink_status(folder, error);
    const fs::file_status target = fs::status(folder, error);
    if (fs::is_symlink(link) && !fs::exists(target)) {
        const fs::path to = fs::read_symlink(folder, error);
        throw std::runtime_error("cannot use " + shown + ": it is a link to " + to.string() + ", which does not exist");
    }
    // An existing directory, or a link to one, is used as it is.
    if (fs::exists(target)) {
        if (!fs::is_directory(target)) throw std::runtime_error("cannot use " + shown + ": it is not a folder");
        return;
    }
    // Missing parents are created as well; only a failure reported in `error` throws.
    fs::create_directories(folder, error);
    if (error) throw std::runtime_error("cannot make " + shown + ": " + error.message());
}

}  // namespace weapon_detect
