#include "speech/SphinxDecoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>

#include <algorithm>

namespace nuvra {

std::string cleanHypothesis(std::string_view hypothesis)
{
    std::string text;
    std::size_t i = 0;
    while (i < hypothesis.size()) {
        while (i < hypothesis.size() && std::isspace(static_cast<unsigned char>(hypothesis[i])))
            ++i;
        std::size_t end = i;
        while (end < hypothesis.size() && !std::isspace(static_cast<unsigned char>(hypothesis[end])))
            ++end;
        std::string_view word = hypothesis.substr(i, end - i);
        // "word(2)": the dictionary's second pronunciation of "word".
        if (word.size() > 3 && word.back() == ')') {
            const std::size_t open = word.rfind('(');
            if (open != std::string_view::npos && open > 0 && open + 2 < word.size() &&
                std::all_of(word.begin() + open + 1, word.end() - 1,
                            [](char c) { return c >= '0' && c <= '9'; }))
                word = word.substr(0, open);
        }
        if (!word.empty()) {
            if (!text.empty())
                text += ' ';
            text += word;
        }
        i = end;
    }
    return text;
}

bool isFillerWord(std::string_view word)
{
    if (word.empty())
        return true;
    return (word.front() == '<' && word.back() == '>') || (word.front() == '[' && word.back() == ']') ||
           (word.size() >= 4 && word.substr(0, 2) == "++" && word.substr(word.size() - 2) == "++");
}

std::unique_ptr<SphinxDecoder> SphinxDecoder::create(const SphinxModel &model)
{
    cmd_ln_t *config = createSphinxConfig(model);
    if (!config)
        return nullptr;
    // ps_init takes its own reference to the configuration.
    ps_decoder_t *decoder = ps_init(config);
    const int frameRate = cmd_ln_int32_r(config, "-frate");
    const int sampleRate = int(cmd_ln_float32_r(config, "-samprate"));
    cmd_ln_free_r(config);
    if (!decoder)
        return nullptr;
    // Live normalisation starts from feat.params' -cmninit but gives it no weight, so the first second of a
    // stream (mostly silence) replaces it and the first sentence is lost. Setting it again gives it the
    // weight of a full window.
    if (feat_t *features = ps_get_feat(decoder); features && features->cmn_struct) {
        std::vector<mfcc_t> initial(std::size_t(features->cmn_struct->veclen));
        cmn_live_get(features->cmn_struct, initial.data());
        cmn_live_set(features->cmn_struct, initial.data());
    }
    if (ps_start_stream(decoder) < 0 || ps_start_utt(decoder) < 0) {
        ps_free(decoder);
        return nullptr;
    }
    return std::unique_ptr<SphinxDecoder>(
        new SphinxDecoder(decoder, sampleRate, frameRate > 0 ? frameRate : 100));
}

SphinxDecoder::SphinxDecoder(ps_decoder_s *decoder, int sampleRate, int frameRate)
    : m_decoder(decoder), m_sampleRate(sampleRate), m_frameRate(frameRate),
      m_pieceSamples(std::size_t(std::max(sampleRate / 10, 1)))
{}

SphinxDecoder::~SphinxDecoder()
{
    ps_free(m_decoder);
}

void SphinxDecoder::process(const std::int16_t *samples, std::size_t count, const OnResult &onResult)
{
    if (m_finished)
        return;
    m_pending.insert(m_pending.end(), samples, samples + count);
    std::size_t used = 0;
    for (; m_pending.size() - used >= m_pieceSamples; used += m_pieceSamples)
        decodePiece(m_pending.data() + used, m_pieceSamples, onResult);
    m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(used));
}

void SphinxDecoder::finish(const OnResult &onResult)
{
    if (m_finished)
        return;
    if (!m_pending.empty())
        decodePiece(m_pending.data(), m_pending.size(), onResult);
    m_pending.clear();
    m_finished = true;
    ps_end_utt(m_decoder);
    if (m_inSpeech)
        report(true, onResult);
    m_inSpeech = false;
}

void SphinxDecoder::decodePiece(const std::int16_t *samples, std::size_t count, const OnResult &onResult)
{
    if (ps_process_raw(m_decoder, samples, count, FALSE, FALSE) < 0)
        return;
    m_samplesDecoded += std::int64_t(count);
    const bool inSpeech = ps_get_in_speech(m_decoder) != 0;
    if (inSpeech && !m_inSpeech) {
        m_inSpeech = true;
        m_stretchSpoke = false;
        m_lastProvisionalAt = m_samplesDecoded;
        // Until a word is placed: the detector flags speech about 0.1 s after it begins.
        m_stretchStart = std::max(0.0, double(m_samplesDecoded - std::int64_t(count)) / m_sampleRate - 0.1);
    } else if (inSpeech && m_samplesDecoded - m_lastProvisionalAt >= m_sampleRate / 2) {
        m_lastProvisionalAt = m_samplesDecoded;
        report(false, onResult);
    } else if (!inSpeech && m_inSpeech) {
        m_inSpeech = false;
        ps_end_utt(m_decoder);
        report(true, onResult);
        ps_start_utt(m_decoder);
    }
}

void SphinxDecoder::report(bool isFinal, const OnResult &onResult)
{
    const char *hypothesis = ps_get_hyp(m_decoder, nullptr);
    std::string text = cleanHypothesis(hypothesis ? hypothesis : "");
    // Early in a stretch the decoder's first word is often a guess placed too late; once the stretch has
    // ended its words are placed well, so only the final result takes its start from them.
    if (isFinal) {
        if (auto start = firstWordStart())
            m_stretchStart = *start;
    }
    // An empty result only means something when it takes back text of this stretch; the detector also opens
    // stretches on silence (always at the start of a stream) whose empty results would be noise.
    if (text.empty() && !m_stretchSpoke)
        return;
    m_stretchSpoke = !text.empty();
    onResult(SpeechResult{std::move(text), isFinal, m_stretchStart});
}

std::optional<double> SphinxDecoder::firstWordStart()
{
    for (ps_seg_t *segment = ps_seg_iter(m_decoder); segment; segment = ps_seg_next(segment)) {
        const char *word = ps_seg_word(segment);
        if (word && !isFillerWord(word)) {
            int startFrame = 0;
            int endFrame = 0;
            ps_seg_frames(segment, &startFrame, &endFrame);
            ps_seg_free(segment);
            return double(startFrame) / m_frameRate;
        }
    }
    return std::nullopt;
}

} // namespace nuvra
