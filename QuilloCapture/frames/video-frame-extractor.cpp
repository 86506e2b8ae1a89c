/*
 * Turns a complete segmented recording into JPEG stills spread evenly over its length. The extract
 * method checks both folders and the manifest, then joins the init segment and the media segments
 * into one hidden file in the output folder, because the demuxer reads a single source.
 * framesFromSource reads the sample times from that file, lets selectedTimes choose one per
 * interval, and decodes, scales and saves each in turn. Files are opened relative to folder
 * descriptors held for the whole run, and the joined file is removed when extract returns.
 */
#include "frames/video-frame-extractor.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "quillo/common/ids.h"
#include "still/JpegEncoder.h"
#include "take/MediaManifestReading.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {

namespace fs = std::filesystem;

namespace {

// Returns the error branch alone, so functions with a Status or with any Result type can return it
// directly.
std::unexpected<Error> cli(std::string message) { return std::unexpected(cliError(std::move(message))); }

// Reads exactly n bytes from the start of fd, or fewer at end of file.
Result<std::string> readUpTo(int fd, std::uint64_t n) {
    std::string out(static_cast<std::size_t>(n), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        // One read may deliver fewer bytes than asked, so the loop goes on until the buffer is
        // full or the file ends. The result is then cut to what arrived, which lets the caller
        // notice a short file.
        std::size_t r = TRY(read_some(fd, out.data() + got, out.size() - got));
        if (r == 0) break;
        got += r;
    }
    out.resize(got);
    return out;
}

}  // namespace

namespace frame_extraction {

// Requires a folder owned by the effective user, with no permission bits for group or others, and
// without entries. Mode 0700 passes, while 0750 leaves 050 after the mask and is refused.
Status validateOutputDirectory(int folderFd) {
    struct stat st {};
    if (::fstat(folderFd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return cli("The output directory must be private to the current user.");
    // fdopendir takes over the descriptor and closedir closes it, so the listing needs one of its
    // own. Opening "." again also leaves the read position of folderFd alone.
    int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return std::unexpected(errno_error("Could not list the output directory"));
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        int err = errno;
        ::close(listFd);
        return std::unexpected(errno_error("Could not list the output directory", err));
    }
    bool empty = true;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before the loop and saved before closedir can change it.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        empty = false;
        break;
    }
    int err = errno;
    ::closedir(dir);
    if (empty && err != 0) return std::unexpected(errno_error("Could not list the output directory", err));
    if (!empty) return cli("The output directory must be empty.");
    return {};
}

// Opens a file named by the manifest and notes its size. The path is walked one folder at a time,
// because O_NOFOLLOW covers only the last part of a path, and a link in the middle would otherwise
// be followed.
Result<OpenedFile> openRecordingFile(std::string_view relativePath, int takeFd) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (true) {
        std::size_t slash = relativePath.find('/', from);
        // An empty path, a leading or trailing slash and a doubled slash all leave an empty part,
        // as "a//b" gives "a", "" and "b". The check below refuses them together with "." and
        // "..".
        parts.emplace_back(relativePath.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    for (const auto& p : parts) {
        // A null byte would end the name early in c_str(), so the name opened would differ from
        // the name checked.
        if (p.empty() || p == "." || p == ".." || p.find('\0') != std::string::npos ||
            p.find('\\') != std::string::npos)
            return cli("The recording contains an invalid file path.");
    }
    // The walk replaces this descriptor at each level, so it starts from a duplicate and the
    // caller's takeFd stays open.
    UniqueFd dir(::fcntl(takeFd, F_DUPFD_CLOEXEC, 0));
    if (!dir) return cli("Could not read the recording directory.");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return cli("A recording file directory is missing or is a symbolic link.");
        dir = std::move(next);
    }
    // Without O_NONBLOCK, opening a named pipe would wait for a writer. With it the open returns
    // at once, and the type check below refuses the pipe.
    UniqueFd file(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    dir.reset();
    if (!file) return cli("A recording file is missing or is a symbolic link.");
    struct stat st {};
    // The check uses the open descriptor and not the path, so it describes the very file that will
    // be read, even if the name is replaced meanwhile.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return cli("Recording inputs must be nonempty regular files.");
    return OpenedFile{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

Result<MediaManifest> readManifest(int takeFd, const Limits& limits) {
    OpenedFile f = TRY(openRecordingFile("manifest.json", takeFd));
    // The size is checked before reading, since readUpTo allocates the whole amount at once. A
    // shorter text afterwards means that the file shrank in between.
    if (f.size > limits.manifestBytes) return cli("The recording manifest is too large or incomplete.");
    std::string text = TRY(readUpTo(f.fd.get(), f.size));
    if (text.size() < f.size) return cli("The recording manifest is too large or incomplete.");
    return decodeMediaManifest(text);
}

Status concatenate(const std::vector<std::string>& paths, int takeFd, int out, const Limits& limits,
                   const std::function<void(const std::string&)>& afterOpen) {
    std::vector<char> chunk(limits.copyChunkBytes);
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        OpenedFile f = TRY(openRecordingFile(path, takeFd));
        if (afterOpen) afterOpen(path);
        std::uint64_t read = 0;
        while (true) {
            std::size_t n = TRY(read_some(f.fd.get(), chunk.data(), chunk.size()));
            if (n == 0) break;
            // Counts the bytes really read, not the sizes noted at opening, so a file that grows
            // during the copy cannot push the joined file past the cap.
            if (total + n > limits.takeBytes) return cli("The recording video exceeds 20 GB.");
            TRY(write_all(out, std::string_view(chunk.data(), n)));
            total += n;
            read += n;
        }
        // Reading to the end and comparing with the size noted at opening catches a file that grew
        // as well as one that shrank.
        if (read != f.size) return cli("A recording file changed during extraction.");
    }
    return {};
}

// Divides the duration into equal buckets and keeps the earliest sample of each. A bucket without
// samples gives no frame, so the result may hold fewer times than there are buckets.
Result<std::vector<std::int64_t>> selectedTimes(const std::vector<Sample>& samples, const Timeline& timeline,
                                                double timeBase, const Limits& limits) {
    const double duration = double(timeline.end - timeline.start) * timeBase;
    const double interval = std::max(duration / limits.maxFrames, limits.minimumIntervalSeconds);
    std::map<std::int64_t, std::int64_t> kept;  // bucket -> earliest pts
    for (const Sample& s : samples) {
        if (s.duration <= 0) return cli("The recording has invalid video sample timing.");
        const double offset = double(s.pts - timeline.start) * timeBase;
        // Valid samples lie from the start up to, but not including, the end of the timeline.
        // Anything else fails the whole selection instead of being skipped.
        if (!std::isfinite(offset) || offset < 0 || offset >= duration)
            return cli("The recording has an invalid video sample time.");
        // Rounding in the division could put a sample just before the end into bucket maxFrames,
        // one too many. With 720 frames the last valid bucket is 719.
        const auto bucket = std::min<std::int64_t>(static_cast<std::int64_t>(offset / interval), limits.maxFrames - 1);
        // Samples may come in decode order, so the first one seen in a bucket need not be the
        // earliest. If 140 arrives before 100, the entry is lowered to 100.
        auto [it, inserted] = kept.try_emplace(bucket, s.pts);
        if (!inserted && s.pts < it->second) it->second = s.pts;
    }
    std::vector<std::int64_t> times;
    times.reserve(kept.size());
    // The map is ordered by bucket, and a later bucket holds only later samples, so the times come
    // out rising.
    for (const auto& [bucket, pts] : kept) times.push_back(pts);
    return times;
}

// Writes under a hidden temporary name and gives the file its final name only once it is complete,
// so a half-written JPEG never appears as a frame.
Status writeJPEG(std::string_view jpeg, const std::string& fileName, int folderFd) {
    const std::string temp = ".frame-" + ids::new_uuid() + ".jpg";
    UniqueFd fd(::openat(folderFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return cli("Could not create an extraction output file.");
    bool renamed = false;
    auto cleanup = [&] {
        if (!renamed) ::unlinkat(folderFd, temp.c_str(), 0);
    };
    if (auto w = write_all(fd.get(), jpeg); !w) {
        cleanup();
        return w;
    }
    // A delayed write error may show only at close, so its result is checked. The descriptor is
    // released first so that it is not closed twice, and the error is built before cleanup can
    // overwrite errno.
    if (::close(fd.release()) != 0) {
        auto e = errno_error("Could not close a video frame JPEG");
        cleanup();
        return std::unexpected(e);
    }
    int r = ::renameat2(folderFd, temp.c_str(), folderFd, fileName.c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // File systems without the no-replace rename: a hard link also refuses an existing name.
        r = ::linkat(folderFd, temp.c_str(), folderFd, fileName.c_str(), 0);
    } else if (r == 0) {
        renamed = true;
    }
    // After a hard link the temporary name is still a second name for the same file and must go,
    // as it must after a failure. After a rename it no longer exists, and the flag skips the
    // removal.
    cleanup();
    if (r != 0) return cli("Could not save a video frame JPEG.");
    return {};
}

}  // namespace frame_extraction

namespace {

using namespace frame_extraction;

Result<std::string> encodeJPEG(const RGBImage& image, int quality) {
    // The row length is width * 3, as the rows are packed RGB without padding.
    auto bytes = capture::encodeJPEG(image.pixels.data(), image.width, image.width * 3, image.height, JpegPixels::rgb,
                                     quality);
    if (!bytes) return cli("Could not encode a video frame JPEG.");
    return std::move(*bytes);
}

Result<UniqueFd> openFolder(const fs::path& given) {
    // Resolves links in the path the caller gave, so a linked folder is accepted here. O_NOFOLLOW
    // then refuses it if the last part has become a link since. The resolved string comes from
    // malloc and must be freed.
    char* resolved = ::realpath(given.c_str(), nullptr);
    if (!resolved) return cli("Could not open the recording or output directory.");
    UniqueFd fd(::open(resolved, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::free(resolved);
    if (!fd) return cli("Could not open the recording or output directory.");
    return fd;
}

// Decodes, scales and writes the selected frames (steps after the source file is joined).
Result<VideoFrameExtractionResult> framesFromSource(int sourceFd, std::int64_t sourceSize, int outFd,
                                                    const Limits& limits) {
    VideoFrameSource source;
    TRY(source.open(sourceFd, sourceSize));
    TRY(source.findVideo(limits.maxVideoSide, limits.maxVideoPixels));
    std::vector<Sample> samples;
    const Timeline timeline = TRY(source.readTimeline(samples));
    const double duration = double(timeline.end - timeline.start) * source.timeBase();
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(duration > 0) || !std::isfinite(duration)) return cli("The recording has no positive video duration.");
    const std::vector<std::int64_t> times = TRY(selectedTimes(samples, timeline, source.timeBase(), limits));
    samples = {};
    TRY(source.openDecoder());
    const int turns = source.quarterTurns();

    VideoFrameExtractionResult result;
    result.durationSeconds = duration;
    for (std::int64_t at : times) {
        AVFrame* frame = TRY(source.frameAt(at));
        // The decoder's best estimate of the time is preferred, and the frame's own pts serves
        // when there is none.
        std::int64_t actual = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        const double t = double(actual - timeline.start) * source.timeBase();
        // Frame times must rise strictly. If the decoder gave the same frame for two requested
        // times, the second would be refused and not saved twice.
        const bool later = result.frames.empty() || t > result.frames.back().timestampSeconds;
        if (!std::isfinite(t) || t < 0 || t >= duration || !later) {
            releaseFrame(frame);
            return cli("The decoder returned an invalid video frame time.");
        }
        auto image = scaledImage(frame, limits.maxFrameSide, turns);
        // The frame is released before the image is checked, so the failure path frees it too. The
        // image is used after this point and must therefore hold its own pixels.
        releaseFrame(frame);
        if (!image) return std::unexpected(image.error());
        if (image->width > limits.maxFrameSide || image->height > limits.maxFrameSide)
            return cli("The decoder returned an oversized video frame.");
        const std::string name = fmt::format("frame-{:04d}.jpg", result.frames.size());
        const std::string jpeg = TRY(encodeJPEG(*image, limits.jpegQuality));
        TRY(writeJPEG(jpeg, name, outFd));
        result.frames.push_back(VideoFrame{t, name});
    }
    // An exact comparison works here, because a frame at the timeline start gives a difference of
    // integer zero before the multiplication.
    if (result.frames.empty() || result.frames.front().timestampSeconds != 0)
        return cli("The decoder did not return the first video frame.");
    return result;
}

}  // namespace

Result<VideoFrameExtractionResult> FFmpegVideoFrameExtractor::extract(const VideoFrameExtractionOptions& options) {
    // Failures come back as errors; the library's own log lines would only add noise.
    av_log_set_level(AV_LOG_QUIET);
    auto take = openFolder(options.recordingDirectory);
    auto out = openFolder(options.outputDirectory);
    if (!take || !out) return cli("Could not open the recording or output directory.");
    // Must come before the joined file is created in this folder, which would make the check for
    // an empty folder fail.
    TRY(validateOutputDirectory(out->get()));
    const MediaManifest manifest = TRY(readManifest(take->get(), limits_));
    if (manifest.manifestVersion != 1 || manifest.state != "complete" || manifest.segments.empty())
        return cli("Frame extraction requires a complete version 1 recording manifest.");

    // The init segment goes first, because it holds the track description that a demuxer needs
    // before the fragments.
    std::vector<std::string> inputs{manifest.initSegmentKey};
    for (const auto& segment : manifest.segments) inputs.push_back(segment.key);
    std::uint64_t total = 0;
    for (const auto& input : inputs) {
        // This first pass only checks each file and adds up the sizes, so a bad take is refused
        // before anything is written. concatenate opens the files again and repeats the checks, as
        // they may change in between.
        OpenedFile f = TRY(openRecordingFile(input, take->get()));
        total += f.size;
        if (total > limits_.takeBytes) return cli("The recording video exceeds 20 GB.");
    }

    const std::string sourceName = ".video-frame-source-" + ids::new_uuid() + ".mp4";
    UniqueFd sink(::openat(out->get(), sourceName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!sink) return cli("Could not create an extraction output file.");
    // From here on the joined file goes away on every path.
    struct RemoveSource {
        // Uses the folder descriptor and the name without owning them. Both are declared earlier
        // in extract, so they are still valid when this destructor runs.
        int folder;
        const std::string& name;
        ~RemoveSource() { ::unlinkat(folder, name.c_str(), 0); }
    } removeSource{out->get(), sourceName};

    TRY(concatenate(inputs, take->get(), sink.get(), limits_, afterCopyOpen));
    // The sink is closed, with its result checked, before the file is read back, so that a late
    // write error is not taken for damaged video.
    if (::close(sink.release()) != 0) return std::unexpected(errno_error("Could not close the extraction source file"));

    UniqueFd reader(::openat(out->get(), sourceName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!reader) return std::unexpected(errno_error("Could not open the extraction source file"));
    struct stat st {};
    if (::fstat(reader.get(), &st) != 0) return std::unexpected(errno_error("Could not open the extraction source file"));
    return framesFromSource(reader.get(), st.st_size, out->get(), limits_);
}

}  // namespace quillo::capture
