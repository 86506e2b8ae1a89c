// The text in an image file (PNG, JPEG or any format the image reader knows), read by
// Tesseract with its English data, one line per recognised text line, the watermark line left out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "entry/CaptureServices.h"
#include "protocol/CLI.h"
#include "quillo/common/result.h"

namespace quillo::capture {

struct TesseractTextRecognizerConfig {
    // Images larger than this are refused before they are decoded.
    std::size_t maxFileBytes = 512u * 1024 * 1024;
    // Tesseract's language data ("eng" from the system's tessdata folder).
    std::string language = "eng";
    // Recognition threads (0 leaves the OpenMP default of one per processor).
    int threads = 1;
    // Text whose letters stand fewer rows tall than this is scaled up before recognition, by the
    // whole factor that brings it nearest scaledTextHeight (at most maxScale, and never beyond
    // maxScaledPixels): the recogniser misses most of a terminal's 13-pixel font as it is.
    // Measured on terminal and desktop fonts of 10 to 22 pixels: twice the size reads them best
    // with the automatic layout (three times loses whole pages to it); pages that would pass 4
    // million pixels (a full-HD screen) stay as they are, so large screenshots take no longer.
    int smallTextHeight = 12;
    int scaledTextHeight = 20;
    int maxScale = 2;
    long long maxScaledPixels = 4'000'000;
    // Measurements: this factor for every page, whatever its text.
    int fixedScale = 0;
    // Tesseract's page segmentation mode (tesseract::PageSegMode; 3 is its automatic layout).
    int pageSegMode = 3;
};



class TesseractTextRecognizer final : public TextRecognizer {
public:
    explicit TesseractTextRecognizer(TesseractTextRecognizerConfig config = {}) : config_(std::move(config)) {}
    Result<TextRecognitionResult> recognize(const TextRecognitionOptions& options) override;

private:
    TesseractTextRecognizerConfig config_;
};

// The recognised lines without those that read as the watermark (in any case, spacing or
// punctuation), joined with "\n".
std::string joinedLinesWithoutWatermark(const std::vector<std::string>& lines);

}  // namespace quillo::capture
