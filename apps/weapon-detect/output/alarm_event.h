// An alarm event as every output records it (JSON Lines, messages, the event store): what
// camera/alarm_events.h's tracker makes of consecutive detections on one camera.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace weapon_detect {

struct AlarmEvent {
    double startTime = 0.0, endTime = 0.0;  // stream seconds of the first and last detection
    long long firstFrame = 0, lastFrame = 0;
    int detections = 0;
    float bestConfidence = 0.0f;
    cv::Rect bestBox;
    std::string className;           // of the best detection
    cv::Mat bestFrame;               // a copy of the frame of the best detection, box drawn
    std::vector<std::string> zones;  // the zones its detections touched, in the order first touched
};

}  // namespace weapon_detect
