#include "speech/SpeechEngine.h"

#include "audio/AudioLog.h"
#include "speech/WhisperDecoding.h"
#include "speech/WhisperModel.h"
#include "speech/WhisperNetwork.h"
#include "speech/WhisperTranscriber.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <pthread.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace nuvra {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Below capture, the echo canceller and the GUI, which must never wait for inference. Linux gives each
// thread its own nice value.
void lowerThisThreadsPriority()
{
#if defined(__linux__)
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
#elif defined(__APPLE__)
    pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#endif
}

std::mutex g_threadsMutex;
std::condition_variable g_threadsEnded;
int g_threads = 0; // guarded by g_threadsMutex

std::mutex g_hookMutex;
std::function<void()> g_beforeDecodeHook; // guarded by g_hookMutex

void runBeforeDecodeHook()
{
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hookMutex);
        hook = g_beforeDecodeHook;
    }
    if (hook)
        hook();
}

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

} // namespace

struct Job
{
    bool isFinal = false;
    std::int64_t startSample = 0;
    std::vector<float> audio;
    std::uint64_t order = 0; // hand-in order over all lanes
};

struct SpeechEngine::Lane::State
{
    std::string name;
    // Guarded by the engine's mutex.
    std::deque<Job> finals;
    std::optional<Job> provisional;
    bool busy = false; // a thread decodes one of its jobs: the next waits, so that results stay in order
    bool busyWithProvisional = false;
    // Set to end the stretch being decoded at its next token: a final came while provisional text was being
    // decoded (that text is out of date, and the final should not wait for it), or nobody listens any more.
    std::atomic_bool stopDecoding = false;
    bool closed = false;

    // Held while a result goes out, so that close() returning means no listener runs any more.
    std::mutex deliveryMutex;
    Listener listener; // guarded by deliveryMutex
};

struct SpeechEngine::Impl
{
    std::shared_ptr<const WhisperModel> model;
    SpeechEngineOptions options;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::shared_ptr<Lane::State>> lanes; // open ones
    bool ending = false;
    std::uint64_t nextOrder = 0;
    double backlogSeconds = 0;
    Stats counters;
    std::atomic<std::uint64_t> steps = 0; // counted by the threads as they decode, without the mutex
    // Decoding time per second of audio, as measured: what a provisional pass is expected to cost.
    double costPerAudioSecond = 0;
    // When each thread's jobs ran, for the budget: ended ones, and the one running now per thread.
    std::deque<std::pair<SteadyClock::time_point, SteadyClock::time_point>> busySpans;
    std::vector<std::optional<SteadyClock::time_point>> runningSince;

    double busyShare(SteadyClock::time_point now) const;
    void forgetOldSpans(SteadyClock::time_point now);
    // The next job a thread may take, and its lane; a provisional that the budget holds back stays waiting.
    std::optional<std::pair<std::shared_ptr<Lane::State>, Job>> takeJob(SteadyClock::time_point now);
    void enqueue(const std::shared_ptr<Lane::State> &lane, Job job);
    void run(std::size_t thread);
};

double SpeechEngine::Impl::busyShare(SteadyClock::time_point now) const
{
    const auto since = now - options.budgetWindow;
    double busy = 0;
    for (const auto &[from, to] : busySpans)
        busy += std::chrono::duration<double>(to - std::max(from, since)).count();
    for (const auto &from : runningSince)
        if (from)
            busy += std::chrono::duration<double>(now - std::max(*from, since)).count();
    return std::max(0.0, busy) / std::chrono::duration<double>(options.budgetWindow).count();
}

void SpeechEngine::Impl::forgetOldSpans(SteadyClock::time_point now)
{
    while (!busySpans.empty() && busySpans.front().second < now - options.budgetWindow)
        busySpans.pop_front();
}

std::optional<std::pair<std::shared_ptr<SpeechEngine::Lane::State>, Job>>
SpeechEngine::Impl::takeJob(SteadyClock::time_point now)
{
    std::shared_ptr<Lane::State> pick;
    bool finalsWait = false;
    for (const auto &lane : lanes) {
        if (lane->finals.empty())
            continue;
        finalsWait = true;
        if (!lane->busy && (!pick || lane->finals.front().order < pick->finals.front().order))
            pick = lane;
    }
    if (pick) {
        Job job = std::move(pick->finals.front());
        pick->finals.pop_front();
        backlogSeconds -= double(job.audio.size()) / WhisperTranscriber::sampleRate;
        if (pick->finals.empty() && backlogSeconds < 1e-6)
            backlogSeconds = 0;
        return std::pair{pick, std::move(job)};
    }
    // Provisional text only while no final waits and inference keeps within its budget, counting what the
    // pass itself is expected to take: a long stretch's pass costs seconds, and one started just under the
    // budget would take the machine well past it.
    if (finalsWait)
        return std::nullopt;
    const double window = std::chrono::duration<double>(options.budgetWindow).count();
    const double share = busyShare(now);
    for (const auto &lane : lanes) {
        if (lane->busy || !lane->provisional ||
            (pick && lane->provisional->order >= pick->provisional->order))
            continue;
        const double expected =
            costPerAudioSecond * double(lane->provisional->audio.size()) / WhisperTranscriber::sampleRate;
        if (share + expected / window < options.provisionalBudget)
            pick = lane;
    }
    if (!pick)
        return std::nullopt;
    Job job = std::move(*pick->provisional);
    pick->provisional.reset();
    return std::pair{pick, std::move(job)};
}

void SpeechEngine::Impl::enqueue(const std::shared_ptr<Lane::State> &lane, Job job)
{
    {
        std::lock_guard lock(mutex);
        if (lane->closed || ending)
            return;
        job.order = nextOrder++;
        if (job.isFinal) {
            if (lane->provisional) {
                lane->provisional.reset();
                ++counters.provisionalsSkipped;
            }
            if (lane->busyWithProvisional)
                lane->stopDecoding = true;
            const double seconds = double(job.audio.size()) / WhisperTranscriber::sampleRate;
            if (backlogSeconds + seconds > options.backlogBoundSeconds) {
                ++counters.finalsRefused;
                qCWarning(audioLog,
                          "%s: speech recognition is %.0f s behind, over its bound of %.0f s: a stretch of "
                          "%.1f s is left without text",
                          lane->name.c_str(), backlogSeconds, options.backlogBoundSeconds, seconds);
                return;
            }
            backlogSeconds += seconds;
            lane->finals.push_back(std::move(job));
            std::size_t waiting = 0;
            for (const auto &other : lanes)
                waiting += other->finals.size();
            // Usually nothing waits: a line only when the machine falls behind.
            if (waiting > 1 || backlogSeconds > 30)
                qCInfo(audioLog, "%s: speech recognition backlog: %zu stretch(es), %.1f s of audio",
                       lane->name.c_str(), waiting, backlogSeconds);
        } else {
            if (lane->provisional)
                ++counters.provisionalsSkipped;
            lane->provisional = std::move(job);
        }
    }
    wake.notify_one();
}

void SpeechEngine::Impl::run(std::size_t thread)
{
    lowerThisThreadsPriority();
    std::optional<WhisperTranscriber> transcriber;
    TranscriptionOptions finalOptions;
    finalOptions.shortenedWindow = true;
    // Two hotter tries instead of five, and only for a text that loops, not one the model doubts: each try is
    // a whole decoding, and on two cores the full ladder put the 95th percentile of a final line past 3 s and
    // two sources speaking without a break past 60 % of a core.
    finalOptions.decoding.temperatures = {0.f, 0.4f, 0.8f};
    finalOptions.decoding.retryWhenDoubtful = false;
    // Provisional text is replaced within a second: one greedy pass, no second try at a higher temperature.
    TranscriptionOptions provisionalOptions = finalOptions;
    provisionalOptions.decoding.temperatures = {0.f};
    finalOptions.decoding.steps = &steps;
    provisionalOptions.decoding.steps = &steps;

    std::unique_lock lock(mutex);
    for (;;) {
        if (ending)
            return;
        const auto now = SteadyClock::now();
        forgetOldSpans(now);
        auto taken = takeJob(now);
        if (!taken) {
            if (lanes.empty() && transcriber) {
                // Between recordings the working buffers go, back to the system too (this thread's allocator
                // would keep them); the weights stay mapped.
                lock.unlock();
                transcriber.reset();
#if defined(__GLIBC__)
                malloc_trim(0);
#endif
                lock.lock();
                continue;
            }
            // A provisional held back by the budget is looked at again when the budget may allow it.
            const bool heldBack = std::any_of(lanes.begin(), lanes.end(), [](const auto &lane) {
                return lane->provisional.has_value() && !lane->busy;
            });
            if (heldBack)
                wake.wait_for(lock, std::chrono::milliseconds(200));
            else
                wake.wait(lock);
            continue;
        }
        auto &[lane, job] = *taken;
        lane->busy = true;
        lane->busyWithProvisional = !job.isFinal;
        lane->stopDecoding = false;
        runningSince[thread] = now;
        lock.unlock();

        runBeforeDecodeHook();
        if (!transcriber)
            transcriber.emplace(model);
        finalOptions.decoding.cancelled = &lane->stopDecoding;
        provisionalOptions.decoding.cancelled = &lane->stopDecoding;
        const Transcript transcript =
            transcriber->transcribe(job.audio, job.isFinal ? finalOptions : provisionalOptions);
        SpeechText result{job.isFinal, job.startSample, trimmed(transcript.text())};
        // A provisional pass that loops ("mais mais mais…") would only flash on screen: the last one stays.
        const bool loops =
            !job.isFinal && compressionRatio(result.text) > provisionalOptions.decoding.compressionRatioLimit;
        const bool cancelled = lane->stopDecoding;
        if (!loops && !cancelled) {
            std::lock_guard delivery(lane->deliveryMutex);
            if (lane->listener)
                lane->listener(result);
        }

        lock.lock();
        lane->busy = false;
        lane->busyWithProvisional = false;
        const auto ended = SteadyClock::now();
        busySpans.emplace_back(*runningSince[thread], ended);
        const double took = std::chrono::duration<double>(ended - *runningSince[thread]).count();
        (job.isFinal ? counters.finalSeconds : counters.provisionalSeconds) += took;
        const double audioSeconds = double(job.audio.size()) / WhisperTranscriber::sampleRate;
        if (audioSeconds > 0.5 && !cancelled)
            costPerAudioSecond = costPerAudioSecond == 0
                                     ? took / audioSeconds
                                     : 0.8 * costPerAudioSecond + 0.2 * took / audioSeconds;
        runningSince[thread].reset();
        ++counters.decoded;
        // Another thread may now take this lane's next job.
        wake.notify_all();
    }
}

std::shared_ptr<SpeechEngine> SpeechEngine::start(std::shared_ptr<const WhisperModel> model,
                                                  const SpeechEngineOptions &options)
{
    auto impl = std::make_shared<Impl>();
    impl->model = std::move(model);
    impl->options = options;
    const int threads = std::clamp(options.threads, 1, 8);
    impl->runningSince.resize(std::size_t(threads));
    // Each thread's products on its own core: the library's threads would fight ours for the same two.
    setInferenceThreads(1);
    for (int i = 0; i < threads; ++i) {
        {
            std::lock_guard lock(g_threadsMutex);
            ++g_threads;
        }
        std::thread([impl, i]() mutable {
            pthread_setname_np(pthread_self(), "nuvra.speech");
            impl->run(std::size_t(i));
            impl.reset();
            std::lock_guard lock(g_threadsMutex);
            --g_threads;
            g_threadsEnded.notify_all();
        }).detach();
    }
    return std::shared_ptr<SpeechEngine>(new SpeechEngine(std::move(impl)));
}

SpeechEngine::SpeechEngine(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

SpeechEngine::~SpeechEngine()
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->ending = true;
        for (const auto &lane : m_impl->lanes)
            lane->stopDecoding = true;
    }
    m_impl->wake.notify_all();
}

std::shared_ptr<SpeechEngine::Lane> SpeechEngine::openLane(std::string name, Listener listener)
{
    auto state = std::make_shared<Lane::State>();
    state->name = std::move(name);
    state->listener = std::move(listener);
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->lanes.push_back(state);
    }
    return std::shared_ptr<Lane>(new Lane(m_impl, std::move(state)));
}

const WhisperModel &SpeechEngine::model() const
{
    return *m_impl->model;
}

bool SpeechEngine::waitForThreadsToEnd(std::chrono::milliseconds bound)
{
    std::unique_lock lock(g_threadsMutex);
    return g_threadsEnded.wait_for(lock, bound, [] { return g_threads == 0; });
}

void SpeechEngine::setBeforeDecodeHook(std::function<void()> hook)
{
    std::lock_guard lock(g_hookMutex);
    g_beforeDecodeHook = std::move(hook);
}

SpeechEngine::Stats SpeechEngine::stats() const
{
    std::lock_guard lock(m_impl->mutex);
    Stats stats = m_impl->counters;
    for (const auto &lane : m_impl->lanes)
        stats.finalsWaiting += lane->finals.size();
    stats.backlogSeconds = m_impl->backlogSeconds;
    stats.busyShare = m_impl->busyShare(SteadyClock::now());
    stats.steps = m_impl->steps.load(std::memory_order_relaxed);
    return stats;
}

SpeechEngine::Lane::Lane(std::shared_ptr<Impl> engine, std::shared_ptr<State> state)
    : m_engine(std::move(engine)), m_state(std::move(state))
{}

SpeechEngine::Lane::~Lane()
{
    close();
}

void SpeechEngine::Lane::provisional(std::int64_t startSample, std::span<const float> audio)
{
    m_engine->enqueue(m_state, Job{false, startSample, {audio.begin(), audio.end()}});
}

void SpeechEngine::Lane::final(std::int64_t startSample, std::span<const float> audio)
{
    m_engine->enqueue(m_state, Job{true, startSample, {audio.begin(), audio.end()}});
}

bool SpeechEngine::Lane::idle() const
{
    std::lock_guard lock(m_engine->mutex);
    return !m_state->busy && m_state->finals.empty() && !m_state->provisional;
}

void SpeechEngine::Lane::close()
{
    {
        std::lock_guard lock(m_engine->mutex);
        if (m_state->closed)
            return;
        m_state->closed = true;
        m_state->stopDecoding = true;
        for (const Job &job : m_state->finals)
            m_engine->backlogSeconds -= double(job.audio.size()) / WhisperTranscriber::sampleRate;
        m_engine->backlogSeconds = std::max(0.0, m_engine->backlogSeconds);
        m_state->finals.clear();
        m_state->provisional.reset();
        std::erase(m_engine->lanes, m_state);
    }
    // A thread finishing this lane's job cannot be inside the listener once this is taken.
    std::lock_guard delivery(m_state->deliveryMutex);
    m_state->listener = nullptr;
    m_engine->wake.notify_all();
}

} // namespace nuvra
