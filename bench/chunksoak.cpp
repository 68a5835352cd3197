// A recording against a service that fails part of the chunk uploads: 5xx replies, dropped connections and
// 10-second stalls that end in a dropped connection. Two chunk writers share one store of kept chunks, fed
// with a tone faster than real time while the Clock runs as much faster. Prints the chunks produced against
// those the service took, the duplicates, what stayed on disk and the files left behind.
//
// usage: scripts/with-keyring build/bench/chunksoak [--minutes N] [--speed-up F] [--failures P] [--seed N]
//   (the client reads the session key from a keyring for every request)

#include "chunks/ChunkWriter.h"
#include "chunks/PendingChunks.h"
#include "common/Clock.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "service/SecretServiceBackend.h"
#include "support/FormData.h"
#include "support/LoopbackService.h"
#include "support/TestAsync.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;

namespace {

const AudioFormat speech{16000, 1, SampleType::float32, false};

// Ten buffers of 100 ms. n counts samples from the start of the recording, not of the buffer, so
// the sine runs on without jumps: in second 2, buffer 3 starts at 32000 + 4800 = 36800.
std::vector<PcmBuffer> secondOfTone(std::int64_t second, double hz)
{
    std::vector<PcmBuffer> buffers;
    for (int b = 0; b < 10; ++b) {
        PcmBuffer buffer(speech, 1600);
        for (std::int64_t i = 0; i < 1600; ++i) {
            const std::int64_t n = second * 16000 + b * 1600 + i;
            buffer.floatPlane(0)[i] = float(0.14 * std::sin(2 * M_PI * hz * double(n) / 16000));
        }
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

using Key = std::pair<std::string, std::int64_t>; // source, startMs

// Both finishes are started before either is awaited, so the two writers wind up side by side
// rather than one after the other.
QCoro::Task<> finishBoth(ChunkWriter *a, ChunkWriter *b)
{
    auto first = a->finish();
    auto second = b->finish();
    co_await std::move(first);
    co_await std::move(second);
}

int filesUnder(const QString &root)
{
    int n = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

// Waits while still handling events, which the timer and other work on the main thread depend on.
// There is no time limit: it returns only once until holds.
void spin(const std::function<bool()> &until)
{
    while (!until())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    double minutes = 10, speedUp = 20, failures = 0.3;
    unsigned seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--minutes"))
            minutes = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--speed-up"))
            speedUp = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--failures"))
            failures = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seed"))
            seed = unsigned(std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: %s [--minutes N] [--speed-up F] [--failures P] [--seed N]\n",
                         argv[0]);
            return 2;
        }
    }
    // Ten seconds of the Clock in real time: 500 ms at the default speed-up of 20.
    const auto stall = std::chrono::milliseconds(std::int64_t(10000 / speedUp));

    LoopbackService service;
    std::mutex mutex;
    // The seed fixes the sequence of draws, but which request gets which draw depends on the order
    // of arrival, so runs with one seed can differ.
    std::mt19937 random(seed);
    std::map<Key, int> taken;            // guarded by mutex: how often the service stored each chunk
    std::map<std::string, int> outcomes; // guarded by mutex
    service.setFallback([&](const RecordedRequest &request) {
        const auto parts = parseFormData(request);
        std::lock_guard lock(mutex);
        if (!parts)
            return ScriptedReply::json(400, "{}");
        const Key key{parts->at("source").data, std::stoll(parts->at("startMs").data)};
        // One draw picks the outcome from equal slices. With failures at 0.3, share is 0.1: below
        // 0.1 a 503, up to 0.2 a drop, up to 0.3 a stall, above that a 200.
        const double r = std::uniform_real_distribution<>(0, 1)(random);
        const double share = failures / 3;
        if (r < share) {
            ++outcomes["503"];
            return ScriptedReply::json(503, "{}");
        }
        if (r < 2 * share) {
            // Half the drops lose the request, half lose only the answer to a stored chunk.
            ++outcomes["dropped"];
            // The lower half of the slice, 0.1 to 0.15 at the default, counts as stored although
            // the client gets no answer. A resend of such a chunk shows up as a duplicate.
            if (r < 1.5 * share)
                ++taken[key];
            return ScriptedReply::dropped();
        }
        if (r < 3 * share) {
            ++outcomes["stalled 10 s, then dropped"];
            ++taken[key];
            ScriptedReply reply = ScriptedReply::dropped();
            reply.delay = stall;
            return reply;
        }
        ++outcomes["200"];
        ++taken[key];
        return ScriptedReply::json(200, "{}");
    });

    CredentialStore store(std::make_unique<SecretServiceBackend>(), QString());
    APIClient client(service.baseUrl(), store);
    QTemporaryDir temp, cache;
    Clock::setSpeedUp(speedUp);

    // Shared by both writers and held here too, so the kept chunks can still be read after finish.
    auto kept = std::make_shared<PendingChunks>(cache.path(), "soak");
    auto mic = std::make_unique<ChunkWriter>(client, temp.path());
    auto tab = std::make_unique<ChunkWriter>(client, temp.path());
    mic->start("soak", "mic", {}, kept);
    tab->start("soak", "tab", {}, kept);

    // Which chunks were kept on disk at some moment, looked at every few milliseconds.
    std::set<Key> everKept;
    // The timer fires only while the main thread handles events, and a chunk kept for less than
    // the interval can slip between two looks, so everKept is a lower bound.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (const auto &c : kept->chunks())
            everKept.insert({c.source.toStdString(), c.startMs});
    });
    watch.start(5);

    const std::int64_t seconds = std::llround(minutes * 60);
    QElapsedTimer elapsed;
    elapsed.start();
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic_bool fed = false;
    std::thread feeder([&] {
        for (std::int64_t s = 0; s < seconds; ++s) {
            for (const auto &b : secondOfTone(s, 440))
                mic->append(b);
            for (const auto &b : secondOfTone(s, 330))
                tab->append(b);
            // Sleeps until a point counted from t0, so time spent on one second does not push back
            // the rest: at a speed-up of 20, second 0 ends at 50 ms and second 1 at 100 ms.
            std::this_thread::sleep_until(t0 + std::chrono::duration<double>((s + 1) / speedUp));
        }
        fed = true;
    });
    spin([&] { return fed.load(); });
    feeder.join();
    const double fedAt = double(elapsed.elapsed()) / 1000;
    const bool finished = await(finishBoth(mic.get(), tab.get()), std::chrono::minutes(10));
    const double finishedAt = double(elapsed.elapsed()) / 1000;
    watch.stop();
    // Taken before the wait below: a pass that is still sending can shrink the store after finish
    // has returned.
    const auto keptAfterFinish = kept->chunks().size();
    spin([&] { return !kept->isSending(); });
    std::set<Key> stillKept;
    for (const auto &c : kept->chunks())
        stillKept.insert({c.source.toStdString(), c.startMs});
    // The store has to be read before this point. Destroying the writers here also means that the
    // count of leftover files at the end is taken after them.
    mic.reset();
    tab.reset();
    kept.reset();

    // The chunks the writers cut: 6 s, then 12 s each, then what was left.
    std::set<Key> produced;
    // Starts run 0, 6000, 18000, 30000 and so on in ms: ten minutes give 51 chunks a source, 102
    // in all. They must match the startMs the requests carry, since the lookups below go by source
    // and start.
    for (const char *source : {"mic", "tab"})
        for (std::int64_t start = 0; start < seconds * 1000; start += start == 0 ? 6000 : 12000)
            produced.insert({source, start});

    // The service still exists, so its handler could touch taken and outcomes during the count.
    std::lock_guard lock(mutex);
    int distinct = 0, duplicates = 0, missing = 0, lost = 0;
    for (const auto &key : produced) {
        const auto it = taken.find(key);
        if (it == taken.end()) {
            ++missing;
            // A chunk is lost when the service did not store it and it is not on disk either.
            // Missing ones still kept make up the difference, missing - lost.
            lost += stillKept.count(key) ? 0 : 1;
            continue;
        }
        ++distinct;
        // The first copy is the wanted one: a chunk stored three times adds two duplicates.
        duplicates += it->second - 1;
    }
    int requests = 0;
    std::printf(
        "recording: %.0f simulated minutes, 2 sources, Clock sped up %.0fx; %.0f %% of requests failing\n",
        minutes, speedUp, failures * 100);
    std::printf("fed in %.1f s, finish returned %s after %.1f s more (%.0f s of the Clock)\n", fedAt,
                finished ? "normally" : "NOT", finishedAt - fedAt, (finishedAt - fedAt) * speedUp);
    std::printf("requests:");
    for (const auto &[what, n] : outcomes) {
        std::printf(" %s %d;", what.c_str(), n);
        requests += n;
    }
    std::printf(" total %d\n", requests);
    std::printf("chunks produced: %zu\n", produced.size());
    std::printf("chunks received: %d distinct, %d duplicates, %d missing (%d of them kept for the next "
                "launch, %d lost)\n",
                distinct, duplicates, missing, missing - lost, lost);
    std::printf("kept on disk at some moment: %zu\n", everKept.size());
    std::printf("kept on disk when finish returned: %zu; once the last pass ended: %zu\n", keptAfterFinish,
                stillKept.size());
    std::printf("chunk files left in the temporary directory: %d\n", filesUnder(temp.path()));
    return 0;
}
