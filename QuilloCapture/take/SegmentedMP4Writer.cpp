#include "take/SegmentedMP4Writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert_from_argb.h>

#include "take/recording-file.h"

namespace quillo::capture {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr int kVideoTimescale = 90'000;
// A key frame the encoder chose itself starts a segment only when it comes out this soon after
// its picture was handed over; later, the segment before it would not be on disk within half a
// second of its end.
constexpr auto kLatestSegmentStart = std::chrono::milliseconds(250);

std::string avError(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// a * b / c with the chosen rounding, without overflow for the ranges used here.
std::int64_t scaleFloor(std::int64_t a, std::int64_t b, std::int64_t c) {
    __int128 n = static_cast<__int128>(a) * b;
    __int128 q = n / c;
    if ((n % c != 0) && ((n < 0) != (c < 0))) --q;
    return static_cast<std::int64_t>(q);
}
std::int64_t scaleCeil(std::int64_t a, std::int64_t b, std::int64_t c) {
    return -scaleFloor(-a, b, c);
}
std::int64_t scaleNearest(std::int64_t a, std::int64_t b, std::int64_t c) {
    // Half away from zero.
    __int128 n = static_cast<__int128>(a) * b;
    __int128 half = c / 2;
    return static_cast<std::int64_t>(n >= 0 ? (n + half) / c : -((-n + half) / c));
}

}  // namespace

namespace detail {

// Status numbers follow the usual writer status scale: unknown, writing, completed, failed,
// cancelled.
enum class WriterStatus { unknown = 0, writing = 1, completed = 2, failed = 3, cancelled = 4 };

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::shared_ptr<AVFrame>;

// How the pictures are encoded: x264's preset and constant-quality factor, and its frame threads.
struct VideoEncoding {
    std::string preset = "superfast";
    int crf = 23;
    std::string params;  // x264's own options, "key=value:..."
    int threads = 1;
};

struct HeldFrame {
    FramePtr image;           // converted picture, shared between repeats
    std::int64_t pts = 0;     // output time, ns
    std::int64_t capturedAt = 0;
};

// One rendition: an encoder and a fragmenting MP4 muxer whose bytes land in memory. Each
// fragment (moof + mdat) and the initialisation segment (ftyp + moov) is handed to the sink
// as soon as it is complete.
class TrackWriter {
public:
    using Sink = std::function<void(bool init, std::string bytes, std::optional<double> duration,
                                    std::optional<double> earliest)>;

    TrackWriter(bool audio, double segmentSeconds, Sink sink)
        : audio_(audio), sink_(std::move(sink)) {
        segmentNs_ = std::max<std::int64_t>(1'000'000, std::llround(segmentSeconds * 1e9));
        segmentSeconds_ = segmentSeconds;
    }
    ~TrackWriter() { release(); }

    Status openVideo(int width, int height, std::int64_t fps, int keyInterval, const VideoEncoding& encoding,
                     const Clock& clock) {
        clock_ = &clock;
        codec_ = avcodec_find_encoder_by_name("libx264");
        if (!codec_) return fail("AVAssetWriter refused the H.264 video input.");
        width_ = width;
        height_ = height;
        fps_ = fps;
        keyInterval_ = keyInterval;
        halfFrameNs_ = kNsPerSecond / std::max<std::int64_t>(1, fps) / 2;
        encoding_ = encoding;
        if (!openEncoder()) return fail("AVAssetWriter refused the H.264 video input.");
        return openMuxer() ? Status{} : fail("AVAssetWriter refused the H.264 video input.");
    }

    Status openAudio(int sampleRate, int channels, std::int64_t bitRate, int jitterSamples) {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec || sampleRate <= 0 || channels <= 0) return fail("AVAssetWriter refused the AAC audio input.");
        enc_ = avcodec_alloc_context3(codec);
        if (!enc_) return fail("AVAssetWriter refused the AAC audio input.");
        enc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        enc_->sample_rate = sampleRate;
        av_channel_layout_default(&enc_->ch_layout, channels);
        enc_->bit_rate = bitRate;
        enc_->time_base = AVRational{1, sampleRate};
        enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(enc_, codec, nullptr) < 0) return fail("AVAssetWriter refused the AAC audio input.");
        channels_ = channels;
        jitter_ = std::max(0, jitterSamples);
        fifo_.assign(static_cast<std::size_t>(channels), {});
        segmentTicks_ = std::max<std::int64_t>(1, std::llround(segmentSeconds_ * sampleRate));
        holdTicks_ = sampleRate / 2;
        return openMuxer() ? Status{} : fail("AVAssetWriter refused the AAC audio input.");
    }

    // Read from any thread; everything else runs on the encoder thread once writing.
    WriterStatus status() const { return status_.load(); }
    std::optional<std::string> error() const {
        std::lock_guard lock(errorMutex_);
        return error_;
    }

    // Writes the header; the initialisation segment goes to the sink.
    bool start() {
        if (status() != WriterStatus::unknown) return false;
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "movflags", "frag_custom+empty_moov+default_base_moof+skip_trailer", 0);
        int err = avformat_write_header(mux_, &opts);
        av_dict_free(&opts);
        if (err < 0) return setFailed(fmt::format("The {} muxer did not start: {}", kind(), avError(err)));
        avio_flush(mux_->pb);
        status_ = WriterStatus::writing;
        std::string init = std::exchange(pending_, {});
        sink_(true, std::move(init), std::nullopt, std::nullopt);
        return true;
    }

    // Encodes one picture shown from ptsNs for durationNs (output time). Each segment has an
    // encoder of its own, drained and closed with the picture that reaches the segment's end:
    // the segment starts with an IDR frame, decodes on its own and is written right at its end,
    // whatever delay the encoder's threads keep while it runs.
    bool sendVideo(const FramePtr& image, std::int64_t ptsNs, std::int64_t durationNs, MonoTime queuedAt) {
        if (status() != WriterStatus::writing) return false;
        std::int64_t pts = toVideoTicks(ptsNs);
        std::int64_t end = toVideoTicks(ptsNs + durationNs);
        if (end <= pts || pts <= lastVideoPts_) return false;
        // A picture that starts within half a frame of the boundary starts the next segment:
        // taken into this one it would stretch it a whole frame past segmentSeconds.
        if (ptsNs >= nextBoundaryNs_ - halfFrameNs_) {
            if (enc_ && framesInSegment_ > 0 && !closeSegment()) return false;
            nextBoundaryNs_ = segmentEndAfter(ptsNs + halfFrameNs_);
        }
        if (!enc_ && !reopenEncoder()) return false;

        AVFrame* frame = av_frame_clone(image.get());
        if (!frame) return setFailed("The video encoder is out of memory.");
        frame->pts = pts;
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        meta_.push_back({pts, end - pts, queuedAt});
        lastVideoPts_ = pts;
        ++framesInSegment_;
        int err = avcodec_send_frame(enc_, frame);
        av_frame_free(&frame);
        if (err < 0) return setFailed(fmt::format("The H.264 encoder failed: {}", avError(err)));
        if (!drain()) return false;
        // The frame that reaches the segment's end closes it now, not when the next segment's
        // first frame arrives.
        if (ptsNs + durationNs >= nextBoundaryNs_ - halfFrameNs_) return closeSegment();
        // So does the frame that fills the key-frame interval before the end (a capture clock a
        // little fast fits one frame more into the segment's time): x264 would code the next one
        // as a key frame of its own, a whole picture just before the next segment's. The next
        // segment then ends at the following boundary.
        if (framesInSegment_ >= keyInterval_) {
            nextBoundaryNs_ += segmentNs_;
            return closeSegment();
        }
        return true;
    }

    // The end of the segment that a picture shown from ptsNs belongs to (output time). Segments
    // lie on a grid of segmentSeconds from the last key frame the encoder chose itself (from 0
    // before any); read by the capture thread too.
    std::int64_t segmentEndAfter(std::int64_t ptsNs) const {
        const std::int64_t origin = gridOriginNs_.load();
        std::int64_t d = ptsNs - origin;
        std::int64_t k = d / segmentNs_ - (d % segmentNs_ < 0 ? 1 : 0);
        return origin + (k + 1) * segmentNs_;
    }

    // Queues interleaved samples whose first one belongs at startTick (output samples).
    bool sendAudio(std::int64_t startTick, const float* interleaved, std::int64_t frames, int inChannels) {
        if (status() != WriterStatus::writing) return false;
        std::int64_t diff = startTick - pushed_;
        std::int64_t skip = 0;
        if (diff > jitter_) {
            pushSilence(diff);
        } else if (diff < -jitter_) {
            skip = std::min(frames, -diff);
        }
        for (int c = 0; c < channels_; ++c) {
            int from = std::min(c, inChannels - 1);
            auto& plane = fifo_[static_cast<std::size_t>(c)];
            for (std::int64_t i = skip; i < frames; ++i) plane.push_back(interleaved[i * inChannels + from]);
        }
        pushed_ += frames - skip;
        return encodeQueued(false);
    }

    // Audio: drops queued samples past endTick, encodes the rest and ends the rendition.
    // Video: drains the last segment's encoder. Either way the last fragment goes to the sink.
    bool finish(std::optional<std::int64_t> endTick = std::nullopt) {
        if (status() != WriterStatus::writing) return false;
        if (audio_) {
            if (endTick && pushed_ > *endTick) {
                std::int64_t cut = std::min<std::int64_t>(pushed_ - *endTick, queued());
                for (auto& plane : fifo_) plane.resize(plane.size() - static_cast<std::size_t>(cut));
                pushed_ -= cut;
            }
            if (!encodeQueued(true)) return false;
            int err = avcodec_send_frame(enc_, nullptr);
            if (err < 0 && err != AVERROR_EOF) return setFailed(fmt::format("The audio encoder failed: {}", avError(err)));
            if (!drain()) return false;
            while (!heldAudio_.empty())
                if (!muxHeldAudio(endTick)) return false;
            if (!cut()) return false;
        } else if (!joinDrain() || (enc_ && framesInSegment_ > 0 && !closeSegment(false))) {
            return false;
        }
        discard_ = true;
        int err = av_write_trailer(mux_);
        if (err < 0) return setFailed(fmt::format("The {} muxer failed: {}", kind(), avError(err)));
        status_ = WriterStatus::completed;
        return true;
    }

    void cancelWriting() {
        if (status() == WriterStatus::completed || status() == WriterStatus::cancelled) return;
        status_ = WriterStatus::cancelled;
        release();
    }

private:
    struct FrameMeta {
        std::int64_t pts;
        std::int64_t duration;
        MonoTime queuedAt;  // when the picture was handed to the encoder thread
    };

    // A new encoder with this many frame threads; none when it cannot be opened. Reads only
    // what is fixed once the writer is open, so it may run on any thread.
    AVCodecContext* newEncoder(int threads) const {
        AVCodecContext* enc_ = avcodec_alloc_context3(codec_);
        if (!enc_) return nullptr;
        enc_->width = width_;
        enc_->height = height_;
        enc_->pix_fmt = AV_PIX_FMT_YUV420P;
        enc_->time_base = AVRational{1, kVideoTimescale};
        enc_->framerate = AVRational{static_cast<int>(std::min<std::int64_t>(fps_, INT_MAX)), 1};
        enc_->gop_size = keyInterval_;
        enc_->max_b_frames = 0;
        // Frame threads: better pictures per bit and per CPU second than slices. The frames
        // they hold are handed over when the segment's encoder is drained at its end.
        enc_->thread_count = threads;
        enc_->thread_type = FF_THREAD_FRAME;
        enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // Screen pixels are sRGB; the conversion uses the BT.601 matrix, limited range.
        enc_->color_primaries = AVCOL_PRI_BT709;
        enc_->color_trc = AVCOL_TRC_IEC61966_2_1;
        enc_->colorspace = AVCOL_SPC_SMPTE170M;
        enc_->color_range = AVCOL_RANGE_MPEG;
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "preset", encoding_.preset.c_str(), 0);
        av_dict_set(&opts, "profile", "high", 0);
        av_dict_set(&opts, "crf", fmt::format("{}", encoding_.crf).c_str(), 0);
        // No B-frames: no composition offsets reach the fragments (on screen content they
        // saved nothing). The rest: Config::x264Params.
        av_dict_set(&opts, "x264-params", encoding_.params.c_str(), 0);
        int err = avcodec_open2(enc_, codec_, &opts);
        av_dict_free(&opts);
        if (err < 0) avcodec_free_context(&enc_);
        return enc_;
    }

    // The first segment's encoder has half the threads: it cannot know yet whether the screen
    // moves, and on a still screen each thread holds a frame of its own, the take's peak
    // memory. Half keep up with a moving screen: at 1920x1080, 30 fps even one thread left no
    // frame out on three busy processors (bench/recording_vs_ffmpeg.py with CPU hogs).
    bool openEncoder() {
        enc_ = newEncoder(std::max(1, (encoding_.threads + 1) / 2));
        return enc_ != nullptr;
    }

    // The next segment's encoder, opened while the last one closed; its parameter sets must be
    // those of the initialisation segment, which every segment shares (the thread count does
    // not change them).
    bool reopenEncoder() {
        enc_ = nextEncoder_.valid() ? nextEncoder_.get() : newEncoder(encoding_.threads);
        if (!enc_) return setFailed("The H.264 encoder did not start.");
        const AVCodecParameters* par = stream_->codecpar;
        if (enc_->extradata_size != par->extradata_size ||
            std::memcmp(enc_->extradata, par->extradata, static_cast<std::size_t>(par->extradata_size)) != 0)
            return setFailed("The H.264 encoder changed its parameter sets.");
        return true;
    }

    // Drains the segment's encoder, closes it and hands the segment to the sink; with more to
    // come, the next segment's encoder is opened meanwhile.
    bool closeSegment(bool more = true) {
        if (!joinDrain()) return false;
        const bool busy = framesInSegment_ * 4 >= std::llround(segmentSeconds_ * static_cast<double>(fps_));
        framesInSegment_ = 0;
        // The next segment's encoder has one thread after a segment of an unchanging screen
        // (fewer frames than a quarter of the rate): a still screen costs little, and one that
        // starts to move gets its threads back from the following segment.
        const int threads = busy ? encoding_.threads : 1;
        if (!more || !busy) {
            // Few frames to hand over: drained here, and closed before the next one opens, so
            // that two encoders never take memory at once on a still screen.
            const bool ok = drainSegment(enc_, meta_, packet_) && cut();
            avcodec_free_context(&enc_);
            meta_.clear();
            if (more) nextEncoder_ = std::async(std::launch::async, [this, threads] { return newEncoder(threads); });
            return ok;
        }
        // A busy segment's encoder hands over its last frames, and the segment is written, on a
        // thread of its own while the next segment's first frames go to the next encoder; that
        // one's first packet waits for it (joinDrain), so the packets stay in order.
        drainer_ = std::async(std::launch::async, [this, old = std::exchange(enc_, nullptr), meta = std::move(meta_)]() mutable {
            AVPacket* pkt = av_packet_alloc();
            const bool ok = pkt && drainSegment(old, meta, pkt) && cut();
            av_packet_free(&pkt);
            avcodec_free_context(&old);
            return ok;
        });
        meta_.clear();
        nextEncoder_ = std::async(std::launch::async, [this, threads] { return newEncoder(threads); });
        return true;
    }

    // Sends the end of the stream to a segment's encoder and muxes what it hands back.
    bool drainSegment(AVCodecContext* enc, std::deque<FrameMeta>& meta, AVPacket* pkt) {
        int err = avcodec_send_frame(enc, nullptr);
        if (err < 0 && err != AVERROR_EOF) return setFailed(fmt::format("The video encoder failed: {}", avError(err)));
        for (;;) {
            err = avcodec_receive_packet(enc, pkt);
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
            if (err < 0) return setFailed(fmt::format("The video encoder failed: {}", avError(err)));
            const bool ok = writePacket(pkt, meta);
            av_packet_unref(pkt);
            if (!ok) return false;
        }
    }

    // A key frame the encoder chose itself (a scene change) starts a segment: the segment before
    // it ends there, and the next boundary is a segment's length after it, so that no key frame
    // is forced at the old boundary a moment later. Only while the segment's encoder runs: one
    // handed over in its drain is past the boundary's frames and would leave a segment of a
    // few frames.
    bool startSegmentAtKeyFrame(const AVPacket* pkt) {
        if (!(pkt->flags & AV_PKT_FLAG_KEY) || fragmentPackets_ == 0) return true;
        // The encoder's threads hand a picture over some frames after they took it, later still
        // on busy processors; one handed over late stays inside its segment.
        auto m = std::find_if(meta_.begin(), meta_.end(), [&](const FrameMeta& f) { return f.pts == pkt->pts; });
        if (m == meta_.end() || clock_->now() - m->queuedAt > kLatestSegmentStart) return true;
        const std::int64_t atNs = scaleNearest(pkt->pts, kNsPerSecond, kVideoTimescale);
        const std::int64_t firstNs = av_rescale_q(fragmentFirst_, stream_->time_base, AVRational{1, 1'000'000'000});
        if (atNs - firstNs < segmentNs_ / 4) return true;
        // The frames handed to the encoder after this one stay in the segment it starts.
        framesInSegment_ = std::max<std::int64_t>(0, framesInSegment_ - fragmentPackets_);
        if (!cut()) return false;
        gridOriginNs_.store(atNs);
        nextBoundaryNs_ = atNs + segmentNs_;
        return true;
    }

    // Waits for the last segment's drain; false when it failed.
    bool joinDrain() {
        return !drainer_.valid() || drainer_.get();
    }

    const char* kind() const { return audio_ ? "audio" : "video"; }

    static std::int64_t toVideoTicks(std::int64_t ns) { return scaleNearest(ns, kVideoTimescale, kNsPerSecond); }

    bool setFailed(std::string message) {
        {
            std::lock_guard lock(errorMutex_);
            if (!error_) error_ = std::move(message);
        }
        status_ = WriterStatus::failed;
        return false;
    }

    bool openMuxer() {
        if (avformat_alloc_output_context2(&mux_, nullptr, "mp4", nullptr) < 0 || !mux_) return false;
        constexpr int kIoBuffer = 1 << 16;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
        if (!buffer) return false;
        mux_->pb = avio_alloc_context(buffer, kIoBuffer, 1, this, nullptr, &TrackWriter::writeBytes, nullptr);
        if (!mux_->pb) {
            av_free(buffer);
            return false;
        }
        mux_->flags |= AVFMT_FLAG_CUSTOM_IO;
        // Both renditions start at output time 0; never shift a later first sample to 0.
        mux_->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
        stream_ = avformat_new_stream(mux_, nullptr);
        if (!stream_) return false;
        if (avcodec_parameters_from_context(stream_->codecpar, enc_) < 0) return false;
        stream_->time_base = enc_->time_base;
        packet_ = av_packet_alloc();
        return packet_ != nullptr;
    }

    static int writeBytes(void* opaque, uint8_t* buf, int size) {
        auto* self = static_cast<TrackWriter*>(opaque);
        if (!self->discard_) self->pending_.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(size));
        return size;
    }

    std::int64_t queued() const { return fifo_.empty() ? 0 : static_cast<std::int64_t>(fifo_[0].size()); }

    void pushSilence(std::int64_t frames) {
        for (auto& plane : fifo_) plane.insert(plane.end(), static_cast<std::size_t>(frames), 0.0f);
        pushed_ += frames;
    }

    bool encodeQueued(bool all) {
        const int frameSize = enc_->frame_size > 0 ? enc_->frame_size : 1024;
        while (queued() >= frameSize || (all && queued() > 0)) {
            int n = static_cast<int>(std::min<std::int64_t>(frameSize, queued()));
            AVFrame* frame = av_frame_alloc();
            if (!frame) return setFailed("The audio encoder is out of memory.");
            frame->nb_samples = n;
            frame->format = enc_->sample_fmt;
            frame->sample_rate = enc_->sample_rate;
            av_channel_layout_copy(&frame->ch_layout, &enc_->ch_layout);
            if (av_frame_get_buffer(frame, 0) < 0) {
                av_frame_free(&frame);
                return setFailed("The audio encoder is out of memory.");
            }
            for (int c = 0; c < channels_; ++c) {
                auto& plane = fifo_[static_cast<std::size_t>(c)];
                std::copy(plane.begin(), plane.begin() + n, reinterpret_cast<float*>(frame->data[c]));
                plane.erase(plane.begin(), plane.begin() + n);
            }
            frame->pts = encoded_;
            encoded_ += n;
            int err = avcodec_send_frame(enc_, frame);
            av_frame_free(&frame);
            if (err < 0) return setFailed(fmt::format("The AAC encoder failed: {}", avError(err)));
            if (!drain()) return false;
        }
        return true;
    }

    bool drain() {
        for (;;) {
            int err = avcodec_receive_packet(enc_, packet_);
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
            if (err < 0) return setFailed(fmt::format("The {} encoder failed: {}", kind(), avError(err)));
            bool ok = audio_ ? holdAudioPacket(packet_)
                             : joinDrain() && startSegmentAtKeyFrame(packet_) && writePacket(packet_, meta_);
            av_packet_unref(packet_);
            if (!ok) return false;
        }
    }

    // Audio packets wait a little before they are muxed, so that the end of the session can
    // still cut what was encoded past it.
    bool holdAudioPacket(AVPacket* pkt) {
        // The encoder's priming packet lies before 0; without an edit list it cannot be
        // placed, and leaving it in would delay the sound by one frame.
        if (pkt->pts < 0) return true;
        AVPacket* held = av_packet_clone(pkt);
        if (!held) return setFailed("The audio encoder is out of memory.");
        heldAudio_.push_back(held);
        while (!heldAudio_.empty() && heldAudio_.back()->pts - heldAudio_.front()->pts > holdTicks_) {
            if (!muxHeldAudio(std::nullopt)) return false;
        }
        return true;
    }

    // Muxes the oldest held packet; with an end, a packet past it is dropped and one
    // straddling it is shortened.
    bool muxHeldAudio(std::optional<std::int64_t> endTick) {
        AVPacket* pkt = heldAudio_.front();
        heldAudio_.pop_front();
        bool ok = true;
        if (!endTick || pkt->pts < *endTick) {
            if (endTick && pkt->pts + pkt->duration > *endTick) pkt->duration = *endTick - pkt->pts;
            ok = writePacket(pkt);
        }
        av_packet_free(&pkt);
        return ok;
    }

    bool writePacket(AVPacket* pkt) { return writePacket(pkt, meta_); }
    // Video packets take their durations from meta, the frames their encoder was given.
    bool writePacket(AVPacket* pkt, std::deque<FrameMeta>& meta) {
        bool segmentStart = false;
        if (audio_) {
            if (pkt->pts >= nextBoundaryTicks_) {
                segmentStart = true;
                while (nextBoundaryTicks_ <= pkt->pts) nextBoundaryTicks_ += segmentTicks_;
            }
        } else {
            while (!meta.empty() && meta.front().pts < pkt->pts) meta.pop_front();
            if (!meta.empty() && meta.front().pts == pkt->pts) {
                pkt->duration = meta.front().duration;
                meta.pop_front();
            }
            pkt->dts = pkt->pts;
        }
        if (segmentStart && fragmentPackets_ > 0 && !cut()) return false;

        pkt->stream_index = 0;
        // A draining video segment's encoder is no longer enc_; video keeps one time base.
        av_packet_rescale_ts(pkt, audio_ ? enc_->time_base : AVRational{1, kVideoTimescale}, stream_->time_base);
        if (fragmentPackets_ == 0) {
            fragmentFirst_ = pkt->pts;
            fragmentEnd_ = pkt->pts + pkt->duration;
        } else {
            fragmentFirst_ = std::min(fragmentFirst_, pkt->pts);
            fragmentEnd_ = std::max(fragmentEnd_, pkt->pts + pkt->duration);
        }
        ++fragmentPackets_;
        const bool endsSegment = audio_ && pkt->pts + pkt->duration >= av_rescale_q(nextBoundaryTicks_, enc_->time_base,
                                                                                  stream_->time_base);
        int err = av_write_frame(mux_, pkt);
        if (err < 0) return setFailed(fmt::format("The {} muxer failed: {}", kind(), avError(err)));
        // Audio likewise: the packet that reaches the boundary closes its segment.
        if (endsSegment) return cut();
        return true;
    }

    // Closes the current fragment and hands it to the sink.
    bool cut() {
        if (fragmentPackets_ == 0) return true;
        int err = av_write_frame(mux_, nullptr);
        if (err < 0) return setFailed(fmt::format("The {} muxer failed: {}", kind(), avError(err)));
        avio_flush(mux_->pb);
        double tb = av_q2d(stream_->time_base);
        double duration = static_cast<double>(fragmentEnd_ - fragmentFirst_) * tb;
        double earliest = static_cast<double>(fragmentFirst_) * tb;
        fragmentPackets_ = 0;
        std::string bytes = std::exchange(pending_, {});
        sink_(false, std::move(bytes), duration, earliest);
        return true;
    }

    void release() {
        // A segment still draining writes to the muxer.
        if (drainer_.valid()) drainer_.wait();
        if (mux_) {
            if (mux_->pb) {
                av_freep(&mux_->pb->buffer);
                avio_context_free(&mux_->pb);
            }
            avformat_free_context(mux_);
            mux_ = nullptr;
        }
        if (enc_) avcodec_free_context(&enc_);
        if (nextEncoder_.valid()) {
            AVCodecContext* next = nextEncoder_.get();
            if (next) avcodec_free_context(&next);
        }
        if (packet_) av_packet_free(&packet_);
        for (AVPacket* p : heldAudio_) av_packet_free(&p);
        heldAudio_.clear();
    }

    bool audio_;
    Sink sink_;
    double segmentSeconds_ = 2;
    std::int64_t segmentNs_ = 0;
    std::atomic<WriterStatus> status_{WriterStatus::unknown};
    mutable std::mutex errorMutex_;
    std::optional<std::string> error_;

    AVCodecContext* enc_ = nullptr;
    AVFormatContext* mux_ = nullptr;
    AVStream* stream_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::string pending_;
    bool discard_ = false;

    std::int64_t fragmentPackets_ = 0;
    std::int64_t fragmentFirst_ = 0;
    std::int64_t fragmentEnd_ = 0;

    // Video.
    const AVCodec* codec_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    std::int64_t fps_ = 1;
    int keyInterval_ = 1;
    const Clock* clock_ = &system_clock();
    std::int64_t halfFrameNs_ = 0;
    VideoEncoding encoding_;
    std::deque<FrameMeta> meta_;
    std::int64_t nextBoundaryNs_ = 0;
    std::atomic<std::int64_t> gridOriginNs_{0};
    std::int64_t lastVideoPts_ = std::numeric_limits<std::int64_t>::min();
    std::int64_t framesInSegment_ = 0;
    std::future<AVCodecContext*> nextEncoder_;
    std::future<bool> drainer_;

    // Audio.
    int channels_ = 0;
    int jitter_ = 0;
    std::vector<std::vector<float>> fifo_;
    std::int64_t pushed_ = 0;   // samples placed on the timeline (encoded + queued)
    std::int64_t encoded_ = 0;  // samples handed to the encoder
    std::int64_t segmentTicks_ = 1;
    std::int64_t nextBoundaryTicks_ = 0;
    std::deque<AVPacket*> heldAudio_;
    std::int64_t holdTicks_ = 0;
};

// BGRA pictures to the encoder's 4:2:0 planes (BT.601 matrix, limited range) in pooled
// buffers: libyuv's SIMD conversion for the usual same-size picture, swscale when the picture
// must be scaled (a window that changed size).
class PictureConverter {
public:
    PictureConverter(int width, int height) : width_(width), height_(height) {
        lumaStride_ = FFALIGN(width, 64);
        chromaStride_ = FFALIGN((width + 1) / 2, 64);
        lumaSize_ = static_cast<std::size_t>(lumaStride_) * static_cast<std::size_t>(height);
        chromaSize_ = static_cast<std::size_t>(chromaStride_) * static_cast<std::size_t>((height + 1) / 2);
        pool_ = av_buffer_pool_init(lumaSize_ + 2 * chromaSize_ + 64, nullptr);
    }
    ~PictureConverter() {
        if (sws_) sws_freeContext(sws_);
        av_buffer_pool_uninit(&pool_);
    }

    FramePtr convert(const PixelBuffer& src) {
        if (!pool_ || src.width <= 0 || src.height <= 0 || src.stride < src.width * 4 ||
            src.size() < static_cast<std::size_t>(src.stride) * static_cast<std::size_t>(src.height))
            return nullptr;
        // A picture one pixel larger than the encoded size (an odd side) is cropped, not scaled.
        int srcW = src.width == width_ + 1 ? width_ : src.width;
        int srcH = src.height == height_ + 1 ? height_ : src.height;
        const bool sameSize = srcW == width_ && srcH == height_;
        if (!sameSize) {
            SwsContext* next = sws_getCachedContext(sws_, srcW, srcH, AV_PIX_FMT_BGRA, width_, height_,
                                                    AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
            if (!next) return nullptr;
            sws_ = next;
        }

        AVFrame* frame = av_frame_alloc();
        if (!frame) return nullptr;
        FramePtr out(frame, FrameDeleter{});
        frame->buf[0] = av_buffer_pool_get(pool_);
        if (!frame->buf[0]) return nullptr;
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width_;
        frame->height = height_;
        frame->color_primaries = AVCOL_PRI_BT709;
        frame->color_trc = AVCOL_TRC_IEC61966_2_1;
        frame->colorspace = AVCOL_SPC_SMPTE170M;
        frame->color_range = AVCOL_RANGE_MPEG;
        uint8_t* base = frame->buf[0]->data;
        frame->data[0] = base;
        frame->data[1] = base + lumaSize_;
        frame->data[2] = base + lumaSize_ + chromaSize_;
        frame->linesize[0] = lumaStride_;
        frame->linesize[1] = chromaStride_;
        frame->linesize[2] = chromaStride_;
        if (sameSize) {
            // libyuv's "ARGB" is B, G, R, A in memory: the buffer's own order.
            if (libyuv::ARGBToI420(src.data(), src.stride, frame->data[0], frame->linesize[0], frame->data[1],
                                   frame->linesize[1], frame->data[2], frame->linesize[2], width_, height_) != 0)
                return nullptr;
            return out;
        }
        const uint8_t* srcData[4] = {src.data(), nullptr, nullptr, nullptr};
        const int srcStride[4] = {src.stride, 0, 0, 0};
        if (sws_scale(sws_, srcData, srcStride, 0, srcH, frame->data, frame->linesize) <= 0) return nullptr;
        return out;
    }

private:
    int width_;
    int height_;
    int lumaStride_ = 0;
    int chromaStride_ = 0;
    std::size_t lumaSize_ = 0;
    std::size_t chromaSize_ = 0;
    AVBufferPool* pool_ = nullptr;
    SwsContext* sws_ = nullptr;
};

}  // namespace detail

using detail::WriterStatus;

namespace {

// The writer queue: a recursive hold of the queue mutex. Whoever leaves the queue last looks
// at a pending cancel, so a cancel asked for while another call ran is never lost.
class QueueScope {
public:
    QueueScope(std::recursive_mutex& m, std::atomic<bool>& cancel, std::function<void()> onCancel)
        : m_(m), cancel_(cancel), onCancel_(std::move(onCancel)) {
        m_.lock();
        ++depth();
    }
    ~QueueScope() {
        bool outermost = --depth() == 0;
        m_.unlock();
        if (outermost && cancel_.load() && m_.try_lock()) {
            ++depth();
            if (cancel_.exchange(false)) onCancel_();
            --depth();
            m_.unlock();
        }
    }

private:
    static int& depth() {
        thread_local int d = 0;
        return d;
    }
    std::recursive_mutex& m_;
    std::atomic<bool>& cancel_;
    std::function<void()> onCancel_;
};

}  // namespace

#define QUEUE QueueScope queue_scope_(queueMutex_, cancelRequested_, [this] { cancelLocked(); })

SegmentedMP4Writer::SegmentedMP4Writer(Config config) : config_(std::move(config)) {}

SegmentedMP4Writer::~SegmentedMP4Writer() {
    std::lock_guard lock(queueMutex_);
    pendingVideoFrame_.reset();
    encoderQueue_.reset();
    // A segment still draining hands itself to the file queue; what reached it gets to the disk.
    videoWriter_.reset();
    audioWriter_.reset();
    if (fileQueue_) fileQueue_->sync([] {});
    fileQueue_.reset();
    converter_.reset();
}

Result<std::unique_ptr<SegmentedMP4Writer>> SegmentedMP4Writer::create(Config config) {
    static std::once_flag quietLibraries;
    std::call_once(quietLibraries, [] { av_log_set_level(AV_LOG_ERROR); });
    std::unique_ptr<SegmentedMP4Writer> writer(new SegmentedMP4Writer(std::move(config)));
    TRY(writer->open());
    return writer;
}

Status SegmentedMP4Writer::open() {
    frameRate_ = std::max<std::int64_t>(1, config_.framesPerSecond);
    frameDurationNs_ = kNsPerSecond / frameRate_;
    encodedWidth_ = config_.width & ~1;
    encodedHeight_ = config_.height & ~1;
    if (encodedWidth_ <= 0 || encodedHeight_ <= 0) return fail("AVAssetWriter refused the H.264 video input.");

    // One frame thread per 16 million pixels a second (4 for 1920x1080 at 30 fps), at most 8:
    // enough to keep up on a loaded machine, few enough to keep the encoder's memory small.
    const std::int64_t pixels = static_cast<std::int64_t>(config_.width) * config_.height * frameRate_;
    detail::VideoEncoding encoding;
    encoding.preset = config_.x264Preset;
    encoding.crf = config_.x264Crf;
    encoding.params = config_.x264Params;
    // The ceiling through x264's buffer model: over a stretch of t seconds it spends at most
    // maxrate·t plus the buffer. A buffer of the shortest segment's worth (a quarter of one, when
    // a scene change starts the next early) keeps every run of half a segment or more within
    // 1.5 maxrate, and the shortest segment alone within twice that.
    const double ceiling = config_.videoBitRateCeiling > 0
                               ? config_.videoBitRateCeiling
                               : kCeilingBitsPerPixel * static_cast<double>(encodedWidth_) * encodedHeight_ *
                                     static_cast<double>(frameRate_);
    const double maxrate = ceiling / 1.5;
    const double buffer = maxrate * std::max(config_.segmentSeconds, 1e-3) / 4;
    encoding.params += fmt::format("{}vbv-maxrate={}:vbv-bufsize={}", encoding.params.empty() ? "" : ":",
                                   std::max<long long>(1, std::llround(maxrate / 1000)),
                                   std::max<long long>(1, std::llround(buffer / 1000)));
    encoding.threads = config_.encoderThreads > 0
                           ? config_.encoderThreads
                           : static_cast<int>(std::clamp<std::int64_t>((pixels + 15'999'999) / 16'000'000, 1, 8));
    clock_ = config_.clock ? config_.clock : &system_clock();
    const double backlog = std::max(0.0, config_.encoderBacklogSeconds);
    backlogTime_ = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::min(backlog, 1e6)));
    backlogFrames_ = static_cast<std::size_t>(
        std::clamp<double>(std::ceil(4 * backlog * static_cast<double>(frameRate_) - 1e-9), 3, 1e9));
    encoderQueue_ = TRY(SerialQueue::create("quillo.capture.encoder"));
    fileQueue_ = TRY(SerialQueue::create("quillo.capture.segment-files"));
    double seconds = std::ceil(config_.segmentSeconds);
    double interval = std::max(1.0, seconds * static_cast<double>(config_.framesPerSecond));
    int keyInterval = static_cast<int>(std::min<double>(interval, INT_MAX));

    videoWriter_ = std::make_unique<detail::TrackWriter>(
        false, config_.segmentSeconds,
        [this](bool init, std::string bytes, std::optional<double> d, std::optional<double> e) {
            onSegment(false, init, std::move(bytes), d, e);
        });
    TRY(videoWriter_->openVideo(encodedWidth_, encodedHeight_, frameRate_, keyInterval, encoding, *clock_));
    if (config_.includeAudio) {
        audioWriter_ = std::make_unique<detail::TrackWriter>(
            true, config_.segmentSeconds,
            [this](bool init, std::string bytes, std::optional<double> d, std::optional<double> e) {
                onSegment(true, init, std::move(bytes), d, e);
            });
        TRY(audioWriter_->openAudio(config_.audioSampleRate, config_.audioChannelCount, 128'000,
                                    config_.audioJitterSamples));
    }
    converter_ = std::make_unique<detail::PictureConverter>(encodedWidth_, encodedHeight_);
    return {};
}

void SegmentedMP4Writer::print(const std::string& line) const {
    if (config_.printLine) {
        config_.printLine(line);
    } else {
        std::fputs((line + "\n").c_str(), stdout);
    }
}

std::optional<RecordingTimelineSnapshot> SegmentedMP4Writer::takeSnapshot() {
    if (!config_.timeline) return RecordingTimelineSnapshot{};
    return config_.timeline->snapshot();
}

void SegmentedMP4Writer::startSessionLocked(std::int64_t pts, std::int64_t mapped) {
    {
        std::lock_guard lock(segmentLock_);
        firstSamplePTS_ = pts;
        firstSampleHostTimeNs_ = pts;
    }
    bool videoStarted = false, audioStarted = true;
    encoderQueue_->sync([&] {
        videoStarted = videoWriter_->start();
        if (videoStarted && audioWriter_) audioStarted = audioWriter_->start();
    });
    if (!videoStarted) {
        appendError_ = videoWriter_->error().value_or("The video encoder did not start.");
        return;
    }
    if (!audioStarted) appendError_ = audioWriter_->error().value_or("The audio encoder did not start.");
    sessionStartTime_ = mapped;
    lifecycle_ = Lifecycle::writing;
}

void SegmentedMP4Writer::appendVideoSampleBuffer(const ScreenFrame& frame) {
    QUEUE;
    if (captureEndTime_ || !frame.dataReady || !frame.ptsNs || !frame.image) return;
    if (lifecycle_ != Lifecycle::initialized && lifecycle_ != Lifecycle::writing) return;
    auto snapshot = takeSnapshot();
    if (!snapshot) return;
    auto mapped = snapshot->recordingTime(frame.ptsNs, true);
    if (!mapped) return;

    if (lifecycle_ == Lifecycle::initialized) {
        startSessionLocked(*frame.ptsNs, *mapped);
        if (lifecycle_ != Lifecycle::writing) return;
    } else {
        // Frames missed before the first one were due before the recording.
        missedVideoFrames_ += frame.missedBefore;
    }
    const std::int64_t n = *mapped - *sessionStartTime_;

    auto hold = [&](detail::FramePtr image) {
        pendingVideoFrame_ = std::make_unique<detail::HeldFrame>(detail::HeldFrame{std::move(image), n, n});
        std::lock_guard lock(segmentLock_);
        lastMappedVideoTime_ = *mapped;
    };
    auto convert = [&]() -> detail::FramePtr {
        auto image = converter_->convert(*frame.image);
        if (!image) {
            ++appendFailures_;
            appendError_ = "The video encoder rejected a captured frame.";
        }
        return image;
    };

    if (!pendingVideoFrame_) {
        if (auto image = convert()) hold(std::move(image));
        return;
    }
    auto& held = *pendingVideoFrame_;
    if (n <= held.capturedAt) return;
    // A frame within one tick of the held stamp cannot be given a duration of its own.
    bool sameTick = scaleNearest(n, kVideoTimescale, kNsPerSecond) <= scaleNearest(held.pts, kVideoTimescale, kNsPerSecond);
    // A picture arriving less than a frame after a repeat's stamp takes the repeat's place, so
    // that repeats never leave frames shorter than one frame at the recording's rate.
    const bool justAfterRepeat = held.capturedAt < held.pts && n - held.pts < frameDurationNs_;
    if (n <= held.pts || sameTick || justAfterRepeat) {
        // The held sample is an idle repeat stamped after its content: show the new picture
        // at the repeat's stamp instead.
        if (auto image = convert()) {
            held.image = std::move(image);
            held.capturedAt = n;
        }
        return;
    }
    if (!videoInputReadyLocked()) {
        // The encoder is behind: this picture is left out and the held one stays on screen
        // until the next.
        ++appendFailures_;
        ++droppedVideoFrames_;
        return;
    }
    auto image = convert();
    if (!image) return;
    // A frame past the boundary closes the segment as it is sent (the held picture ends at it).
    if (!appendHeldFrameLocked(n)) ++appendFailures_;
    hold(std::move(image));
}

bool SegmentedMP4Writer::repeatHeldAtBoundaryLocked(std::int64_t nowNs) {
    if (!pendingVideoFrame_ || !videoInputReadyLocked()) return false;
    // At the boundary, or one frame after a picture that came just before it: no frame is
    // shorter than one frame at the recording's rate.
    const std::int64_t boundary =
        std::max(videoWriter_->segmentEndAfter(pendingVideoFrame_->pts), pendingVideoFrame_->pts + frameDurationNs_);
    // A boundary less than one tick from either side has no room for a frame of its own.
    const auto ticks = [](std::int64_t ns) { return scaleNearest(ns, kVideoTimescale, kNsPerSecond); };
    if (ticks(nowNs) <= ticks(boundary) || ticks(boundary) <= ticks(pendingVideoFrame_->pts)) return false;
    detail::HeldFrame copy{pendingVideoFrame_->image, boundary, pendingVideoFrame_->capturedAt};
    if (!appendHeldFrameLocked(boundary)) return false;
    pendingVideoFrame_ = std::make_unique<detail::HeldFrame>(std::move(copy));
    std::lock_guard lock(segmentLock_);
    lastMappedVideoTime_ = *sessionStartTime_ + boundary;
    return true;
}

bool SegmentedMP4Writer::videoInputReadyLocked() const {
    std::lock_guard lock(backlogMutex_);
    if (queuedSince_.empty()) return true;
    return queuedSince_.size() < backlogFrames_ && clock_->now() - queuedSince_.front() < backlogTime_;
}

bool SegmentedMP4Writer::appendHeldFrameLocked(std::int64_t endNs) {
    if (!pendingVideoFrame_ || endNs <= pendingVideoFrame_->pts) return false;
    if (videoWriter_->status() != WriterStatus::writing) {
        appendError_ = videoWriter_->error().value_or("The video encoder rejected a captured frame.");
        return false;
    }
    std::unique_ptr<detail::HeldFrame> held = std::move(pendingVideoFrame_);
    auto leaveBacklog = [this] {
        std::lock_guard lock(backlogMutex_);
        queuedSince_.pop_front();
    };
    {
        std::lock_guard lock(backlogMutex_);
        queuedSince_.push_back(clock_->now());
    }
    const bool queued = encoderQueue_->async([this, leaveBacklog, image = held->image, pts = held->pts,
                                              duration = endNs - held->pts, queuedAt = clock_->now()] {
        if (config_.beforeEncoding) config_.beforeEncoding();
        if (!encoderCancelled_.load() && !videoWriter_->sendVideo(image, pts, duration, queuedAt) &&
            videoWriter_->status() == WriterStatus::writing) {
            std::lock_guard lock(segmentLock_);
            encoderRejected_ = encoderRejected_.value_or("The video encoder rejected a captured frame.");
        }
        leaveBacklog();
    });
    if (!queued) {
        leaveBacklog();
        appendError_ = "The video encoder rejected a captured frame.";
        return false;
    }
    ++encodedVideoFrames_;
    return true;
}

void SegmentedMP4Writer::appendStaticVideoFrame(std::int64_t hostTimeNs) {
    QUEUE;
    if (lifecycle_ != Lifecycle::writing || captureEndTime_ || !sessionStartTime_ || !pendingVideoFrame_) return;
    auto snapshot = takeSnapshot();
    if (!snapshot) return;
    auto mapped = snapshot->recordingTime(hostTimeNs, true);
    if (!mapped) return;
    const std::int64_t h = *mapped - *sessionStartTime_;
    // The segment ends on time even when nothing changes: its last picture ends at the
    // boundary and the next segment starts with the same picture.
    repeatHeldAtBoundaryLocked(h);
    const double threshold = config_.segmentSeconds > 0.5 ? 0.5 : config_.segmentSeconds;
    const std::int64_t thresholdNs = std::llround(threshold * 1e9);
    if (!pendingVideoFrame_ || h - pendingVideoFrame_->pts < thresholdNs || !videoInputReadyLocked()) return;
    detail::HeldFrame copy{pendingVideoFrame_->image, h, pendingVideoFrame_->capturedAt};
    if (appendHeldFrameLocked(h)) {
        pendingVideoFrame_ = std::make_unique<detail::HeldFrame>(std::move(copy));
        std::lock_guard lock(segmentLock_);
        lastMappedVideoTime_ = *mapped;
    }
}

void SegmentedMP4Writer::appendAudioSampleBuffer(const AudioBuffer& buffer) {
    QUEUE;
    if (!config_.includeAudio || !audioWriter_ || !buffer.dataReady) return;
    if (lifecycle_ != Lifecycle::writing || !sessionStartTime_ || !buffer.ptsNs) return;
    const std::int64_t start = *buffer.ptsNs;
    if (start < *sessionStartTime_) return;
    std::int64_t frames = buffer.frameCount();
    if (frames <= 0 || buffer.channelCount <= 0) return;
    const std::int64_t rate = buffer.sampleRate;
    if (rate <= 0 || rate > INT_MAX) return;
    if (captureEndTime_) {
        const std::int64_t end = *captureEndTime_;
        if (start >= end) return;
        std::int64_t keep = scaleCeil(end, rate, kNsPerSecond) - scaleFloor(start, rate, kNsPerSecond);
        if (keep <= 0) return;
        frames = std::min(frames, keep);
    }
    if (rate != config_.audioSampleRate) {
        // The mixer delivers the configured rate; anything else cannot be placed.
        ++appendFailures_;
        return;
    }
    const std::int64_t startTick = scaleNearest(start - *sessionStartTime_, rate, kNsPerSecond);
    const int channels = buffer.channelCount;
    std::vector<float> samples(buffer.samples.begin(), buffer.samples.begin() + frames * channels);
    const bool queued = encoderQueue_->async([this, startTick, samples = std::move(samples), frames, channels] {
        if (encoderCancelled_.load() || audioWriter_->sendAudio(startTick, samples.data(), frames, channels)) return;
        ++rejectedOnEncoder_;
        std::lock_guard lock(segmentLock_);
        encoderRejected_ = audioWriter_->error().value_or("The audio encoder rejected captured samples.");
    });
    if (!queued) {
        ++appendFailures_;
        appendError_ = "The audio encoder rejected captured samples.";
    }
}

void SegmentedMP4Writer::stopCapture(std::int64_t recordingTimeNs) {
    QUEUE;
    if (!captureEndTime_) captureEndTime_ = recordingTimeNs;
}

void SegmentedMP4Writer::onSegment(bool audio, bool init, std::string bytes, std::optional<double> duration,
                                   std::optional<double> earliest) {
    // Numbered in the order the encoder hands them over, written on the file queue: a slow
    // disk holds up neither the encoder nor the capture.
    if (init) {
        std::string key = audio ? kAudioInitSegmentKey : kVideoInitSegmentKey;
        fileQueue_->async([this, audio, key = std::move(key), bytes = std::move(bytes)] {
            auto written = writeRecordingData(bytes, config_.plan.root / key);
            std::lock_guard lock(segmentLock_);
            if (written) {
                (audio ? audioInitSegmentKey_ : initSegmentKey_) = key;
            } else if (!segmentWriteError_) {
                segmentWriteError_ = "Could not write " + key + ": " + written.error().message;
            }
        });
        return;
    }
    if (!duration || !std::isfinite(*duration) || *duration <= 0) return;
    if (earliest && !std::isfinite(*earliest)) earliest.reset();
    int index;
    {
        std::lock_guard lock(segmentLock_);
        index = audio ? audioSegmentIndex_++ : videoSegmentIndex_++;
    }
    fileQueue_->async([this, audio, index, bytes = std::move(bytes), duration = *duration, earliest] {
        std::string key = mediaSegmentKey(audio ? "audio" : "video", index);
        auto written = writeRecordingData(bytes, config_.plan.root / key);
        std::lock_guard lock(segmentLock_);
        if (!written) {
            if (!segmentWriteError_) segmentWriteError_ = "Could not write " + key + ": " + written.error().message;
            return;
        }
        CapturedSegment segment{index, key, duration, static_cast<std::int64_t>(bytes.size()), earliest};
        (audio ? capturedAudioSegments_ : capturedVideoSegments_).push_back(std::move(segment));
    });
}

Status SegmentedMP4Writer::throwIfFailed() {
    {
        QUEUE;
        if (appendError_) return fail(*appendError_);
        if (lifecycle_ == Lifecycle::cancelled) return fail("The media encoder was cancelled.");
        if (videoWriter_ && videoWriter_->status() == WriterStatus::failed)
            return fail(videoWriter_->error().value_or("The video encoder failed."));
        if (audioWriter_ && audioWriter_->status() == WriterStatus::failed)
            return fail(audioWriter_->error().value_or("The audio encoder failed."));
    }
    std::lock_guard lock(segmentLock_);
    if (encoderRejected_) return fail(*encoderRejected_);
    if (segmentWriteError_) return fail(*segmentWriteError_);
    return {};
}

Result<CapturedTracks> SegmentedMP4Writer::finish(std::int64_t atRecordingTimeNs) {
    QUEUE;
    std::vector<std::string> warnings;
    if (lifecycle_ == Lifecycle::writing) lifecycle_ = Lifecycle::finishing;
    const std::int64_t end = captureEndTime_.value_or(atRecordingTimeNs);

    auto video = [&]() -> Status {
        if (!videoWriter_ || videoWriter_->status() != WriterStatus::writing)
            return fail(videoWriter_ && videoWriter_->error() ? *videoWriter_->error()
                                                              : "The video encoder stopped before the final frame.");
        if (!sessionStartTime_) return fail("Could not read the capture stop time.");
        const std::int64_t e = end - *sessionStartTime_;
        if (pendingVideoFrame_) {
            // Compared in track ticks: a frame less than one tick before the stop has no room.
            if (scaleNearest(pendingVideoFrame_->pts, kVideoTimescale, kNsPerSecond) >=
                scaleNearest(e, kVideoTimescale, kNsPerSecond)) {
                pendingVideoFrame_.reset();
            } else {
                // The last frame is kept however far behind the encoder is; the caller bounds
                // the whole finish.
                while (!videoInputReadyLocked() && videoWriter_->status() == WriterStatus::writing)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (!appendHeldFrameLocked(e)) {
                    warnings.push_back("The final screen frame could not be saved.");
                    pendingVideoFrame_.reset();
                }
            }
        }
        bool finished = false;
        encoderQueue_->sync([&] { finished = videoWriter_->finish(); });
        if (!finished || videoWriter_->status() != WriterStatus::completed)
            return fail(videoWriter_->error().value_or(
                fmt::format("video AVAssetWriter finished with status {}.", static_cast<int>(videoWriter_->status()))));
        return {};
    }();
    if (!video) warnings.push_back("Video finalization failed: " + video.error().message);

    if (audioWriter_) {
        auto audio = [&]() -> Status {
            if (audioWriter_->status() != WriterStatus::writing || !sessionStartTime_)
                return fail(audioWriter_->error().value_or("The audio encoder did not finish."));
            const std::int64_t endTick = scaleCeil(end - *sessionStartTime_, config_.audioSampleRate, kNsPerSecond);
            bool finished = false;
            encoderQueue_->sync([&] { finished = audioWriter_->finish(endTick); });
            if (!finished || audioWriter_->status() != WriterStatus::completed)
                return fail(audioWriter_->error().value_or(
                    fmt::format("audio AVAssetWriter finished with status {}.", static_cast<int>(audioWriter_->status()))));
            return {};
        }();
        if (!audio) warnings.push_back("Audio finalization failed: " + audio.error().message);
    }

    if (appendError_) warnings.push_back(*appendError_);
    fileQueue_->sync([] {});
    {
        std::lock_guard lock(segmentLock_);
        if (encoderRejected_) warnings.push_back(*encoderRejected_);
    }
    if (droppedAudioSamples_ > 0)
        warnings.push_back(fmt::format("The audio encoder could not save {} audio samples.", droppedAudioSamples_));
    if (const std::int64_t failures = appendFailures_ + rejectedOnEncoder_.load(); failures > 0)
        print(fmt::format("warning: dropped or rejected {} sample buffers while writing", failures));

    Result<CapturedTracks> tracks;
    {
        std::lock_guard lock(segmentLock_);
        tracks = recoverableTracksLocked(std::move(warnings));
    }
    if (!tracks) return tracks;
    lifecycle_ = Lifecycle::completed;
    return tracks;
}

void SegmentedMP4Writer::waitUntilWritten() {
    encoderQueue_->sync([] {});
    fileQueue_->sync([] {});
}

Result<CapturedTracks> SegmentedMP4Writer::recoverableTracks(std::vector<std::string> warnings) {
    std::lock_guard lock(segmentLock_);
    return recoverableTracksLocked(std::move(warnings));
}

Result<CapturedTracks> SegmentedMP4Writer::recoverableTracksLocked(std::vector<std::string> warnings) {
    if (!initSegmentKey_ || capturedVideoSegments_.empty()) return fail("No usable video segments were saved.");
    if (segmentWriteError_) warnings.push_back(*segmentWriteError_);

    auto prefix = [](std::vector<CapturedSegment> list) {
        std::stable_sort(list.begin(), list.end(),
                         [](const CapturedSegment& a, const CapturedSegment& b) { return a.index < b.index; });
        std::size_t keep = 0;
        while (keep < list.size() && list[keep].index == static_cast<int>(keep)) ++keep;
        list.resize(keep);
        return list;
    };
    CapturedTracks tracks;
    tracks.video = prefix(capturedVideoSegments_);
    if (audioInitSegmentKey_) tracks.audio = prefix(capturedAudioSegments_);
    if (tracks.video.empty()) return fail("No usable video segments were saved.");
    if (config_.includeAudio && tracks.audio.empty()) warnings.push_back("Requested audio could not be saved.");
    if (tracks.video.size() < capturedVideoSegments_.size() || tracks.audio.size() < capturedAudioSegments_.size())
        warnings.push_back("Only segments before the first missing segment were preserved.");

    std::set<std::string> unique(warnings.begin(), warnings.end());
    tracks.warnings.assign(unique.begin(), unique.end());
    if (const std::int64_t dropped = droppedVideoFrames_.load(); dropped > 0)
        tracks.notes.push_back(fmt::format("{} of {} screen frames were left out because the encoder fell behind.",
                                           dropped, dropped + encodedVideoFrames_.load()));
    if (const std::int64_t missed = missedVideoFrames_.load(); missed > 0)
        tracks.notes.push_back(fmt::format("{} screen frames were not captured because the capture ran late.", missed));
    return tracks;
}

void SegmentedMP4Writer::cancel() {
    cancelRequested_.store(true);
    if (queueMutex_.try_lock()) {
        // Taken here, or by the call that holds the queue when it leaves.
        if (cancelRequested_.exchange(false)) cancelLocked();
        queueMutex_.unlock();
    }
}

void SegmentedMP4Writer::cancelLocked() {
    if (lifecycle_ == Lifecycle::completed || lifecycle_ == Lifecycle::cancelled) return;
    lifecycle_ = Lifecycle::cancelled;
    pendingVideoFrame_.reset();
    encoderCancelled_ = true;
    encoderQueue_->async([this] {
        if (videoWriter_) videoWriter_->cancelWriting();
        if (audioWriter_) audioWriter_->cancelWriting();
    });
}

std::optional<std::int64_t> SegmentedMP4Writer::firstSamplePTS() const {
    std::lock_guard lock(segmentLock_);
    return firstSamplePTS_;
}
std::optional<std::int64_t> SegmentedMP4Writer::firstSampleHostTimeNs() const {
    std::lock_guard lock(segmentLock_);
    return firstSampleHostTimeNs_;
}
std::optional<std::int64_t> SegmentedMP4Writer::lastMappedVideoTime() const {
    std::lock_guard lock(segmentLock_);
    return lastMappedVideoTime_;
}
std::optional<std::string> SegmentedMP4Writer::initSegmentKey() const {
    std::lock_guard lock(segmentLock_);
    return initSegmentKey_;
}
std::optional<std::string> SegmentedMP4Writer::audioInitSegmentKey() const {
    std::lock_guard lock(segmentLock_);
    return audioInitSegmentKey_;
}
SegmentedMP4Writer::Lifecycle SegmentedMP4Writer::lifecycle() const {
    std::lock_guard lock(queueMutex_);
    return lifecycle_;
}
std::int64_t SegmentedMP4Writer::appendFailures() const {
    std::lock_guard lock(queueMutex_);
    return appendFailures_;
}
std::int64_t SegmentedMP4Writer::droppedAudioSamples() const {
    std::lock_guard lock(queueMutex_);
    return droppedAudioSamples_;
}
std::int64_t SegmentedMP4Writer::encodedVideoFrames() const { return encodedVideoFrames_.load(); }
std::int64_t SegmentedMP4Writer::droppedVideoFrames() const { return droppedVideoFrames_.load(); }
std::int64_t SegmentedMP4Writer::missedVideoFrames() const { return missedVideoFrames_.load(); }

}  // namespace quillo::capture
