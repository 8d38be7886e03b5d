#include "video_thumbnail.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "encode.h"
#include "sizes.h"
#include "libraries.h"
#include "magic.h"
#include "vips_handles.h"

namespace thumb {
namespace {

constexpr int kIoBufferBytes = 64 * 1024;
constexpr int64_t kProbeBytes = 1 << 20;
constexpr int kMaxStreams = 32;
// A file whose packets keep failing to decode is given up after this many.
constexpr int kMaxPacketsRead = 4096;
// FFmpeg's MJPEG decoder runs all the scans of a progressive frame within
// one call, which the deadline cannot stop: thousands of scans of a few
// bytes each over a large frame cost minutes. Encoders write a few dozen at
// most.
constexpr size_t kMaxJpegScans = 256;

// The demuxers a served extension may use; a file can never pick another.
constexpr const char* kDemuxerWhitelist = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm";
constexpr const char* kDecoderWhitelist = "h264,hevc,mpeg4,h263,vp8,vp9,libvpx,libvpx-vp9,av1,libdav1d,mjpeg";

constexpr AVCodecID kAllowedCodecs[] = {
    AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_MPEG4, AV_CODEC_ID_H263,
    AV_CODEC_ID_VP8,  AV_CODEC_ID_VP9,  AV_CODEC_ID_AV1,   AV_CODEC_ID_MJPEG,
};

struct IoContextFree {
    void operator()(AVIOContext* io) const {
        if (io != nullptr) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }
};
struct FormatClose {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecFree {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScalerFree {
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};

using IoPtr = std::unique_ptr<AVIOContext, IoContextFree>;
using FormatPtr = std::unique_ptr<AVFormatContext, FormatClose>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFree>;

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

struct Reader {
    const InputFile* file;
    const Deadline* deadline;
    int64_t offset = 0;
};

int ReadPacket(void* opaque, uint8_t* buffer, int size) {
    auto* reader = static_cast<Reader*>(opaque);
    if (reader->deadline->Passed()) {
        return AVERROR_EXIT;
    }
    ssize_t got = ReadAt(*reader->file, buffer, static_cast<size_t>(size), reader->offset);
    if (got < 0) {
        return AVERROR(errno);
    }
    if (got == 0) {
        return AVERROR_EOF;
    }
    reader->offset += got;
    return static_cast<int>(got);
}

int64_t SeekPacket(void* opaque, int64_t offset, int whence) {
    auto* reader = static_cast<Reader*>(opaque);
    int64_t size = reader->file->identity.size;
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
        return size;
    }
    int64_t base = whence == SEEK_CUR ? reader->offset : whence == SEEK_END ? size : 0;
    int64_t target = 0;
    if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) ||
        __builtin_add_overflow(base, offset, &target) || target < 0 || target > size) {
        return AVERROR(EINVAL);
    }
    reader->offset = target;
    return target;
}

// Containers may name other files (QuickTime references, playlists); the
// producer reads the one descriptor it was given and nothing else.
int RefuseNestedOpen(AVFormatContext* /*format*/, AVIOContext** /*io*/, const char* /*url*/, int /*flags*/,
                     AVDictionary** /*options*/) {
    return AVERROR(EPERM);
}

int InterruptAtDeadline(void* opaque) {
    return static_cast<const Deadline*>(opaque)->Passed() ? 1 : 0;
}

bool CodecAllowed(AVCodecID id) {
    for (AVCodecID allowed : kAllowedCodecs) {
        if (allowed == id) {
            return true;
        }
    }
    return false;
}

int Sign(int32_t value) { return (value > 0) - (value < 0); }

// The display matrix as the EXIF orientation that rights the stored frame:
// its turn to the nearest quarter, and whether it mirrors. FFmpeg's matrix
// maps a stored point (x, y) to (a x + c y, b x + d y) on the display, y
// downwards; a mirror (a negative determinant) is no turn, whatever angle
// FFmpeg reads from it (a left-right mirror reads as half a turn).
int DisplayOrientation(const AVStream* stream) {
    size_t size = 0;
    const uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (data == nullptr || size < 9 * sizeof(int32_t)) {
        return 1;
    }
    int32_t matrix[9];
    std::memcpy(matrix, data, sizeof(matrix));
    const double a = matrix[0];
    const double b = matrix[1];
    const double c = matrix[3];
    const double d = matrix[4];
    const bool straight = std::fabs(a) + std::fabs(d) >= std::fabs(b) + std::fabs(c);
    struct Entry {
        int a, b, c, d, orientation;
    };
    static constexpr Entry kOrientations[] = {
        {1, 0, 0, 1, 1},  {-1, 0, 0, 1, 2}, {-1, 0, 0, -1, 3}, {1, 0, 0, -1, 4},
        {0, 1, 1, 0, 5},  {0, 1, -1, 0, 6}, {0, -1, -1, 0, 7}, {0, -1, 1, 0, 8},
    };
    const int sa = straight ? Sign(matrix[0]) : 0;
    const int sd = straight ? Sign(matrix[4]) : 0;
    const int sb = straight ? 0 : Sign(matrix[1]);
    const int sc = straight ? 0 : Sign(matrix[3]);
    for (const Entry& entry : kOrientations) {
        if (entry.a == sa && entry.b == sb && entry.c == sc && entry.d == sd) {
            return entry.orientation;
        }
    }
    return 1;
}

// The start-of-scan markers FFmpeg could find in a JPEG frame: every 0xFF
// 0xDA in it. Segments are not stepped over by their lengths, as FFmpeg
// does not step over them: past a quantisation table it looks for the next
// marker where the table ended, within the segment's length. Entropy-coded
// data never holds the pair (a 0xFF there is followed by 0 or a restart);
// what a segment holds (an EXIF thumbnail) may add a few.
size_t JpegScanCount(const uint8_t* data, size_t size) {
    size_t scans = 0;
    for (size_t i = 0; i + 1 < size; ++i) {
        if (data[i] == 0xFF && data[i + 1] == 0xDA) {
            ++scans;
        }
    }
    return scans;
}

bool TooManyScans(const AVCodecContext* codec, const AVPacket& packet) {
    return codec->codec_id == AV_CODEC_ID_MJPEG && packet.data != nullptr &&
           JpegScanCount(packet.data, static_cast<size_t>(packet.size)) > kMaxJpegScans;
}

// A tenth into the video, in the stream's time base; nullopt for a clip too
// short to seek in (or of unknown length).
std::optional<int64_t> SeekTarget(const AVFormatContext* format, const AVStream* stream) {
    double seconds = 0;
    if (stream->duration > 0 && stream->time_base.den > 0) {
        seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    } else if (format->duration > 0) {
        seconds = static_cast<double>(format->duration) / AV_TIME_BASE;
    }
    if (!(seconds >= kShortClipSeconds) || stream->time_base.num <= 0) {
        return std::nullopt;
    }
    int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    return start + static_cast<int64_t>(seconds / 10.0 / av_q2d(stream->time_base));
}

Result<FormatPtr> OpenContainer(const InputFile& file, Reader& reader, IoPtr& io, const Deadline& deadline) {
    const char* demuxerName = file.format == media::Format::Mp4 ? "mov" : "matroska";
    const AVInputFormat* demuxer = av_find_input_format(demuxerName);
    if (demuxer == nullptr) {
        return Refuse(Refusal::Internal, std::string("no demuxer ") + demuxerName);
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    io.reset(avio_alloc_context(buffer, kIoBufferBytes, 0, &reader, ReadPacket, nullptr, SeekPacket));
    if (!io) {
        av_free(buffer);
        return Refuse(Refusal::Internal, "no I/O context");
    }
    AVFormatContext* format = avformat_alloc_context();
    if (format == nullptr) {
        return Refuse(Refusal::Internal, "no format context");
    }
    format->pb = io.get();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->io_open = RefuseNestedOpen;
    format->interrupt_callback = {InterruptAtDeadline, const_cast<Deadline*>(&deadline)};
    format->probesize = kProbeBytes;
    format->max_analyze_duration = AV_TIME_BASE;
    format->max_streams = kMaxStreams;
    format->format_whitelist = av_strdup(kDemuxerWhitelist);
    format->codec_whitelist = av_strdup(kDecoderWhitelist);
    format->protocol_whitelist = av_strdup("none");
    // On failure avformat_open_input frees the context itself.
    int status = avformat_open_input(&format, nullptr, demuxer, nullptr);
    if (status < 0) {
        return Refuse(deadline.Passed() ? Refusal::DeadlineExceeded : Refusal::Undecodable, AvError(status));
    }
    return FormatPtr(format);
}

Result<CodecPtr> OpenDecoder(const AVStream* stream, const cfg::DecoderLimits& limits) {
    const AVCodecParameters* parameters = stream->codecpar;
    if (!CodecAllowed(parameters->codec_id)) {
        return Refuse(Refusal::CodecNotAllowed, avcodec_get_name(parameters->codec_id));
    }
    int64_t pixels = static_cast<int64_t>(parameters->width) * parameters->height;
    if (limits.maxVideoPixels > 0 && pixels > limits.maxVideoPixels) {
        return Refuse(Refusal::TooManyPixels,
                      std::to_string(parameters->width) + "x" + std::to_string(parameters->height));
    }
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (decoder == nullptr) {
        return Refuse(Refusal::CodecNotAllowed, avcodec_get_name(parameters->codec_id));
    }
    CodecPtr codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), parameters) < 0) {
        return Refuse(Refusal::Internal, "no codec context");
    }
    // One thread: decoding a single frame with more costs several times the
    // CPU and is no faster.
    codec->thread_count = 1;
    if (limits.maxVideoPixels > 0) {
        codec->max_pixels = limits.maxVideoPixels;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "codec_whitelist", kDecoderWhitelist, 0);
    int status = avcodec_open2(codec.get(), decoder, &options);
    av_dict_free(&options);
    if (status < 0) {
        return Refuse(Refusal::Undecodable, AvError(status));
    }
    return codec;
}

Result<FramePtr> DecodeFirstFrame(AVFormatContext* format, AVCodecContext* codec, int streamIndex,
                                  const Deadline& deadline) {
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame) {
        return Refuse(Refusal::Internal, "no packet");
    }
    bool draining = false;
    for (int read = 0; read < kMaxPacketsRead; ++read) {
        if (deadline.Passed()) {
            return Refuse(Refusal::DeadlineExceeded);
        }
        int status = avcodec_receive_frame(codec, frame.get());
        if (status == 0) {
            return frame;
        }
        if (status != AVERROR(EAGAIN) || draining) {
            return Refuse(Refusal::Undecodable, AvError(status));
        }
        status = av_read_frame(format, packet.get());
        if (status < 0) {
            if (deadline.Passed()) {
                return Refuse(Refusal::DeadlineExceeded);
            }
            draining = true;
            avcodec_send_packet(codec, nullptr);
            continue;
        }
        if (packet->stream_index == streamIndex && !TooManyScans(codec, *packet)) {
            // A damaged packet is skipped; a later keyframe may still decode.
            avcodec_send_packet(codec, packet.get());
        }
        av_packet_unref(packet.get());
    }
    return Refuse(Refusal::Undecodable, "no frame decoded");
}

// Display width for non-square pixels, within reason: an absurd aspect
// ratio in the header must not make a huge picture.
int DisplayWidth(const AVFrame* frame, AVRational streamAspect) {
    AVRational aspect = frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : streamAspect;
    if (aspect.num <= 0 || aspect.den <= 0) {
        return frame->width;
    }
    double ratio = av_q2d(aspect);
    if (ratio < 0.25 || ratio > 4.0) {
        return frame->width;
    }
    return std::max(1, static_cast<int>(std::lround(frame->width * ratio)));
}

// Scaling the decoded frame straight to its thumbnail size costs a few
// milliseconds; converting all of a 1080p frame and shrinking it afterwards
// cost several times the decode.
Result<VideoFrame> ConvertToRgb(const AVFrame* frame, AVRational streamAspect, int box) {
    VideoFrame out;
    std::pair<int, int> fitted = FitInBox(DisplayWidth(frame, streamAspect), frame->height, box);
    out.width = fitted.first;
    out.height = fitted.second;
    ScalerPtr scaler(sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), out.width,
                                    out.height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scaler) {
        return Refuse(Refusal::Undecodable, "unsupported pixel format");
    }
    int colourspace = frame->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : frame->colorspace;
    sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(colourspace), frame->color_range == AVCOL_RANGE_JPEG,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    size_t stride = static_cast<size_t>(out.width) * 3;
    out.rgb.resize(stride * static_cast<size_t>(out.height));
    uint8_t* planes[4] = {out.rgb.data(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(stride), 0, 0, 0};
    int rows = sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);
    if (rows != out.height) {
        return Refuse(Refusal::Undecodable, "conversion failed");
    }
    return out;
}

}  // namespace

Result<VideoFrame> DecodeRepresentativeFrame(const InputFile& file, int box, const cfg::DecoderLimits& limits,
                                             const Deadline& deadline) {
    EnsureLibrariesInitialised();
    Reader reader{&file, &deadline};
    IoPtr io;
    Result<FormatPtr> opened = OpenContainer(file, reader, io, deadline);
    if (!opened.Ok()) {
        return opened.Error();
    }
    AVFormatContext* format = opened.Value().get();
    int streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (streamIndex < 0 || (format->streams[streamIndex]->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) {
        return Refuse(Refusal::NoVideoStream, file.name);
    }
    AVStream* stream = format->streams[streamIndex];
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (static_cast<int>(i) != streamIndex) {
            format->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    Result<CodecPtr> codec = OpenDecoder(stream, limits);
    if (!codec.Ok()) {
        return codec.Error();
    }
    if (std::optional<int64_t> target = SeekTarget(format, stream)) {
        if (av_seek_frame(format, streamIndex, *target, AVSEEK_FLAG_BACKWARD) < 0) {
            int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
            av_seek_frame(format, streamIndex, start, AVSEEK_FLAG_BACKWARD);
        }
    }
    Result<FramePtr> frame = DecodeFirstFrame(format, codec.Value().get(), streamIndex, deadline);
    if (!frame.Ok()) {
        return frame.Error();
    }
    Result<VideoFrame> converted = ConvertToRgb(frame.Value().get(), stream->sample_aspect_ratio, box);
    if (converted.Ok()) {
        converted.Value().orientation = DisplayOrientation(stream);
    }
    return converted;
}

Result<std::string> MakeVideoThumbnail(const InputFile& file, int box, int rotation, const cfg::DecoderLimits& limits,
                                       const Deadline& deadline, OutputFormat format) {
    if (!ContentMatchesFormat(file.format, ReadHead(file, kMagicBytes))) {
        return Refuse(Refusal::ContentMismatch, file.name);
    }
    Result<VideoFrame> decoded = DecodeRepresentativeFrame(file, box, limits, deadline);
    if (!decoded.Ok()) {
        return decoded.Error();
    }
    VideoFrame& frame = decoded.Value();
    Raster picture{frame.width, frame.height, 3, std::move(frame.rgb)};
    return EncodeRaster(Orient(picture, frame.orientation, rotation), format, file.identity.size);
}

}  // namespace thumb
