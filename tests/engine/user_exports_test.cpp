// Detectors as users export them today (random weights, tools/generate_user_exports.py):
// both families at opset 17 with default settings, a Split with sizes, open axes, float16,
// a non-square input, 1000 classes and end-to-end heads. Each loads on OpenVINO and decodes
// to what an independent decode of the same network in torch gives
// (tools/reference_decode.py: suppression on the unclipped boxes, then clipping); the
// OpenCV reference refuses what it would misread, and every other backend agrees with it
// where both run.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "engine/detection_model.h"
#include "engine_fixture.h"
#include "user_exports.h"

using namespace engine_test;
using zrv::engine::BackendEntry;
using zrv::engine::Candidate;
using zrv::engine::DetectionModel;
namespace fs = std::filesystem;

namespace {

// Both sides get the same score floor and suppression overlap: these go to Detect and also into
// every reference job, so the engine and the torch decode suppress and cut off alike.
constexpr float kFloor = 0.25f;
constexpr float kIoU = 0.5f;

// Parsing throws if the manifest is missing or malformed, which fails the test instead of letting
// it run over an empty list.
nlohmann::json Manifest() {
    std::ifstream in(UserExports() + "/manifest.json");
    return nlohmann::json::parse(in);
}

// Blank lines are not counted as classes. A file that cannot be opened yields 0, because getline
// fails at once.
int ClassCount(const std::string& classFile) {
    std::ifstream in(UserExports() + "/" + classFile);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += !line.empty();
    return count;
}

// Corners rather than width and height, matching the x1, y1, x2, y2 fields the reference writes to
// its results.
struct Box {
    int classId;
    float score;
    float x1, y1, x2, y2;
};

// cv::Rect::br() is x + width, y + height, so a box at x 10 with width 20 gives x2 = 30. The order
// of the candidates is kept.
std::vector<Box> Boxes(const std::vector<Candidate>& found) {
    std::vector<Box> boxes;
    for (const Candidate& c : found) {
        boxes.push_back({c.classId, c.score, static_cast<float>(c.box.x), static_cast<float>(c.box.y),
                         static_cast<float>(c.box.br().x), static_cast<float>(c.box.br().y)});
    }
    return boxes;
}

// Every box on one side has its match on the other (same class, score and edges within
// the bounds), except those so close to the floor that a rounding puts them on either side.
void ExpectSameDetections(const std::vector<Box>& expected, const std::vector<Box>& actual, float floor,
                          float boxBound, float scoreBound) {
    // A box on the actual side can match only one expected box. Matching is greedy: each expected
    // box takes the first unused actual box within both bounds.
    std::vector<bool> used(actual.size(), false);
    int matched = 0;
    for (const Box& e : expected) {
        bool found = false;
        for (size_t i = 0; i < actual.size() && !found; ++i) {
            const Box& a = actual[i];
            if (used[i] || a.classId != e.classId || std::abs(a.score - e.score) > scoreBound) continue;
            if (std::abs(a.x1 - e.x1) > boxBound || std::abs(a.y1 - e.y1) > boxBound ||
                std::abs(a.x2 - e.x2) > boxBound || std::abs(a.y2 - e.y2) > boxBound) {
                continue;
            }
            used[i] = found = true;
        }
        matched += found;
        // A miss is excused only near the floor. With floor 0.25 and scoreBound 2e-3, an unmatched
        // box scoring 0.251 passes, since the other side may have rounded it below 0.25, while one
        // scoring 0.253 is reported.
        if (!found && e.score > floor + scoreBound) {
            ADD_FAILURE() << "expected class " << e.classId << " score " << e.score << " at (" << e.x1 << ", "
                          << e.y1 << ", " << e.x2 << ", " << e.y2 << ") is missing";
        }
    }
    // A second pass reports leftover actual boxes, with the same excuse near the floor.
    for (size_t i = 0; i < actual.size(); ++i) {
        const Box& a = actual[i];
        if (!used[i] && a.score > floor + scoreBound) {
            ADD_FAILURE() << "unexpected class " << a.classId << " score " << a.score << " at (" << a.x1 << ", "
                          << a.y1 << ", " << a.x2 << ", " << a.y2 << ")";
        }
    }
    // Without this check, two empty lists would pass without comparing anything.
    EXPECT_GT(matched, 0) << "nothing to compare";
}

}  // namespace

// Each valid manifest entry is loaded on OpenVINO and its detections are kept. Its letterboxed
// canvas is written to disk as a reference job. A single Python run then decodes all jobs, and its
// results are compared with the engine's boxes index by index.
TEST(UserExportsTest, EveryExportLoadsAndDecodesAsTrained) {
    const BackendEntry* openVino = zrv::engine::FindBackend("openvino");
    if (!openVino) GTEST_SKIP() << "this build does not carry the OpenVINO backend";
    const std::string folder = UserExports();
    const cv::Mat image = cv::imread(folder + "/canvas.ppm");  // 640 x 640; letterboxed into each input
    ASSERT_FALSE(image.empty());
    const fs::path work = fs::path(ZRV_USER_EXPORTS).parent_path() / "user-exports-run";
    fs::create_directories(work);
    nlohmann::json jobs = nlohmann::json::array();
    std::vector<std::vector<Box>> engineBoxes;
    for (const auto& entry : Manifest()) {
        // Entries marked not valid are skipped here.
        if (!entry["valid"].get<bool>()) continue;
        const std::string name = entry["name"];
        SCOPED_TRACE(name);
        DetectionModel model(*openVino);
        // Both streams are captured before Load and read back right after it, so any text the
        // runtime prints while loading fails the test.
        std::string why, note;
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        const bool loaded = model.Load(folder + "/" + entry["file"].get<std::string>(),
                                       ClassCount(entry["classes"]), why, note);
        EXPECT_EQ(::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr(), "")
            << "the runtime printed while loading";
        ASSERT_TRUE(loaded) << why;
        EXPECT_EQ(model.inputSize(), cv::Size(entry["input_width"], entry["input_height"]));
        // A note is expected exactly when every axis of the export is open (dynamic "all"), and
        // for no other export.
        EXPECT_EQ(note.empty(), entry["dynamic"] != "all") << note;
        std::vector<Candidate> found;
        model.Detect(image, kFloor, kIoU, found);
        // The engine's boxes and the jobs are pushed in the same order, so index j pairs them
        // later.
        engineBoxes.push_back(Boxes(found));
        // The reference gets the very canvas the engine letterboxed.
        cv::Mat canvas;
        // The scale and padding go into the job so the reference can map boxes from the canvas
        // back to image coordinates, as the engine does.
        const auto lb = zrv::engine::DrawLetterboxed(image, model.inputSize(), canvas);
        const std::string canvasPath = (work / (name + ".ppm")).string();
        ASSERT_TRUE(cv::imwrite(canvasPath, canvas));
        jobs.push_back({{"model", name}, {"models_dir", folder}, {"canvas", canvasPath}, {"scale", lb.scale},
                        {"pad_x", lb.padX}, {"pad_y", lb.padY}, {"image_width", image.cols},
                        {"image_height", image.rows}, {"min_score", kFloor}, {"iou", kIoU}});
    }
    std::ofstream(work / "jobs.json") << jobs.dump(1);
    // ZRV_SOURCE_DIR is a string macro joined to the literals at compile time. All output goes to
    // reference.log, whose path is printed if the script fails.
    const std::string command = "/usr/bin/python3 " ZRV_SOURCE_DIR "/tools/reference_decode.py " +
                                (work / "jobs.json").string() + " " + (work / "results.json").string() + " > " +
                                (work / "reference.log").string() + " 2>&1";
    // std::system returns a wait status, and 0 means the shell exited normally with code 0.
    ASSERT_EQ(std::system(command.c_str()), 0) << "see " << (work / "reference.log");
    std::ifstream in(work / "results.json");
    const auto results = nlohmann::json::parse(in);
    // The results hold one list of boxes per job, in job order.
    ASSERT_EQ(results.size(), jobs.size());
    for (size_t j = 0; j < jobs.size(); ++j) {
        SCOPED_TRACE(jobs[j]["model"].get<std::string>());
        std::vector<Box> expected;
        for (const auto& r : results[j]) {
            expected.push_back({r["class"], r["score"], r["x1"], r["y1"], r["x2"], r["y2"]});
        }
        // Float16 graphs compute in float16 where they say so; the reference computes their
        // half-rounded weights in float32.
        const bool half = jobs[j]["model"].get<std::string>().find("fp16") != std::string::npos;
        ExpectSameDetections(expected, engineBoxes[j], kFloor, half ? 2.0f : 1.0f, half ? 1e-2f : 2e-3f);
    }
}

// The cost models are generated on demand and decoded first on the OpenCV backend, which serves as
// the reference. Every other available backend must then produce the same boxes.
TEST(UserExportsTest, EveryBackendAgreesWithTheReferenceWhereBothRun) {
    const BackendEntry* reference = zrv::engine::FindBackend("opencv");
    ASSERT_NE(reference, nullptr) << "every build carries the OpenCV DNN reference";
    // With a single backend there is nothing to compare against the reference.
    if (zrv::engine::AvailableBackends().size() < 2) GTEST_SKIP() << "only the reference runs here";
    const std::string folder = Generated(ZRV_COST_MODELS, "objectness_320.onnx",
                                         "/usr/bin/python3 " ZRV_SOURCE_DIR "/tools/generate_cost_models.py " ZRV_COST_MODELS " 320");
    const cv::Mat image = cv::imread(UserExports() + "/canvas.ppm");
    // Random weights score near 0.01, and the objectness family near 0.01 squared: low floors
    // give enough boxes to compare.
    for (const auto& [name, floor] : {std::pair{"objectness_320", 1e-5f}, std::pair{"anchor_free_320", 1e-3f}}) {
        SCOPED_TRACE(name);
        // An ASSERT inside this lambda returns only from the lambda. The boxes then stay empty,
        // and the comparison that follows reports the failures.
        const auto detect = [&](const BackendEntry& backend, std::vector<Box>& boxes) {
            DetectionModel model(backend);
            std::string why, note;
            // Both cost models are loaded with one class.
            ASSERT_TRUE(model.Load(folder + "/" + name + ".onnx", 1, why, note)) << why;
            std::vector<Candidate> found;
            model.Detect(image, floor, kIoU, found);
            boxes = Boxes(found);
        };
        std::vector<Box> expected;
        detect(*reference, expected);
        // More than ten reference boxes are required, so the comparison has substance.
        EXPECT_GT(expected.size(), 10u);
        for (const BackendEntry* backend : zrv::engine::AvailableBackends()) {
            if (backend == reference) continue;
            SCOPED_TRACE(backend->name);
            std::vector<Box> boxes;
            detect(*backend, boxes);
            ExpectSameDetections(expected, boxes, floor, 1.0f, 2e-3f);
        }
    }
}

// For each case, loading on OpenCV must fail without writing to stderr. The reason must name the
// specific cause and point to OpenVINO.
TEST(UserExportsTest, OpenCvReferenceRefusesWhatItWouldMisread) {
    const std::string folder = UserExports();
    const struct {
        const char* model;
        const char* cause;
    } cases[] = {
        {"objectness_split_sizes", "is a Split with a sizes input (opset 17)"},
        {"objectness_fp16", "the graph has float16 weights or inputs"},
        {"anchor_free_dynamic", "computes shapes while the graph runs"},
        {"end_to_end_topk", "(TopK) makes an end-to-end head"},
        {"end_to_end_nms", "(NonMaxSuppression) makes an end-to-end head"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // FindBackend is dereferenced without a check; the earlier test asserts that every build
        // carries "opencv".
        DetectionModel model(*zrv::engine::FindBackend("opencv"));
        std::string why, note;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(model.Load(folder + "/" + c.model + ".onnx", 1, why, note));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_NE(why.find(c.cause), std::string::npos) << why;
        EXPECT_NE(why.find("OpenVINO"), std::string::npos) << why;
    }
}

// Each file goes through the fixture's Load helper with its class file. The helper must report
// result 0 and an error text containing exactly one newline that names the cause.
TEST(UserExportsTest, UnusableFilesAreRefusedWithOneLineNamingTheCause) {
    const std::string folder = UserExports();
    const struct {
        const char* model;
        const char* classes;
        const char* cause;
    } cases[] = {
        {"two_inputs", "classes_1.names", "the graph has 2 inputs; export a detector with one image input"},
        {"odd_output", "classes_1.names", "output shape [1, 7, 3, 9] fits no detector layout"},
        {"objectness_640", "classes_3.names", "does not fit the 3 classes of the class file"},
        {"custom_op", "classes_1.names", "No conversion rule found for operations: com.example.FancyHead (export with"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        int result = -1;
        std::string error;
        Load(folder, c.model, c.classes, &result, &error);
        EXPECT_EQ(result, 0);
        // Exactly one '\n' keeps the message to a single line.
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
        EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    }
}
