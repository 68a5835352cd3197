#include "audio/AudioFile.h"

#include "audio/AudioConverter.h"
#include "audio/FFmpegLibraries.h"
#include "audio/FFmpegLog.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

namespace nuvra {

namespace {

struct FormatCloser
{
    void operator()(AVFormatContext *format) const { avformat_close_input(&format); }
};
struct CodecCloser
{
    void operator()(AVCodecContext *codec) const { avcodec_free_context(&codec); }
};
struct PacketFreer
{
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct FrameFreer
{
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};

std::string durationText(std::chrono::seconds duration)
{
    const auto count = [](long long n, const char *one, const char *many) {
        return std::to_string(n) + ' ' + (n == 1 ? one : many);
    };
    const long long seconds = duration.count();
    if (seconds > 0 && seconds % 3600 == 0)
        return count(seconds / 3600, "hora", "horas");
    if (seconds > 0 && seconds % 60 == 0)
        return count(seconds / 60, "minuto", "minutos");
    return count(seconds, "segundo", "segundos");
}

std::string tooLong(std::chrono::seconds longest)
{
    return "o áudio passa de " + durationText(longest) + ", o máximo que se lê de um arquivo";
}

PcmBuffer copied(const AVFrame &frame, SampleType type, bool interleaved)
{
    PcmBuffer buffer({frame.sample_rate, frame.ch_layout.nb_channels, type, interleaved}, frame.nb_samples);
    for (int plane = 0; plane < buffer.planeCount(); ++plane)
        std::memcpy(buffer.plane(plane), frame.extended_data[plane], buffer.planeBytes());
    return buffer;
}

// The converter reads float and 16-bit samples only; the other types become float at full scale 1.
template <typename Sample, typename ToFloat>
PcmBuffer widened(const AVFrame &frame, bool interleaved, ToFloat toFloat)
{
    PcmBuffer buffer({frame.sample_rate, frame.ch_layout.nb_channels, SampleType::float32, interleaved},
                     frame.nb_samples);
    const std::int64_t samples =
        interleaved ? buffer.frames() * frame.ch_layout.nb_channels : buffer.frames();
    for (int plane = 0; plane < buffer.planeCount(); ++plane) {
        const auto *in = reinterpret_cast<const Sample *>(frame.extended_data[plane]);
        float *out = buffer.floatPlane(plane);
        for (std::int64_t i = 0; i < samples; ++i)
            out[i] = toFloat(in[i]);
    }
    return buffer;
}

// Null for a sample type FFmpeg may add later.
std::optional<PcmBuffer> pcmOf(const AVFrame &frame)
{
    const auto fromU8 = [](std::uint8_t v) { return (static_cast<float>(v) - 128.0f) / 128.0f; };
    const auto fromS32 = [](std::int32_t v) { return static_cast<float>(v / 2147483648.0); };
    const auto fromS64 = [](std::int64_t v) {
        return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
    };
    const auto fromDouble = [](double v) { return static_cast<float>(v); };
    switch (static_cast<AVSampleFormat>(frame.format)) {
    case AV_SAMPLE_FMT_FLT:
        return copied(frame, SampleType::float32, true);
    case AV_SAMPLE_FMT_FLTP:
        return copied(frame, SampleType::float32, false);
    case AV_SAMPLE_FMT_S16:
        return copied(frame, SampleType::int16, true);
    case AV_SAMPLE_FMT_S16P:
        return copied(frame, SampleType::int16, false);
    case AV_SAMPLE_FMT_U8:
        return widened<std::uint8_t>(frame, true, fromU8);
    case AV_SAMPLE_FMT_U8P:
        return widened<std::uint8_t>(frame, false, fromU8);
    case AV_SAMPLE_FMT_S32:
        return widened<std::int32_t>(frame, true, fromS32);
    case AV_SAMPLE_FMT_S32P:
        return widened<std::int32_t>(frame, false, fromS32);
    case AV_SAMPLE_FMT_S64:
        return widened<std::int64_t>(frame, true, fromS64);
    case AV_SAMPLE_FMT_S64P:
        return widened<std::int64_t>(frame, false, fromS64);
    case AV_SAMPLE_FMT_DBL:
        return widened<double>(frame, true, fromDouble);
    case AV_SAMPLE_FMT_DBLP:
        return widened<double>(frame, false, fromDouble);
    default:
        return std::nullopt;
    }
}

// Gathers the converted samples of one file. The converter holds back the last frames of its input until more
// comes, and the chunk writer never asks for them (a capture goes on); a file ends, so silence pushes them
// out and the output is cut where the input ended. A change of format in the middle of the stream (a chained
// Ogg file) ends one converter that way and starts another.
class MonoSamples
{
public:
    explicit MonoSamples(std::chrono::seconds longest)
        : m_longest(longest),
          m_limit(static_cast<std::int64_t>(longest.count()) * chunkAudioFormat.sampleRate)
    {}

    // False when the samples can go no further: the error says why.
    bool add(const PcmBuffer &buffer)
    {
        if (!m_converter || m_converter->inputFormat() != buffer.format()) {
            if (!finishConverter())
                return false;
            m_converter = AudioConverter::create(buffer.format(), chunkAudioFormat);
            m_converterStart = static_cast<std::int64_t>(m_samples.size());
            m_converterInput = 0;
            if (!m_converter) {
                m_error = "não deu para converter o áudio de " + std::to_string(buffer.format().sampleRate) +
                          " Hz e " + std::to_string(buffer.format().channels) + " canais para 16 kHz";
                return false;
            }
        }
        m_converterInput += buffer.frames();
        return append(m_converter->convert(buffer));
    }

    bool finishConverter()
    {
        if (!m_converter)
            return true;
        const int rate = m_converter->inputFormat().sampleRate;
        const std::int64_t expected =
            m_converterStart + (m_converterInput * chunkAudioFormat.sampleRate + rate / 2) / rate;
        // The resampler holds back well under a second; the bound only keeps a failing one from looping.
        const PcmBuffer silence(m_converter->inputFormat(), std::max(rate / 10, 1));
        bool room = true;
        for (int i = 0; i < 50 && room && static_cast<std::int64_t>(m_samples.size()) < expected; ++i)
            room = append(m_converter->convert(silence));
        if (static_cast<std::int64_t>(m_samples.size()) > expected)
            m_samples.resize(static_cast<std::size_t>(expected));
        m_converter.reset();
        return room;
    }

    std::vector<float> &samples() { return m_samples; }
    const std::string &error() const { return m_error; }

private:
    bool append(const PcmBuffer &converted)
    {
        if (converted.isEmpty())
            return true;
        if (static_cast<std::int64_t>(m_samples.size()) + converted.frames() > m_limit) {
            m_error = tooLong(m_longest);
            return false;
        }
        const float *data = converted.floatPlane(0);
        m_samples.insert(m_samples.end(), data, data + converted.frames());
        return true;
    }

    std::chrono::seconds m_longest;
    std::int64_t m_limit = 0; // in samples
    std::unique_ptr<AudioConverter> m_converter;
    std::int64_t m_converterStart = 0; // where the current converter's output begins in m_samples
    std::int64_t m_converterInput = 0; // the frames it was given
    std::vector<float> m_samples;
    std::string m_error;
};

} // namespace

Expected<std::vector<float>, std::string> readAudioFile(const std::filesystem::path &file,
                                                        std::chrono::seconds longest)
{
    // Asked before FFmpeg, whose answers to these are less clear (a folder opens, then fails to read).
    std::error_code failed;
    const auto status = std::filesystem::status(file, failed);
    if (status.type() == std::filesystem::file_type::not_found)
        return unexpected(std::string("o arquivo não existe"));
    if (failed)
        return unexpected(std::string(failed == std::errc::permission_denied
                                          ? "sem permissão para ler o arquivo"
                                          : "não deu para ler o arquivo"));
    if (status.type() == std::filesystem::file_type::directory)
        return unexpected(std::string("o caminho é uma pasta, não um arquivo"));
    if (status.type() == std::filesystem::file_type::regular && std::filesystem::file_size(file, failed) == 0)
        return unexpected(std::string("o arquivo está vazio"));

    const QString missing = openFFmpeg();
    if (!missing.isEmpty())
        return unexpected("não deu para abrir as bibliotecas do FFmpeg: " + missing.toStdString());
    keepFFmpegQuiet();

    // "file:" keeps a name with a colon from being taken for another protocol; the whitelist keeps a playlist
    // from reaching the network or anything but local files.
    const std::string url = "file:" + std::filesystem::absolute(file, failed).string();
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext *opened = nullptr;
    // On failure avformat_open_input frees the context itself.
    const int openStatus = avformat_open_input(&opened, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (openStatus == AVERROR(ENOENT))
        return unexpected(std::string("o arquivo não existe"));
    if (openStatus == AVERROR(EACCES) || openStatus == AVERROR(EPERM))
        return unexpected(std::string("sem permissão para ler o arquivo"));
    if (openStatus == AVERROR_INVALIDDATA || openStatus == AVERROR_EOF)
        return unexpected(
            std::string("o arquivo não é um áudio que o FFmpeg reconheça (ou está corrompido)"));
    if (openStatus < 0)
        return unexpected(std::string("não deu para ler o arquivo"));
    const std::unique_ptr<AVFormatContext, FormatCloser> format(opened);
    if (avformat_find_stream_info(format.get(), nullptr) < 0)
        return unexpected(std::string("o arquivo de áudio está cortado ou corrompido"));

    const int streamIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (streamIndex < 0)
        return unexpected(std::string("o arquivo não tem trilha de áudio"));
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != streamIndex)
            format->streams[i]->discard = AVDISCARD_ALL;
    const AVStream *stream = format->streams[streamIndex];

    // The container's word, where it has one, refuses a long file before any of it is decoded; the count of
    // samples below holds where the container does not know or is wrong.
    double seconds = 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        seconds = static_cast<double>(format->duration) / AV_TIME_BASE;
    if (seconds > static_cast<double>(longest.count()))
        return unexpected(tooLong(longest));

    const AVCodecParameters *parameters = stream->codecpar;
    const std::string codecName = avcodec_get_name(parameters->codec_id);
    const AVCodec *decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder)
        return unexpected("o FFmpeg deste computador não tem decodificador para o áudio " + codecName);
    const std::unique_ptr<AVCodecContext, CodecCloser> codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), parameters) < 0)
        return unexpected("não deu para abrir o decodificador do áudio " + codecName);
    codec->pkt_timebase = stream->time_base;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0)
        return unexpected("não deu para abrir o decodificador do áudio " + codecName);

    const std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    const std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    if (!packet || !frame)
        return unexpected(std::string("sem memória para decodificar o áudio"));

    MonoSamples mono(longest);
    if (seconds > 0)
        mono.samples().reserve(static_cast<std::size_t>(seconds * chunkAudioFormat.sampleRate) + 1);
    bool damaged = false;
    std::string stopped;
    const auto drain = [&] {
        for (;;) {
            const int received = avcodec_receive_frame(codec.get(), frame.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return true;
            if (received < 0) {
                damaged = true;
                return true;
            }
            if (frame->nb_samples <= 0 || frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0) {
                if (frame->nb_samples > 0)
                    damaged = true; // samples of no rate or no channel: nothing to make of them
                av_frame_unref(frame.get());
                continue;
            }
            const std::optional<PcmBuffer> buffer = pcmOf(*frame);
            av_frame_unref(frame.get());
            if (!buffer) {
                stopped = "o áudio decodificado vem num formato de amostras que não se converte";
                return false;
            }
            if (!mono.add(*buffer)) {
                stopped = mono.error();
                return false;
            }
        }
    };

    bool going = true;
    while (going) {
        const int read = av_read_frame(format.get(), packet.get());
        if (read < 0) {
            // Past a read error there is nothing sure to read: what decoded before it is kept.
            if (read != AVERROR_EOF)
                damaged = true;
            break;
        }
        if (packet->stream_index == streamIndex) {
            // A packet that does not decode is skipped, as FFmpeg's own player does.
            if (avcodec_send_packet(codec.get(), packet.get()) < 0)
                damaged = true;
            going = drain();
        }
        av_packet_unref(packet.get());
    }
    if (going && avcodec_send_packet(codec.get(), nullptr) >= 0)
        going = drain();
    if (going && !mono.finishConverter())
        stopped = mono.error();
    if (!stopped.empty())
        return unexpected(std::move(stopped));
    if (mono.samples().empty())
        return unexpected(std::string(damaged ? "o arquivo de áudio está cortado ou corrompido"
                                              : "o arquivo de áudio não tem nenhuma amostra"));
    return std::move(mono.samples());
}

} // namespace nuvra
