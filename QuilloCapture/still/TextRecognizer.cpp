#include "still/TextRecognizer.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <memory>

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

    if (config_.threads > 0) limitRecognitionThreads(config_.threads);
    tesseract::TessBaseAPI api;
    // Long-short-term-memory recognition with the dictionary (the accurate mode with language
    // correction); automatic page layout.
    if (api.Init(nullptr, config_.language.c_str(), tesseract::OEM_LSTM_ONLY) != 0)
        return std::unexpected(Error("Text recognition is unavailable: no " + config_.language + " language data."));
    api.SetPageSegMode(tesseract::PSM_AUTO);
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
