#include "chunks/ChunkFile.h"

#include "audio/FFmpegLog.h"
#include "common/DiskWrites.h"

#include <QFile>
#include <QTemporaryFile>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#ifdef __linux__
#include <sys/mman.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra {

namespace {

// The AAC frame length: the encoder rejects longer frames, and a shorter one anywhere but at the end of the
// file upsets the timestamps that follow.
constexpr int aacFrame = 1024;
// The encoder's priming: its first packet starts this many samples before the audio, and the .m4a's edit
// list hides them.
constexpr int priming = 1024;

constexpr int adtsHeaderSize = 7;
constexpr int adtsMaxFrame = (1 << 13) - 1;
// ADTS fields of what the encoder makes: AAC LC (object type 2, written as 1), 16000 Hz (index 8), one
// channel.
constexpr int adtsProfile = 1;
constexpr int adtsRateIndex = 8;
constexpr int adtsChannels = 1;

QByteArray fileTarget(const QString &path)
{
    // The file: prefix keeps a name with a colon from being read as another protocol.
    return "file:" + QFile::encodeName(path);
}

// Opens (creating or emptying) a file that only the user can read. -1 on failure.
int openPrivateFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    if (name.isEmpty())
        return -1;
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A file that was already there keeps its mode through O_CREAT.
    if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Writes bytes as the whole of the file at path (0600), or leaves no file there; tells DiskWrites how it
// went.
bool writeWholeFile(const QString &path, const QByteArray &bytes)
{
    const int fd = openPrivateFile(path);
    bool written = fd >= 0 && writeAll(fd, bytes.constData(), std::size_t(bytes.size()));
    const int error = written ? 0 : errno;
    if (fd >= 0 && ::close(fd) != 0 && written) {
        written = false;
    }
    if (!written) {
        QFile::remove(path);
        DiskWrites::failed(DiskWrites::folderOf(path), error);
        return false;
    }
    DiskWrites::succeeded(DiskWrites::folderOf(path));
    return true;
}

void syncFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fdatasync(fd);
    ::close(fd);
}

QByteArray adtsHeader(int payload)
{
    const int length = payload + adtsHeaderSize;
    QByteArray header(adtsHeaderSize, '\0');
    header[0] = char(0xFF);
    header[1] = char(0xF1); // MPEG-4, no CRC
    header[2] = char((adtsProfile << 6) | (adtsRateIndex << 2) | (adtsChannels >> 2));
    header[3] = char(((adtsChannels & 3) << 6) | (length >> 11));
    header[4] = char((length >> 3) & 0xFF);
    header[5] = char(((length & 7) << 5) | 0x1F);
    header[6] = char(0xFC); // buffer fullness "variable", one raw data block
    return header;
}

// The payloads of the whole ADTS frames of ours at the start of data; stops at the first frame that is cut
// short or is not one.
std::vector<QByteArray> adtsPayloads(const QByteArray &data)
{
    std::vector<QByteArray> payloads;
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
    const qsizetype size = data.size();
    qsizetype at = 0;
    while (at + adtsHeaderSize <= size) {
        const unsigned char *h = bytes + at;
        if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0)
            break;
        const int header = (h[1] & 1) ? 7 : 9;
        const int profile = h[2] >> 6;
        const int rateIndex = (h[2] >> 2) & 0xF;
        const int channels = ((h[2] & 1) << 2) | (h[3] >> 6);
        const int length = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
        if (profile != adtsProfile || rateIndex != adtsRateIndex || channels != adtsChannels ||
            (h[6] & 3) != 0 || length <= header || at + length > size)
            break;
        payloads.push_back(data.mid(at + header, length - header));
        at += length;
    }
    return payloads;
}

// The encoder of every chunk, opened; null when it cannot be.
AVCodecContext *openEncoder(AacCoder coder)
{
    const AVCodec *codec = avcodec_find_encoder_by_name("aac");
    AVCodecContext *encoder = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!encoder)
        return nullptr;
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->sample_rate = ChunkFile::sampleRate;
    encoder->ch_layout = AV_CHANNEL_LAYOUT_MONO;
    encoder->bit_rate = ChunkFile::bitRate;
    encoder->time_base = AVRational{1, ChunkFile::sampleRate};
    // The .m4a ("ipod") muxer wants the decoder's configuration in the header, not in every frame.
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "aac_coder", coder == AacCoder::fast ? "fast" : "twoloop", 0);
    const int opened = avcodec_open2(encoder, codec, &options);
    av_dict_free(&options);
    if (opened < 0)
        avcodec_free_context(&encoder);
    return encoder;
}

void freePackets(std::vector<AVPacket *> &packets)
{
    for (AVPacket *&packet : packets)
        av_packet_free(&packet);
    packets.clear();
}

bool writeM4a(const QString &path, const AVCodecContext *encoder, std::vector<AVPacket *> &packets);

// The packets (pts in samples) as a chunk's .m4a: the index up front, and a timescale of the sample rate,
// since the millisecond default would round a last chunk's length. Made in memory, whatever the disk can
// take: the muxer reads back what it wrote to move the index up front, which a file in memory lets it do.
// Takes the packets' data.
std::optional<QByteArray> muxM4a(const AVCodecContext *encoder, std::vector<AVPacket *> &packets)
{
#ifdef __linux__
    const int memory = ::memfd_create("nuvra-chunk", MFD_CLOEXEC);
    const QString path = QStringLiteral("/proc/self/fd/%1").arg(memory);
#else
    // Elsewhere a temporary file stands in for the file in memory: the system's temporary folder, which is
    // seldom the disk that filled.
    QTemporaryFile scratch;
    const int memory = scratch.open() ? ::dup(scratch.handle()) : -1;
    const QString path = scratch.fileName();
#endif
    if (memory < 0) {
        freePackets(packets);
        return std::nullopt;
    }
    const bool complete = writeM4a(path, encoder, packets);
    std::optional<QByteArray> bytes;
    const off_t size = complete ? ::lseek(memory, 0, SEEK_END) : -1;
    if (size > 0) {
        QByteArray data(qsizetype(size), Qt::Uninitialized);
        if (::pread(memory, data.data(), std::size_t(size), 0) == ssize_t(size))
            bytes = std::move(data);
    }
    ::close(memory);
    return bytes;
}

bool writeM4a(const QString &path, const AVCodecContext *encoder, std::vector<AVPacket *> &packets)
{
    const QByteArray target = fileTarget(path);
    AVFormatContext *format = nullptr;
    if (avformat_alloc_output_context2(&format, nullptr, "ipod", target.constData()) < 0)
        return false;
    bool complete = false;
    bool headerWritten = false;
    AVStream *stream = avformat_new_stream(format, nullptr);
    if (stream && avcodec_parameters_from_context(stream->codecpar, encoder) >= 0 &&
        avio_open(&format->pb, target.constData(), AVIO_FLAG_WRITE) >= 0) {
        stream->time_base = encoder->time_base;
        AVDictionary *options = nullptr;
        av_dict_set(&options, "movflags", "+faststart", 0);
        av_dict_set(&options, "movie_timescale", "16000", 0);
        headerWritten = avformat_write_header(format, &options) >= 0;
        av_dict_free(&options);
        complete = headerWritten;
        for (AVPacket *packet : packets) {
            if (!complete)
                break;
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = 0;
            complete = av_interleaved_write_frame(format, packet) >= 0;
        }
        if (headerWritten && av_write_trailer(format) < 0)
            complete = false;
        if (avio_closep(&format->pb) < 0)
            complete = false;
    }
    avformat_free_context(format);
    freePackets(packets);
    return complete;
}

// Decodes the packets as a player would (without the priming) for the level of their audio.
double decodedRms(const AVCodecContext *encoder, const std::vector<AVPacket *> &packets, std::int64_t frames)
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext *decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVCodecParameters *parameters = avcodec_parameters_alloc();
    AVFrame *frame = av_frame_alloc();
    double energy = 0;
    std::int64_t decoded = 0;
    std::int64_t counted = 0;
    if (decoder && parameters && frame && avcodec_parameters_from_context(parameters, encoder) >= 0 &&
        avcodec_parameters_to_context(decoder, parameters) >= 0 &&
        avcodec_open2(decoder, codec, nullptr) >= 0) {
        const auto drain = [&] {
            while (avcodec_receive_frame(decoder, frame) >= 0) {
                const auto *samples = reinterpret_cast<const float *>(frame->extended_data[0]);
                for (int i = 0; i < frame->nb_samples && frame->format == AV_SAMPLE_FMT_FLTP;
                     ++i, ++decoded) {
                    if (decoded < priming || counted >= frames)
                        continue;
                    energy += double(samples[i]) * samples[i];
                    ++counted;
                }
                av_frame_unref(frame);
            }
        };
        for (AVPacket *packet : packets) {
            if (avcodec_send_packet(decoder, packet) < 0)
                break;
            drain();
        }
        avcodec_send_packet(decoder, nullptr);
        drain();
    }
    av_frame_free(&frame);
    avcodec_parameters_free(&parameters);
    avcodec_free_context(&decoder);
    return counted > 0 ? std::sqrt(energy / double(counted)) : 0;
}

} // namespace

std::unique_ptr<ChunkFile> ChunkFile::create(const QString &path, AacCoder coder)
{
    keepFFmpegQuiet();
    std::unique_ptr<ChunkFile> file(new ChunkFile(path));
    if (!file->open(coder)) {
        file->discard();
        return nullptr;
    }
    return file;
}

ChunkFile::ChunkFile(const QString &path) : m_path(path) {}

ChunkFile::~ChunkFile()
{
    close();
}

QString ChunkFile::streamPath(const QString &path)
{
    return path + QStringLiteral(".adts");
}

bool ChunkFile::open(AacCoder coder)
{
    // The .m4a is made at close, in memory first; its name is taken now. A folder that takes no file (a full
    // disk, no inode left) costs the copies on disk, not the chunk: its audio is kept in memory.
    const int placeholder = openPrivateFile(m_path);
    if (placeholder >= 0) {
        ::close(placeholder);
        m_stream = openPrivateFile(streamPath(m_path));
    }
    if (m_stream < 0)
        DiskWrites::failed(DiskWrites::folderOf(m_path), errno);

    m_encoder = openEncoder(coder);
    m_fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLT, 1, 4 * aacFrame);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_encoder || !m_fifo || !m_frame || !m_packet)
        return false;
    m_frame->format = AV_SAMPLE_FMT_FLTP;
    m_frame->sample_rate = sampleRate;
    m_frame->nb_samples = aacFrame;
    return av_channel_layout_copy(&m_frame->ch_layout, &m_encoder->ch_layout) >= 0 &&
           av_frame_get_buffer(m_frame, 0) >= 0;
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
    if (m_framesWritten - m_flushedAt >= flushFrames)
        flush();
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
        AVPacket *kept = received < 0 ? nullptr : av_packet_alloc();
        if (!kept || m_packet->size + adtsHeaderSize > adtsMaxFrame) {
            av_packet_free(&kept);
            av_packet_unref(m_packet);
            m_failed = true;
            return false;
        }
        m_unflushed += adtsHeader(m_packet->size);
        m_unflushed.append(reinterpret_cast<const char *>(m_packet->data), m_packet->size);
        av_packet_move_ref(kept, m_packet);
        m_packets.push_back(kept);
    }
}

bool ChunkFile::flush()
{
    m_flushedAt = m_framesWritten;
    if (m_stream < 0 || m_unflushed.isEmpty())
        return m_stream >= 0;
    // A stream that cannot be written only costs the crash copy: the chunk itself is made from memory. What
    // did not go stays for the next flush, and a frame cut short is taken back, so that the copy on disk is
    // whole frames, up to the last that fitted.
    const bool written = writeAll(m_stream, m_unflushed.constData(), std::size_t(m_unflushed.size()));
    if (!written) {
        const int error = errno;
        if (::ftruncate(m_stream, m_streamBytes) != 0 || ::lseek(m_stream, m_streamBytes, SEEK_SET) < 0) {
            ::close(m_stream);
            m_stream = -1;
        }
        DiskWrites::failed(DiskWrites::folderOf(m_path), error);
        return false;
    }
    m_streamBytes += m_unflushed.size();
    m_unflushed.clear();
    DiskWrites::succeeded(DiskWrites::folderOf(m_path));
    // Handed to the kernel, which keeps it when the process dies. Not synced: chunk files live in a temporary
    // folder, often in memory, and a sync each second would hold up the writer's queue for nothing there.
    return true;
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
    if (!m_failed && m_encoder) {
        if (auto bytes = muxM4a(m_encoder, m_packets))
            m_m4a = std::move(*bytes);
    }
    m_complete = !m_m4a.isEmpty();
    // The .m4a on disk, once whole, is the crash copy, and the stream goes; until then the stream stays, as
    // whole frames, for a crash to leave what it holds.
    m_onDisk = m_complete && writeWholeFile(m_path, m_m4a);
    if (!m_onDisk)
        flush();
    const bool streamWhole = m_stream >= 0 && m_unflushed.isEmpty();
    release();
    if (m_onDisk || !m_complete)
        QFile::remove(streamPath(m_path));
    else if (!streamWhole)
        qWarning("A chunk's audio is in memory only: the disk took %lld bytes of its copy",
                 static_cast<long long>(m_streamBytes));
    if (!m_complete)
        QFile::remove(m_path);
    return m_complete;
}

void ChunkFile::discard()
{
    m_closed = true;
    m_complete = false;
    release();
    if (m_path.isEmpty())
        return;
    QFile::remove(streamPath(m_path));
    QFile::remove(m_path);
}

void ChunkFile::release()
{
    avcodec_free_context(&m_encoder);
    if (m_fifo)
        av_audio_fifo_free(m_fifo);
    m_fifo = nullptr;
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    freePackets(m_packets);
    m_unflushed.clear();
    if (m_stream >= 0)
        ::close(m_stream);
    m_stream = -1;
}

std::optional<RecoveredChunk> ChunkFile::recover(const QString &path, bool *refused)
{
    if (refused)
        *refused = false;
    keepFFmpegQuiet();
    QFile stream(streamPath(path));
    std::vector<QByteArray> payloads;
    if (stream.open(QIODevice::ReadOnly))
        payloads = adtsPayloads(stream.readAll());
    stream.close();
    // The first frame is the encoder's priming alone.
    if (payloads.size() < 2) {
        QFile::remove(path);
        return std::nullopt;
    }

    // The same encoder settings describe the stream as they described the chunk when it was written.
    AVCodecContext *encoder = openEncoder(defaultCoder);
    std::vector<AVPacket *> packets;
    bool built = encoder != nullptr;
    for (std::size_t i = 0; built && i < payloads.size(); ++i) {
        AVPacket *packet = av_packet_alloc();
        built = packet && av_new_packet(packet, int(payloads[i].size())) >= 0;
        if (!built) {
            av_packet_free(&packet);
            break;
        }
        std::memcpy(packet->data, payloads[i].constData(), std::size_t(payloads[i].size()));
        packet->pts = packet->dts = std::int64_t(i) * aacFrame - priming;
        packet->duration = aacFrame;
        packet->flags |= AV_PKT_FLAG_KEY;
        packets.push_back(packet);
    }
    RecoveredChunk chunk;
    chunk.frames = std::int64_t(payloads.size()) * aacFrame - priming;
    if (built)
        chunk.rms = decodedRms(encoder, packets, chunk.frames);
    const std::optional<QByteArray> bytes = built ? muxM4a(encoder, packets) : std::nullopt;
    freePackets(packets);
    avcodec_free_context(&encoder);
    if (!bytes || !writeWholeFile(path, *bytes)) {
        if (refused)
            *refused = bytes.has_value();
        QFile::remove(path);
        return std::nullopt;
    }
    syncFile(path);
    return chunk;
}

} // namespace nuvra
