#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct AVAudioFifo;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace nuvra {

// How the AAC encoder searches for its quantisation.
enum class AacCoder {
    twoloop, // FFmpeg's default
    fast,    // FFmpeg's quick search
};

// What a chunk cut short by a crash still holds, once finished.
struct RecoveredChunk
{
    std::int64_t frames = 0; // at 16 kHz
    double rms = 0;          // of the decoded audio
};

// One chunk of recorded audio on disk: AAC-LC, 16000 Hz, mono, 32000 bit/s, in an MPEG-4 audio (.m4a)
// container. It takes 16 kHz mono float samples and holds them until the encoder has a whole frame. Used
// from one thread at a time.
//
// While the chunk is written, its encoded audio also goes to a stream beside it (streamPath: ADTS frames, the
// one AAC layout that needs no index), written out about once a second, so that a crash or a kill leaves
// a readable file up to its last flush. The .m4a itself is made at close, from the same packets, so a chunk
// that closes normally is exactly what it always was; recover() makes the same layout from what a crash left.
class ChunkFile
{
public:
    static constexpr int sampleRate = 16000;
    static constexpr int bitRate = 32000;
    // A third of the default coder's CPU, with no loss in the speech bands (bench/chunkquality).
    static constexpr AacCoder defaultCoder = AacCoder::fast;
    // Audio written between two flushes of the stream: at most this much (plus the encoder's delay of about
    // two AAC frames) is lost when the program dies.
    static constexpr std::int64_t flushFrames = sampleRate;

    // Null when the encoder or the files cannot be set up; nothing is left on disk then. Both files are the
    // user's alone (0600).
    static std::unique_ptr<ChunkFile> create(const QString &path, AacCoder coder = defaultCoder);
    ~ChunkFile();

    ChunkFile(const ChunkFile &) = delete;
    ChunkFile &operator=(const ChunkFile &) = delete;

    // Where the audio of the chunk at path goes while it is written.
    static QString streamPath(const QString &path);

    const QString &path() const { return m_path; }
    std::int64_t framesWritten() const { return m_framesWritten; }

    // Appends samples at the end of the chunk. False when the file is closed or encoding or writing failed.
    bool write(const float *samples, std::int64_t frames);
    // Hands the encoded audio to the stream on disk now (write does so every flushFrames). False when the
    // stream cannot be written.
    bool flush();
    // Encodes what is still held and makes the .m4a, in memory (m4a()) and at path; then the stream goes.
    // True when the chunk is complete, also when the disk would not take the file (onDisk() is false then,
    // and the stream stays as far as the disk took it, as a crash would leave it); a second call answers as
    // the first did.
    bool close();
    // After close: the whole .m4a, and whether it is at path too.
    const QByteArray &m4a() const { return m_m4a; }
    bool onDisk() const { return m_onDisk; }
    // Ends the chunk without finishing it: both files are removed.
    void discard();

    // Turns the stream a crash left beside path into the finished .m4a at path (0600), holding every whole
    // AAC frame the stream has. The stream stays until the caller removes it, so a crash during recovery
    // loses nothing. Absent, with no .m4a left, when there is no stream or it holds no audio.
    // refused, when given, tells whether the stream held audio but the disk would not take the .m4a: the
    // stream is then worth keeping for a later try.
    static std::optional<RecoveredChunk> recover(const QString &path, bool *refused = nullptr);

private:
    explicit ChunkFile(const QString &path);
    bool open(AacCoder coder);
    bool encodeFrame(int frames);
    bool sendToEncoder(AVFrame *frame);
    void release();

    QString m_path;
    AVCodecContext *m_encoder = nullptr;
    AVAudioFifo *m_fifo = nullptr;
    AVFrame *m_frame = nullptr;
    AVPacket *m_packet = nullptr;
    std::vector<AVPacket *> m_packets; // every packet of the chunk so far, for the .m4a
    int m_stream = -1;                 // the stream's file descriptor
    QByteArray m_unflushed;            // ADTS frames not yet on disk
    qint64 m_streamBytes = 0;          // what the stream holds on disk, whole frames
    QByteArray m_m4a;
    bool m_onDisk = false;
    std::int64_t m_flushedAt = 0;      // m_framesWritten at the last flush
    std::int64_t m_framesWritten = 0;
    std::int64_t m_nextPts = 0; // in samples from the start of this file
    bool m_failed = false;
    bool m_closed = false;
    bool m_complete = false;
};

} // namespace nuvra
