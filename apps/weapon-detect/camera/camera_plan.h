// One camera's settings for a run, every one resolved: the camera's own value from the site
// config (or the command line's per-input lists), else the run's, else what its input implies.
// Made once, before anything is opened, by CameraPlans (run/run_plan.h); the camera's worker, its
// services and the page's status of it read this and nothing else, and never change it.
//
// The camera as it was given, with its values still unresolved, is a CameraConfig
// (config/settings.h); the keys a camera may have are the rows of CameraSettings() there.
#pragma once

#include <string>

#include "camera/areas.h"
#include "input/live_source.h"

namespace weapon_detect {

struct CameraPlan {
    std::string input;
    std::string id;             // unique among the run's cameras, also as a file name and topic level
    std::string models;         // the model folder its detector loads
    float threshold = 0.5f;     // the detector's score threshold
    int stride = 1;             // analyse every stride-th frame
    long long maxFrames = 0;    // frames to read at most; 0 for all
    std::string videoPath;      // annotated video, empty for none
    std::string snapshotDir;    // event snapshots (and clips beside them), empty for none
    double quietSeconds = 2.0;  // an event ends after this long without a detection
    bool realtime = false;      // newest frame only, with reconnection
    bool loop = false;          // with realtime: a file starts over at its end instead of ending
    LiveSettings live;          // stall timeout and reconnections of a realtime input
    double statsSeconds = 0.0;  // a stats record this often; 0 for none
    std::string groundTruth;    // labelled boxes to score the run against, empty for none
    CameraAreas areas;          // masks and zones: which detections raise alarms
};

}  // namespace weapon_detect
