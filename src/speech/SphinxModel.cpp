#include "speech/SphinxModel.h"

#include "speech/SphinxLibraries.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nuvra {

namespace fs = std::filesystem;

namespace {

// Loading a large model takes seconds; a child still busy after this long is taken for hung.
constexpr int probeTimeoutMs = 120000;

std::string head(const fs::path &file, std::size_t bytes)
{
    std::ifstream in(file, std::ios::binary);
    std::string text(bytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(bytes));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

bool isNonEmptyFile(const fs::path &file)
{
    std::error_code error;
    return fs::is_regular_file(file, error) && fs::file_size(file, error) > 0 && !error;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool endsWith(const std::string &text, std::string_view suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<fs::path> sortedEntries(const fs::path &directory)
{
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The library reads a sendump cut after its header without noticing, and then scores with whatever memory
// follows. Its header gives the size: feature_count × codewords × senones bytes of weights after it.
bool sendumpIsCut(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    const auto readInt = [&in](std::int32_t &value) {
        return bool(in.read(reinterpret_cast<char *>(&value), sizeof value));
    };
    std::int64_t features = 1;
    std::int32_t length = 0;
    std::string text;
    for (int strings = 0; readInt(length) && length != 0; ++strings) {
        if (length < 0 || length > 4096 || strings > 100)
            return false; // not the layout known here: leave it to the trial load
        text.resize(std::size_t(length));
        if (!in.read(text.data(), length))
            return true;
        if (text.rfind("cluster_count ", 0) == 0 && std::atoi(text.c_str() + 14) != 0)
            return false;
        if (text.rfind("feature_count ", 0) == 0)
            features = std::atoi(text.c_str() + 14);
    }
    std::int32_t codewords = 0;
    std::int32_t senones = 0;
    if (length != 0 || !readInt(codewords) || !readInt(senones))
        return true;
    if (features <= 0 || codewords <= 0 || senones <= 0)
        return false;
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return !error && std::int64_t(size) - std::int64_t(in.tellg()) < features * codewords * senones;
}

std::optional<std::string> acousticModelProblem(const fs::path &dir)
{
    for (const char *name : {"mdef", "means", "variances", "transition_matrices", "feat.params"}) {
        if (!isNonEmptyFile(dir / name))
            return std::string(name) + " missing or empty";
    }
    const std::string mdef = head(dir / "mdef", 64);
    if (mdef.rfind("BMDF", 0) != 0 && mdef.rfind("0.3", 0) != 0)
        return std::string("mdef has no known header");
    if (isNonEmptyFile(dir / "sendump")) {
        if (sendumpIsCut(dir / "sendump"))
            return std::string("sendump is cut short");
    } else if (!isNonEmptyFile(dir / "mixture_weights")) {
        return std::string("neither sendump nor mixture_weights");
    }
    return std::nullopt;
}

std::optional<fs::path> findAcousticModel(const fs::path &dir, int depth)
{
    if (isNonEmptyFile(dir / "mdef"))
        return dir;
    if (depth == 0)
        return std::nullopt;
    for (const fs::path &entry : sortedEntries(dir)) {
        std::error_code error;
        if (fs::is_directory(entry, error)) {
            if (auto found = findAcousticModel(entry, depth - 1))
                return found;
        }
    }
    return std::nullopt;
}

bool isLanguageModelName(const std::string &name)
{
    const std::string n = lower(name);
    return endsWith(n, ".lm") || endsWith(n, ".lm.bin") || endsWith(n, ".arpa") || endsWith(n, ".dmp");
}

bool hasLanguageModelHeader(const fs::path &file)
{
    const std::string start = head(file, 256);
    return start.find("Trie Language Model") != std::string::npos ||
           start.find("\\data\\") != std::string::npos || start.find("Darpa Trigram") != std::string::npos;
}

bool isDictionaryName(const std::string &name)
{
    const std::string n = lower(name);
    return endsWith(n, ".dict") || endsWith(n, ".dic");
}

void discardMessage(void *, err_lvl_t, const char *, ...) {}

// Half a second of silence, then noise under a rising tone, loud enough for the speech detector.
std::vector<std::int16_t> probeSound(int sampleRate)
{
    std::vector<std::int16_t> sound(std::size_t(sampleRate) * 2);
    std::uint32_t noise = 12345;
    for (std::size_t i = std::size_t(sampleRate / 2); i < sound.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = double(i) / sampleRate;
        const double tone = 6000 * std::sin(2 * M_PI * (120 + 400 * t) * t);
        sound[i] = std::int16_t(tone + (double((noise >> 16) & 0x7fff) - 16384) / 4);
    }
    return sound;
}

// Runs in the forked child, where only the forking thread exists: it touches nothing of the parent's but the
// library (glibc keeps malloc and stdio usable after fork). The parent's exit handlers must not run here,
// whatever the library does, so the first exit handler ends the child at once.
[[noreturn]] void probeInChild(const SphinxModel &model, int answerFd)
{
    std::atexit([] { _exit(3); });
    // Crash handlers inherited from the parent (a test framework's, a crash reporter's) must not run here.
    for (int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL})
        std::signal(signal, SIG_DFL);
    cmd_ln_t *config = createSphinxConfig(model);
    // Some damaged files load and only crash once sound is scored: decode a little of something speech-like,
    // scoring every state of the model rather than only those the search reaches.
    if (config)
        cmd_ln_set_boolean_r(config, "-compallsen", true);
    ps_decoder_t *decoder = config ? ps_init(config) : nullptr;
    if (decoder && ps_start_utt(decoder) >= 0) {
        const std::vector<std::int16_t> sound = probeSound(model.sampleRate);
        const std::size_t piece = std::size_t(model.sampleRate / 10);
        for (std::size_t i = 0; i + piece <= sound.size(); i += piece)
            ps_process_raw(decoder, sound.data() + i, piece, FALSE, FALSE);
        ps_end_utt(decoder);
        ps_get_hyp(decoder, nullptr);
    }
    const char verdict = decoder ? 'y' : 'n';
    [[maybe_unused]] const ssize_t written = write(answerFd, &verdict, 1);
    _exit(0);
}

bool probeInChildProcess(const SphinxModel &model)
{
    // Opened here rather than in the child: a child of a process with threads had better not load libraries.
    if (!openSphinx().isEmpty())
        return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        probeInChild(model, fds[1]);
    }
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        return false;
    }
    char verdict = 'n';
    pollfd waitFor{fds[0], POLLIN, 0};
    int ready;
    do {
        ready = poll(&waitFor, 1, probeTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || read(fds[0], &verdict, 1) != 1)
        verdict = 'n';
    close(fds[0]);
    if (ready == 0)
        kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return verdict == 'y';
}

} // namespace

std::vector<fs::path> speechModelSearchPath()
{
    std::vector<fs::path> path;
    if (const char *own = std::getenv("NUVRA_SPEECH_MODEL"); own && *own)
        path.emplace_back(own);
    fs::path dataHome;
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        dataHome = xdg;
    else if (const char *home = std::getenv("HOME"); home && *home)
        dataHome = fs::path(home) / ".local/share";
    if (!dataHome.empty())
        path.push_back(dataHome / "nuvra/speech/pt-br");
    path.emplace_back("/usr/local/share/pocketsphinx/model/pt-br");
    path.emplace_back("/usr/share/pocketsphinx/model/pt-br");
    return path;
}

Expected<SphinxModel, std::string> inspectSphinxModel(const fs::path &directory)
{
    std::error_code error;
    if (!fs::is_directory(directory, error))
        return unexpected(std::string("not a directory"));
    SphinxModel model;
    const auto acoustic = findAcousticModel(directory, 2);
    if (!acoustic)
        return unexpected(std::string("no acoustic model (mdef)"));
    if (auto problem = acousticModelProblem(*acoustic))
        return unexpected(*problem);
    model.acousticModel = *acoustic;
    model.sampleRate = sampleRateFromFeatParams(*acoustic / "feat.params");
    for (const fs::path &entry : sortedEntries(directory)) {
        const std::string name = entry.filename().string();
        if (model.languageModel.empty() && isLanguageModelName(name) && isNonEmptyFile(entry) &&
            hasLanguageModelHeader(entry))
            model.languageModel = entry;
        else if (model.dictionary.empty() && isDictionaryName(name) && isNonEmptyFile(entry))
            model.dictionary = entry;
    }
    if (model.languageModel.empty())
        return unexpected(std::string("no language model"));
    if (model.dictionary.empty())
        return unexpected(std::string("no dictionary"));
    return model;
}

std::optional<SphinxModel> findSphinxModel(const std::vector<fs::path> &searchPath)
{
    for (const fs::path &directory : searchPath) {
        if (auto model = inspectSphinxModel(directory))
            return std::move(model).value();
    }
    return std::nullopt;
}

int sampleRateFromFeatParams(const fs::path &featParams)
{
    std::ifstream in(featParams);
    std::string key, value;
    while (in >> key) {
        if (key == "-samprate" && in >> value) {
            const double rate = std::atof(value.c_str());
            return rate >= 8000 && rate <= 48000 ? int(rate) : 16000;
        }
    }
    return 16000;
}

cmd_ln_s *createSphinxConfig(const SphinxModel &model)
{
    silenceSphinxLogging();
    const std::string rate = std::to_string(model.sampleRate);
    // Two recognizers share the machine with the rest of the program and must keep up with real time: the
    // search is capped (HMMs and word exits per frame), which on a busy 2-core machine took the CPU time per
    // second of audio from 0.38 to 0.24 with a free-form English model, at some cost in the first second of a
    // stream.
    return cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acousticModel.c_str(), "-lm",
                       model.languageModel.c_str(), "-dict", model.dictionary.c_str(), "-samprate",
                       rate.c_str(), "-maxhmmpf", "5000", "-maxwpf", "10", nullptr);
}

bool sphinxModelLoadsSafely(const SphinxModel &model)
{
    static std::mutex mutex;
    static std::map<std::string, bool> verdicts; // guarded by mutex
    // Held across the probe: a second recognizer starting at the same time waits for the first verdict.
    std::lock_guard lock(mutex);
    const std::string key = model.acousticModel.string() + '\n' + model.languageModel.string() + '\n' +
                            model.dictionary.string() + '\n' + std::to_string(model.sampleRate);
    if (auto known = verdicts.find(key); known != verdicts.end())
        return known->second;
    const bool loads = probeInChildProcess(model);
    verdicts.emplace(key, loads);
    return loads;
}

void silenceSphinxLogging()
{
    static std::once_flag once;
    std::call_once(once, [] {
        err_set_callback(discardMessage, nullptr);
        err_set_logfp(nullptr);
    });
}

} // namespace nuvra
