#include "still/TextRecognizer.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "quillo/common/files.h"
#include "still/ScreenshotWatermark.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {

namespace {

struct PixFree {
    void operator()(Pix* p) const { pixDestroy(&p); }
};
struct TextFree {
    void operator()(char* t) const { delete[] t; }
};

// A line without its trailing line breaks and spaces.
std::string trimmedLine(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    std::size_t lead = 0;
    while (lead < s.size() && s[lead] == ' ') ++lead;
    return s.substr(lead);
}

// Tesseract's OpenMP threads spin while they wait; on a busy machine that makes one page many
// times slower than a single thread. The runtime comes with Tesseract, so it is reached by name.
void limitRecognitionThreads(int threads) {
    using SetThreads = void (*)(int);
    if (auto set = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "omp_set_num_threads"))) set(threads);
}

// The median height of the marks (letters, digits) of a page, dark on light or light on dark.
int typicalTextHeight(Pix* pix) {
    std::unique_ptr<Pix, PixFree> gray(pixConvertTo8(pix, 0));
    if (!gray) return 0;
    l_float32 mean = 0;
    pixGetAverageMasked(gray.get(), nullptr, 0, 0, 1, L_MEAN_ABSVAL, &mean);
    // Marks are what differs from the ground: the dark side on light pages, the light on dark.
    std::unique_ptr<Pix, PixFree> marks(mean >= 128 ? pixThresholdToBinary(gray.get(), 128)
                                                     : pixThresholdToBinary(pixInvert(gray.get(), gray.get()), 128));
    if (!marks) return 0;
    Boxa* boxes = pixConnCompBB(marks.get(), 8);
    if (!boxes) return 0;
    std::vector<int> heights;
    const int n = boxaGetCount(boxes);
    for (int i = 0; i < n; ++i) {
        l_int32 x, y, w, h;
        if (boxaGetBoxGeometry(boxes, i, &x, &y, &w, &h) != 0) continue;
        // Letters are taller than dots and commas and narrower than rules and boxes.
        if (h >= 4 && h <= 200 && w <= 3 * h) heights.push_back(h);
    }
    boxaDestroy(&boxes);
    if (heights.size() < 3) return 0;
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
    return heights[heights.size() / 2];
}

int textScaleFactor(const TesseractTextRecognizerConfig& config, int textHeight, int width, int height) {
    if (textHeight <= 0 || textHeight >= config.smallTextHeight || config.scaledTextHeight <= 0) return 1;
    int factor = std::clamp((config.scaledTextHeight + textHeight / 2) / textHeight, 1, std::max(config.maxScale, 1));
    while (factor > 1 && static_cast<long long>(width) * height * factor * factor > config.maxScaledPixels) --factor;
    return factor;
}

}  // namespace

std::string joinedLinesWithoutWatermark(const std::vector<std::string>& lines) {
    const std::string watermark = ScreenshotWatermark::normalized(ScreenshotWatermark::text());
    std::string out;
    bool first = true;
    for (const auto& line : lines) {
        if (ScreenshotWatermark::normalized(line) == watermark) continue;
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    return out;
}

Result<TextRecognitionResult> TesseractTextRecognizer::recognize(const TextRecognitionOptions& options) {
    if (!options.pathURL) return std::unexpected(cliError("recognize-text requires --path <png>."));
    const std::string path = options.pathURL->string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(cliError("No image found at " + path + "."));

    const std::string bytes = TRY(files::read_file(path, config_.maxFileBytes));
    // The reader's failures come back as values; its own log lines would only add noise.
    setMsgSeverity(L_SEVERITY_NONE);
    std::unique_ptr<Pix, PixFree> pix(
        pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
    if (!pix) return std::unexpected(Error("The file at " + path + " is not a readable image."));

    // Small text is read far better scaled up, the marks' outlines smoothed by the interpolation.
    // A page too large to be scaled at all is not measured either: large screenshots cost as before.
    const long long pixels = static_cast<long long>(pixGetWidth(pix.get())) * pixGetHeight(pix.get());
    const int factor = config_.fixedScale > 0 ? config_.fixedScale
                       : config_.smallTextHeight > 0 && pixels * 4 <= config_.maxScaledPixels
                           ? textScaleFactor(config_, typicalTextHeight(pix.get()), pixGetWidth(pix.get()),
                                             pixGetHeight(pix.get()))
                           : 1;
    if (factor > 1) {
        std::unique_ptr<Pix, PixFree> gray(pixConvertTo8(pix.get(), 0));
        std::unique_ptr<Pix, PixFree> scaled(gray ? pixScaleGrayLI(gray.get(), factor, factor) : nullptr);
        if (scaled) pix = std::move(scaled);
    }

    if (config_.threads > 0) limitRecognitionThreads(config_.threads);
    tesseract::TessBaseAPI api;
    // Long-short-term-memory recognition with the dictionary (the accurate mode with language
    // correction); automatic page layout.
    if (api.Init(nullptr, config_.language.c_str(), tesseract::OEM_LSTM_ONLY) != 0)
        return std::unexpected(Error("Text recognition is unavailable: no " + config_.language + " language data."));
    api.SetPageSegMode(static_cast<tesseract::PageSegMode>(config_.pageSegMode));
    // Tesseract's progress notes ("Estimating resolution as ...") are not ours to print.
    api.SetVariable("debug_file", "/dev/null");
    api.SetImage(pix.get());
    if (api.Recognize(nullptr) != 0) return std::unexpected(Error("Text recognition failed on " + path + "."));

    std::vector<std::string> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
        do {
            std::unique_ptr<char, TextFree> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!text) continue;
            std::string line = trimmedLine(text.get());
            if (!line.empty()) lines.push_back(std::move(line));
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api.End();
    return TextRecognitionResult{joinedLinesWithoutWatermark(lines)};
}

}  // namespace quillo::capture
