/*
 * Turns the words of a command line into one Command value, or into an error worded for the person
 * who typed them. CLI::parse picks the command from the first word and hands the rest to that
 * command's parser, which walks them through an ArgReader and checks what the options need of each
 * other once all are read. Current directory, home and time come from a ParseEnvironment that the
 * caller can fill in itself. A screenshot target given as JSON passes three stages: parseJSONText
 * for syntax, decodeScreenshotTargetJSON for types, screenshotTarget for ranges. Nothing is
 * captured, written or uploaded here.
 */
#include "protocol/CLI.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <locale.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <nlohmann/json.hpp>

#include "quillo/common/json.h"
#include "quillo/common/paths.h"

#ifndef QUILLO_LOCAL_DEV_WEB_ORIGIN
// The build can define either origin itself; the values here apply when it does not.
#define QUILLO_LOCAL_DEV_WEB_ORIGIN "http://quillo.localhost:3000"
#endif
#ifndef QUILLO_PRODUCT_WEB_ORIGIN
#define QUILLO_PRODUCT_WEB_ORIGIN "https://quillo.app"
#endif

namespace quillo::capture {

namespace fs = std::filesystem;
using nlohmann::json;

// Both origins are string literals, so the returned views stay valid for the whole run.
std::string_view localDevelopmentWebOrigin() { return QUILLO_LOCAL_DEV_WEB_ORIGIN; }
std::string_view productWebOrigin() { return QUILLO_PRODUCT_WEB_ORIGIN; }
// A build with a real (https) product origin uploads there by default; the development origin is
// only a development build's default.
std::string_view defaultUploadWebOrigin() {
    return productWebOrigin().starts_with("https://") ? productWebOrigin() : localDevelopmentWebOrigin();
}

// The table is indexed by the variant's index, so its names must stand in the order of Command's
// alternatives. An alternative added or moved there needs the same change here, or commands get
// each other's names and a new last one reads past the end.
std::string_view commandName(const Command& command) {
    static constexpr std::string_view names[] = {
        "windows-json", "screenshot", "clipboard-image", "recognize-text", "extract-video-frames", "record",
        "upload",       "recover",    "help",            "sources",        "permission-json"};
    return names[command.index()];
}

// Reads the process state once, so that one parse works with one directory, one home and one time.
// Nothing here fails: without HOME, home stays empty and a plain "~" is later left as typed.
ParseEnvironment ParseEnvironment::fromProcess() {
    ParseEnvironment env;
    std::error_code ec;
    // The overload with an error code does not throw; when the directory cannot be read it gives
    // an empty path, and relative arguments then stay relative.
    env.currentDirectory = fs::current_path(ec);
    if (const char* home = std::getenv("HOME")) env.home = home;
    env.now = std::chrono::system_clock::now();
    return env;
}

// Names a take by local time down to the second, so two takes started within the same second get
// the same name.
std::string RecordOptions::timestampedDirectoryName(std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    // The format writes 8 digits, a dash and 6 digits: 15 characters and the ending null, well
    // within 32.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return std::string("capture-") + buf;
}

// The directory is relative on purpose of the record rule below: it is not joined to
// env.currentDirectory here, so it is resolved by whoever opens it.
RecordOptions RecordOptions::defaults(std::chrono::system_clock::time_point now) {
    RecordOptions o;
    o.outputDirectory = fs::path(".quillo-runs") / timestampedDirectoryName(now);
    return o;
}

namespace {

Error cliError(std::string message) { return Error(std::move(message)); }
// Gives a std::unexpected, which converts to a Result of whatever value type, so parsers with
// different results can all return it directly.
std::unexpected<Error> failCLI(std::string message) { return std::unexpected(cliError(std::move(message))); }

std::string helpHint() { return "Run `quillo-capture help`."; }

}  // namespace

namespace CLI {

// Returns a string of its own, so the result does not depend on how long the given text lives.
std::string trimmed(std::string_view text) { return std::string(paths::trim_white_space(text)); }

// Works on the text alone: the disk is not read and symbolic links are not followed. "a/b/../c/"
// becomes "a/c/" and then "a/c".
fs::path standardized(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // The size test in the loop keeps "/" itself from being cut to nothing.
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // An empty path normalizes to an empty path; "." gives it a usable form.
    if (text.empty()) text = ".";
    return fs::path(text);
}

}  // namespace CLI

namespace {

// Replaces a leading "~" or "~name" with a home directory and leaves other text alone. When the
// home is unknown, the path comes back as typed instead of failing, so "~" is then an ordinary
// file name.
std::string expandTilde(std::string_view path, const ParseEnvironment& env) {
    if (path.empty() || path[0] != '~') return std::string(path);
    std::size_t slash = path.find('/');
    // The name lies between the tilde and the first slash: in "~ab/x" the slash is at 3, so 2
    // characters are taken from position 1. Without a slash the name runs to the end.
    std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    // Keeps its leading slash, which is why the home's own trailing slashes are dropped below:
    // "/home/u/" and "/x" join to "/home/u/x".
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    std::string home;
    if (user.empty()) {
        if (env.home.empty()) return std::string(path);
        home = env.home;
    } else {
        struct passwd pw {};
        struct passwd* found = nullptr;
        // getpwnam_r puts the strings that pw points to into this buffer, so it has to live until
        // pw_dir has been copied.
        std::vector<char> buf(16384);
        std::string name(user);
        // An unknown name is not an error to getpwnam_r: it returns 0 and leaves found null, so
        // both have to be checked.
        if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
            found->pw_dir == nullptr)
            return std::string(path);
        home = found->pw_dir;
    }
    while (home.size() > 1 && home.back() == '/' && !rest.empty()) home.pop_back();
    return home + std::string(rest);
}

// Rule B: "~" expanded, otherwise as typed (a relative path stays relative).
fs::path recordPath(std::string_view path, const ParseEnvironment& env) { return fs::path(expandTilde(path, env)); }

// Gives a number only when the whole text is one. strtod also reads words such as "nan" and "inf",
// so callers have to check the range or finiteness of what they get.
std::optional<double> parseDouble(std::string_view text) {
    // The C conversion would skip leading white space; the value must be the number alone.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    // A fixed "C" locale keeps the decimal point a dot whatever locale the process runs in. It is
    // made once and kept for later calls.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string copy(text);
    char* end = nullptr;
    double value = strtod_l(copy.c_str(), &end, cLocale);
    // Something left over after the number, as in "5s", stops the conversion early and refuses the
    // text.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

// Accepts an optional sign and decimal digits, nothing else. "+5" gives 5; "", "-", "+-5" and
// "5.0" give nothing, and so does a number outside 64 bits.
std::optional<std::int64_t> parseInt(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    // from_chars does not take a leading plus, so the sign is removed here and only a minus is put
    // back.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Read with the sign so that the smallest value fits.
    std::string signedText = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    // Overflow is reported through ec, so a value that is too large is refused and not cut down.
    auto [ptr, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (ec != std::errc() || ptr != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

// Walks the arguments once, front to back. Each value method takes the word after the option just
// read and names that option in its error. It keeps a reference to the list, which must outlive
// the reader and stay unchanged; references returned by next() then stay valid while later words
// are read.
class ArgReader {
public:
    explicit ArgReader(const std::vector<std::string>& args) : args_(args) {}
    bool done() const { return pos_ >= args_.size(); }
    // Has no bounds check: done() must have returned false just before.
    const std::string& next() { return args_[pos_++]; }

    // Takes the next word whatever it looks like, even one starting with a dash. That lets "-1"
    // reach the number checks, and it also means "--output --open" reads "--open" as the path.
    Result<std::string> stringValue(std::string_view option) {
        if (done()) return failCLI(fmt::format("Missing value for {}.", option));
        return next();
    }
    Result<std::int64_t> intValue(std::string_view option) {
        std::string value = TRY(stringValue(option));
        auto parsed = parseInt(value);
        if (!parsed) return failCLI(fmt::format("Invalid integer '{}' for {}.", value, option));
        return *parsed;
    }
    Result<double> doubleValue(std::string_view option) {
        std::string value = TRY(stringValue(option));
        auto parsed = parseDouble(value);
        if (!parsed) return failCLI(fmt::format("Invalid number '{}' for {}.", value, option));
        return *parsed;
    }
    // Reads an id from 1 to 4294967295 in plain decimal. Signs, spaces and leading zeros are
    // refused, so an id has just one spelling.
    Result<std::uint32_t> windowIdValue(std::string_view option) {
        std::string value = TRY(stringValue(option));
        // A first digit of 1 to 9 rules out zero, and at most 10 digits keep the number far inside
        // 64 bits, so the conversion below cannot overflow.
        bool ok = !value.empty() && value[0] >= '1' && value[0] <= '9' && value.size() <= 10;
        for (char c : value) ok = ok && c >= '0' && c <= '9';
        std::uint64_t parsed = 0;
        if (ok) {
            std::from_chars(value.data(), value.data() + value.size(), parsed);
            // Ten digits can still be too many for 32 bits: 4294967296 passes the test above and
            // is refused here.
            ok = parsed <= 4294967295ULL;
        }
        if (!ok) return failCLI(fmt::format("{} must be an integer between 1 and {}.", option, 4294967295ULL));
        return static_cast<std::uint32_t>(parsed);
    }
    // Splits the value at commas and wants exactly four finite numbers. White space around a
    // number is trimmed, so "10, 20, 300, 200" works.
    Result<CaptureRegion> captureRegionValue(std::string_view option) {
        std::string value = TRY(stringValue(option));
        std::vector<double> numbers;
        bool ok = true;
        std::size_t start = 0;
        // The equal case matters for a comma at the very end: start then equals the size, find
        // gives npos, and the loop leaves through its break.
        while (start <= value.size()) {
            std::size_t comma = value.find(',', start);
            std::string_view piece = std::string_view(value).substr(
                start, comma == std::string::npos ? std::string::npos : comma - start);
            // An empty piece between or after commas is passed over and not counted, so
            // "0,0,100,50," still yields four numbers. A piece made of spaces is not empty and is
            // refused as no number.
            if (!piece.empty()) {
                auto number = parseDouble(CLI::trimmed(piece));
                // "inf" and an overflowing "1e999" both convert to infinity, which is why being a
                // number is not enough here.
                if (!number || !std::isfinite(*number))
                    ok = false;
                else
                    numbers.push_back(*number);
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if (!ok || numbers.size() != 4)
            return failCLI("--region must be four finite numbers: x,y,width,height.");
        // This lower bound belongs to recorded regions; a region given through --target-json is
        // only held to at least 1.
        if (numbers[2] < 24 || numbers[3] < 24) return failCLI("--region width and height must be at least 24.");
        return CaptureRegion{numbers[0], numbers[1], numbers[2], numbers[3]};
    }

private:
    const std::vector<std::string>& args_;
    std::size_t pos_ = 0;
};

bool isHelpWord(std::string_view a) { return a == "help" || a == "--help" || a == "-h"; }

// includeEnumeration follows from the command word, not from an option. Options may be repeated
// and the last one decides the scope; with none, the scope keeps the default of WindowListOptions.
Result<WindowListOptions> parseWindowList(const std::vector<std::string>& args, bool includeEnumeration) {
    WindowListOptions o;
    o.includeEnumeration = includeEnumeration;
    for (const auto& a : args) {
        if (a == "--visible")
            o.scope = ScreenCaptureWindowListScope::visible;
        else if (a == "--all" || a == "--recording-candidates")
            o.scope = ScreenCaptureWindowListScope::all;
        else
            return failCLI(fmt::format("Unknown windows option '{}'. {}", a, helpHint()));
    }
    return o;
}

// Runs the three JSON stages on the option's value. Syntax faults and wrong types are both carried
// as a DecodingError, so one message form serves for both; range faults come from screenshotTarget
// with their own wording.
Result<ScreenshotTarget> screenshotTargetJSONValue(ArgReader& r, std::string_view option) {
    std::string value = TRY(r.stringValue(option));
    auto parsed = CLI::parseJSONText(value);
    // A syntax error is passed on in the type that decoding returns, so that the check below
    // handles both failures at once.
    std::expected<ScreenshotTargetJSON, DecodingError> decoded =
        parsed ? CLI::decodeScreenshotTargetJSON(*parsed, {})
               : std::expected<ScreenshotTargetJSON, DecodingError>(std::unexpected(parsed.error()));
    if (!decoded)
        return failCLI(fmt::format("Invalid JSON for --target-json: {}.", CLI::decodingErrorDescription(decoded.error())));
    auto target = TRY(CLI::screenshotTarget(*decoded, "--target-json"));
    // An empty result means the JSON was well formed but its kind is not one that screenshotTarget
    // knows.
    if (!target) return failCLI("--target-json kind must be 'region' or 'display'.");
    return *target;
}

// Reads a JSON array of window ids. An empty array is accepted, order and repeats are kept, and a
// single bad element refuses the whole list.
Result<std::vector<std::uint32_t>> windowIdsJSON(std::string_view value) {
    auto bad = [] { return failCLI("--include-quillo-window-ids requires a JSON array of positive UInt32 window IDs."); };
    auto parsed = CLI::parseJSONText(value);
    if (!parsed || !parsed->is_array()) return bad();
    std::vector<std::uint32_t> ids;
    for (const auto& e : *parsed) {
        // A number written with a fraction is stored as floating point by the JSON library, so 1.0
        // is refused although its value is whole.
        if (!e.is_number_integer()) return bad();
        // The library stores whole numbers without a minus sign as unsigned, so this branch sees
        // the ids and the other one the negative numbers.
        if (e.is_number_unsigned()) {
            auto v = e.get<std::uint64_t>();
            if (v == 0 || v > 4294967295ULL) return bad();
            ids.push_back(static_cast<std::uint32_t>(v));
        } else {
            return bad();  // a negative number
        }
    }
    return ids;
}

// Reads the options first and judges their combination afterwards, so their order does not matter
// for the checks at the end. There are two modes: a screenshot described by the options, or one
// whose description arrives later on stdin.
Result<ScreenshotOptions> parseScreenshot(const std::vector<std::string>& args, const ParseEnvironment& env) {
    ScreenshotOptions o;
    bool strategyGiven = false;
    bool targetGiven = false;
    // Set by each option whose information the stdin request carries itself. --stdout-json and
    // --format do not set it and may stand beside --await-capture-request.
    bool requestConflict = false;
    ArgReader r(args);
    while (!r.done()) {
        const std::string& a = r.next();
        if (a == "-o" || a == "--output") {
            // Made absolute at once, so a later change of the working directory does not move the
            // output.
            o.outputURL = CLI::fileURL(TRY(r.stringValue(a)), env);
            requestConflict = true;
        } else if (a == "--stdout-json") {
            o.stdoutJSON = true;
        } else if (a == "--format") {
            // The value is checked but not stored, as "png" is the only one accepted.
            if (TRY(r.stringValue(a)) != "png") return failCLI("--format currently supports only 'png'.");
        } else if (a == "--display-strategy") {
            if (TRY(r.stringValue(a)) != "cursor") return failCLI("--display-strategy currently supports only 'cursor'.");
            o.displayStrategy = ScreenshotDisplayStrategy::cursor;
            strategyGiven = requestConflict = true;
        } else if (a == "--display") {
            auto index = TRY(r.intValue(a));
            if (index < 0) return failCLI("--display must be 0 or greater.");
            o.target = DisplayTarget{index};
            targetGiven = requestConflict = true;
        } else if (a == "--target-json") {
            o.target = TRY(screenshotTargetJSONValue(r, a));
            targetGiven = requestConflict = true;
        } else if (a == "--copy-image") {
            o.copyImage = requestConflict = true;
        } else if (a == "--no-watermark") {
            o.applyWatermark = false;
            requestConflict = true;
        } else if (a == "--open") {
            o.openOutput = requestConflict = true;
        } else if (a == "--reveal") {
            o.revealOutput = requestConflict = true;
        } else if (a == "--include-quillo-window-ids") {
            o.includedQuilloWindowIDs = TRY(windowIdsJSON(TRY(r.stringValue(a))));
            requestConflict = true;
        } else if (a == "--await-capture-request") {
            o.awaitCaptureRequest = true;
        } else {
            return failCLI(fmt::format("Unknown screenshot option '{}'. {}", a, helpHint()));
        }
    }
    // Has to come before the check for --output, which this mode does not take. Target and
    // strategy are cleared because the request supplies them, so neither may look like a choice
    // already made.
    if (o.awaitCaptureRequest) {
        if (requestConflict)
            return failCLI(
                "--await-capture-request reads the output, target, window IDs, and watermark from the stdin "
                "request; remove the other screenshot options.");
        // Turned on in this mode whether or not --stdout-json was given.
        o.stdoutJSON = true;
        o.displayStrategy.reset();
        o.target.reset();
        return o;
    }
    if (!o.outputURL) return failCLI("screenshot requires --output <png>.");
    // A strategy and an explicit target would each name what to capture, so having both is an
    // error and neither one wins.
    if (strategyGiven && targetGiven)
        return failCLI("Use only one screenshot target: --display-strategy, --display, or --target-json.");
    // Sets the default only when neither was named, so that an explicit target is not accompanied
    // by a strategy.
    if (!strategyGiven && !targetGiven) o.displayStrategy = ScreenshotDisplayStrategy::cursor;
    return o;
}

// Shared by the commands that take just one file; command is the word as typed and only serves the
// messages. If --path is repeated, the last one counts.
Result<fs::path> parsePathOption(const std::vector<std::string>& args, std::string_view command,
                                 const ParseEnvironment& env) {
    std::optional<fs::path> path;
    ArgReader r(args);
    while (!r.done()) {
        const std::string& a = r.next();
        if (a == "--path")
            path = CLI::fileURL(TRY(r.stringValue(a)), env);
        else
            return failCLI(fmt::format("Unknown {} option '{}'. {}", command, a, helpHint()));
    }
    if (!path) return failCLI(fmt::format("{} requires --path <png>.", command));
    return *path;
}

// Unlike the other parsers, this one refuses a repeated option and does not let the last one win.
// Both directories are required and come out as absolute paths.
Result<VideoFrameExtractionOptions> parseVideoFrameExtraction(const std::vector<std::string>& args,
                                                              const ParseEnvironment& env) {
    std::optional<fs::path> recording;
    std::optional<fs::path> output;
    ArgReader r(args);
    while (!r.done()) {
        const std::string& a = r.next();
        if (a == "--recording-dir") {
            if (recording) return failCLI("--recording-dir must appear once.");
            recording = CLI::fileURL(TRY(r.stringValue(a)), env);
        } else if (a == "--output-dir") {
            if (output) return failCLI("--output-dir must appear once.");
            output = CLI::fileURL(TRY(r.stringValue(a)), env);
        } else {
            return failCLI(fmt::format("Unknown extract-video-frames option '{}'.", a));
        }
    }
    if (!recording || !output) return failCLI("extract-video-frames requires --recording-dir and --output-dir.");
    return VideoFrameExtractionOptions{*recording, *output};
}

// The values a recording's upload starts from before its own options change them. They are the
// defaults that the usage text promises: the default web origin and 3 seconds.
RecordingUploadOptions uploadStartValues() {
    RecordingUploadOptions u;
    u.apiBaseURL = std::string(defaultUploadWebOrigin());
    u.backgroundUploadThresholdSeconds = 3.0;
    return u;
}

// Checks the address while parsing, so an unusable one is reported at once and not after a
// recording has been made. The text is returned exactly as typed.
Result<std::string> urlValue(ArgReader& r, std::string_view option) {
    std::string value = TRY(r.stringValue(option));
    TRY(CLI::checkAPIBaseURL(value));
    return value;
}

// Uploads an existing take. Nothing is defaulted for the directory, the address or the id: each of
// the three must be given.
Result<UploadRecordingOptions> parseUpload(const std::vector<std::string>& args, const ParseEnvironment& env) {
    std::optional<fs::path> dir;
    std::optional<std::string> base;
    std::optional<std::string> id;
    ArgReader r(args);
    while (!r.done()) {
        const std::string& a = r.next();
        if (a == "--dir")
            dir = CLI::fileURL(TRY(r.stringValue(a)), env);
        else if (a == "--api-base-url")
            base = TRY(urlValue(r, a));
        else if (a == "--recording-id")
            id = TRY(r.stringValue(a));
        else
            return failCLI(fmt::format("Unknown upload option '{}'. {}", a, helpHint()));
    }
    if (!dir) return failCLI("upload requires --dir <dir>.");
    if (!base) return failCLI("upload requires --api-base-url <url>.");
    // Trimming is only for the test, so that an id of blanks counts as missing; the id is stored
    // as typed.
    if (!id || CLI::trimmed(*id).empty()) return failCLI("upload requires --recording-id <id>.");
    UploadRecordingOptions o;
    o.outputDirectory = *dir;
    o.upload.apiBaseURL = *base;
    o.upload.backgroundUploadThresholdSeconds = 3.0;
    o.upload.recordingId = *id;
    return o;
}

// Creates the upload options at the first call and returns the same ones afterwards, so upload
// options can come in whatever order: "--recording-id x --upload" keeps x. Each upload option goes
// through here, so each of them fills o.upload, not just --upload.
RecordingUploadOptions& ensureUploadOptions(RecordOptions& o) {
    if (!o.upload) o.upload = uploadStartValues();
    return *o.upload;
}

// Starts from the defaults and lets each option overwrite its field, so for a repeated option the
// last one counts. Options that exclude each other are settled on the way, and only the need for a
// stop file is checked at the end.
Result<RecordOptions> parseRecord(const std::vector<std::string>& args, const ParseEnvironment& env) {
    RecordOptions o = RecordOptions::defaults(env.now);
    ArgReader r(args);
    while (!r.done()) {
        const std::string& a = r.next();
        if (a == "-d" || a == "--duration") {
            double v = TRY(r.doubleValue(a));
            // Written as a negated comparison because "nan" passes parseDouble: a comparison with
            // NaN is false, so this form refuses it while "v <= 0" would let it through.
            if (!(v > 0)) return failCLI(fmt::format("{} must be greater than 0.", a));
            o.durationSeconds = v;
        } else if (a == "--until-stopped") {
            o.recordUntilStopped = true;
        } else if (a == "-o" || a == "--output") {
            // Stays relative when typed so, unlike the paths of the other commands, which go
            // through CLI::fileURL.
            o.outputDirectory = recordPath(TRY(r.stringValue(a)), env);
        } else if (a == "--display") {
            auto v = TRY(r.intValue(a));
            if (v < 0) return failCLI("--display must be 0 or greater.");
            // Choosing a display drops a region or window chosen earlier, so the last target given
            // is the one that holds.
            o.displayIndex = v;
            o.captureRegion.reset();
            o.captureWindowId.reset();
        } else if (a == "-r" || a == "--framerate") {
            auto v = TRY(r.intValue(a));
            if (v < 1 || v > 120) return failCLI(fmt::format("{} must be between 1 and 120.", a));
            o.framesPerSecond = v;
        } else if (a == "--segment-duration") {
            double v = TRY(r.doubleValue(a));
            if (!(v > 0)) return failCLI("--segment-duration must be greater than 0.");
            o.segmentSeconds = v;
        } else if (a == "--system-audio") {
            o.captureSystemAudio = true;
        } else if (a == "--microphone") {
            std::string v = TRY(r.stringValue(a));
            // A blank id is refused, but a good one is kept with its spaces, since it has to match
            // the device's own id.
            if (CLI::trimmed(v).empty()) return failCLI("--microphone requires a device id.");
            o.microphoneDeviceID = v;
        } else if (a == "--no-cursor") {
            o.includeCursor = false;
        } else if (a == "--record-events") {
            o.recordEvents = true;
            // No option turns the cursor back on, so this holds wherever --record-events stands in
            // the line.
            o.includeCursor = false;
        } else if (a == "--region") {
            o.captureRegion = TRY(r.captureRegionValue(a));
            // Region and window exclude each other, so each clears the other. The display index is
            // left alone: "--display 1 --region ..." keeps both values.
            o.captureWindowId.reset();
        } else if (a == "--window-id") {
            o.captureWindowId = TRY(r.windowIdValue(a));
            o.captureRegion.reset();
        } else if (a == "--except-window-id") {
            o.exceptWindowId = TRY(r.windowIdValue(a));
        } else if (a == "-w" || a == "--overwrite") {
            o.overwrite = true;
        } else if (a == "--stop-file") {
            o.stopFileURL = recordPath(TRY(r.stringValue(a)), env);
        } else if (a == "--upload") {
            ensureUploadOptions(o);
        } else if (a == "--api-base-url") {
            std::string v = TRY(urlValue(r, a));
            ensureUploadOptions(o).apiBaseURL = v;
        } else if (a == "--recording-id") {
            std::string v = TRY(r.stringValue(a));
            ensureUploadOptions(o).recordingId = v;
        } else if (a == "--background-upload-threshold") {
            double v = TRY(r.doubleValue(a));
            // Zero is allowed here and is the same value that --no-background-upload stores.
            if (!(v >= 0)) return failCLI("--background-upload-threshold must be 0 or greater.");
            ensureUploadOptions(o).backgroundUploadThresholdSeconds = v;
        } else if (a == "--no-background-upload") {
            ensureUploadOptions(o).backgroundUploadThresholdSeconds = 0;
        } else if (a == "--stdout-json") {
            o.stdoutJSON = true;
        } else if (a == "--reveal") {
            o.revealOutput = true;
        } else {
            return failCLI(fmt::format("Unknown record option '{}'. {}", a, helpHint()));
        }
    }
    // Checked after the loop because --stop-file may come after --until-stopped. Without the file
    // nothing given on the command line would end such a recording.
    if (o.recordUntilStopped && !o.stopFileURL) return failCLI("--until-stopped requires --stop-file.");
    return o;
}

// --- usage text -------------------------------------------------------------------------

struct UsageEntry {
    // Printed behind two spaces. With an empty description, the entry is a line of its own.
    std::string entry;
    std::string description;
    std::string continuation;  // a second description line
};

// Builds the help from tables, so that alignment is computed and the origins shown are those of
// this build.
std::string buildUsage() {
    std::string origin(productWebOrigin());
    std::string webAddress = origin;
    if (auto p = webAddress.find("://"); p != std::string::npos) webAddress.erase(0, p + 3);
    while (!webAddress.empty() && webAddress.back() == '/') webAddress.pop_back();

    struct Section {
        std::string heading;
        // Zero in USAGE, whose entries have no descriptions. A section with descriptions needs a
        // real column.
        std::size_t column;  // 1-based column of the descriptions
        std::vector<UsageEntry> entries;
    };
    std::vector<Section> sections = {
        {"USAGE",
         0,
         {{"quillo-capture permission-json", "", ""},
          {"quillo-capture sources", "", ""},
          {"quillo-capture windows-json [options]", "", ""},
          {"quillo-capture screenshot [options]", "", ""},
          {"quillo-capture clipboard-image --path <png>", "", ""},
          {"quillo-capture recognize-text --path <png>", "", ""},
          {"quillo-capture extract-video-frames --recording-dir <take> --output-dir <private-empty-dir>", "", ""},
          {"quillo-capture record [options]", "", ""},
          {"quillo-capture recover --dir <dir>", "", ""},
          {"quillo-capture upload --dir <dir> --api-base-url <url> --recording-id <id>", "", ""}}},
        {"WINDOW OPTIONS",
         33,
         {{"--visible", "List visible picker candidates. Default", ""},
          {"--all", "List the broader recording/screenshot candidate set", ""}}},
        {"SCREENSHOT OPTIONS",
         34,
         {{"-o, --output <png>", "Output PNG path. Required", ""},
          {"--stdout-json", "Print screenshot metadata as JSON", ""},
          {"--format png", "Output format. Only png is supported", ""},
          {"--display-strategy cursor", "Capture the display containing the cursor. Default", ""},
          {"--display <index>", "Capture display index from `sources`", ""},
          {"--target-json <json>",
           R"(Capture target JSON. Supports {"kind":"region","x":0,"y":0,"width":100,"height":100})", ""},
          {"--copy-image", "Copy the captured PNG to the clipboard", ""},
          {"--no-watermark", "Skip the " + webAddress + " watermark", ""},
          {"--open", "Open the captured PNG after writing it", ""},
          {"--reveal", "Reveal the captured PNG in the file manager after writing it", ""}}},
        {"CLIPBOARD OPTIONS", 34, {{"--path <png>", "Put the PNG image data at this path onto the clipboard", ""}}},
        {"RECOGNIZE-TEXT OPTIONS", 34, {{"--path <png>", "Recognize text in this PNG and print it as JSON", ""}}},
        {"RECORD OPTIONS",
         34,
         {{"-d, --duration <seconds>", "Capture duration. Default: 5", ""},
          {"--until-stopped", "Capture until --stop-file appears", ""},
          {"-o, --output <dir>", "Output directory. Default: .quillo-runs/capture-<timestamp>", ""},
          {"--display <index>", "Display index from `sources`. Default: 0", ""},
          {"-r, --framerate <fps>", "Capture framerate. Default: 30", ""},
          {"--segment-duration <seconds>", "Preferred fMP4 segment duration. Default: 4", ""},
          {"--system-audio", "Capture system audio and encode AAC into the fMP4 segments", ""},
          {"--microphone <device-id>", "Mix this PulseAudio microphone into the audio track", ""},
          {"--no-cursor", "Hide the cursor in capture", ""},
          {"--record-events", "Record a listen-only input-event track (zoom mode); implies --no-cursor", ""},
          {"--region <x,y,width,height>", "Capture a screen region in global display points", ""},
          {"--window-id <id>", "Capture a window by its X11 window id", ""},
          {"--except-window-id <id>", "Keep this Quillo window (the camera preview bubble) in",
           "the recording, including single-window captures"},
          {"-w, --overwrite", "Replace the files of an earlier take in the output directory", ""},
          {"--stop-file <path>", "Finish capture early when this file appears", ""},
          {"--upload", "Upload the completed recording to the API/R2 pipeline", ""},
          {"--api-base-url <url>", "API origin for --upload. Default: " + std::string(defaultUploadWebOrigin()), ""},
          {"--recording-id <id>", "Optional recording id override for --upload", ""},
          {"--background-upload-threshold <seconds>", "Start uploading completed segments after this long. Default: 3",
           ""},
          {"--no-background-upload", "Disable in-recording background upload", ""},
          {"--stdout-json", "Print local recording artifact metadata as JSON", ""},
          {"--reveal", "Reveal the output directory in the file manager after finalization", ""}}},
        {"UPLOAD OPTIONS",
         34,
         {{"--dir <dir>", "Completed take directory to upload. Required", ""},
          {"--api-base-url <url>", "API origin. Required", ""},
          {"--recording-id <id>", "Recording id to upload the take as. Required", ""},
          {"The desktop access key comes from the native application's stdin pipe.", "", ""}}},
    };

    // 33 spaces put a wrapped description at column 34, where most sections start theirs.
    const std::string wrapIndent(33, ' ');
    std::string out = "quillo-capture - Quillo's capture program, started by quillo-desktop\n";
    for (const auto& section : sections) {
        out += "\n" + section.heading + "\n";
        for (const auto& e : section.entries) {
            std::string line = "  " + e.entry;
            if (!e.description.empty()) {
                // Text that starts in column 34 has 33 characters before it. The subtraction is
                // unsigned, so a column of 0 would wrap to a huge width; the test for an empty
                // description keeps USAGE away from it.
                std::size_t width = section.column - 1;
                if (line.size() < width) {
                    // "  --visible" is 11 characters long and its section's column is 33, so 32 -
                    // 11 = 21 spaces follow.
                    line += std::string(width - line.size(), ' ') + e.description;
                } else {
                    // An entry that reaches the column gets its description on the next line.
                    // "--background-upload-threshold <seconds>" takes 41 characters with its
                    // indent, more than the 33 available.
                    line += "\n" + wrapIndent + e.description;
                }
                if (!e.continuation.empty()) line += "\n" + wrapIndent + e.continuation;
            }
            out += line + "\n";
        }
    }
    out.pop_back();  // the help command adds the final line break
    return out;
}

}  // namespace

namespace CLI {

const std::string& usageText() {
    // Built at the first call and kept, so the returned reference stays valid and later calls cost
    // nothing.
    static const std::string text = buildUsage();
    return text;
}

// Makes a typed path absolute and tidy without looking at the disk. With the current directory
// "/work", "a/../b.png" becomes "/work/b.png", and an empty path becomes "/work".
fs::path fileURL(std::string_view path, const ParseEnvironment& env) {
    std::string expanded = expandTilde(path, env);
    fs::path p(expanded);
    // Tested after the tilde was expanded, so "~/x" counts as absolute. A tilde that could not be
    // expanded is treated as a name under the current directory.
    if (expanded.empty() || expanded[0] != '/') p = env.currentDirectory / p;
    return standardized(p);
}

// Accepts https with a host, and plain http only for a loopback host. The scheme is compared as
// typed, so it must be in lower case.
Status checkAPIBaseURL(std::string_view text) {
    auto bad = [] { return failCLI("--api-base-url must be an http or https URL."); };
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return bad();
    std::string_view scheme = text.substr(0, colon);
    if (scheme != "http" && scheme != "https") return bad();

    // The handle is released on each of the returns below; curl_url gives null when memory runs
    // out.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return bad();
    std::string copy(text);
    // With no flags set, curl itself judges whether the text is a URL, so its syntax is not
    // checked by hand here.
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return bad();
    char* hostPart = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &hostPart, 0) != CURLUE_OK || hostPart == nullptr) return bad();
    // Copied first because curl owns the text and it has to go back through curl_free, which must
    // happen before the returns that follow.
    std::string host(hostPart);
    curl_free(hostPart);
    if (host.empty()) return bad();
    if (scheme == "https") return {};

    // Plain http: the access key would travel in clear, so only to this machine.
    std::string lower;
    // Host names ignore case. Only ASCII letters are changed, so the locale has no influence.
    for (char c : host) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // ".localhost" has 10 characters, so asking for more than 10 demands a name in front of the
    // dot. curl returns an IPv6 host with its brackets, hence the form compared last.
    bool loopback = lower == "localhost" || (lower.size() > 10 && lower.ends_with(".localhost")) ||
                    lower == "[::1]";
    in_addr v4{};
    // Loopback is the whole IPv4 block whose first byte is 127, not one address. In host byte
    // order a shift by 24 leaves just that byte. A name such as "127.example" is not dotted IPv4
    // text, so inet_pton does not return 1 for it.
    if (!loopback && inet_pton(AF_INET, lower.c_str(), &v4) == 1) loopback = (ntohl(v4.s_addr) >> 24) == 127;
    if (!loopback) return failCLI("--api-base-url must use https unless its host is a loopback address.");
    return {};
}

// Reads the text twice: the first pass only judges it, and the second builds the value that the
// decoders walk. Exceptions of the JSON library end here and become a DecodingError, so callers
// need no try block.
std::expected<json, DecodingError> parseJSONText(std::string_view text) {
    // The strict reader first: it refuses repeated keys and words syntax faults with a place.
    quillo::json::ParseOptions strict;
    strict.refuse_duplicate_keys = true;
    if (auto checked = quillo::json::parse(text, strict); !checked) {
        DecodingError err;
        err.kind = DecodingError::Kind::dataCorrupted;
        err.debugDescription = checked.error().message;
        return std::unexpected(err);
    }
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (auto p = what.find("] "); what.starts_with("[json.exception.") && p != std::string::npos)
            what.erase(0, p + 2);
        DecodingError err;
        err.kind = DecodingError::Kind::dataCorrupted;
        err.debugDescription = what;
        return std::unexpected(err);
    } catch (const std::exception& e) {
        DecodingError err;
        err.debugDescription = e.what();
        return std::unexpected(err);
    }
}

// Words an error as a phrase to be set inside a sentence, without a final dot. Keys are joined by
// dots, so the path a, b reads "a.b"; an empty path reads "the request".
std::string decodingErrorDescription(const DecodingError& error) {
    auto pathText = [](const std::vector<std::string>& keys) {
        if (keys.empty()) return std::string("the request");
        std::string out;
        for (const auto& k : keys) out += (out.empty() ? "" : ".") + k;
        return out;
    };
    switch (error.kind) {
        case DecodingError::Kind::typeMismatch:
        case DecodingError::Kind::valueNotFound:
            // A null where a value is needed is worded like a wrong type, so the two kinds share
            // this text.
            return "wrong type for " + pathText(error.codingPath);
        case DecodingError::Kind::keyNotFound: {
            auto keys = error.codingPath;
            // The path leads to the object that lacks the key, so the key is added to name the
            // full place: with an empty path and the key "kind" the result is "missing kind".
            keys.push_back(error.key);
            return "missing " + pathText(keys);
        }
        case DecodingError::Kind::dataCorrupted:
            // With a path, the value at that place is to blame. Without one the text itself could
            // not be read, and the parser's own words are used.
            if (!error.codingPath.empty()) return "invalid value for " + pathText(error.codingPath);
            {
                std::string text = error.debugDescription;
                // Dots at both ends are cut because the caller closes the sentence with its own.
                // Text of nothing but dots becomes empty.
                std::size_t b = text.find_first_not_of('.');
                if (b == std::string::npos) return "";
                std::size_t e = text.find_last_not_of('.');
                return text.substr(b, e - b + 1);
            }
    }
    return error.debugDescription;
}

namespace {

// Works on a copy, so the caller's path can be used again for the next key.
std::vector<std::string> childPath(const std::vector<std::string>& path, std::string key) {
    auto out = path;
    out.push_back(std::move(key));
    return out;
}

DecodingError typeMismatch(std::vector<std::string> path) {
    return DecodingError{DecodingError::Kind::typeMismatch, std::move(path), "", ""};
}

// Has three outcomes: an error for a value of another type, an empty optional for a missing or
// null key, and otherwise the number. Whole numbers are accepted and converted.
std::expected<std::optional<double>, DecodingError> optionalDouble(const json& object, const char* key,
                                                                   const std::vector<std::string>& path) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) return std::unexpected(typeMismatch(childPath(path, key)));
    return it->get<double>();
}

// Missing and null are empty, as in optionalDouble. A whole number written as a float is accepted,
// so 2.0 gives 2, while 2.5 is an invalid value and "2" a wrong type.
std::expected<std::optional<std::int64_t>, DecodingError> optionalInt(const json& object, const char* key,
                                                                      const std::vector<std::string>& path) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    // Has to come before the signed test, which is true for unsigned numbers as well; a value
    // above INT64_MAX would then be converted without notice.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX))
            return std::unexpected(DecodingError{DecodingError::Kind::dataCorrupted, childPath(path, key), "", ""});
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
        double d = it->get<double>();
        // A fraction that does not fit an integer is a wrong value, not a wrong type.
        if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18)
            return std::unexpected(DecodingError{DecodingError::Kind::dataCorrupted, childPath(path, key), "", ""});
        // The limits of 9.2e18 lie just inside the 64-bit range of about 9.22e18, so the cast is
        // defined for whatever gets here.
        return static_cast<std::int64_t>(d);
    }
    return std::unexpected(typeMismatch(childPath(path, key)));
}

}  // namespace

// Checks only presence and types; which fields a kind needs and their ranges are left to
// screenshotTarget. path is where value sits in a larger document, so that errors name the full
// place. Keys it does not know are ignored.
std::expected<ScreenshotTargetJSON, DecodingError> decodeScreenshotTargetJSON(const json& value,
                                                                              const std::vector<std::string>& path) {
    if (!value.is_object()) return std::unexpected(typeMismatch(path));
    ScreenshotTargetJSON t;
    auto kind = value.find("kind");
    if (kind == value.end()) return std::unexpected(DecodingError{DecodingError::Kind::keyNotFound, path, "kind", ""});
    if (kind->is_null())
        return std::unexpected(DecodingError{DecodingError::Kind::valueNotFound, childPath(path, "kind"), "", ""});
    if (!kind->is_string()) return std::unexpected(typeMismatch(childPath(path, "kind")));
    t.kind = kind->get<std::string>();
    // Three spellings of one field. The first that is present and not null decides, even when it
    // is faulty: {"index":null,"displayIndex":2} gives 2, while a text in "index" fails without
    // looking further.
    for (const char* key : {"index", "displayIndex", "display_index"}) {
        auto it = value.find(key);
        if (it == value.end() || it->is_null()) continue;
        auto index = optionalInt(value, key, path);
        if (!index) return std::unexpected(index.error());
        t.index = *index;
        break;
    }
    struct Field {
        const char* key;
        std::optional<double>* slot;
    };
    // All four are read whatever the kind is, so a wrongly typed "x" fails for a display target
    // too.
    for (Field f : {Field{"x", &t.x}, Field{"y", &t.y}, Field{"width", &t.width}, Field{"height", &t.height}}) {
        auto v = optionalDouble(value, f.key, path);
        if (!v) return std::unexpected(v.error());
        *f.slot = *v;
    }
    return t;
}

// Turns decoded fields into a target and checks their ranges. label begins each message, so
// callers can name their own source. A kind it does not know is no error here but an empty
// optional, which leaves the wording to the caller.
Result<std::optional<ScreenshotTarget>> screenshotTarget(const ScreenshotTargetJSON& target, std::string_view label) {
    if (target.kind == "region") {
        if (!target.x || !target.y || !target.width || !target.height)
            return failCLI(fmt::format("{} region requires x, y, width, and height.", label));
        if (!std::isfinite(*target.x) || !std::isfinite(*target.y) || !std::isfinite(*target.width) ||
            !std::isfinite(*target.height))
            return failCLI(fmt::format("{} region values must be finite numbers.", label));
        // Comes after the tests for presence and finiteness: the optionals must hold a value
        // before they are read, and NaN would pass this comparison.
        if (*target.width < 1 || *target.height < 1)
            return failCLI(fmt::format("{} region width and height must be at least 1.", label));
        return std::optional<ScreenshotTarget>(CaptureRegion{*target.x, *target.y, *target.width, *target.height});
    }
    if (target.kind == "display") {
        if (!target.index || *target.index < 0)
            return failCLI(fmt::format("{} display requires index 0 or greater.", label));
        return std::optional<ScreenshotTarget>(DisplayTarget{*target.index});
    }
    return std::optional<ScreenshotTarget>();
}

// arguments starts with the command word, without the program's name. An empty list asks for help.
// The order of the checks matters: an unknown word is an error even when --help follows it.
Result<Command> parse(const std::vector<std::string>& arguments, const ParseEnvironment& env) {
    if (arguments.empty()) return HelpCommand{};
    const std::string& word = arguments[0];
    if (isHelpWord(word)) return HelpCommand{};
    if (word == "permission-json" || word == "permissions-json" || word == "preflight-json")
        return PermissionJSONCommand{};
    if (word == "sources") return SourcesCommand{};

    // Lists the words handled below, and they must agree: a word added here without a branch of
    // its own would fall through to the recover case at the end.
    static const std::vector<std::string> words = {"windows",         "list-windows",   "windows-json",
                                                   "--list-windows-json", "screenshot", "clipboard-image",
                                                   "recognize-text",  "extract-video-frames", "record",
                                                   "upload",          "recover"};
    bool known = false;
    for (const auto& w : words) known = known || w == word;
    if (!known) return failCLI(fmt::format("Unknown command '{}'. {}", word, helpHint()));

    // Help is looked for in all remaining words before options are read, so it also works on an
    // incomplete line. An "-h" standing as an option's value counts too.
    std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    for (const auto& a : rest)
        if (a == "-h" || a == "--help") return HelpCommand{};

    // Both pairs of words lead to the same options type and differ only in includeEnumeration.
    if (word == "windows" || word == "list-windows") return TRY(parseWindowList(rest, true));
    if (word == "windows-json" || word == "--list-windows-json") return TRY(parseWindowList(rest, false));
    if (word == "screenshot") return TRY(parseScreenshot(rest, env));
    if (word == "clipboard-image") return ClipboardImageOptions{TRY(parsePathOption(rest, word, env))};
    if (word == "recognize-text") return TextRecognitionOptions{TRY(parsePathOption(rest, word, env))};
    if (word == "extract-video-frames") return TRY(parseVideoFrameExtraction(rest, env));
    if (word == "record") return TRY(parseRecord(rest, env));
    if (word == "upload") return TRY(parseUpload(rest, env));
    // recover
    if (rest.size() != 2 || rest[0] != "--dir") return failCLI("recover requires --dir <dir>.");
    // Only the exact form "--dir <dir>" gets here, so the second word can be read without a
    // further check.
    return RecoverCommand{fileURL(rest[1], env)};
}

// For callers that want the real process state, which is read anew at each call.
Result<Command> parse(const std::vector<std::string>& arguments) {
    return parse(arguments, ParseEnvironment::fromProcess());
}

}  // namespace CLI

}  // namespace quillo::capture
