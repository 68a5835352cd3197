#pragma once

#include <QString>

#include <cstdint>
#include <memory>

struct AVAudioFifo;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;

namespace nuvra {

// How the AAC encoder searches for its quantisation.
enum class AacCoder {
    twoloop, // FFmpeg's default
    fast,    // FFmpeg's quick search
};

// One chunk of recorded audio on disk: AAC-LC, 16000 Hz, mono, 32000 bit/s, in an MPEG-4 audio (.m4a)
// container. It takes 16 kHz mono float samples and holds them until the encoder has a whole frame. Used
// from one thread at a time.
class ChunkFile
{
public:
    static constexpr int sampleRate = 16000;
    static constexpr int bitRate = 32000;
    // A third of the default coder's CPU, with no loss in the speech bands (bench/chunkquality).
    static constexpr AacCoder defaultCoder = AacCoder::fast;

    // Null when the encoder or the file cannot be set up; nothing is left on disk then. The file is readable
    // and writable by the user alone.
    static std::unique_ptr<ChunkFile> create(const QString &path, AacCoder coder = defaultCoder);
    ~ChunkFile();

    ChunkFile(const ChunkFile &) = delete;
    ChunkFile &operator=(const ChunkFile &) = delete;

    const QString &path() const { return m_path; }
    std::int64_t framesWritten() const { return m_framesWritten; }

    // Appends samples at the end of the chunk. False when the file is closed or encoding or writing failed.
    bool write(const float *samples, std::int64_t frames);
    // Encodes what is still held, finishes the container and releases the encoder. True when the file is
    // complete; a second call answers as the first did.
    bool close();

private:
    explicit ChunkFile(const QString &path);
    bool open(AacCoder coder);
    bool encodeFrame(int frames);
    bool sendToEncoder(AVFrame *frame);
    void release();

    QString m_path;
    AVFormatContext *m_format = nullptr;
    AVCodecContext *m_encoder = nullptr;
    AVAudioFifo *m_fifo = nullptr;
    AVFrame *m_frame = nullptr;
    AVPacket *m_packet = nullptr;
    std::int64_t m_framesWritten = 0;
    std::int64_t m_nextPts = 0; // in samples from the start of this file
    bool m_created = false;     // the file exists on disk
    bool m_headerWritten = false;
    bool m_failed = false;
    bool m_closed = false;
    bool m_complete = false;
};

} // namespace nuvra
