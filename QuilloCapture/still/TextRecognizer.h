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
