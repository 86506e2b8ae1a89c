// The web API's upload contract for one recording: every object key must lie under the
// assigned prefix and be either a planned key or a whole match of a segment key pattern.
// The patterns come from the server, so each match runs under a step limit.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/result.h"
#include "upload/RecordingUploadRecords.h"

namespace quillo::capture {

struct UploadKeyPatternLimits {
    // Steps of the regular-expression engine per match (ICU counts them; roughly milliseconds).
    std::int32_t timeLimit = 1000;
};

class UploadInstructionsValidator {
public:
    // Fails when a segment key pattern does not compile.
    static Result<UploadInstructionsValidator> make(const UploadInstructions& instructions,
                                                    UploadKeyPatternLimits limits = {});

    UploadInstructionsValidator(UploadInstructionsValidator&&) noexcept;
    UploadInstructionsValidator& operator=(UploadInstructionsValidator&&) noexcept;
    ~UploadInstructionsValidator();

    Status validate(std::string_view objectKey) const;

    // Whether pattern's first match in key starts at its first character and covers all of it
    // (lengths in UTF-16 units). Exposed for tests.
    Result<bool> wholeMatch(size_t patternIndex, std::string_view key) const;

private:
    UploadInstructionsValidator() = default;

    std::set<std::string, std::less<>> planned_;
    std::string prefix_;
    struct Compiled;
    std::vector<std::unique_ptr<Compiled>> patterns_;  // video, then audio
    UploadKeyPatternLimits limits_;
};

}  // namespace quillo::capture
