#include "audio/ChunkFile.h"

#include "audio/FFmpegLog.h"
#include "common/RuntimeFolder.h"

#include <QFile>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

#include <algorithm>

namespace nuvra {

namespace {

// The AAC frame length: the encoder rejects longer frames, and a shorter one anywhere but at the end of the
// file upsets the timestamps that follow.
constexpr int aacFrame = 1024;

} // namespace

std::unique_ptr<ChunkFile> ChunkFile::create(const QString &path, AacCoder coder)
{
    keepFFmpegQuiet();
    std::unique_ptr<ChunkFile> file(new ChunkFile(path));
    if (!file->open(coder)) {
        const bool onDisk = file->m_created;
        file->m_closed = true;
        file->release();
        if (onDisk)
            QFile::remove(path);
        return nullptr;
    }
    return file;
}

ChunkFile::ChunkFile(const QString &path) : m_path(path) {}

ChunkFile::~ChunkFile()
{
    close();
}

bool ChunkFile::open(AacCoder coder)
{
    // The file: prefix keeps a name with a colon from being read as another protocol.
    const QByteArray target = "file:" + QFile::encodeName(m_path);
    if (avformat_alloc_output_context2(&m_format, nullptr, "ipod", target.constData()) < 0)
        return false;

    const AVCodec *codec = avcodec_find_encoder_by_name("aac");
    if (!codec || !(m_encoder = avcodec_alloc_context3(codec)))
        return false;
    m_encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_encoder->sample_rate = sampleRate;
    m_encoder->ch_layout = AV_CHANNEL_LAYOUT_MONO;
    m_encoder->bit_rate = bitRate;
    m_encoder->time_base = AVRational{1, sampleRate};
    if (m_format->oformat->flags & AVFMT_GLOBALHEADER)
        m_encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary *encoderOptions = nullptr;
    av_dict_set(&encoderOptions, "aac_coder", coder == AacCoder::fast ? "fast" : "twoloop", 0);
    const int opened = avcodec_open2(m_encoder, codec, &encoderOptions);
    av_dict_free(&encoderOptions);
    if (opened < 0)
        return false;

    AVStream *stream = avformat_new_stream(m_format, nullptr);
    if (!stream || avcodec_parameters_from_context(stream->codecpar, m_encoder) < 0)
        return false;
    stream->time_base = m_encoder->time_base;

    m_fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLT, 1, 4 * aacFrame);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_fifo || !m_frame || !m_packet)
        return false;
    m_frame->format = AV_SAMPLE_FMT_FLTP;
    m_frame->sample_rate = sampleRate;
    m_frame->nb_samples = aacFrame;
    if (av_channel_layout_copy(&m_frame->ch_layout, &m_encoder->ch_layout) < 0 ||
        av_frame_get_buffer(m_frame, 0) < 0)
        return false;

    // Recorded speech: made for the user alone before the muxer opens it (it would make it readable by all).
    if (!RuntimeFolder::createOwnerOnlyFile(m_path))
        return false;
    m_created = true;
    if (avio_open(&m_format->pb, target.constData(), AVIO_FLAG_WRITE) < 0)
        return false;
    AVDictionary *muxerOptions = nullptr;
    // The index up front; the millisecond default timescale would round a last chunk's length.
    av_dict_set(&muxerOptions, "movflags", "+faststart", 0);
    av_dict_set(&muxerOptions, "movie_timescale", "16000", 0);
    const int written = avformat_write_header(m_format, &muxerOptions);
    av_dict_free(&muxerOptions);
    if (written < 0)
        return false;
    m_headerWritten = true;
    return true;
}

bool ChunkFile::write(const float *samples, std::int64_t frames)
{
    if (m_closed || m_failed)
        return false;
    if (frames <= 0)
        return true;
    // The FIFO's write takes an int count.
    while (frames > 0) {
        const int part = static_cast<int>(std::min<std::int64_t>(frames, 1 << 20));
        void *planes[] = {const_cast<float *>(samples)};
        if (av_audio_fifo_write(m_fifo, planes, part) < part) {
            m_failed = true;
            return false;
        }
        m_framesWritten += part;
        samples += part;
        frames -= part;
        while (av_audio_fifo_size(m_fifo) >= aacFrame) {
            if (!encodeFrame(aacFrame))
                return false;
        }
    }
    return true;
}

bool ChunkFile::encodeFrame(int frames)
{
    m_frame->nb_samples = aacFrame;
    if (av_frame_make_writable(m_frame) < 0) {
        m_failed = true;
        return false;
    }
    // Mono float and mono planar float share one layout, so the FIFO fills the frame directly.
    m_frame->nb_samples = frames;
    if (av_audio_fifo_read(m_fifo, reinterpret_cast<void **>(m_frame->data), frames) < frames) {
        m_failed = true;
        return false;
    }
    m_frame->pts = m_nextPts;
    m_nextPts += frames;
    return sendToEncoder(m_frame);
}

bool ChunkFile::sendToEncoder(AVFrame *frame)
{
    if (avcodec_send_frame(m_encoder, frame) < 0) {
        m_failed = true;
        return false;
    }
    for (;;) {
        const int received = avcodec_receive_packet(m_encoder, m_packet);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            return true;
        if (received < 0) {
            m_failed = true;
            return false;
        }
        av_packet_rescale_ts(m_packet, m_encoder->time_base, m_format->streams[0]->time_base);
        m_packet->stream_index = 0;
        if (av_interleaved_write_frame(m_format, m_packet) < 0) {
            m_failed = true;
            return false;
        }
    }
}

bool ChunkFile::close()
{
    if (m_closed)
        return m_complete;
    m_closed = true;
    if (!m_failed) {
        // Every sample written goes into the file: the tail shorter than a frame is the file's last frame.
        while (av_audio_fifo_size(m_fifo) > 0 &&
               encodeFrame(std::min(av_audio_fifo_size(m_fifo), aacFrame))) {
        }
    }
    if (!m_failed)
        sendToEncoder(nullptr);
    bool complete = !m_failed;
    if (m_headerWritten && av_write_trailer(m_format) < 0)
        complete = false;
    if (m_format && m_format->pb && avio_closep(&m_format->pb) < 0)
        complete = false;
    release();
    m_complete = complete;
    return m_complete;
}

void ChunkFile::release()
{
    if (m_format && m_format->pb)
        avio_closep(&m_format->pb);
    avformat_free_context(m_format);
    m_format = nullptr;
    avcodec_free_context(&m_encoder);
    if (m_fifo)
        av_audio_fifo_free(m_fifo);
    m_fifo = nullptr;
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
}

} // namespace nuvra
