// The engine's backends side by side on the same model files and the same input, in one
// run so that the ratios hold on a shared, noisy machine: the measurements of one model are
// interleaved round by round, and each figure is the median of its rounds, in milliseconds.
// Every backend of the build that runs here gets a load and a call column, and every one
// after the first the ratio of its call to the first one's (the table's order: OpenVINO, then
// the OpenCV DNN reference); where OpenVINO runs, its bare and manual columns follow.
//   load     reading, preparing and compiling the model (OpenVINO: the compiled network is
//            released between loads, so each load compiles);
//   call     one engine call: letterbox, forward pass, decode, suppression, mapping, on an
//            image of the network's input size;
//   bare     OpenVINO's own inference on the engine's compiled network, with a request and
//            an input tensor of its own and nothing around it: the floor of an engine call;
//   manual   the alternative to converting in the graph: the same network compiled without
//            the conversion steps, fed a float NCHW blob made on our side (blobFromImage)
//            from the same canvas; blob plus inference.
// Usage: backend_bench MODEL-FOLDER MODEL... (each MODEL names MODEL-FOLDER/MODEL.onnx)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/backend_registry.h"
#include "engine/detection_model.h"
#if ZRV_HAVE_OPENVINO
#include <openvino/runtime/core.hpp>

#include "engine/openvino/compiled_models.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 40;

double Ms(const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> times) {
    if (times.empty()) return 0.0;
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// A textured image of `size`: the letterbox then only copies it into the canvas.
cv::Mat Scene(cv::Size size) {
    cv::Mat image(size, CV_8UC3);
    cv::randu(image, cv::Scalar::all(40), cv::Scalar::all(200));
    cv::GaussianBlur(image, image, cv::Size(0, 0), 3);
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MODEL-FOLDER MODEL...\n", argv[0]);
        return 2;
    }
    using zrv::engine::BackendEntry;
    // Every backend that runs here, in the table's order; the ratios compare the others'
    // calls with the first one's.
    const std::vector<const BackendEntry*> backends = zrv::engine::AvailableBackends();
    const size_t n = backends.size();
    size_t openVino = n;  // its index, for the bare and manual runs; n: not here
#if ZRV_HAVE_OPENVINO
    for (size_t k = 0; k < n; ++k) {
        if (backends[k] == zrv::engine::FindBackend("openvino")) openVino = k;
    }
#endif
    std::vector<std::string> columns;
    for (const BackendEntry* b : backends) columns.push_back(std::string("load ") + b->name);
    for (const BackendEntry* b : backends) columns.push_back(std::string("call ") + b->name);
    for (size_t k = 1; k < n; ++k) columns.push_back(std::string(backends[k]->name) + "/" + backends[0]->name);
    if (openVino < n) columns.insert(columns.end(), {"bare OV", "manual", "call/bare", "manual/bare"});
    std::printf("%-18s", "model");
    for (const std::string& column : columns)
        std::printf(" %*s", static_cast<int>(std::max<size_t>(8, column.size())), column.c_str());
    std::printf("\n");
    for (int m = 2; m < argc; ++m) {
        const std::string path = std::string(argv[1]) + "/" + argv[m] + ".onnx";
        std::string why, note;
        std::vector<std::vector<double>> load(n);
        for (int round = 0; round < 3; ++round) {
            for (size_t k = 0; k < n; ++k) {
                load[k].push_back(Ms([&] {
                    zrv::engine::DetectionModel model(*backends[k]);
                    if (!model.Load(path, 1, why, note)) std::fprintf(stderr, "%s: %s\n", path.c_str(), why.c_str());
                }));
            }
        }
        std::vector<zrv::engine::DetectionModel> models;
        for (const BackendEntry* b : backends) models.emplace_back(*b);
        std::vector<std::function<void()>> runs(n + 2);  // a call on each backend, bare, manual
        const size_t bareRun = n, manualRun = n + 1;
        const cv::Mat* scene = nullptr;
        cv::Mat image;
        std::vector<zrv::engine::Candidate> found;
        for (size_t k = 0; k < n; ++k) {
            if (!models[k].Load(path, 1, why, note)) continue;
            if (!scene) {
                image = Scene(models[k].inputSize());
                scene = &image;
            }
            runs[k] = [&, k] { models[k].Detect(*scene, 0.25f, 0.5f, found); };
        }
#if ZRV_HAVE_OPENVINO
        ov::InferRequest bareRequest, manualRequest;
        cv::Mat canvas, blob;
        if (openVino < n && models[openVino].loaded()) {
            const zrv::engine::DetectionModel& model = models[openVino];
            zrv::engine::OnnxGraphFacts facts;
            zrv::engine::ReadOnnxGraphFacts(path, facts, why);
            // The engine's own compiled network, shared through the process cache while the
            // model above holds it.
            const auto shared = zrv::engine::AcquireCompiledModel(path, facts, model.inputSize(), why);
            bareRequest = shared->compiled.create_infer_request();
            runs[bareRun] = [&] { bareRequest.infer(); };

            ov::Core core;
            auto plain = core.read_model(path);
            const cv::Size input = model.inputSize();
            plain->reshape(ov::PartialShape{1, 3, input.height, input.width});
            ov::AnyMap config{ov::hint::performance_mode(ov::hint::PerformanceMode::LATENCY),
                              ov::hint::enable_cpu_pinning(false)};
            zrv::engine::AddPrecisionHint(zrv::engine::EngineSettingPrecision(), config);
            if (zrv::engine::EngineThreads() > 0) config.emplace(ov::inference_num_threads(zrv::engine::EngineThreads()));
            manualRequest = core.compile_model(plain, "CPU", config).create_infer_request();
            canvas = cv::Mat(input, CV_8UC3, cv::Scalar::all(114));
            runs[manualRun] = [&] {
                cv::dnn::blobFromImage(canvas, blob, 1.0 / 255.0, cv::Size(), cv::Scalar(), true, false, CV_32F);
                manualRequest.set_input_tensor(
                    ov::Tensor(ov::element::f32, manualRequest.get_input_tensor().get_shape(), blob.ptr<float>()));
                manualRequest.infer();
            };
        }
#endif
        std::vector<std::vector<double>> times(runs.size());
        for (int round = -3; round < kRounds; ++round) {  // three rounds to warm up
            for (size_t r = 0; r < runs.size(); ++r) {
                if (!runs[r]) continue;
                const double t = Ms(runs[r]);
                if (round >= 0) times[r].push_back(t);
            }
        }
        std::vector<double> figures;
        for (size_t k = 0; k < n; ++k) figures.push_back(Median(load[k]));
        for (size_t k = 0; k < n; ++k) figures.push_back(Median(times[k]));
        const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        for (size_t k = 1; k < n; ++k) figures.push_back(ratio(Median(times[k]), Median(times[0])));
        if (openVino < n) {
            const double call = Median(times[openVino]), bare = Median(times[bareRun]),
                         manual = Median(times[manualRun]);
            figures.insert(figures.end(), {bare, manual, ratio(call, bare), ratio(manual, bare)});
        }
        std::printf("%-18s", argv[m]);
        for (size_t c = 0; c < columns.size(); ++c) {
            std::printf(" %*.*f", static_cast<int>(std::max<size_t>(8, columns[c].size())), figures[c] < 10 ? 3 : 1,
                        figures[c]);
        }
        std::printf("\n");
    }
    return 0;
}
