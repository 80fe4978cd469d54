/*
 * Renders each demo frame into a VideoOutput and collects the weapon's ground-truth lines in
 * memory. The video is finished and the truth file is written only once every frame is done.
 */
#include "run/demo_video.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "demo/demo_scene.h"
#include "output/video_output.h"

namespace weapon_detect {

void WriteDemoVideo(const std::string& path, const std::string& groundTruthPath, const std::atomic<bool>& stop) {
    using zrv::demo::DemoScene;
    VideoOutput video(path, DemoScene::kFps, cv::Size(DemoScene::kWidth, DemoScene::kHeight));
    const DemoScene scene;
    cv::Mat frame;
    std::string truth;  // MOTChallenge text: frame (from 1), track, box, conf, class, visibility
    // The stop flag is checked before each frame.
    for (int i = 0; i < DemoScene::kFrames && !stop; ++i) {
        const auto t = scene.Render(i, frame);
        video.Write(frame);
        // A frame with an empty weapon box adds no ground-truth line.
        if (t.weapon.area() > 0) {
            char line[96];
            // Frame index 0 with a visible box (10,20,30,40) gives "1,1,10,20,30,40,1,1,1.00"; a
            // hidden weapon gets 0.50.
            std::snprintf(line, sizeof line, "%d,1,%d,%d,%d,%d,1,1,%.2f\n", i + 1, t.weapon.x, t.weapon.y,
                          t.weapon.width, t.weapon.height, t.weaponVisible ? 1.0 : 0.5);
            truth += line;
        }
    }
    if (stop) return;  // the part file is removed
    // The video is finished before the truth file is written, so the truth file exists only beside
    // a completed video.
    video.Finish();
    WriteWholeFile(groundTruthPath, std::vector<unsigned char>(truth.begin(), truth.end()));
}

}  // namespace weapon_detect
