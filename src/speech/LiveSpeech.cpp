#include "speech/LiveSpeech.h"

#include "audio/AudioConverter.h"
#include "common/Clock.h"
#include "speech/SphinxDecoder.h"
#include "speech/SphinxModel.h"

#include <QCoroFuture>
#include <QPromise>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>

namespace nuvra {

namespace {

std::atomic<int> g_runningThreads{0};
std::mutex g_hookMutex;
std::function<void()> g_beforeFinishHook; // guarded by g_hookMutex

void runBeforeFinishHook()
{
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hookMutex);
        hook = g_beforeFinishHook;
    }
    if (hook)
        hook();
}

} // namespace

struct LiveSpeech::Session
{
    // The input, between the delivery thread, the GUI thread and the recognizer's thread.
    std::mutex inputMutex;
    std::condition_variable inputReady;
    std::optional<SourceConverter> converter; // guarded by inputMutex; set while running
    std::deque<PcmBuffer> queue;              // guarded by inputMutex; converted, waiting to be decoded
    bool inputEnded = false;                  // guarded by inputMutex

    // The results, between the recognizer's thread and the GUI thread.
    std::mutex deliveryMutex;
    OnText onText;                      // guarded by deliveryMutex
    bool cutOff = false;                // guarded by deliveryMutex; no result goes out any more
    bool doneReported = false;          // guarded by deliveryMutex
    QPromise<void> done;                // guarded by deliveryMutex; what stop() waits for
    std::atomic_bool abandoned = false; // the recognizer's thread may skip what is left
    std::atomic<std::uint64_t> decoded = 0; // pieces decoded so far: how the stop guard sees progress

    std::thread thread; // GUI thread

    void deliver(const SpeechResult &result)
    {
        std::lock_guard lock(deliveryMutex);
        if (!cutOff && onText)
            onText(QString::fromStdString(result.text), result.isFinal, result.start);
    }

    void endInput()
    {
        {
            std::lock_guard lock(inputMutex);
            converter.reset();
            inputEnded = true;
        }
        inputReady.notify_one();
    }

    // From the recognizer's thread when it is through, or from the stop guard: whichever comes first ends
    // stop.
    void reportDone(bool cut)
    {
        std::lock_guard lock(deliveryMutex);
        if (cut) {
            cutOff = true;
            onText = nullptr;
            abandoned = true;
        }
        if (!doneReported) {
            doneReported = true;
            done.finish();
        }
    }

    void recognize(const SphinxModel &model, const std::shared_ptr<QPromise<bool>> &loaded);
};

void LiveSpeech::Session::recognize(const SphinxModel &model, const std::shared_ptr<QPromise<bool>> &loaded)
{
    std::unique_ptr<SphinxDecoder> decoder;
    if (sphinxModelLoadsSafely(model))
        decoder = SphinxDecoder::create(model);
    loaded->addResult(decoder != nullptr);
    loaded->finish();
    if (!decoder)
        return;

    const auto onResult = [this](SpeechResult result) { deliver(result); };
    for (;;) {
        std::deque<PcmBuffer> pieces;
        bool ended = false;
        {
            std::unique_lock lock(inputMutex);
            inputReady.wait(lock, [this] { return inputEnded || !queue.empty(); });
            pieces.swap(queue);
            ended = inputEnded;
        }
        for (const PcmBuffer &piece : pieces) {
            if (abandoned)
                break;
            decoder->process(piece.int16Plane(0), std::size_t(piece.frames()), onResult);
            ++decoded;
        }
        if (ended || abandoned)
            break;
    }
    runBeforeFinishHook();
    if (!abandoned)
        decoder->finish(onResult);
    decoder.reset();
    reportDone(false);
}

LiveSpeech::LiveSpeech() : LiveSpeech(speechModelSearchPath()) {}

LiveSpeech::LiveSpeech(std::vector<std::filesystem::path> modelSearchPath)
    : m_modelSearchPath(std::move(modelSearchPath)), m_session(std::make_shared<Session>())
{
    m_session->done.start();
}

LiveSpeech::~LiveSpeech()
{
    if (!m_session->thread.joinable())
        return;
    m_session->endInput();
    m_session->reportDone(true);
    m_session->thread.detach();
}

QCoro::Task<bool> LiveSpeech::start(OnText onText)
{
    if (m_state != State::idle)
        co_return false;
    // The cheap file checks only: no model means no wait.
    const std::optional<SphinxModel> model = findSphinxModel(m_modelSearchPath);
    if (!model) {
        m_state = State::notStarted;
        co_return false;
    }
    m_state = State::starting;
    {
        std::lock_guard lock(m_session->deliveryMutex);
        m_session->onText = std::move(onText);
    }
    auto loaded = std::make_shared<QPromise<bool>>();
    loaded->start();
    QFuture<bool> loading = loaded->future();
    try {
        m_session->thread = std::thread([session = m_session, model = *model, loaded] {
            pthread_setname_np(pthread_self(), "nuvra.speech");
            ++g_runningThreads;
            session->recognize(model, loaded);
            --g_runningThreads;
        });
    } catch (const std::system_error &) {
        m_state = State::notStarted;
        co_return false;
    }
    const bool running = co_await loading;
    if (!running) {
        m_session->thread.join();
        m_state = State::notStarted;
        co_return false;
    }
    {
        std::lock_guard lock(m_session->inputMutex);
        m_session->converter.emplace(AudioFormat{model->sampleRate, 1, SampleType::int16, true});
    }
    m_state = State::running;
    if (m_stopRequested) {
        co_await stop();
        co_return false;
    }
    co_return true;
}

void LiveSpeech::append(const PcmBuffer &buffer)
{
    {
        std::lock_guard lock(m_session->inputMutex);
        if (!m_session->converter)
            return;
        PcmBuffer converted = m_session->converter->convert(buffer);
        if (converted.isEmpty())
            return;
        m_session->queue.push_back(std::move(converted));
    }
    m_session->inputReady.notify_one();
}

QCoro::Task<> LiveSpeech::stop()
{
    if (m_state == State::starting) {
        // start() finds this when the model has loaded, and ends the recognizer then.
        m_stopRequested = true;
        co_return;
    }
    if (m_state != State::running) {
        if (m_state == State::idle)
            m_state = State::stopped;
        co_return;
    }
    m_state = State::stopping;
    const std::shared_ptr<Session> session = m_session;
    session->endInput();

    QFuture<void> done;
    {
        std::lock_guard lock(session->deliveryMutex);
        done = session->done.future();
    }
    // The guard is for a recognizer that is stuck, not one still working through what was queued before the
    // stop: while pieces keep being decoded it waits on.
    QTimer guard;
    guard.setSingleShot(true);
    guard.setTimerType(Qt::PreciseTimer);
    auto decodedAtArming = std::make_shared<std::uint64_t>(session->decoded.load());
    QObject::connect(&guard, &QTimer::timeout, &guard, [session, decodedAtArming, &guard] {
        const std::uint64_t decoded = session->decoded.load();
        if (decoded != *decodedAtArming) {
            *decodedAtArming = decoded;
            guard.start(Clock::timerInterval(stopGuard));
            return;
        }
        session->reportDone(true);
    });
    guard.start(Clock::timerInterval(stopGuard));
    co_await done;
    guard.stop();

    bool cut = false;
    {
        std::lock_guard lock(session->deliveryMutex);
        cut = session->cutOff;
        session->cutOff = true;
        session->onText = nullptr;
    }
    // A recognizer that was cut off may still be stuck in the library: let it end on its own.
    if (cut)
        session->thread.detach();
    else
        session->thread.join();
    m_state = State::stopped;
}

void LiveSpeech::setBeforeFinishHook(std::function<void()> hook)
{
    std::lock_guard lock(g_hookMutex);
    g_beforeFinishHook = std::move(hook);
}

int LiveSpeech::runningThreads()
{
    return g_runningThreads.load();
}

} // namespace nuvra
