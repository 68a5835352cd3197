#include "audio/FFmpegLibraries.h"

#include "common/LazyLibrary.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace nuvra {

namespace {

// The files of the major versions the program was built against: another one may not keep the same ABI.
QByteArray fileOf(const char *name, int major)
{
#if defined(__APPLE__)
    // On macOS the major version stands before the suffix: fileOf("name", 7) gives
    // "libname.7.dylib". Starting from a QByteArray is what makes the plus signs join text, since
    // two plain C strings cannot be added.
    return QByteArray("lib") + name + '.' + QByteArray::number(major) + ".dylib";
#else
    // Elsewhere the major version follows the suffix: fileOf("name", 7) gives "libname.so.7".
    // Every platform but Apple's takes this branch, so one with another naming scheme needs a
    // branch of its own.
    return QByteArray("lib") + name + ".so." + QByteArray::number(major);
#endif
}

// The single object behind openFFmpeg and every forwarder below, so that opening early and opening
// on a first call work on the same state. The forwarders stand outside the namespace, as FFmpeg's
// functions are global, and can still name it as nuvra::ffmpeg() because they are in the same
// source file.
LazyLibrary &ffmpeg()
{
    // Built on the first call, with other threads that arrive meanwhile waiting, so even a call
    // made during another file's static initialization finds it constructed. The libraries are
    // listed from the bottom up: avutil, which the others need, comes first, and avformat, which
    // needs avcodec, last. Each is numbered on its own, so each takes the major version from its
    // own header; building against newer headers changes the names with no edit here.
    static LazyLibrary libraries{
        fileOf("avutil", LIBAVUTIL_VERSION_MAJOR), fileOf("swresample", LIBSWRESAMPLE_VERSION_MAJOR),
        fileOf("avcodec", LIBAVCODEC_VERSION_MAJOR), fileOf("avformat", LIBAVFORMAT_VERSION_MAJOR)};
    // Returned by reference: every caller has to share this one object.
    return libraries;
}

} // namespace

// Calling this is optional, as the forwarders reach the same object without it; it only moves the
// wait to a moment the caller chooses.
QString openFFmpeg()
{
    // The message goes back unchanged and nothing is reported here, so the caller has to look at
    // whether it is empty.
    return ffmpeg().open();
}

} // namespace nuvra

// clang-format off
NUVRA_FORWARD(nuvra::ffmpeg(), AVAudioFifo *, av_audio_fifo_alloc, (enum AVSampleFormat format, int channels, int samples), (format, channels, samples))
NUVRA_FORWARD(nuvra::ffmpeg(), void, av_audio_fifo_free, (AVAudioFifo *fifo), (fifo))
NUVRA_FORWARD(nuvra::ffmpeg(), int, av_audio_fifo_read, (AVAudioFifo *fifo, void **data, int samples), (fifo, data, samples))
NUVRA_FORWARD(nuvra::ffmpeg(), int, av_audio_fifo_size, (AVAudioFifo *fifo), (fifo))
NUVRA_FORWARD(nuvra::ffmpeg(), int, av_audio_fifo_write, (AVAudioFifo *fifo, void **data, int samples), (fifo, data, samples))
NUVRA_FORWARD(nuvra::ffmpeg(), int, av_channel_layout_copy, (AVChannelLayout *to, const AVChannelLayout *from), (to, from))
NUVRA_FORWARD(nuvra::ffmpeg(), void, av_channel_layout_default, (AVChannelLayout *layout, int channels), (layout, channels))
NUVRA_FORWARD(nuvra::ffmpeg(), void, av_channel_layout_uninit, (AVChannelLayout *layout), (layout))
NUVRA_FORWARD(nuvra::ffmpeg(), void, av_dict_free, (AVDictionary **dictionary), (dictionary))
NUVRA_FORWARD(nuvra::ffmpeg(), int, av_dict_set, (AVDictionary **dictionary, const char *key, const char *value, int flags), (dictionary, key, value, flags))
NUVRA_FORWARD(nuvra::ffmpeg(), AVFrame *, av_frame_alloc, (void), ())
NUVRA_FORWARD(nuvra::ffmpeg(), void, av_frame_free, (AVFrame **frame), (frame))
NUVRA_FORWARD(nuvra::ffmpeg(), int, av_frame_get_buffer, (AVFrame *frame, int align), (frame, align))
NUVRA_FORWARD(nuvra::ffmpeg(), int, av_frame_make_writable, (AVFrame *frame), (frame))
NUVRA_FORWARD(nuvra::ffmpeg(), void, av_frame_unref, (AVFrame *frame), (frame))
NUVRA_FORWARD(nuvra::ffmpeg(), void, av_log_set_level, (int level), (level))
NUVRA_FORWARD(nuvra::ffmpeg(), int, av_opt_set, (void *object, const char *name, const char *value, int flags), (object, name, value, flags))

NUVRA_FORWARD(nuvra::ffmpeg(), int, swr_alloc_set_opts2, (SwrContext **context, AVChannelLayout *outLayout, enum AVSampleFormat outFormat, int outRate, AVChannelLayout *inLayout, enum AVSampleFormat inFormat, int inRate, int logOffset, void *logContext), (context, outLayout, outFormat, outRate, inLayout, inFormat, inRate, logOffset, logContext))
NUVRA_FORWARD(nuvra::ffmpeg(), int, swr_convert, (SwrContext *context, uint8_t **out, int outCount, const uint8_t **in, int inCount), (context, out, outCount, in, inCount))
NUVRA_FORWARD(nuvra::ffmpeg(), void, swr_free, (SwrContext **context), (context))
NUVRA_FORWARD(nuvra::ffmpeg(), int, swr_init, (SwrContext *context), (context))
NUVRA_FORWARD(nuvra::ffmpeg(), int, swr_set_matrix, (SwrContext *context, const double *matrix, int stride), (context, matrix, stride))

NUVRA_FORWARD(nuvra::ffmpeg(), int, av_new_packet, (AVPacket *packet, int size), (packet, size))
NUVRA_FORWARD(nuvra::ffmpeg(), AVPacket *, av_packet_alloc, (void), ())
NUVRA_FORWARD(nuvra::ffmpeg(), void, av_packet_free, (AVPacket **packet), (packet))
NUVRA_FORWARD(nuvra::ffmpeg(), void, av_packet_move_ref, (AVPacket *to, AVPacket *from), (to, from))
NUVRA_FORWARD(nuvra::ffmpeg(), void, av_packet_rescale_ts, (AVPacket *packet, AVRational from, AVRational to), (packet, from, to))
NUVRA_FORWARD(nuvra::ffmpeg(), void, av_packet_unref, (AVPacket *packet), (packet))
NUVRA_FORWARD(nuvra::ffmpeg(), AVCodecContext *, avcodec_alloc_context3, (const AVCodec *codec), (codec))
NUVRA_FORWARD(nuvra::ffmpeg(), const AVCodec *, avcodec_find_decoder, (enum AVCodecID id), (id))
NUVRA_FORWARD(nuvra::ffmpeg(), const AVCodec *, avcodec_find_encoder_by_name, (const char *name), (name))
NUVRA_FORWARD(nuvra::ffmpeg(), void, avcodec_free_context, (AVCodecContext **context), (context))
NUVRA_FORWARD(nuvra::ffmpeg(), const char *, avcodec_get_name, (enum AVCodecID id), (id))
NUVRA_FORWARD(nuvra::ffmpeg(), int, avcodec_open2, (AVCodecContext *context, const AVCodec *codec, AVDictionary **options), (context, codec, options))
NUVRA_FORWARD(nuvra::ffmpeg(), AVCodecParameters *, avcodec_parameters_alloc, (void), ())
NUVRA_FORWARD(nuvra::ffmpeg(), void, avcodec_parameters_free, (AVCodecParameters **parameters), (parameters))
NUVRA_FORWARD(nuvra::ffmpeg(), int, avcodec_parameters_from_context, (AVCodecParameters *parameters, const AVCodecContext *context), (parameters, context))
NUVRA_FORWARD(nuvra::ffmpeg(), int, avcodec_parameters_to_context, (AVCodecContext *context, const AVCodecParameters *parameters), (context, parameters))
NUVRA_FORWARD(nuvra::ffmpeg(), int, avcodec_receive_frame, (AVCodecContext *context, AVFrame *frame), (context, frame))
NUVRA_FORWARD(nuvra::ffmpeg(), int, avcodec_receive_packet, (AVCodecContext *context, AVPacket *packet), (context, packet))
NUVRA_FORWARD(nuvra::ffmpeg(), int, avcodec_send_frame, (AVCodecContext *context, const AVFrame *frame), (context, frame))
NUVRA_FORWARD(nuvra::ffmpeg(), int, avcodec_send_packet, (AVCodecContext *context, const AVPacket *packet), (context, packet))

NUVRA_FORWARD(nuvra::ffmpeg(), int, av_find_best_stream, (AVFormatContext *context, enum AVMediaType type, int wanted, int related, const AVCodec **decoder, int flags), (context, type, wanted, related, decoder, flags))
NUVRA_FORWARD(nuvra::ffmpeg(), int, av_interleaved_write_frame, (AVFormatContext *context, AVPacket *packet), (context, packet))
NUVRA_FORWARD(nuvra::ffmpeg(), int, av_read_frame, (AVFormatContext *context, AVPacket *packet), (context, packet))
NUVRA_FORWARD(nuvra::ffmpeg(), int, av_write_trailer, (AVFormatContext *context), (context))
NUVRA_FORWARD(nuvra::ffmpeg(), int, avformat_alloc_output_context2, (AVFormatContext **context, const AVOutputFormat *format, const char *formatName, const char *fileName), (context, format, formatName, fileName))
NUVRA_FORWARD(nuvra::ffmpeg(), void, avformat_close_input, (AVFormatContext **context), (context))
NUVRA_FORWARD(nuvra::ffmpeg(), int, avformat_find_stream_info, (AVFormatContext *context, AVDictionary **options), (context, options))
NUVRA_FORWARD(nuvra::ffmpeg(), void, avformat_free_context, (AVFormatContext *context), (context))
NUVRA_FORWARD(nuvra::ffmpeg(), AVStream *, avformat_new_stream, (AVFormatContext *context, const AVCodec *codec), (context, codec))
NUVRA_FORWARD(nuvra::ffmpeg(), int, avformat_open_input, (AVFormatContext **context, const char *url, const AVInputFormat *format, AVDictionary **options), (context, url, format, options))
NUVRA_FORWARD(nuvra::ffmpeg(), int, avformat_write_header, (AVFormatContext *context, AVDictionary **options), (context, options))
NUVRA_FORWARD(nuvra::ffmpeg(), int, avio_closep, (AVIOContext **context), (context))
NUVRA_FORWARD(nuvra::ffmpeg(), int, avio_open, (AVIOContext **context, const char *url, int flags), (context, url, flags))
// clang-format on
