/*
 * Checks an uploaded audio body in memory: FFmpeg reads the bytes through two callbacks over a
 * string_view, then the container, the codec parameters and the decoded packets are tested in
 * turn. The first test that fails returns its reason as a string. A pass returns the length in
 * seconds, counted from decoded samples and not taken from the container's metadata. The small
 * deleters let the early returns release whatever FFmpeg objects exist by then.
 */
#include "ChunkAudio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <memory>

namespace nuvra::dev {
namespace {

// Invariant: position never exceeds data.size(). Both callbacks keep it, so the subtraction in
// readMemory can't wrap. The view owns nothing, so the body must outlive the reader.
struct MemoryReader
{
    std::string_view data;
    std::size_t position = 0;
};

int readMemory(void *opaque, uint8_t *buffer, int size)
{
    auto *reader = static_cast<MemoryReader *>(opaque);
    const std::size_t left = reader->data.size() - reader->position;
    if (left == 0)
        return AVERROR_EOF;
    const std::size_t count = std::min<std::size_t>(left, static_cast<std::size_t>(size));
    std::memcpy(buffer, reader->data.data() + reader->position, count);
    reader->position += count;
    return static_cast<int>(count);
}

int64_t seekMemory(void *opaque, int64_t offset, int whence)
{
    auto *reader = static_cast<MemoryReader *>(opaque);
    const auto size = static_cast<int64_t>(reader->data.size());
    int64_t target = 0;
    // AVSEEK_FORCE is a flag that may be combined with whence, so it is masked off before the
    // comparison.
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return size;
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = static_cast<int64_t>(reader->position) + offset;
        break;
    case SEEK_END:
        target = size + offset;
        break;
    default:
        return AVERROR(EINVAL);
    }
    // Landing exactly on size is allowed, and the next read then reports the end. With 1000 bytes,
    // SEEK_END and -100 give 900, while SEEK_SET and 1001 are refused and position stays put.
    if (target < 0 || target > size)
        return AVERROR(EINVAL);
    reader->position = static_cast<std::size_t>(target);
    return target;
}

struct IoContextDeleter
{
    void operator()(AVIOContext *io) const
    {
        // libavformat may replace the buffer it was given, so the current io->buffer is freed and
        // not the pointer first allocated. avio_context_free does not free it.
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatDeleter
{
    // With AVFMT_FLAG_CUSTOM_IO set, closing the input leaves pb alone, so IoContextDeleter stays
    // its one owner.
    void operator()(AVFormatContext *format) const { avformat_close_input(&format); }
};
struct CodecDeleter
{
    void operator()(AVCodecContext *codec) const { avcodec_free_context(&codec); }
};
struct PacketDeleter
{
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct FrameDeleter
{
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};

} // namespace

std::variant<ChunkAudio, std::string> checkChunkAudio(std::string_view body)
{
    // A static local is initialised once, even with concurrent callers. The log level it sets
    // holds for the whole process.
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;

    if (body.empty())
        return std::string("o arquivo de áudio está vazio");

    MemoryReader reader{body};
    constexpr int bufferSize = 32 * 1024;
    auto *buffer = static_cast<unsigned char *>(av_malloc(bufferSize));
    if (!buffer)
        return std::string("sem memória para ler o áudio");
    // Declared before format so that it is destroyed after it: the format context still points at
    // this io while closing. The 0 makes it read-only, hence no write callback.
    std::unique_ptr<AVIOContext, IoContextDeleter> io(
        avio_alloc_context(buffer, bufferSize, 0, &reader, readMemory, nullptr, seekMemory));
    if (!io) {
        av_free(buffer);
        return std::string("sem memória para ler o áudio");
    }

    AVFormatContext *opened = avformat_alloc_context();
    if (!opened)
        return std::string("sem memória para ler o áudio");
    opened->pb = io.get();
    opened->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure avformat_open_input frees the context itself.
    if (avformat_open_input(&opened, nullptr, nullptr, nullptr) < 0)
        return std::string("o áudio não é um arquivo que o FFmpeg reconheça");
    std::unique_ptr<AVFormatContext, FormatDeleter> format(opened);
    if (avformat_find_stream_info(format.get(), nullptr) < 0)
        return std::string("não deu para ler as trilhas do arquivo");

    const int streamIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (streamIndex < 0)
        return std::string("o arquivo não tem trilha de áudio");
    const AVCodecParameters *parameters = format->streams[streamIndex]->codecpar;
    if (parameters->codec_id != AV_CODEC_ID_AAC)
        return std::string("o áudio não é AAC");
    if (parameters->sample_rate != 16000)
        return "o áudio tem " + std::to_string(parameters->sample_rate) + " Hz em vez de 16000 Hz";
    if (parameters->ch_layout.nb_channels != 1)
        return "o áudio tem " + std::to_string(parameters->ch_layout.nb_channels) + " canais em vez de 1";

    const AVCodec *decoder = avcodec_find_decoder(parameters->codec_id);
    std::unique_ptr<AVCodecContext, CodecDeleter> codec(avcodec_alloc_context3(decoder));
    if (!decoder || !codec || avcodec_parameters_to_context(codec.get(), parameters) < 0 ||
        avcodec_open2(codec.get(), decoder, nullptr) < 0)
        return std::string("não deu para abrir o decodificador AAC");

    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!packet || !frame)
        return std::string("sem memória para decodificar o áudio");

    int64_t samples = 0;
    int64_t packets = 0;
    // Takes out the frames the decoder has ready and adds up their samples. EAGAIN means it wants
    // another packet and EOF that the flush is complete; both are normal ends, and other negative
    // codes are decoding failures.
    const auto drain = [&]() -> bool {
        for (;;) {
            const int received = avcodec_receive_frame(codec.get(), frame.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return true;
            if (received < 0)
                return false;
            samples += frame->nb_samples;
            av_frame_unref(frame.get());
        }
    };

    for (;;) {
        const int read = av_read_frame(format.get(), packet.get());
        if (read == AVERROR_EOF)
            break;
        if (read < 0)
            return std::string("o arquivo de áudio está cortado ou corrompido");
        if (packet->stream_index == streamIndex) {
            ++packets;
            const int sent = avcodec_send_packet(codec.get(), packet.get());
            av_packet_unref(packet.get());
            if (sent < 0 || !drain())
                return std::string("o áudio AAC não decodifica");
        } else {
            av_packet_unref(packet.get());
        }
    }
    // A null packet starts the flush, which releases frames the decoder was still holding back.
    if (avcodec_send_packet(codec.get(), nullptr) < 0 || !drain())
        return std::string("o áudio AAC não decodifica");
    if (samples <= 0)
        return std::string("o áudio não tem nenhuma amostra");
    // The container's index names every packet; a body cut short loses the last ones without a read error.
    const int64_t indexed = format->streams[streamIndex]->nb_frames;
    // nb_frames is 0 when the count is unknown, and the test is then skipped. An index of 50 with
    // 47 packets read is refused.
    if (indexed > 0 && packets < indexed)
        return std::string("o arquivo de áudio está cortado");
    // The rate was checked above to be 16000, so 40000 samples give 2.5 s.
    return ChunkAudio{static_cast<double>(samples) / 16000.0};
}

} // namespace nuvra::dev
