#include "audio/FFmpegLibraries.h"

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

#include <QtGlobal>

#include <dlfcn.h>

namespace nuvra {

namespace {

enum class Library { avutil, swresample, avcodec, avformat };

// The file of the major version the program was built against: another one may not keep the same ABI.
QByteArray fileOf(Library library)
{
    const auto named = [](const char *name, int major) {
#if defined(__APPLE__)
        return QByteArray("lib") + name + '.' + QByteArray::number(major) + ".dylib";
#else
        return QByteArray("lib") + name + ".so." + QByteArray::number(major);
#endif
    };
    switch (library) {
    case Library::avutil:
        return named("avutil", LIBAVUTIL_VERSION_MAJOR);
    case Library::swresample:
        return named("swresample", LIBSWRESAMPLE_VERSION_MAJOR);
    case Library::avcodec:
        return named("avcodec", LIBAVCODEC_VERSION_MAJOR);
    case Library::avformat:
        return named("avformat", LIBAVFORMAT_VERSION_MAJOR);
    }
    return {};
}

struct Opened
{
    void *handles[4] = {};
    QString error;
};

const Opened &opened()
{
    // Function-local: opened once, whichever thread comes first, the others waiting for it.
    static const Opened libraries = [] {
        Opened result;
        for (const Library library :
             {Library::avutil, Library::swresample, Library::avcodec, Library::avformat}) {
            const QByteArray file = fileOf(library);
            void *handle = dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                result.error = QStringLiteral("Não foi possível abrir %1: %2")
                                   .arg(QString::fromLatin1(file), QString::fromLocal8Bit(dlerror()));
                break;
            }
            result.handles[int(library)] = handle;
        }
        return result;
    }();
    return libraries;
}

void *symbol(Library library, const char *name)
{
    const Opened &libraries = opened();
    if (!libraries.error.isEmpty())
        qFatal("%s", qPrintable(libraries.error));
    void *address = dlsym(libraries.handles[int(library)], name);
    if (!address)
        qFatal("%s: %s", fileOf(library).constData(), dlerror());
    return address;
}

} // namespace

QString openFFmpeg()
{
    return opened().error;
}

} // namespace nuvra

// Each forwarder finds FFmpeg's function the first time it runs. Hidden: they stand in for FFmpeg's own
// symbols in this program's code only, never for FFmpeg's calls among its libraries (nor in a test that also
// links FFmpeg itself).
#define NUVRA_FFMPEG(library, result, name, parameters, arguments)                                           \
    extern "C" __attribute__((visibility("hidden"))) result name parameters                                  \
    {                                                                                                        \
        static const auto real =                                                                             \
            reinterpret_cast<decltype(&name)>(nuvra::symbol(nuvra::Library::library, #name));                \
        return real arguments;                                                                               \
    }

// clang-format off
NUVRA_FFMPEG(avutil, AVAudioFifo *, av_audio_fifo_alloc, (enum AVSampleFormat format, int channels, int samples), (format, channels, samples))
NUVRA_FFMPEG(avutil, void, av_audio_fifo_free, (AVAudioFifo *fifo), (fifo))
NUVRA_FFMPEG(avutil, int, av_audio_fifo_read, (AVAudioFifo *fifo, void **data, int samples), (fifo, data, samples))
NUVRA_FFMPEG(avutil, int, av_audio_fifo_size, (AVAudioFifo *fifo), (fifo))
NUVRA_FFMPEG(avutil, int, av_audio_fifo_write, (AVAudioFifo *fifo, void **data, int samples), (fifo, data, samples))
NUVRA_FFMPEG(avutil, int, av_channel_layout_copy, (AVChannelLayout *to, const AVChannelLayout *from), (to, from))
NUVRA_FFMPEG(avutil, void, av_channel_layout_default, (AVChannelLayout *layout, int channels), (layout, channels))
NUVRA_FFMPEG(avutil, void, av_channel_layout_uninit, (AVChannelLayout *layout), (layout))
NUVRA_FFMPEG(avutil, void, av_dict_free, (AVDictionary **dictionary), (dictionary))
NUVRA_FFMPEG(avutil, int, av_dict_set, (AVDictionary **dictionary, const char *key, const char *value, int flags), (dictionary, key, value, flags))
NUVRA_FFMPEG(avutil, AVFrame *, av_frame_alloc, (void), ())
NUVRA_FFMPEG(avutil, void, av_frame_free, (AVFrame **frame), (frame))
NUVRA_FFMPEG(avutil, int, av_frame_get_buffer, (AVFrame *frame, int align), (frame, align))
NUVRA_FFMPEG(avutil, int, av_frame_make_writable, (AVFrame *frame), (frame))
NUVRA_FFMPEG(avutil, void, av_frame_unref, (AVFrame *frame), (frame))
NUVRA_FFMPEG(avutil, void, av_log_set_level, (int level), (level))
NUVRA_FFMPEG(avutil, int, av_opt_set, (void *object, const char *name, const char *value, int flags), (object, name, value, flags))

NUVRA_FFMPEG(swresample, int, swr_alloc_set_opts2, (SwrContext **context, AVChannelLayout *outLayout, enum AVSampleFormat outFormat, int outRate, AVChannelLayout *inLayout, enum AVSampleFormat inFormat, int inRate, int logOffset, void *logContext), (context, outLayout, outFormat, outRate, inLayout, inFormat, inRate, logOffset, logContext))
NUVRA_FFMPEG(swresample, int, swr_convert, (SwrContext *context, uint8_t **out, int outCount, const uint8_t **in, int inCount), (context, out, outCount, in, inCount))
NUVRA_FFMPEG(swresample, void, swr_free, (SwrContext **context), (context))
NUVRA_FFMPEG(swresample, int, swr_init, (SwrContext *context), (context))
NUVRA_FFMPEG(swresample, int, swr_set_matrix, (SwrContext *context, const double *matrix, int stride), (context, matrix, stride))

NUVRA_FFMPEG(avcodec, int, av_new_packet, (AVPacket *packet, int size), (packet, size))
NUVRA_FFMPEG(avcodec, AVPacket *, av_packet_alloc, (void), ())
NUVRA_FFMPEG(avcodec, void, av_packet_free, (AVPacket **packet), (packet))
NUVRA_FFMPEG(avcodec, void, av_packet_move_ref, (AVPacket *to, AVPacket *from), (to, from))
NUVRA_FFMPEG(avcodec, void, av_packet_rescale_ts, (AVPacket *packet, AVRational from, AVRational to), (packet, from, to))
NUVRA_FFMPEG(avcodec, void, av_packet_unref, (AVPacket *packet), (packet))
NUVRA_FFMPEG(avcodec, AVCodecContext *, avcodec_alloc_context3, (const AVCodec *codec), (codec))
NUVRA_FFMPEG(avcodec, const AVCodec *, avcodec_find_decoder, (enum AVCodecID id), (id))
NUVRA_FFMPEG(avcodec, const AVCodec *, avcodec_find_encoder_by_name, (const char *name), (name))
NUVRA_FFMPEG(avcodec, void, avcodec_free_context, (AVCodecContext **context), (context))
NUVRA_FFMPEG(avcodec, int, avcodec_open2, (AVCodecContext *context, const AVCodec *codec, AVDictionary **options), (context, codec, options))
NUVRA_FFMPEG(avcodec, AVCodecParameters *, avcodec_parameters_alloc, (void), ())
NUVRA_FFMPEG(avcodec, void, avcodec_parameters_free, (AVCodecParameters **parameters), (parameters))
NUVRA_FFMPEG(avcodec, int, avcodec_parameters_from_context, (AVCodecParameters *parameters, const AVCodecContext *context), (parameters, context))
NUVRA_FFMPEG(avcodec, int, avcodec_parameters_to_context, (AVCodecContext *context, const AVCodecParameters *parameters), (context, parameters))
NUVRA_FFMPEG(avcodec, int, avcodec_receive_frame, (AVCodecContext *context, AVFrame *frame), (context, frame))
NUVRA_FFMPEG(avcodec, int, avcodec_receive_packet, (AVCodecContext *context, AVPacket *packet), (context, packet))
NUVRA_FFMPEG(avcodec, int, avcodec_send_frame, (AVCodecContext *context, const AVFrame *frame), (context, frame))
NUVRA_FFMPEG(avcodec, int, avcodec_send_packet, (AVCodecContext *context, const AVPacket *packet), (context, packet))

NUVRA_FFMPEG(avformat, int, av_interleaved_write_frame, (AVFormatContext *context, AVPacket *packet), (context, packet))
NUVRA_FFMPEG(avformat, int, av_write_trailer, (AVFormatContext *context), (context))
NUVRA_FFMPEG(avformat, int, avformat_alloc_output_context2, (AVFormatContext **context, const AVOutputFormat *format, const char *formatName, const char *fileName), (context, format, formatName, fileName))
NUVRA_FFMPEG(avformat, void, avformat_free_context, (AVFormatContext *context), (context))
NUVRA_FFMPEG(avformat, AVStream *, avformat_new_stream, (AVFormatContext *context, const AVCodec *codec), (context, codec))
NUVRA_FFMPEG(avformat, int, avformat_write_header, (AVFormatContext *context, AVDictionary **options), (context, options))
NUVRA_FFMPEG(avformat, int, avio_closep, (AVIOContext **context), (context))
NUVRA_FFMPEG(avformat, int, avio_open, (AVIOContext **context, const char *url, int flags), (context, url, flags))
// clang-format on
