// Feeds raw PCM through the chunk writer's converter and chunk files, cutting chunks as the writer does, and
// reports the CPU time spent, split into resampling and encoding.

#include "audio/AudioConverter.h"
#include "chunks/ChunkFile.h"

#include <QCoreApplication>
#include <QDir>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>

using namespace nuvra;

namespace {

// At 16 kHz these are 6 s and 12 s. They count converted frames, so the same limits serve whatever
// the input's rate is.
constexpr std::int64_t firstChunkFrames = 96000;
constexpr std::int64_t chunkFrames = 192000;

// Reads the CPU clock of the calling thread alone. Work done on another thread would not show in
// the totals built from it, though getrusage in main would count it.
double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

int usage(const char *program)
{
    std::fprintf(
        stderr,
        "usage: %s --in FILE --rate N --channels N --format f32|s16 --frames N --out DIR\n"
        "          [--coder fast|twoloop] [--single] [--reference FILE] [--pace MS]\n"
        "  --single      one file for the whole input instead of 6 s + 12 s chunks\n"
        "  --reference   also write the converted 16 kHz mono float samples there\n"
        "  --pace MS     as a capture delivers: MS of audio at a time, then a pause of MS (real time)\n",
        program);
    return 2;
}

// Adds the CPU time of what runs in between to a total.
class CpuMeter
{
public:
    // Takes its first reading here and adds the difference on leaving the scope. The total is held
    // by reference, so it must outlive the meter, and two meters on one total must not overlap or
    // the time counts twice.
    explicit CpuMeter(double &total) : m_total(total), m_start(threadCpuSeconds()) {}
    ~CpuMeter() { m_total += threadCpuSeconds() - m_start; }

private:
    double &m_total;
    double m_start;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--single") {
            options.insert_or_assign(key, std::string("1"));
        } else if (key.rfind("--", 0) == 0 && i + 1 < argc) {
            options.insert_or_assign(key, std::string(argv[++i]));
        } else {
            return usage(argv[0]);
        }
    }
    for (const char *required : {"--in", "--rate", "--channels", "--format", "--frames", "--out"}) {
        if (!options.count(required))
            return usage(argv[0]);
    }
    const std::string format = options["--format"];
    const std::string coderName = options.count("--coder") ? options["--coder"] : "fast";
    if ((format != "f32" && format != "s16") || (coderName != "fast" && coderName != "twoloop"))
        return usage(argv[0]);
    const AudioFormat input{std::stoi(options["--rate"]), std::stoi(options["--channels"]),
                            format == "f32" ? SampleType::float32 : SampleType::int16, true};
    const std::int64_t bufferFrames = std::stoll(options["--frames"]);
    const AacCoder coder = coderName == "fast" ? AacCoder::fast : AacCoder::twoloop;
    const bool single = options.count("--single") > 0;
    const int paceMs = options.count("--pace") ? std::stoi(options["--pace"]) : 0;
    const std::int64_t paceFrames = std::int64_t(paceMs) * input.sampleRate / 1000;
    std::int64_t sincePause = 0;
    const QDir out(QString::fromStdString(options["--out"]));
    if (!input.isValid() || bufferFrames <= 0 || !out.exists())
        return usage(argv[0]);

    std::FILE *in = std::fopen(options["--in"].c_str(), "rb");
    if (!in) {
        std::perror(options["--in"].c_str());
        return 1;
    }
    std::FILE *reference = nullptr;
    if (options.count("--reference") && !(reference = std::fopen(options["--reference"].c_str(), "wb"))) {
        std::perror(options["--reference"].c_str());
        return 1;
    }

    double resampling = 0;
    double encoding = 0;
    SourceConverter converter(chunkAudioFormat);
    std::unique_ptr<ChunkFile> file;
    std::int64_t inputFrames = 0;
    std::int64_t totalFrames = 0;
    std::int64_t chunkStart = 0;
    std::int64_t framesInFile = 0;
    int files = 0;
    bool failed = false;

    const auto openChunk = [&] {
        CpuMeter meter(encoding);
        const QString name = QString("mic-%1.m4a").arg(chunkStart * 1000 / chunkAudioFormat.sampleRate);
        file = ChunkFile::create(out.filePath(name), coder);
        failed = failed || !file;
        framesInFile = 0;
        ++files;
    };
    const auto closeChunk = [&] {
        CpuMeter meter(encoding);
        failed = failed || !file || !file->close();
        file.reset();
    };

    openChunk();
    PcmBuffer buffer(input, bufferFrames);
    for (;;) {
        const std::size_t frameBytes = static_cast<std::size_t>(input.channels * input.bytesPerSample());
        const std::size_t got =
            std::fread(buffer.plane(0), frameBytes, static_cast<std::size_t>(bufferFrames), in);
        if (got == 0)
            break;
        if (got < static_cast<std::size_t>(bufferFrames)) {
            PcmBuffer last(input, static_cast<std::int64_t>(got));
            std::memcpy(last.plane(0), buffer.plane(0), last.planeBytes());
            buffer = std::move(last);
        }
        inputFrames += static_cast<std::int64_t>(got);
        // Between batches the thread sleeps, as a writer fed by a capture does, and its caches go cold.
        sincePause += static_cast<std::int64_t>(got);
        if (paceFrames > 0 && sincePause >= paceFrames) {
            sincePause -= paceFrames;
            std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
        }

        PcmBuffer converted;
        {
            CpuMeter meter(resampling);
            converted = converter.convert(buffer);
        }
        if (converted.isEmpty())
            continue;
        if (reference)
            std::fwrite(converted.plane(0), 1, converted.planeBytes(), reference);
        {
            CpuMeter meter(encoding);
            failed = failed || !file || !file->write(converted.floatPlane(0), converted.frames());
        }
        framesInFile += converted.frames();
        totalFrames += converted.frames();
        const std::int64_t limit = chunkStart == 0 ? firstChunkFrames : chunkFrames;
        if (!single && framesInFile >= limit) {
            closeChunk();
            chunkStart = totalFrames;
            openChunk();
        }
    }
    closeChunk();
    std::fclose(in);
    if (reference)
        std::fclose(reference);

    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const double user = seconds(self.ru_utime);
    const double system = seconds(self.ru_stime);
    const double cpu = user + system;
    const double audioSeconds = static_cast<double>(inputFrames) / input.sampleRate;
    std::printf("audio_s=%.3f\n", audioSeconds);
    std::printf("files=%d\n", files);
    std::printf("frames_16k=%lld\n", static_cast<long long>(totalFrames));
    std::printf("coder=%s\n", coderName.c_str());
    std::printf("cpu_s=%.3f\n", cpu);
    std::printf("user_s=%.3f\n", user);
    std::printf("sys_s=%.3f\n", system);
    std::printf("resampling_s=%.3f\n", resampling);
    std::printf("encoding_s=%.3f\n", encoding);
    std::printf("resampling_share=%.1f%%\n", cpu > 0 ? 100 * resampling / cpu : 0);
    std::printf("encoding_share=%.1f%%\n", cpu > 0 ? 100 * encoding / cpu : 0);
    std::printf("core_per_source=%.3f%%\n", audioSeconds > 0 ? 100 * cpu / audioSeconds : 0);
    if (failed) {
        std::fprintf(stderr, "a chunk could not be written\n");
        return 1;
    }
    return 0;
}
