/*
 * Turns a finished recording into a limited set of JPEG stills spread over its length. extract()
 * checks both folders and the manifest, joins the init segment and the fragments into a temporary
 * MP4 in the output folder and passes its descriptor to framesFromSource(). There a first pass
 * over the packets collects timing, selectedTimes() picks the sample times, and a second pass
 * seeks, decodes, scales, turns and writes each picture. Source keeps the demuxer and decoder
 * state between these steps, so its methods must run in order: open, findVideo, readTimeline,
 * openDecoder, frameAt.
 */
#include "video-frame-extractor.h"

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
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "CaptureErrors.h"
#include "JpegEncoder.h"
#include "MediaManifestReading.h"
#include "quillo/common/ids.h"

namespace quillo::capture {

namespace fs = std::filesystem;

namespace {

// std::unexpected<Error> converts to Status and to any Result<T>, so the same helper serves
// functions of each return type.
std::unexpected<Error> cli(std::string message) { return std::unexpected(cliError(std::move(message))); }

// Reads exactly n bytes from the start of fd, or fewer at end of file.
Result<std::string> readUpTo(int fd, std::uint64_t n) {
    // The whole size is allocated up front, so the caller has to bound n first, as readManifest()
    // does.
    std::string out(static_cast<std::size_t>(n), '\0');
    std::size_t got = 0;
    // One read may return fewer bytes than asked for, so this goes on until the buffer is full or
    // a read gives 0, the end of the file.
    while (got < out.size()) {
        std::size_t r = TRY(read_some(fd, out.data() + got, out.size() - got));
        if (r == 0) break;
        got += r;
    }
    // Cut to what was really read, so the caller can tell a short file by comparing sizes.
    out.resize(got);
    return out;
}

}  // namespace

namespace frame_extraction {

// Passes only a folder that is owned by the effective user, closed to group and others, and empty.
// Mode 0700 passes, as 0700 & 077 is 0; mode 0750 leaves 050 and is refused.
Status validateOutputDirectory(int folderFd) {
    struct stat st {};
    if (::fstat(folderFd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return cli("The output directory must be private to the current user.");
    // Opens the folder again instead of listing through folderFd: fdopendir() takes the descriptor
    // over and closedir() closes it, while the caller still needs its own.
    int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return std::unexpected(errno_error("Could not list the output directory"));
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        // Saved first, as close() may change errno.
        int err = errno;
        ::close(listFd);
        return std::unexpected(errno_error("Could not list the output directory", err));
    }
    bool empty = true;
    // readdir() returns null both at the end and on an error and sets errno only for the error, so
    // errno has to be 0 before the loop.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        empty = false;
        break;
    }
    int err = errno;
    ::closedir(dir);
    // The saved errno counts only if no entry was found. Once one is seen the folder is not empty,
    // whatever errno holds.
    if (empty && err != 0) return std::unexpected(errno_error("Could not list the output directory", err));
    if (!empty) return cli("The output directory must be empty.");
    return {};
}

// Opens a file of the take one path component at a time. O_NOFOLLOW covers only the last component
// of a path, so opening "segments/video/init.mp4" in one call could still pass through a linked
// folder. Here "segments" and "video" are opened in turn as directories, each without following
// links, and then the file.
Result<OpenedFile> openRecordingFile(std::string_view relativePath, int takeFd) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (true) {
        std::size_t slash = relativePath.find('/', from);
        // A leading, trailing or doubled slash gives an empty part, which is refused below. An
        // absolute path therefore fails too: "/a" splits into "" and "a".
        parts.emplace_back(relativePath.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    for (const auto& p : parts) {
        // A zero byte would cut the name short at c_str(), so the name opened would differ from
        // the name checked.
        if (p.empty() || p == "." || p == ".." || p.find('\0') != std::string::npos ||
            p.find('\\') != std::string::npos)
            return cli("The recording contains an invalid file path.");
    }
    // Works on a duplicate, so the walk can replace dir at each step while takeFd stays open for
    // the caller.
    UniqueFd dir(::fcntl(takeFd, F_DUPFD_CLOEXEC, 0));
    if (!dir) return cli("Could not read the recording directory.");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return cli("A recording file directory is missing or is a symbolic link.");
        dir = std::move(next);
    }
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the check for a
    // regular file then refuses it.
    UniqueFd file(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    dir.reset();
    if (!file) return cli("A recording file is missing or is a symbolic link.");
    struct stat st {};
    // Asks the open descriptor and not the path, so the answer is about the very file that will be
    // read. The size returned is the one at this moment, and callers compare it with what they
    // read later.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return cli("Recording inputs must be nonempty regular files.");
    return OpenedFile{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

Result<MediaManifest> readManifest(int takeFd, const Limits& limits) {
    OpenedFile f = TRY(openRecordingFile("manifest.json", takeFd));
    // Checked before reading, because readUpTo() allocates the full size at once.
    if (f.size > limits.manifestBytes) return cli("The recording manifest is too large or incomplete.");
    std::string text = TRY(readUpTo(f.fd.get(), f.size));
    // A short read means that the file shrank after it was opened.
    if (text.size() < f.size) return cli("The recording manifest is too large or incomplete.");
    return decodeMediaManifest(text);
}

// Writes the files to out one after another in the order given. The init segment must come first,
// since it describes the tracks that the fragments rely on. afterOpen, if set, runs between the
// opening of each file and its first read.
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
            // Counts the bytes really read, over all files, and checks before writing, so out
            // never grows past the limit even if a file has grown since it was measured.
            if (total + n > limits.takeBytes) return cli("The recording video exceeds 20 GB.");
            TRY(write_all(out, std::string_view(chunk.data(), n)));
            total += n;
            read += n;
        }
        // The loop reads to the end of the file and not just to the size seen at opening, so both
        // a grown and a shortened file show up here.
        if (read != f.size) return cli("A recording file changed during extraction.");
    }
    return {};
}

// Divides the timeline into equal buckets and keeps the earliest sample of each. For 60 s, at most
// 20 frames and a minimum interval of 2 s, the interval is max(3, 2) = 3 s, and a sample at 7.5 s
// falls into bucket 2. For 10 s it is max(0.5, 2) = 2 s, which gives at most 5 frames. A bucket
// without samples gives no time.
Result<std::vector<std::int64_t>> selectedTimes(const std::vector<Sample>& samples, const Timeline& timeline,
                                                double timeBase, const Limits& limits) {
    const double duration = double(timeline.end - timeline.start) * timeBase;
    const double interval = std::max(duration / limits.maxFrames, limits.minimumIntervalSeconds);
    std::map<std::int64_t, std::int64_t> kept;  // bucket -> earliest pts
    for (const Sample& s : samples) {
        if (s.duration <= 0) return cli("The recording has invalid video sample timing.");
        const double offset = double(s.pts - timeline.start) * timeBase;
        // The range is half open: a sample may start at 0 but not at the very end.
        if (!std::isfinite(offset) || offset < 0 || offset >= duration)
            return cli("The recording has an invalid video sample time.");
        // For an offset just below the duration, rounding could make the quotient reach maxFrames;
        // the cap keeps such a sample in the last bucket.
        const auto bucket = std::min<std::int64_t>(static_cast<std::int64_t>(offset / interval), limits.maxFrames - 1);
        // Samples arrive in decode order, where a later one can have an earlier pts, so the first
        // sample seen in a bucket is not always its earliest.
        auto [it, inserted] = kept.try_emplace(bucket, s.pts);
        if (!inserted && s.pts < it->second) it->second = s.pts;
    }
    std::vector<std::int64_t> times;
    times.reserve(kept.size());
    // The map is sorted by bucket, so the times rise strictly. The first is the start of the
    // timeline, which framesFromSource() checks at its end.
    for (const auto& [bucket, pts] : kept) times.push_back(pts);
    return times;
}

// Writes under a temporary name and gives the file its real name only once it is complete, so
// fileName never shows a half-written JPEG. An existing fileName is not replaced but makes the
// call fail.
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
    // Closed before the rename because some file systems report a write error only at close.
    // release() gives up ownership first, so the destructor does not close the descriptor a second
    // time.
    if (::close(fd.release()) != 0) {
        // Built before cleanup(), whose unlinkat() may change errno.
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
    // Does the right thing in all three cases: after a rename it does nothing, after a link it
    // removes the temporary name and the file stays under fileName, and after a failure it removes
    // the only copy.
    cleanup();
    if (r != 0) return cli("Could not save a video frame JPEG.");
    return {};
}

}  // namespace frame_extraction

namespace {

using namespace frame_extraction;

// av_strerror() writes a generic text for a code it does not know, so the message has a reason in
// either case.
std::string avError(std::string_view what, int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

// The joined source file, read through its descriptor (no protocols, no outside references).
struct SourceIO {
    int fd = -1;
    std::int64_t size = 0;
    // The position is kept here and passed to pread(), so the offset of the descriptor itself is
    // neither used nor moved.
    std::int64_t pos = 0;

    static int read(void* opaque, std::uint8_t* buf, int len) {
        auto* io = static_cast<SourceIO*>(opaque);
        ssize_t n;
        do n = ::pread(io->fd, buf, static_cast<std::size_t>(len), io->pos);
        while (n < 0 && errno == EINTR);
        if (n < 0) return AVERROR(errno);
        // FFmpeg expects the end of the data as AVERROR_EOF from a read callback, not as 0.
        if (n == 0) return AVERROR_EOF;
        io->pos += n;
        return static_cast<int>(n);
    }
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* io = static_cast<SourceIO*>(opaque);
        // AVSEEK_FORCE is a flag that may be added to whence, so it is masked off before the
        // comparison. AVSEEK_SIZE only asks for the size and must not move the position.
        switch (whence & ~AVSEEK_FORCE) {
            case AVSEEK_SIZE: return io->size;
            case SEEK_SET: io->pos = offset; break;
            case SEEK_CUR: io->pos += offset; break;
            case SEEK_END: io->pos = io->size + offset; break;
            default: return AVERROR(EINVAL);
        }
        // A position past the end is accepted here; the next read then reports the end of the
        // file.
        return io->pos;
    }
};

// Does not free the I/O context: open() sets AVFMT_FLAG_CUSTOM_IO, which leaves that to its owner,
// avio_.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
// avio_context_free() does not free the buffer, so that goes first. It is taken from the context
// and not from the pointer first allocated, as FFmpeg may have replaced the buffer meanwhile.
struct IOCloser {
    void operator()(AVIOContext* c) const {
        if (c) av_freep(&c->buffer);
        avio_context_free(&c);
    }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// What frameAt() needs to seek: pts to choose a key sample, dts to move the demuxer to it.
struct SampleInfo {
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    bool key = false;
};

// The opened source: demuxer over the descriptor and the decoder of its one video stream.
class Source {
public:
    Status open(int fd, std::int64_t size) {
        // The I/O context keeps the address of io_, so a Source must stay where it is once it has
        // been opened.
        io_ = SourceIO{fd, size, 0};
        constexpr int kBuffer = 1 << 16;
        auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBuffer));
        if (!buffer) return fail("Could not open the recording video: out of memory");
        avio_.reset(avio_alloc_context(buffer, kBuffer, 0, &io_, &SourceIO::read, nullptr, &SourceIO::seek));
        if (!avio_) {
            // Without a context nobody owns the buffer yet, so it is freed by hand.
            av_free(buffer);
            return fail("Could not open the recording video: out of memory");
        }
        AVFormatContext* ctx = avformat_alloc_context();
        if (!ctx) return fail("Could not open the recording video: out of memory");
        ctx->pb = avio_.get();
        ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
        AVDictionary* opts = nullptr;
        // Options of the mov demuxer: media data that a track places in another file is not
        // opened, and absolute paths in such references are not used.
        av_dict_set(&opts, "enable_drefs", "0", 0);
        av_dict_set(&opts, "use_absolute_path", "0", 0);
        // The format is fixed and not probed, so no other demuxer is ever tried on the data.
        const AVInputFormat* mov = av_find_input_format("mov");
        // On failure this call frees ctx itself, so fmt_ takes the context over only after
        // success.
        int r = avformat_open_input(&ctx, nullptr, mov, &opts);
        av_dict_free(&opts);
        if (r < 0) return fail(avError("Could not open the recording video", r));
        fmt_.reset(ctx);
        return {};
    }

    // Demands exactly one real video track. Attached pictures, such as cover art, are video
    // streams to FFmpeg and are not counted.
    Status findVideo(const Limits& limits) {
        int found = -1, count = 0;
        for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
            AVStream* st = fmt_->streams[i];
            if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                ++count;
                found = static_cast<int>(i);
            }
        }
        if (count != 1) return cli("The recording must contain one video track.");
        index_ = found;
        stream_ = fmt_->streams[found];
        // Lets the demuxer drop the packets of the other tracks. The reading loops still compare
        // the stream index.
        for (unsigned i = 0; i < fmt_->nb_streams; ++i)
            if (static_cast<int>(i) != index_) fmt_->streams[i]->discard = AVDISCARD_ALL;
        const AVCodecParameters* par = stream_->codecpar;
        if (par->codec_id == AV_CODEC_ID_NONE) return cli("The recording has no video format.");
        // 64-bit values keep the product exact: 50000 x 50000 is 2.5 billion, more than a 32-bit
        // int can hold.
        const std::int64_t w = par->width, h = par->height;
        if (w < 1 || h < 1 || w > limits.maxVideoSide || h > limits.maxVideoSide || w * h > limits.maxVideoPixels)
            return cli("The recording video dimensions are unsupported.");
        timeBase_ = av_q2d(stream_->time_base);
        return {};
    }

    // Reads every video sample without decoding it: the timeline, the samples for selection and
    // the key samples for seeking.
    Result<Timeline> readTimeline(std::vector<Sample>& samples) {
        std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
        if (!pkt) return fail("Could not read recording video samples.");
        std::optional<std::int64_t> start, end;
        while (true) {
            int r = av_read_frame(fmt_.get(), pkt.get());
            if (r == AVERROR_EOF) break;
            if (r < 0) return cli("Could not finish reading recording video samples.");
            // Packets flagged for discard are not meant to be shown, for example those cut off by
            // an edit list, so they count neither for the timeline nor for the selection.
            if (pkt->stream_index != index_ || (pkt->flags & AV_PKT_FLAG_DISCARD)) {
                av_packet_unref(pkt.get());
                continue;
            }
            // Copied out before the unref, which resets the packet's fields.
            const std::int64_t pts = pkt->pts, dts = pkt->dts, dur = pkt->duration;
            const bool key = pkt->flags & AV_PKT_FLAG_KEY;
            av_packet_unref(pkt.get());
            if (pts == AV_NOPTS_VALUE || dur <= 0) return cli("The recording has invalid video sample timing.");
            std::int64_t sampleEnd;
            // Signed overflow is undefined in C++, so a huge pts plus its duration is added with a
            // check.
            if (__builtin_add_overflow(pts, dur, &sampleEnd)) return cli("The recording has an invalid video sample end.");
            // Packets come in decode order, so the first and last ones need not mark the ends.
            // With pts 0, 3, 1, 2 and a duration of 1 each, the timeline is 0 to 4.
            start = start ? std::min(*start, pts) : pts;
            end = end ? std::max(*end, sampleEnd) : sampleEnd;
            samples.push_back(Sample{pts, dur});
            // Kept in the object for the later seeks, while samples goes back to the caller.
            // Without a dts the pts stands in for it.
            info_.push_back(SampleInfo{pts, dts == AV_NOPTS_VALUE ? pts : dts, key});
        }
        if (!start || !end || *end <= *start) return cli("The recording contains no video samples.");
        return Timeline{*start, *end};
    }

    double timeBase() const { return timeBase_; }

    // Needs the stream chosen by findVideo(). readTimeline() has left the demuxer at the end of
    // the file, which does no harm: positioned_ is still false, so the first frameAt() call begins
    // with a seek.
    Status openDecoder() {
        const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
        if (!codec) return fail("Could not decode the recording video: no decoder for its format");
        dec_.reset(avcodec_alloc_context3(codec));
        if (!dec_) return fail("Could not decode the recording video: out of memory");
        int r = avcodec_parameters_to_context(dec_.get(), stream_->codecpar);
        if (r < 0) return fail(avError("Could not decode the recording video", r));
        dec_->pkt_timebase = stream_->time_base;
        // With 0 the library chooses the number of threads. Threaded decoding can return frames
        // several packets late, which the loop in frameAt() allows for.
        dec_->thread_count = 0;
        r = avcodec_open2(dec_.get(), codec, nullptr);
        if (r < 0) return fail(avError("Could not decode the recording video", r));
        pkt_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!pkt_ || !frame_) return fail("Could not decode the recording video: out of memory");
        return {};
    }

    // The first decoded frame presented at or after target (the exact sample when the stream is
    // sound). Seeks back to the key sample before target unless decoding can simply go on.
    Result<AVFrame*> frameAt(std::int64_t target) {
        // The latest key sample presented at or before target.
        std::optional<SampleInfo> keyBefore;
        // Goes through all samples, as their decode order need not be the order of their pts.
        for (const auto& s : info_)
            if (s.key && s.pts <= target && (!keyBefore || s.pts > keyBefore->pts)) keyBefore = s;
        // Decoding goes on only if the target lies ahead and no key sample comes between the last
        // frame and it. With the last frame at 100 and a target of 300, a key sample at 60 means
        // going on, while one at 250 means a seek, which skips the frames from 100 to 250.
        const bool canContinue = positioned_ && !atEnd_ && lastPts_ && *lastPts_ < target &&
                                 (!keyBefore || keyBefore->pts <= *lastPts_);
        if (!canContinue) {
            const std::int64_t seekTo = keyBefore ? keyBefore->dts : target;
            int r = av_seek_frame(fmt_.get(), index_, seekTo, AVSEEK_FLAG_BACKWARD);
            if (r < 0) return fail(avError("Could not seek in the recording video", r));
            // Drops frames left from the old position and also ends a drain, so the decoder takes
            // packets again. The flags and lastPts_ are reset with it, as they describe the old
            // position.
            avcodec_flush_buffers(dec_.get());
            positioned_ = true;
            atEnd_ = false;
            sentEnd_ = false;
            lastPts_.reset();
        }
        while (true) {
            // Takes frames out before feeding more, since one packet may release several frames or
            // none. EAGAIN is the sign that the decoder needs another packet.
            int r = avcodec_receive_frame(dec_.get(), frame_.get());
            if (r == 0) {
                std::int64_t pts = frame_->best_effort_timestamp;
                if (pts == AV_NOPTS_VALUE) pts = frame_->pts;
                if (pts == AV_NOPTS_VALUE) return cli("The decoder returned an invalid video frame time.");
                lastPts_ = pts;
                // The frame still belongs to Source and is reused by the next call, so the caller
                // must be done with it by then.
                if (pts >= target) return frame_.get();
                // Frames before the target have to be decoded, as later ones are built from them,
                // but are not wanted themselves.
                av_frame_unref(frame_.get());
                continue;
            }
            if (r == AVERROR_EOF) {
                atEnd_ = true;
                return fail("Could not decode a video frame: the recording ended before it");
            }
            if (r != AVERROR(EAGAIN)) return fail(avError("Could not decode a video frame", r));
            // After the end has been signalled the decoder may only return frames or the end.
            // Asking for more input at this point would make the loop run forever.
            if (sentEnd_) return fail("Could not decode a video frame: the decoder stalled");
            r = av_read_frame(fmt_.get(), pkt_.get());
            if (r == AVERROR_EOF) {
                sentEnd_ = true;
                // An empty packet starts the drain: the decoder then hands out the frames it has
                // held back, among which the target may be.
                r = avcodec_send_packet(dec_.get(), nullptr);
                if (r < 0 && r != AVERROR_EOF) return fail(avError("Could not decode a video frame", r));
                continue;
            }
            if (r < 0) return fail(avError("Could not read the recording video", r));
            if (pkt_->stream_index == index_) {
                r = avcodec_send_packet(dec_.get(), pkt_.get());
                av_packet_unref(pkt_.get());
                // A packet with invalid data is passed over instead of ending the run. If its
                // frame was the target, the next frame that decodes at or after that time is
                // returned.
                if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA)
                    return fail(avError("Could not decode a video frame", r));
            } else {
                av_packet_unref(pkt_.get());
            }
        }
    }

    // Quarter turns of the track's display matrix (0..3, counter-clockwise).
    int quarterTurns() const {
        const auto* matrix = reinterpret_cast<const std::int32_t*>(
            av_stream_get_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
        if (!matrix) return 0;
        // The angle is counter-clockwise and is NaN for a matrix that can't be inverted; such a
        // picture is left unturned.
        const double deg = av_display_rotation_get(matrix);
        if (!std::isfinite(deg)) return 0;
        const long q = std::lround(deg / 90.0);
        // In C++ the remainder of a negative number is negative, hence the added 4: -90 degrees
        // gives q = -1, then (-1 + 4) % 4 = 3 quarter turns.
        return static_cast<int>(((q % 4) + 4) % 4);
    }

private:
    // The order of these members matters. They are destroyed from last to first, so the demuxer
    // closes before the I/O context it reads through, and that one goes before io_.
    SourceIO io_;
    std::unique_ptr<AVIOContext, IOCloser> avio_;
    std::unique_ptr<AVFormatContext, FormatCloser> fmt_;
    std::unique_ptr<AVCodecContext, CodecCloser> dec_;
    std::unique_ptr<AVPacket, PacketFree> pkt_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    // Borrowed from fmt_, which frees it.
    AVStream* stream_ = nullptr;
    int index_ = -1;
    double timeBase_ = 0;
    std::vector<SampleInfo> info_;
    // The time of the last frame decoded since the last seek, empty right after one. Together with
    // the flags below it tells frameAt() whether it can go on without seeking.
    std::optional<std::int64_t> lastPts_;
    bool positioned_ = false;
    bool atEnd_ = false;
    // The demuxer has run out and the drain has begun; atEnd_ is set later, once the decoder has
    // given its last frame.
    bool sentEnd_ = false;
};

// Rows follow each other without padding, so pixel (x, y) starts at byte (y * width + x) * 3.
struct RGBImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // RGB, tightly packed
};

// Scaled to fit maxSide x maxSide (never enlarged), then turned by the display matrix.
Result<RGBImage> scaledImage(const AVFrame* frame, int maxSide, int quarterTurns) {
    const int w = frame->width, h = frame->height;
    if (w <= 0 || h <= 0) return fail("Could not decode a video frame: empty picture");
    // The 1.0 keeps a small picture at its size. For 1920x1080 and a maxSide of 960 the scale is
    // min(1, 0.5, 0.89) = 0.5, which gives 960x540.
    const double scale = std::min({1.0, double(maxSide) / w, double(maxSide) / h});
    // A very flat picture could round to nothing: 4000x1 at scale 0.1 would give a height of 0, so
    // each side is at least 1.
    const int dw = std::max(1, static_cast<int>(std::lround(w * scale)));
    const int dh = std::max(1, static_cast<int>(std::lround(h * scale)));
    std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), dw, dh,
                                                            AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr));
    if (!sws) return fail("Could not scale a video frame.");
    // For a stream that does not name its colour matrix, the usual guess is made by height: BT.709
    // from 720 lines up, BT.601 below. A wrong matrix would shift the colours.
    const int space = frame->colorspace == AVCOL_SPC_UNSPECIFIED
                          ? (h >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601)
                          : static_cast<int>(frame->colorspace);
    const int srcRange = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    const int* coeffs = sws_getCoefficients(space);
    // The 1 after the second table asks for full-range output. Brightness 0 and twice 1 << 16,
    // which is 1.0 in 16.16 fixed point, leave brightness, contrast and saturation unchanged.
    sws_setColorspaceDetails(sws.get(), coeffs, srcRange, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    RGBImage out{dw, dh, std::vector<std::uint8_t>(static_cast<std::size_t>(dw) * dh * 3)};
    std::uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {dw * 3, 0, 0, 0};
    // sws_scale() returns the number of rows written, so anything but the full height is a
    // failure.
    if (sws_scale(sws.get(), frame->data, frame->linesize, 0, h, dst, dstStride) != dh)
        return fail("Could not scale a video frame.");
    if (quarterTurns == 0) return out;
    // Counter-clockwise quarter turns of the picture as stored.
    RGBImage turned;
    // An odd number of quarter turns exchanges width and height; the number of pixels stays the
    // same.
    const bool swap = quarterTurns % 2 == 1;
    turned.width = swap ? dh : dw;
    turned.height = swap ? dw : dh;
    turned.pixels.resize(out.pixels.size());
    // Copies each pixel to its turned place. For one turn of a 4x3 picture, the top right pixel
    // (3, 0) goes to nx = 0, ny = 4 - 1 - 3 = 0, the top left corner, as a counter-clockwise turn
    // should.
    for (int y = 0; y < dh; ++y) {
        for (int x = 0; x < dw; ++x) {
            int nx, ny;
            switch (quarterTurns) {
                case 1: nx = y; ny = dw - 1 - x; break;
                case 2: nx = dw - 1 - x; ny = dh - 1 - y; break;
                default: nx = dh - 1 - y; ny = x; break;
            }
            const std::uint8_t* s = &out.pixels[(static_cast<std::size_t>(y) * dw + x) * 3];
            std::uint8_t* d = &turned.pixels[(static_cast<std::size_t>(ny) * turned.width + nx) * 3];
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
    return turned;
}

Result<std::string> encodeJPEG(const RGBImage& image, int quality) {
    // The capture:: prefix is needed: without it the name would find this function itself and not
    // the encoder outside the unnamed namespace.
    auto bytes = capture::encodeJPEG(image.pixels.data(), image.width, image.width * 3, image.height, JpegPixels::rgb,
                                     quality);
    if (!bytes) return cli("Could not encode a video frame JPEG.");
    return std::move(*bytes);
}

Result<UniqueFd> openFolder(const fs::path& given) {
    // Resolves links in the given path first, so a folder named through a link is accepted.
    // O_NOFOLLOW then refuses a link that stands at the resolved place itself.
    char* resolved = ::realpath(given.c_str(), nullptr);
    if (!resolved) return cli("Could not open the recording or output directory.");
    UniqueFd fd(::open(resolved, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // realpath() allocated this string, so it is freed before either return.
    std::free(resolved);
    if (!fd) return cli("Could not open the recording or output directory.");
    return fd;
}

// Decodes, scales and writes the selected frames (steps after the source file is joined).
Result<VideoFrameExtractionResult> framesFromSource(int sourceFd, std::int64_t sourceSize, int outFd,
                                                    const Limits& limits) {
    Source source;
    TRY(source.open(sourceFd, sourceSize));
    TRY(source.findVideo(limits));
    std::vector<Sample> samples;
    const Timeline timeline = TRY(source.readTimeline(samples));
    const double duration = double(timeline.end - timeline.start) * source.timeBase();
    // Written as a negation so that NaN, for which each comparison is false, is refused as well.
    if (!(duration > 0) || !std::isfinite(duration)) return cli("The recording has no positive video duration.");
    const std::vector<std::int64_t> times = TRY(selectedTimes(samples, timeline, source.timeBase(), limits));
    samples = {};
    TRY(source.openDecoder());
    const int turns = source.quarterTurns();

    VideoFrameExtractionResult result;
    result.durationSeconds = duration;
    // The times rise, so the decoder mostly moves forward and goes back only as far as a key
    // sample.
    for (std::int64_t at : times) {
        AVFrame* frame = TRY(source.frameAt(at));
        // Chooses the timestamp the same way as frameAt(), so both judge the frame by the same
        // time.
        std::int64_t actual = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        const double t = double(actual - timeline.start) * source.timeBase();
        // Two targets can end at the same frame when the samples between them did not decode. The
        // second would repeat the picture, so times must rise strictly.
        const bool later = result.frames.empty() || t > result.frames.back().timestampSeconds;
        if (!std::isfinite(t) || t < 0 || t >= duration || !later) {
            av_frame_unref(frame);
            return cli("The decoder returned an invalid video frame time.");
        }
        // Not wrapped in TRY, because the frame has to be released before an error is returned.
        auto image = scaledImage(frame, limits.maxFrameSide, turns);
        av_frame_unref(frame);
        if (!image) return std::unexpected(image.error());
        if (image->width > limits.maxFrameSide || image->height > limits.maxFrameSide)
            return cli("The decoder returned an oversized video frame.");
        // Numbered by the frames already written, from frame-0000.jpg on; the padding makes the
        // order of the names match the order in time.
        const std::string name = fmt::format("frame-{:04d}.jpg", result.frames.size());
        const std::string jpeg = TRY(encodeJPEG(*image, limits.jpegQuality));
        TRY(writeJPEG(jpeg, name, outFd));
        // Added only after the file is in place, so the result never names a picture that was not
        // written.
        result.frames.push_back(VideoFrame{t, name});
    }
    // The exact comparison with 0 works because the first target is the start of the timeline, and
    // a frame with just that pts gives 0 times the time base.
    if (result.frames.empty() || result.frames.front().timestampSeconds != 0)
        return cli("The decoder did not return the first video frame.");
    return result;
}

}  // namespace

// Runs the whole extraction. The joined source is removed on success and on failure alike, but
// JPEGs written before an error stay in the output folder. The log level set here applies to the
// whole process, not just to this call.
Result<VideoFrameExtractionResult> FFmpegVideoFrameExtractor::extract(const VideoFrameExtractionOptions& options) {
    // Failures come back as errors; the library's own log lines would only add noise.
    av_log_set_level(AV_LOG_QUIET);
    auto take = openFolder(options.recordingDirectory);
    auto out = openFolder(options.outputDirectory);
    if (!take || !out) return cli("Could not open the recording or output directory.");
    // Has to come before the joined file is created in the same folder, which must be empty at
    // this point.
    TRY(validateOutputDirectory(out->get()));
    const MediaManifest manifest = TRY(readManifest(take->get(), limits_));
    if (manifest.manifestVersion != 1 || manifest.state != "complete" || manifest.segments.empty())
        return cli("Frame extraction requires a complete version 1 recording manifest.");

    // The init segment goes first, then the video fragments in the manifest's order. Audio
    // fragments are not joined, as only pictures are needed.
    std::vector<std::string> inputs{manifest.initSegmentKey};
    for (const auto& segment : manifest.segments) inputs.push_back(segment.key);
    std::uint64_t total = 0;
    // A first round that opens each input and adds up the sizes, so a missing file or too large a
    // take is refused before anything is written. concatenate() opens and counts them again as it
    // copies.
    for (const auto& input : inputs) {
        OpenedFile f = TRY(openRecordingFile(input, take->get()));
        total += f.size;
        if (total > limits_.takeBytes) return cli("The recording video exceeds 20 GB.");
    }

    const std::string sourceName = ".video-frame-source-" + ids::new_uuid() + ".mp4";
    UniqueFd sink(::openat(out->get(), sourceName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!sink) return cli("Could not create an extraction output file.");
    // From here on the joined file goes away on every path.
    struct RemoveSource {
        // Created only after the file was, so it can't remove something that this call did not
        // make. It refers to sourceName, which must be declared before it to outlive it.
        int folder;
        const std::string& name;
        ~RemoveSource() { ::unlinkat(folder, name.c_str(), 0); }
    } removeSource{out->get(), sourceName};

    TRY(concatenate(inputs, take->get(), sink.get(), limits_, afterCopyOpen));
    // Closed explicitly so that a late write error is seen before the file is decoded.
    if (::close(sink.release()) != 0) return std::unexpected(errno_error("Could not close the extraction source file"));

    // The sink was opened for writing only, so reading needs a descriptor of its own.
    UniqueFd reader(::openat(out->get(), sourceName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!reader) return std::unexpected(errno_error("Could not open the extraction source file"));
    struct stat st {};
    if (::fstat(reader.get(), &st) != 0) return std::unexpected(errno_error("Could not open the extraction source file"));
    return framesFromSource(reader.get(), st.st_size, out->get(), limits_);
}

}  // namespace quillo::capture
