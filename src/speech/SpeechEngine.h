#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace nuvra {

class WhisperModel;

struct SpeechEngineOptions
{
    // Inference threads. Each runs its products on one core: on two cores, two sources are decoded side by
    // side, which costs less in all than one thread whose products are split across both.
    int threads = 2;
    // Provisional text waits while inference has kept this share of one core busy over the last
    // budgetWindow: it is what may be skipped, and what would otherwise take the machine.
    double provisionalBudget = 0.25;
    std::chrono::milliseconds budgetWindow{10000};
    // Audio waiting for its final text, over all sources. A stretch beyond it is refused, and said so in the
    // log: only a machine that decodes at less than half of real time for minutes reaches it.
    double backlogBoundSeconds = 600;
};

// One result of a lane: the stretch's text as the model gave it, trimmed (empty when the model heard no
// speech), whether it is the stretch's final text, and where the stretch starts in the lane's samples.
struct SpeechText
{
    bool isFinal = false;
    std::int64_t startSample = 0;
    std::string text;
};

// The program's one recognizer: the model's weights, loaded once, and the threads that decode stretches of
// speech for any number of sources. Each source has a lane, whose results come in the order its stretches
// were handed in; lanes share the threads, finals first, so that a source that speaks a lot never holds back
// another's final text. Threads run at a lower scheduling priority than capture and the GUI.
class SpeechEngine
{
public:
    class Lane;
    using Listener = std::function<void(const SpeechText &text)>;

    struct Stats
    {
        std::size_t finalsWaiting = 0;
        double backlogSeconds = 0; // audio of the finals waiting
        std::uint64_t decoded = 0; // jobs decoded since the start
        std::uint64_t steps = 0;   // windows encoded and tokens sampled since the start
        std::uint64_t provisionalsSkipped = 0;
        std::uint64_t finalsRefused = 0;
        double busyShare = 0; // of one core, over the budget window
        double finalSeconds = 0; // spent decoding, since the start
        double provisionalSeconds = 0;
    };

    static std::shared_ptr<SpeechEngine> start(std::shared_ptr<const WhisperModel> model,
                                               const SpeechEngineOptions &options = {});
    // Never waits: a thread still decoding ends on its own, and delivers nothing more.
    ~SpeechEngine();
    SpeechEngine(const SpeechEngine &) = delete;
    SpeechEngine &operator=(const SpeechEngine &) = delete;

    // listener runs on an inference thread, one result at a time; it should return quickly.
    std::shared_ptr<Lane> openLane(std::string name, Listener listener);

    const WhisperModel &model() const;
    Stats stats() const;

    // Inference threads end on their own once their engine is gone, within a token of what they decode.
    // Before the program ends, so that none is still inside the matrix library while it shuts down; false
    // when one is still running after bound.
    static bool waitForThreadsToEnd(std::chrono::milliseconds bound);

    // Tests only: runs on an inference thread before each stretch is decoded.
    static void setBeforeDecodeHook(std::function<void()> hook);

    struct Impl;

private:
    explicit SpeechEngine(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

// A source's queue. Any thread; the audio is copied.
class SpeechEngine::Lane
{
public:
    ~Lane(); // closes

    // The stretch so far: replaces provisional text still waiting, and waits itself while inference is over
    // its budget or a final waits.
    void provisional(std::int64_t startSample, std::span<const float> audio);
    // The whole stretch: always decoded, and its provisional text still waiting is dropped.
    void final(std::int64_t startSample, std::span<const float> audio);
    // Nothing waits and nothing is being decoded.
    bool idle() const;
    // No result goes out after this returns; what waits is dropped, and a stretch being decoded ends unseen.
    void close();

private:
    friend class SpeechEngine;
    struct State;
    Lane(std::shared_ptr<Impl> engine, std::shared_ptr<State> state);
    std::shared_ptr<Impl> m_engine;
    std::shared_ptr<State> m_state;
};

} // namespace nuvra
