/*
 * Runs the detector's forward pass on OpenCV's DNN module. Load first screens the graph's facts
 * through OpenCvRefusal, reads the file with OpenCV's logger silenced, and pins the CPU path. It
 * then picks one output, infers its shape at the requested size, and runs once on a grey canvas to
 * confirm that shape. Forward turns whatever was drawn into the canvas into a float blob and
 * returns a view of that single output. The view points into outputs_, so it holds only until the
 * next Forward.
 */
#include "engine/opencv/opencv_backend.h"

#include <algorithm>
#include <memory>

#include <opencv2/core/utils/logger.hpp>

namespace zrv::engine {
namespace {

// OpenCV prints its importer's complaints through its logger before it throws; a failed
// load must say its cause in one line of ours, so the logger is silent while a model loads.
class SilentOpenCvLog {
public:
    // The current level is saved before silencing, and the destructor puts it back, so every
    // return path out of Load restores the logger.
    SilentOpenCvLog() : level_(cv::utils::logging::getLogLevel()) {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    }
    ~SilentOpenCvLog() { cv::utils::logging::setLogLevel(level_); }
    SilentOpenCvLog(const SilentOpenCvLog&) = delete;
    SilentOpenCvLog& operator=(const SilentOpenCvLog&) = delete;

private:
    cv::utils::logging::LogLevel level_;
};

// Takes err, the bare message, when it is set, else what(), then flattens line breaks so the
// reason fits one line.
std::string OneLine(const cv::Exception& e) {
    std::string text = e.err.empty() ? e.what() : e.err;
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

constexpr const char* kUseOpenVino = "; build the engine with the OpenVINO backend to run it";

}  // namespace

// Gathers every cause that applies and joins them with "; ". Each op loop names only the first op
// it finds. Example: float16 weights plus a Range node give "the graph has float16 weights or
// inputs; node 'r' (Range) computes shapes while the graph runs", followed by the advice.
std::string OpenCvRefusal(const OnnxGraphFacts& facts) {
    std::vector<std::string> causes;
    // Before opset 13, ONNX Split takes its sizes as an attribute, so only opset 13 and later are
    // refused for this.
    if (facts.splitWithSizes && facts.opset >= 13) {
        causes.push_back("node '" + facts.FirstNodeOf("Split") + "' is a Split with a sizes input (opset " +
                         std::to_string(facts.opset) + "), which OpenCV 4.6 cuts into equal parts");
    }
    if (facts.float16) causes.push_back("the graph has float16 weights or inputs");
    for (const char* op : {"NonMaxSuppression", "TopK"}) {
        if (facts.opTypes.count(op)) {
            causes.push_back("node '" + facts.FirstNodeOf(op) + "' (" + op + ") makes an end-to-end head");
            break;
        }
    }
    for (const char* op : {"Range", "NonZero", "Loop", "If"}) {
        if (facts.opTypes.count(op)) {
            causes.push_back("node '" + facts.FirstNodeOf(op) + "' (" + op + ") computes shapes while the graph runs");
            break;
        }
    }
    if (causes.empty()) return {};
    std::string why;
    for (const std::string& cause : causes) why += (why.empty() ? "" : "; ") + cause;
    return why + kUseOpenVino + ", or export at opset 12 in float32 with a fixed input size and the raw head";
}

bool OpenCvBackend::Load(const std::string& onnxPath, const OnnxGraphFacts& facts, cv::Size input,
                         std::vector<int64_t>& outputShape, std::string& why) {
    why = OpenCvRefusal(facts);
    if (!why.empty()) return false;
    // Lives to the end of Load, covering the read, the shape inference and the trial run.
    const SilentOpenCvLog silent;
    try {
        net_ = cv::dnn::readNetFromONNX(onnxPath);
    } catch (const cv::Exception& e) {
        why = "OpenCV cannot read the graph: " + OneLine(e) + kUseOpenVino;
        return false;
    }
    if (net_.empty()) {
        why = "the file holds no network";
        return false;
    }
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    const std::vector<int> outLayers = net_.getUnconnectedOutLayers();
    const std::vector<std::string> outNames = net_.getUnconnectedOutLayersNames();
    // The chosen index is used in both lists, so their sizes must match.
    if (outLayers.empty() || outNames.size() != outLayers.size()) {
        why = "the graph has no output OpenCV can find" + std::string(kUseOpenVino);
        return false;
    }
    // Of several outputs (a segmentation export's detections and mask prototypes) only the
    // detections are computed; the ranks are unknown until the shapes are inferred.
    const size_t chosen = DetectionOutputIndex(outNames, std::vector<int64_t>(outNames.size(), -1));
    try {
        std::vector<cv::dnn::MatShape> in, out;
        // Inference runs on an NCHW batch of one, height before width; out[0] is the chosen
        // layer's first output.
        net_.getLayerShapes(cv::dnn::MatShape{1, 3, input.height, input.width}, outLayers[chosen], in, out);
        // Thrown so that an empty answer takes the same one-line message path as OpenCV's own
        // errors.
        if (out.empty()) throw cv::Exception(0, "no output shape", "", "", 0);
        outputShape.assign(out[0].begin(), out[0].end());
    } catch (const cv::Exception& e) {
        why = "OpenCV cannot infer the output shape at " + std::to_string(input.width) + " x " +
              std::to_string(input.height) + ": " + OneLine(e) + kUseOpenVino;
        return false;
    }
    // Only this name is passed to forward, so outputs_ holds one Mat per run.
    outputNames_ = {outNames[chosen]};
    canvas_.create(input, CV_8UC3);
    canvas_.setTo(cv::Scalar::all(114));
    try {
        // Runs every layer once: a graph OpenCV cannot execute fails here, not at a frame.
        const OutputTensor& first = Forward();
        // For example, an inferred {1, 84, 8400} against a different run-time shape is refused
        // here rather than misread at a frame.
        if (first.shape != outputShape) {
            why = "the graph's output shape changes when it runs" + std::string(kUseOpenVino);
            return false;
        }
    } catch (const cv::Exception& e) {
        why = "OpenCV cannot run the graph: " + OneLine(e) + kUseOpenVino;
        return false;
    }
    return true;
}

const OutputTensor& OpenCvBackend::Forward() {
    // Scales 0–255 to 0–1, swaps the BGR canvas to RGB, and keeps the canvas size (empty Size, no
    // crop) in a float NCHW blob.
    cv::dnn::blobFromImage(canvas_, blob_, 1.0 / 255.0, cv::Size(), cv::Scalar(), /*swapRB=*/true,
                           /*crop=*/false, CV_32F);
    net_.setInput(blob_);
    net_.forward(outputs_, outputNames_);
    const cv::Mat& out = outputs_.at(0);
    output_.data = out.ptr<float>();
    output_.shape.assign(out.size.p, out.size.p + out.dims);
    return output_;
}

BackendEntry OpenCvBackendEntry() {
    BackendEntry row;
    row.id = "opencv";
    row.name = "OpenCV DNN";
    row.device = Device::Cpu;
    row.available = [] { return true; };
    row.make = []() -> std::unique_ptr<InferenceBackend> { return std::make_unique<OpenCvBackend>(); };
    return row;
}

}  // namespace zrv::engine
