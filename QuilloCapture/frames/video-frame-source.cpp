/*
 * Turns chosen moments of a video, read through FFmpeg from a descriptor, into small RGB pictures.
 * VideoFrameSource forwards to Source, whose steps run in the order open, findVideo, readTimeline,
 * openDecoder, frameAt, because later steps rely on state that earlier ones fill. readTimeline
 * runs the demuxer to the end of the file and remembers sample times and key samples; frameAt uses
 * that list to choose between decoding on and seeking back. The frame it lends can go to
 * scaledImage and is then given back with releaseFrame. Asking for rising times lets decoding
 * continue from one call to the next.
 */
#include "frames/video-frame-source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libswscale/swscale.h>
}

#include "types/CaptureErrors.h"

namespace quillo::capture {

using frame_extraction::Sample;
using frame_extraction::Timeline;

namespace {

std::unexpected<Error> cli(std::string message) { return std::unexpected(cliError(std::move(message))); }

// av_strerror writes a generic text for codes it does not know, so buf is readable whatever code
// is passed.
std::string avError(std::string_view what, int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

// The joined source file, read through its descriptor (no protocols, no outside references).
struct SourceIO {
    int fd = -1;
    std::int64_t size = 0;
    // The read position is kept here and not in the descriptor: pread leaves the shared file
    // offset alone, so other users of fd are not disturbed.
    std::int64_t pos = 0;

    static int read(void* opaque, std::uint8_t* buf, int len) {
        auto* io = static_cast<SourceIO*>(opaque);
        ssize_t n;
        do n = ::pread(io->fd, buf, static_cast<std::size_t>(len), io->pos);
        while (n < 0 && errno == EINTR);
        if (n < 0) return AVERROR(errno);
        // FFmpeg expects AVERROR_EOF at the end of the data; a plain 0 is not a valid end mark for
        // a read callback.
        if (n == 0) return AVERROR_EOF;
        io->pos += n;
        return static_cast<int>(n);
    }
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* io = static_cast<SourceIO*>(opaque);
        // AVSEEK_FORCE is only a hint that may be combined with whence, so it is masked off before
        // the comparison. AVSEEK_SIZE asks for the length and must leave pos unchanged.
        switch (whence & ~AVSEEK_FORCE) {
            case AVSEEK_SIZE: return io->size;
            case SEEK_SET: io->pos = offset; break;
            case SEEK_CUR: io->pos += offset; break;
            case SEEK_END: io->pos = io->size + offset; break;
            default: return AVERROR(EINVAL);
        }
        return io->pos;
    }
};

// The FFmpeg free functions take the address of a pointer and null it. The deleters receive the
// pointer by value, so it is their local copy that gets nulled.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct IOCloser {
    void operator()(AVIOContext* c) const {
        // FFmpeg may replace the I/O buffer while reading, so it is freed through the context and
        // not through the pointer allocated in open. avio_context_free does not free the buffer
        // itself.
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

// Kept per sample for frameAt: pts is compared with the wanted time, dts is what the seek is
// given, and key marks where decoding can start.
struct SampleInfo {
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    bool key = false;
};

// The opened source: demuxer over the descriptor and the decoder of its one video stream.
class Source {
public:
    Status open(int fd, std::int64_t size, const std::atomic<bool>* interrupt) {
        io_ = SourceIO{fd, size, 0};
        constexpr int kBuffer = 1 << 16;
        auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBuffer));
        if (!buffer) return fail("Could not open the recording video: out of memory");
        // The context keeps the address of io_, so this object must not move while it is open. The
        // 0 makes it read-only, hence no write callback.
        avio_.reset(avio_alloc_context(buffer, kBuffer, 0, &io_, &SourceIO::read, nullptr, &SourceIO::seek));
        if (!avio_) {
            // The buffer still belongs to this function here; once the context exists, IOCloser
            // frees it.
            av_free(buffer);
            return fail("Could not open the recording video: out of memory");
        }
        AVFormatContext* ctx = avformat_alloc_context();
        if (!ctx) return fail("Could not open the recording video: out of memory");
        ctx->pb = avio_.get();
        // Marks pb as ours, so closing the demuxer leaves it for avio_ to free.
        ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
        if (interrupt) {
            // A non-zero return tells FFmpeg to give up. The flag is only borrowed and has to
            // outlive the demuxer; the const_cast merely fits it into a void pointer, and the
            // callback does nothing but load it.
            ctx->interrupt_callback.callback = [](void* flag) {
                return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
            };
            ctx->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(interrupt);
        }
        AVDictionary* opts = nullptr;
        // Both options concern data references, by which a file of this format can name other
        // files as the place of its media. They are set explicitly so that samples come from this
        // descriptor alone.
        av_dict_set(&opts, "enable_drefs", "0", 0);
        av_dict_set(&opts, "use_absolute_path", "0", 0);
        const AVInputFormat* mov = av_find_input_format("mov");
        // With pb set no URL is needed, and naming the mov demuxer skips format probing. On
        // failure avformat_open_input frees ctx itself, so fmt_ takes it only after success;
        // otherwise it would be freed twice.
        int r = avformat_open_input(&ctx, nullptr, mov, &opts);
        av_dict_free(&opts);
        if (r < 0) return fail(avError("Could not open the recording video", r));
        fmt_.reset(ctx);
        return {};
    }

    Status findVideo(int maxVideoSide, std::int64_t maxVideoPixels) {
        int found = -1, count = 0;
        for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
            AVStream* st = fmt_->streams[i];
            // Cover art is stored as a video stream too, so attached pictures are left out of the
            // count.
            if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                ++count;
                found = static_cast<int>(i);
            }
        }
        if (count != 1) return cli("The recording must contain one video track.");
        index_ = found;
        stream_ = fmt_->streams[found];
        // Lets the demuxer drop packets of the other streams, such as sound, early. The read loops
        // still check the stream index.
        for (unsigned i = 0; i < fmt_->nb_streams; ++i)
            if (static_cast<int>(i) != index_) fmt_->streams[i]->discard = AVDISCARD_ALL;
        const AVCodecParameters* par = stream_->codecpar;
        if (par->codec_id == AV_CODEC_ID_NONE) return cli("The recording has no video format.");
        const std::int64_t w = par->width, h = par->height;
        // Both limits are needed: with the default Limits a 16384 x 16384 picture passes the side
        // check, but its 268,435,456 pixels exceed the 67,108,864 allowed. The product is computed
        // in 64 bits, after the sides have been bounded.
        if (w < 1 || h < 1 || w > maxVideoSide || h > maxVideoSide || w * h > maxVideoPixels)
            return cli("The recording video dimensions are unsupported.");
        timeBase_ = av_q2d(stream_->time_base);
        return {};
    }

    // Reads every video sample without decoding it: the timeline, the samples for selection and
    // the key samples for seeking.
    Result<Timeline> readTimeline(std::vector<Sample>& samples) {
        std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
        if (!pkt) return fail("Could not read recording video samples.");
        struct Raw {
            std::int64_t pts, dts, duration;
            bool key;
        };
        std::vector<Raw> raw;
        while (true) {
            int r = av_read_frame(fmt_.get(), pkt.get());
            if (r == AVERROR_EOF) break;
            if (r < 0) return cli("Could not finish reading recording video samples.");
            // The discard flag marks packets that are needed for decoding but not shown, for
            // example those cut off by an edit list. They must not become candidates for selection
            // or stretch the timeline.
            if (pkt->stream_index != index_ || (pkt->flags & AV_PKT_FLAG_DISCARD)) {
                av_packet_unref(pkt.get());
                continue;
            }
            // Packets come in decode order. A missing decode time is replaced by the presentation
            // time, so that steps between neighbours can still be measured below.
            raw.push_back(Raw{pkt->pts, pkt->dts == AV_NOPTS_VALUE ? pkt->pts : pkt->dts, pkt->duration,
                              (pkt->flags & AV_PKT_FLAG_KEY) != 0});
            av_packet_unref(pkt.get());
        }
        // Fragments whose runs take the track's default sample duration come back from the
        // demuxer without durations: the step to the next decode time is the duration then,
        // and the last sample lasts until the track's end as the runs add it up (frames left
        // out before the stop make it longer than the one before it), or as long as the one
        // before it where that end is unknown.
        const std::int64_t trackEnd = stream_->duration;
        // With decode times 0, 512 and 1024, no durations and a track end of 2048, the samples get
        // 512, 512 and 1024. A first sample for which no rule applies keeps its 0 and is refused
        // in the next loop.
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i].duration > 0) continue;
            if (i + 1 < raw.size() && raw[i + 1].dts > raw[i].dts) raw[i].duration = raw[i + 1].dts - raw[i].dts;
            else if (i + 1 == raw.size() && trackEnd != AV_NOPTS_VALUE && trackEnd > raw[i].dts)
                raw[i].duration = trackEnd - raw[i].dts;
            else if (i > 0) raw[i].duration = raw[i - 1].duration;
        }
        std::optional<std::int64_t> start, end;
        for (const auto& s : raw) {
            if (s.pts == AV_NOPTS_VALUE || s.duration <= 0) return cli("The recording has invalid video sample timing.");
            std::int64_t sampleEnd;
            if (__builtin_add_overflow(s.pts, s.duration, &sampleEnd))
                return cli("The recording has an invalid video sample end.");
            // With reordered frames the first packet need not be the earliest shown nor the last
            // one the latest, so the range is taken over all samples.
            start = start ? std::min(*start, s.pts) : s.pts;
            end = end ? std::max(*end, sampleEnd) : sampleEnd;
            samples.push_back(Sample{s.pts, s.duration});
            info_.push_back(SampleInfo{s.pts, s.dts, s.key});
        }
        if (!start || !end || *end <= *start) return cli("The recording contains no video samples.");
        return Timeline{*start, *end};
    }

    double timeBase() const { return timeBase_; }

    Status openDecoder() {
        const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
        if (!codec) return fail("Could not decode the recording video: no decoder for its format");
        dec_.reset(avcodec_alloc_context3(codec));
        if (!dec_) return fail("Could not decode the recording video: out of memory");
        int r = avcodec_parameters_to_context(dec_.get(), stream_->codecpar);
        if (r < 0) return fail(avError("Could not decode the recording video", r));
        // Tells the decoder which unit the packet times are in, so that frame times come back in
        // stream ticks, comparable with target.
        dec_->pkt_timebase = stream_->time_base;
        // Zero lets FFmpeg choose the number of threads. A threaded decoder may take in several
        // packets before it gives the first frame, which the loop in frameAt allows for.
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
        // The whole list is searched, since it is in decode order and presentation times may go
        // back and forth. It is empty until readTimeline has run.
        for (const auto& s : info_)
            if (s.key && s.pts <= target && (!keyBefore || s.pts > keyBefore->pts)) keyBefore = s;
        // Decoding on is possible only forwards, and worthwhile only if no key sample lies between
        // the last frame and target. With keys at 0 and 300 and target 450, a last frame at 320
        // goes on, while one at 250 seeks to 300. The first call always seeks, because
        // readTimeline has left the demuxer at the end.
        const bool canContinue = positioned_ && !atEnd_ && lastPts_ && *lastPts_ < target &&
                                 (!keyBefore || keyBefore->pts <= *lastPts_);
        if (!canContinue) {
            const std::int64_t seekTo = keyBefore ? keyBefore->dts : target;
            int r = av_seek_frame(fmt_.get(), index_, seekTo, AVSEEK_FLAG_BACKWARD);
            if (r < 0) return fail(avError("Could not seek in the recording video", r));
            // Drops frames and references from the old position, which would otherwise mix with
            // the new one. It also ends draining, without which the decoder would take no more
            // packets.
            avcodec_flush_buffers(dec_.get());
            positioned_ = true;
            atEnd_ = false;
            sentEnd_ = false;
            lastPts_.reset();
        }
        while (true) {
            int r = avcodec_receive_frame(dec_.get(), frame_.get());
            if (r == 0) {
                std::int64_t pts = frame_->best_effort_timestamp;
                if (pts == AV_NOPTS_VALUE) pts = frame_->pts;
                if (pts == AV_NOPTS_VALUE) return cli("The decoder returned an invalid video frame time.");
                lastPts_ = pts;
                // The frame still belongs to this object and is reused by the next call, so the
                // caller must finish with it before then.
                if (pts >= target) return frame_.get();
                av_frame_unref(frame_.get());
                continue;
            }
            // The decoder has been drained without reaching target. atEnd_ forces the next call to
            // seek and flush.
            if (r == AVERROR_EOF) {
                atEnd_ = true;
                return fail("Could not decode a video frame: the recording ended before it");
            }
            if (r != AVERROR(EAGAIN)) return fail(avError("Could not decode a video frame", r));
            // After the end was signalled, the decoder may only give frames or report its end;
            // asking for more input would keep this loop running forever.
            if (sentEnd_) return fail("Could not decode a video frame: the decoder stalled");
            r = av_read_frame(fmt_.get(), pkt_.get());
            if (r == AVERROR_EOF) {
                sentEnd_ = true;
                // A null packet starts draining: frames held back for reordering or by threads
                // come out before the decoder reports its end.
                r = avcodec_send_packet(dec_.get(), nullptr);
                if (r < 0 && r != AVERROR_EOF) return fail(avError("Could not decode a video frame", r));
                continue;
            }
            if (r < 0) return fail(avError("Could not read the recording video", r));
            if (pkt_->stream_index == index_) {
                r = avcodec_send_packet(dec_.get(), pkt_.get());
                av_packet_unref(pkt_.get());
                // A damaged packet is skipped and decoding goes on with the next, so the frame
                // returned can then be later than target.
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
        const double deg = av_display_rotation_get(matrix);
        if (!std::isfinite(deg)) return 0;
        // Rounds to the nearest quarter and wraps negative angles: -90 degrees gives q = -1, then
        // (-1 + 4) % 4 = 3.
        const long q = std::lround(deg / 90.0);
        return static_cast<int>(((q % 4) + 4) % 4);
    }

private:
    // Members are destroyed from the last to the first, so the demuxer closes before avio_, and
    // avio_ before the io_ it points to. Keep this order.
    SourceIO io_;
    std::unique_ptr<AVIOContext, IOCloser> avio_;
    std::unique_ptr<AVFormatContext, FormatCloser> fmt_;
    std::unique_ptr<AVCodecContext, CodecCloser> dec_;
    std::unique_ptr<AVPacket, PacketFree> pkt_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    // Points into fmt_, which owns it; null until findVideo succeeds.
    AVStream* stream_ = nullptr;
    int index_ = -1;
    double timeBase_ = 0;
    std::vector<SampleInfo> info_;
    // Time of the latest decoded frame since the last seek, including frames passed over on the
    // way to target.
    std::optional<std::int64_t> lastPts_;
    bool positioned_ = false;
    bool atEnd_ = false;
    bool sentEnd_ = false;
};

}  // namespace

// Keeps FFmpeg's types out of the header. Being held by pointer, it also gives io_ a fixed
// address.
struct VideoFrameSource::Impl : Source {};

VideoFrameSource::VideoFrameSource() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
VideoFrameSource::~VideoFrameSource() = default;

Status VideoFrameSource::open(int fd, std::int64_t size, const std::atomic<bool>* interrupt) {
    return impl_->open(fd, size, interrupt);
}
Status VideoFrameSource::findVideo(int maxVideoSide, std::int64_t maxVideoPixels) {
    return impl_->findVideo(maxVideoSide, maxVideoPixels);
}
Result<Timeline> VideoFrameSource::readTimeline(std::vector<Sample>& samples) { return impl_->readTimeline(samples); }
double VideoFrameSource::timeBase() const { return impl_->timeBase(); }
Status VideoFrameSource::openDecoder() { return impl_->openDecoder(); }
Result<AVFrame*> VideoFrameSource::frameAt(std::int64_t target) { return impl_->frameAt(target); }
int VideoFrameSource::quarterTurns() const { return impl_->quarterTurns(); }

// Gives up the picture data only; the frame object stays allocated for the source to decode into
// again.
void releaseFrame(AVFrame* frame) { av_frame_unref(frame); }

Result<RGBImage> scaledImage(const AVFrame* frame, int maxSide, int quarterTurns) {
    const int w = frame->width, h = frame->height;
    if (w <= 0 || h <= 0) return fail("Could not decode a video frame: empty picture");
    // The 1.0 prevents enlarging. For 3840 x 2160 and maxSide 1280 the factors are 1, 0.333 and
    // 0.593, so the smallest gives 1280 x 720. A very flat picture could round to zero height,
    // hence the minimum of 1.
    const double scale = std::min({1.0, double(maxSide) / w, double(maxSide) / h});
    const int dw = std::max(1, static_cast<int>(std::lround(w * scale)));
    const int dh = std::max(1, static_cast<int>(std::lround(h * scale)));
    std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), dw, dh,
                                                            AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr));
    if (!sws) return fail("Could not scale a video frame.");
    // Untagged video is guessed from the height before scaling: BT.709 from 720 lines up, BT.601
    // below. A wrong matrix would shift the colours.
    const int space = frame->colorspace == AVCOL_SPC_UNSPECIFIED
                          ? (h >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601)
                          : static_cast<int>(frame->colorspace);
    const int srcRange = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    const int* coeffs = sws_getCoefficients(space);
    // The 1 after the second table asks for full-range RGB; the last three values leave
    // brightness, contrast and saturation unchanged.
    sws_setColorspaceDetails(sws.get(), coeffs, srcRange, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    RGBImage out{dw, dh, std::vector<std::uint8_t>(static_cast<std::size_t>(dw) * dh * 3)};
    std::uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {dw * 3, 0, 0, 0};
    if (sws_scale(sws.get(), frame->data, frame->linesize, 0, h, dst, dstStride) != dh)
        return fail("Could not scale a video frame.");
    if (quarterTurns == 0) return out;
    // Counter-clockwise quarter turns of the picture as stored.
    RGBImage turned;
    // Odd turns exchange width and height. quarterTurns has to be within 0..3, as
    // Source::quarterTurns returns it.
    const bool swap = quarterTurns % 2 == 1;
    turned.width = swap ? dh : dw;
    turned.height = swap ? dw : dh;
    turned.pixels.resize(out.pixels.size());
    for (int y = 0; y < dh; ++y) {
        for (int x = 0; x < dw; ++x) {
            int nx, ny;
            // For a 4 x 2 picture turned once, the top right pixel (3, 0) goes to (0, 0), the top
            // left of the 2 x 4 result. The default case is three turns, where (0, 0) goes to (1,
            // 0).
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


}  // namespace quillo::capture
