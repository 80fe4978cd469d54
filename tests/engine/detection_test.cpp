// Real detection through the engine interface on the demo models.
#include <cstdlib>

#include "engine/backend_registry.h"
#include "engine_fixture.h"

using namespace engine_test;

namespace {
// Each of the four edges (left, top, right, bottom) must lie within tolerance pixels of the truth,
// so width and height may drift by up to twice that. For example, truth {100, 200, 36, 17} has its
// bottom-right at (136, 217), and actual {98, 201, 39, 17} passes at tolerance 3 because its edges
// differ by 2, 1, 1 and 1.
void ExpectNear(const cv::Rect& actual, const cv::Rect& truth, int tolerance) {
    EXPECT_NEAR(actual.x, truth.x, tolerance) << actual << " vs " << truth;
    EXPECT_NEAR(actual.y, truth.y, tolerance) << actual << " vs " << truth;
    EXPECT_NEAR(actual.br().x, truth.br().x, tolerance) << actual << " vs " << truth;
    EXPECT_NEAR(actual.br().y, truth.br().y, tolerance) << actual << " vs " << truth;
}
}  // namespace

// Both weapon models run over square, wide and tall images, so a box that is mapped back into
// image pixels wrongly along only one axis still fails.
TEST(EngineDetectionTest, FindsObjectsWhereTheyAreAtSeveralAspectRatios) {
    for (const char* model : {"train_last", "objectness"}) {
        // train_last comes from the demo folder and the other model from the test folder, yet both
        // must name the single class handgun.
        const std::string folder = std::string(model) == "train_last" ? kDemoModels : kTestModels;
        std::string labels;
        int result = 0;
        Engine engine = Load(folder, model, "classes.names", &result, nullptr, &labels);
        // An ASSERT inside the loop ends the whole test, so a failed load of the first model also
        // skips the second.
        ASSERT_EQ(result, 1) << model;
        EXPECT_EQ(labels, "0 handgun\n");
        const struct {
            cv::Size image;
            std::vector<cv::Rect> objects;
        } cases[] = {
            {{640, 640}, {{100, 200, 36, 17}, {300, 100, 100, 60}}},
            {{480, 540}, {{50, 60, 32, 14}, {300, 400, 120, 40}}},
            {{1280, 480}, {{900, 200, 60, 30}}},
            {{300, 900}, {{100, 700, 80, 40}}},
        };
        for (const auto& c : cases) {
            // Tags every failure in this iteration with the model and the image size.
            SCOPED_TRACE(::testing::Message() << model << " " << c.image);
            cv::Mat image = Background(c.image.width, c.image.height);
            // Each object is a filled rectangle in the weapon colour on the fixture's background,
            // and no two rectangles in a case overlap.
            for (const auto& box : c.objects) cv::rectangle(image, box, kWeaponColour, cv::FILLED);
            std::vector<ZORAVELIN::Object> found;
            EXPECT_EQ(engine->RunInference(image, "cam", found), 1);
            // Equal counts mean each drawn rectangle gave exactly one detection, so two
            // overlapping detections of one object fail here.
            ASSERT_EQ(found.size(), c.objects.size()) << "duplicates must be suppressed";
            for (const auto& truth : c.objects) {
                // A detection is matched to its truth by any shared area and not by distance; this
                // works because the drawn objects never overlap.
                const auto it = std::find_if(found.begin(), found.end(), [&](const auto& o) {
                    return (o.box & truth).area() > 0;
                });
                ASSERT_NE(it, found.end());
                ExpectNear(it->box, truth, 3);
                EXPECT_EQ(it->className, "handgun");
                EXPECT_EQ(it->classId, 0);
                EXPECT_GT(it->confidence, 0.5f);
            }
        }
    }
}

// Each view is an OpenCV region that shares the frame's pixels with the frame's row step, so the
// engine must read a non-continuous image and report boxes relative to the view.
TEST(EngineDetectionTest, ViewsOfALargerFrameGiveBoxesInTheViewsPixels) {
    Engine engine = Load(kDemoModels, "train_last", "classes.names");
    cv::Mat frame = Background(1920, 1080);
    const cv::Rect weapon(1000, 600, 32, 14);
    cv::rectangle(frame, weapon, kWeaponColour, cv::FILLED);
    // The weapon at (1000, 600) lies inside both views: in the first it should appear at (215,
    // 225), and in the second at (40, 60).
    for (const cv::Rect view : {cv::Rect(785, 375, 480, 480), cv::Rect(960, 540, 480, 540)}) {
        SCOPED_TRACE(view);
        std::vector<ZORAVELIN::Object> found;
        engine->RunInference(frame(view), "cam", found);
        ASSERT_EQ(found.size(), 1u);
        // Subtracting the view's top-left corner from the weapon rectangle gives the expected box
        // in the view's own pixels.
        ExpectNear(found[0].box, weapon - view.tl(), 2);
    }
}

TEST(EngineDetectionTest, PersonModelFindsPersonsOnAWholeFrame) {
    std::string labels;
    // The person model is loaded from its own class file, which names the single class person.
    Engine engine = Load(kDemoModels, "filter", "filter.names", nullptr, nullptr, &labels);
    EXPECT_EQ(labels, "0 person\n");
    cv::Mat frame = Background(1920, 1080);
    const cv::Rect person(700, 500, 70, 190);
    cv::rectangle(frame, person, kPersonColour, cv::FILLED);
    // A weapon-coloured rectangle is drawn as well, so a person model that also reported it would
    // fail the count below.
    cv::rectangle(frame, cv::Rect(100, 100, 32, 14), kWeaponColour, cv::FILLED);
    std::vector<ZORAVELIN::Object> found;
    engine->RunInference(frame, "cam", found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].className, "person");
    ExpectNear(found[0].box, person, 6);  // a third of the resolution on a whole frame
}

TEST(EngineDetectionTest, NothingToFindOrNothingLoaded) {
    Engine engine = Load(kDemoModels, "train_last", "classes.names");
    // The vector starts with one element so that each call is shown to clear whatever the caller
    // passed in.
    std::vector<ZORAVELIN::Object> found(1);
    engine->RunInference(Background(640, 480), "cam", found);
    EXPECT_TRUE(found.empty());
    found.resize(1);
    // An empty image also leaves no objects; the return value is not checked here.
    engine->RunInference(cv::Mat(), "cam", found);
    EXPECT_TRUE(found.empty());

    // An engine that was created but never loaded returns 0 from RunInference and Optimize, yet
    // still clears the output.
    Engine unloaded(ZORAVELIN::ZRVLIB::Create());
    found.resize(1);
    EXPECT_EQ(unloaded->RunInference(Background(640, 480), "cam", found), 0);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(unloaded->Optimize(true), 0);
    EXPECT_EQ(engine->Optimize(true), 1);
    // Where the backend runs, loaded or not: 1 only for an NVIDIA GPU through TensorRT.
    const int engineType = zrv::engine::EngineTypeOf(zrv::engine::DefaultBackend().device);
    // The engine type does not depend on whether a model is loaded.
    EXPECT_EQ(unloaded->GetEngineType(), engineType);
    EXPECT_EQ(engine->GetEngineType(), engineType);
}

TEST(EngineDetectionTest, PixelTypesAreConvertedOrTurnedAway) {
    Engine engine = Load(kDemoModels, "train_last", "classes.names");
    cv::Mat bgr = Background(640, 480);
    const cv::Rect truth(200, 150, 40, 20);
    cv::rectangle(bgr, truth, kWeaponColour, cv::FILLED);
    cv::Mat bgra, wide, floating;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    // 255 × 257 = 65535, so white stays white at 16 bits.
    bgr.convertTo(wide, CV_16U, 257.0);  // full 16-bit range
    // Floats scaled into [0, 1] are the one type that must be turned away; the case table expects
    // no detection for them.
    bgr.convertTo(floating, CV_32F, 1.0 / 255.0);
    const struct {
        const char* what;
        cv::Mat image;
        bool found;
    } cases[] = {
        {"BGR", bgr, true}, {"BGRA", bgra, true}, {"16-bit BGR", wide, true}, {"float", floating, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ZORAVELIN::Object> found;
        engine->RunInference(c.image, "cam", found);
        // ASSERT so that found[0] is read only when a detection is expected.
        ASSERT_EQ(found.size(), c.found ? 1u : 0u);
        if (c.found) ExpectNear(found[0].box, truth, 3);
        // Motion takes the same types: a first look reports nothing and does not fail.
        EXPECT_EQ(engine->DetectMovement(c.image, c.what, found), 1);
    }
}

// An export that answers NaN or infinity gives no detection, and says so once per load
// rather than staying silent; a reload says it again.
TEST(EngineDetectionTest, NanOrInfiniteOutputsAreSaidOncePerLoad) {
    // Each model runs on a fresh engine with its own message sink, so each one's lines are checked
    // on their own.
    for (const char* model : {"nan_output", "infinite_output"}) {
        SCOPED_TRACE(model);
        std::vector<std::string> lines;
        // The lambda captures nothing, so it converts to a plain function pointer and reaches the
        // vector only through the context argument.
        ZRVLIB_SetMessageSink([](const char* line,
                                 void* context) { static_cast<std::vector<std::string>*>(context)->push_back(line); },
                              &lines);
        Engine engine(ZORAVELIN::ZRVLIB::Create());
        std::string labels;
        // Two loads of three frames each should give four lines in order: load line, NaN line,
        // load line, NaN line. The frames after the first add nothing.
        for (int load = 0; load < 2; ++load) {
            ASSERT_EQ(zrv::testing::LoadModel(*engine, kTestModels, model, "classes.names", labels), 1);
            for (int frame = 0; frame < 3; ++frame) {
                std::vector<ZORAVELIN::Object> found;
                EXPECT_EQ(engine->RunInference(Background(640, 480), "cam", found), 1);
                EXPECT_TRUE(found.empty());
            }
        }
        // The sink is reset before the vector it writes into goes out of scope at the end of this
        // iteration.
        ZRVLIB_SetMessageSink(nullptr, nullptr);
        const std::string said = "ZRVLIB: model '" + std::string(model) +
                                 "': its output holds NaN or infinite values (4 of 4 anchors in this image); those "
                                 "anchors give no detection (said once per load)";
        const std::string loaded = "ZRVLIB: model '" + std::string(model) +
                                   "': task detect (read by its shapes), 1 class (handgun), input 320x320, precision ";
        ASSERT_EQ(lines.size(), 4u);
        // rfind(prefix, 0) == 0 is a prefix test, because the load line ends with a precision that
        // depends on the machine.
        for (size_t i : {0, 2}) EXPECT_EQ(lines[i].rfind(loaded, 0), 0u) << lines[i];
        EXPECT_EQ(lines[1], said);
        EXPECT_EQ(lines[3], said);
    }
}
