/*
 * Compiles the recording's segment key patterns once and then decides for each object key whether
 * it may be uploaded. make() gathers the prefix, the planned keys and the patterns. validate()
 * tests the prefix, then looks for a planned key, and runs the patterns last. A pattern that
 * cannot be run or exceeds its limit gives an error, not a plain refusal.
 */
#include "upload/UploadInstructionsValidator.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <fmt/format.h>

namespace quillo::capture {

// The source text is kept beside the compiled pattern so that errors can quote it.
struct UploadInstructionsValidator::Compiled {
    std::string text;
    std::unique_ptr<icu::RegexPattern> pattern;
};

// These are defined here and not in the header because destroying a unique_ptr to Compiled needs
// the complete type.
UploadInstructionsValidator::UploadInstructionsValidator(UploadInstructionsValidator&&) noexcept = default;
UploadInstructionsValidator& UploadInstructionsValidator::operator=(UploadInstructionsValidator&&) noexcept = default;
UploadInstructionsValidator::~UploadInstructionsValidator() = default;

Result<UploadInstructionsValidator> UploadInstructionsValidator::make(const UploadInstructions& instructions,
                                                                      UploadKeyPatternLimits limits) {
    UploadInstructionsValidator v;
    v.limits_ = limits;
    v.prefix_ = instructions.objectPrefix;
    for (const auto& p : instructions.plannedUploads.required) v.planned_.insert(p.key);
    for (const auto& p : instructions.plannedUploads.optional) v.planned_.insert(p.key);
    // The order fixes the index that wholeMatch takes: 0 is video, 1 is audio.
    for (const std::string* regex : {&instructions.allowedSegmentKeyPatterns.video.regex,
                                     &instructions.allowedSegmentKeyPatterns.audio.regex}) {
        // ICU calls do nothing when handed a status that already holds a failure, so each pattern
        // starts with a fresh one.
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        std::unique_ptr<icu::RegexPattern> compiled(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(*regex), 0, where, status));
        if (U_FAILURE(status) || !compiled)
            return fail("The upload key pattern {} is not a valid regular expression ({} at offset {}).", *regex,
                        u_errorName(status), where.offset);
        v.patterns_.push_back(std::make_unique<Compiled>(Compiled{*regex, std::move(compiled)}));
    }
    return v;
}

// Takes the first match that find() reports and asks whether it spans the key, which is narrower
// than asking whether the pattern could match it all. Pattern "a|ab" on "ab" finds "a", from 0 to
// 1 of 2, and gives false. An index past the last pattern makes at() throw.
Result<bool> UploadInstructionsValidator::wholeMatch(size_t patternIndex, std::string_view key) const {
    const auto& text = patterns_.at(patternIndex)->text;
    const auto& pattern = patterns_.at(patternIndex)->pattern;
    // The matcher refers to this string and does not copy it, so input must be declared first and
    // outlive the matcher.
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    if (U_FAILURE(status) || !matcher) return fail("The upload key pattern {} could not be run ({}).", text, u_errorName(status));
    matcher->setTimeLimit(limits_.timeLimit, status);
    bool found = matcher->find(0, status);
    if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW)
        return fail("The upload key pattern {} took too long on the key {}.", text, key);
    if (U_FAILURE(status)) return fail("The upload key pattern {} could not be run ({}).", text, u_errorName(status));
    if (!found) return false;
    int32_t start = matcher->start(status);
    int32_t end = matcher->end(status);
    if (U_FAILURE(status)) return false;
    // The end is compared because "$" also matches before a final line break: "a$" on "a" plus a
    // line break ends at 1 while the length is 2, so the key is refused.
    return start == 0 && end == input.length();
}

Status UploadInstructionsValidator::validate(std::string_view k) const {
    // The slash test keeps prefix "rec/1" from covering "rec/10/a". The bare prefix passes this
    // step but must still be planned or match a pattern.
    bool underPrefix = k == prefix_ || (k.size() > prefix_.size() && k.starts_with(prefix_) && k[prefix_.size()] == '/');
    if (!underPrefix) return fail("Upload artifact key is outside the assigned prefix: {}", k);
    if (planned_.contains(k)) return {};
    // The patterns see the full object key, prefix included. An error from the video pattern ends
    // the check before audio is tried.
    for (size_t i = 0; i < patterns_.size(); ++i)
        if (TRY(wholeMatch(i, k))) return {};
    return fail("Upload artifact key is not allowed by the API contract: {}", k);
}

}  // namespace quillo::capture
