#include "speech/WhisperModel.h"

#include "speech/WhisperText.h"

#include <nlohmann/json.hpp>

#include <QFile>

#include <algorithm>
#include <map>

namespace nuvra {

namespace {

using nlohmann::json;

// JSON files of a model are small; anything larger than this is not one and is not read into memory.
constexpr qint64 maximumJsonBytes = 64 * 1024 * 1024;

Expected<std::string, std::string> readText(const std::filesystem::path &file)
{
    QFile input(QString::fromStdString(file.string()));
    if (!input.exists())
        return unexpected(std::string("não existe"));
    if (!input.open(QIODevice::ReadOnly))
        return unexpected("não pode ser lido (" + input.errorString().toStdString() + ")");
    if (input.size() > maximumJsonBytes)
        return unexpected(std::string("é grande demais para ser deste modelo"));
    const QByteArray bytes = input.readAll();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

Expected<json, std::string> parseObject(std::string_view text)
{
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return unexpected(std::string("não é JSON válido"));
    if (!value.is_object())
        return unexpected(std::string("não é um objeto JSON"));
    return value;
}

// A whole number in [minimum, maximum] at key, or why not.
Expected<int, std::string> intAt(const json &object, const char *key, int minimum, int maximum)
{
    const auto found = object.find(key);
    if (found == object.end())
        return unexpected("não tem “" + std::string(key) + "”");
    if (!found->is_number_integer())
        return unexpected("tem “" + std::string(key) + "” que não é um número inteiro");
    const auto value = found->get<std::int64_t>();
    if (value < minimum || value > maximum)
        return unexpected("tem “" + std::string(key) + "” = " + std::to_string(value) + ", fora de " +
                          std::to_string(minimum) + "–" + std::to_string(maximum));
    return static_cast<int>(value);
}

Expected<std::vector<int>, std::string> tokenListAt(const json &object, const char *key, int vocabulary)
{
    std::vector<int> tokens;
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return tokens;
    if (!found->is_array())
        return unexpected("tem “" + std::string(key) + "” que não é uma lista");
    for (const auto &token : *found) {
        if (!token.is_number_integer() || token.get<std::int64_t>() < 0 ||
            token.get<std::int64_t>() >= vocabulary)
            return unexpected("tem em “" + std::string(key) + "” um token que não existe");
        tokens.push_back(token.get<int>());
    }
    return tokens;
}

// The id of name in a map of names to ids (lang_to_id, task_to_id), or why not.
Expected<int, std::string> idIn(const json &object, const char *key, const char *name, int vocabulary)
{
    const auto map = object.find(key);
    if (map == object.end() || !map->is_object())
        return unexpected("não tem “" + std::string(key) + "”: não é de um modelo multilíngue");
    const auto found = map->find(name);
    if (found == map->end())
        return unexpected("não tem “" + std::string(name) + "” em “" + key + "”");
    if (!found->is_number_integer() || found->get<std::int64_t>() < 0 ||
        found->get<std::int64_t>() >= vocabulary)
        return unexpected("tem “" + std::string(name) + "” com um token que não existe");
    return found->get<int>();
}

std::string inFile(const char *file, const std::string &problem)
{
    return std::string(file) + ": " + problem;
}

// The tensors the forward pass reads, with the shape the config gives each, in the hub's names.
struct Expectation
{
    std::string name;
    std::vector<std::int64_t> shape;
    const float **target;
};

class WeightBinder
{
public:
    void expect(std::string name, std::vector<std::int64_t> shape, const float **target)
    {
        m_expected.push_back({"model." + std::move(name), std::move(shape), target});
    }
    void linear(const std::string &name, std::int64_t out, std::int64_t in, LinearWeights &weights,
                bool bias = true)
    {
        expect(name + ".weight", {out, in}, &weights.weight);
        if (bias)
            expect(name + ".bias", {out}, &weights.bias);
    }
    void norm(const std::string &name, std::int64_t width, NormWeights &weights)
    {
        expect(name + ".weight", {width}, &weights.gain);
        expect(name + ".bias", {width}, &weights.bias);
    }
    void attention(const std::string &name, std::int64_t width, AttentionWeights &weights)
    {
        linear(name + ".q_proj", width, width, weights.query);
        linear(name + ".k_proj", width, width, weights.key, false);
        linear(name + ".v_proj", width, width, weights.value);
        linear(name + ".out_proj", width, width, weights.out);
    }

    Expected<void, std::string> bind(const SafeTensors &file) const
    {
        std::map<std::string, bool, std::less<>> known;
        for (const Expectation &expected : m_expected) {
            const TensorView *view = file.find(expected.name);
            if (!view)
                return unexpected("falta o tensor “" + expected.name + "”");
            if (view->dtype != "F32")
                return unexpected("o tensor “" + expected.name + "” é " + view->dtype + ", não F32");
            if (view->shape != expected.shape)
                return unexpected("o tensor “" + expected.name + "” tem a forma " + shapeText(view->shape) +
                                  " em vez de " + shapeText(expected.shape) + " que config.json pede");
            *expected.target = view->floats();
            known[expected.name] = true;
        }
        for (const auto &[name, view] : file.tensors())
            if (!known.contains(name))
                return unexpected("tem o tensor “" + name + "”, que um modelo Whisper não tem");
        return {};
    }

private:
    static std::string shapeText(const std::vector<std::int64_t> &shape)
    {
        std::string text = "[";
        for (std::size_t i = 0; i < shape.size(); ++i)
            text += (i ? ", " : "") + std::to_string(shape[i]);
        return text + "]";
    }

    std::vector<Expectation> m_expected;
};

} // namespace

Expected<WhisperConfig, std::string> parseWhisperConfig(std::string_view text)
{
    auto object = parseObject(text);
    if (!object)
        return unexpected(std::move(object).error());
    const json &config = *object;
    const auto type = config.find("model_type");
    if (type == config.end() || !type->is_string() || type->get<std::string>() != "whisper")
        return unexpected(std::string("não é de um modelo Whisper (model_type)"));

    WhisperConfig shape;
    struct Field
    {
        const char *key;
        int *target;
        int minimum, maximum;
    };
    // Bounds well past the published models, tight enough that a forged file cannot ask for absurd buffers.
    int decoderHeads = 0;
    const Field fields[] = {
        {"d_model", &shape.width, 64, 4096},
        {"encoder_attention_heads", &shape.heads, 1, 64},
        {"decoder_attention_heads", &decoderHeads, 1, 64},
        {"encoder_layers", &shape.encoderLayers, 1, 64},
        {"decoder_layers", &shape.decoderLayers, 1, 64},
        {"encoder_ffn_dim", &shape.feedForward, 1, 16384},
        {"num_mel_bins", &shape.melBins, 80, 80},
        {"max_source_positions", &shape.audioPositions, 1500, 1500},
        {"max_target_positions", &shape.textPositions, 8, 448},
        {"vocab_size", &shape.vocabulary, 51865, 51866},
    };
    for (const Field &field : fields) {
        auto value = intAt(config, field.key, field.minimum, field.maximum);
        if (!value)
            return unexpected(std::move(value).error());
        *field.target = *value;
    }
    auto decoderFeedForward = intAt(config, "decoder_ffn_dim", 1, 16384);
    if (!decoderFeedForward)
        return unexpected(std::move(decoderFeedForward).error());
    if (decoderHeads != shape.heads || *decoderFeedForward != shape.feedForward)
        return unexpected(std::string("tem um codificador e um decodificador de formas diferentes, que este "
                                      "programa não sabe usar"));
    if (shape.width % shape.heads != 0)
        return unexpected(std::string("tem d_model que não se divide entre as cabeças de atenção"));
    const auto activation = config.find("activation_function");
    if (activation != config.end() && (!activation->is_string() || activation->get<std::string>() != "gelu"))
        return unexpected(std::string("usa uma ativação que não é gelu"));
    return shape;
}

Expected<WhisperGeneration, std::string> parseWhisperGeneration(std::string_view text, WhisperTokens &tokens)
{
    auto object = parseObject(text);
    if (!object)
        return unexpected(std::move(object).error());
    const json &config = *object;
    // The vocabulary's size is checked against the weights later; here ids only need to be plausible.
    constexpr int vocabulary = 51866;
    struct Id
    {
        const char *key;
        int *target;
    };
    const Id ids[] = {{"eos_token_id", &tokens.endOfText},
                      {"decoder_start_token_id", &tokens.startOfTranscript},
                      {"no_timestamps_token_id", &tokens.noTimestamps},
                      {"prev_sot_token_id", &tokens.startOfPrevious}};
    for (const Id &id : ids) {
        auto value = intAt(config, id.key, 0, vocabulary - 1);
        if (!value)
            return unexpected(std::move(value).error());
        *id.target = *value;
    }
    auto portuguese = idIn(config, "lang_to_id", "<|pt|>", vocabulary);
    if (!portuguese)
        return unexpected(std::move(portuguese).error());
    tokens.portuguese = *portuguese;
    auto transcribe = idIn(config, "task_to_id", "transcribe", vocabulary);
    if (!transcribe)
        return unexpected(std::move(transcribe).error());
    tokens.transcribe = *transcribe;

    WhisperGeneration generation;
    auto suppressed = tokenListAt(config, "suppress_tokens", vocabulary);
    if (!suppressed)
        return unexpected(std::move(suppressed).error());
    generation.suppressed = std::move(suppressed).value();
    auto atBegin = tokenListAt(config, "begin_suppress_tokens", vocabulary);
    if (!atBegin)
        return unexpected(std::move(atBegin).error());
    generation.suppressedAtBegin = std::move(atBegin).value();
    if (config.contains("max_initial_timestamp_index")) {
        auto initial = intAt(config, "max_initial_timestamp_index", 0, 1500);
        if (!initial)
            return unexpected(std::move(initial).error());
        generation.maximumInitialTimestamp = *initial;
    }
    return generation;
}

Expected<std::vector<std::string>, std::string> parseWhisperVocabulary(std::string_view text, int vocabulary,
                                                                       WhisperTokens &tokens)
{
    auto object = parseObject(text);
    if (!object)
        return unexpected(std::move(object).error());
    const json &tokenizer = *object;
    const auto model = tokenizer.find("model");
    if (model == tokenizer.end() || !model->is_object())
        return unexpected(std::string("não tem “model”"));
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object())
        return unexpected(std::string("não tem o vocabulário (model.vocab)"));

    std::vector<std::string> bytes(static_cast<std::size_t>(vocabulary));
    std::vector<bool> seen(bytes.size(), false);
    for (const auto &[spelling, id] : vocab->items()) {
        if (!id.is_number_integer() || id.get<std::int64_t>() < 0 || id.get<std::int64_t>() >= vocabulary)
            return unexpected("tem “" + spelling + "” com um id fora do vocabulário");
        auto decoded = bytesOfTokenSpelling(spelling);
        if (!decoded)
            return unexpected("tem “" + spelling + "”, que não é um token de bytes");
        bytes[id.get<std::size_t>()] = std::move(*decoded);
        seen[id.get<std::size_t>()] = true;
    }

    // Special tokens stand for no text; their ids are found by name, as older files number them differently.
    const auto added = tokenizer.find("added_tokens");
    if (added == tokenizer.end() || !added->is_array())
        return unexpected(std::string("não tem os tokens especiais (added_tokens)"));
    int zeroSeconds = -1;
    int noSpeech = -1;
    for (const auto &token : *added) {
        if (!token.is_object())
            return unexpected(std::string("tem um token especial que não é um objeto"));
        const auto id = token.find("id");
        const auto content = token.find("content");
        if (id == token.end() || !id->is_number_integer() || content == token.end() || !content->is_string())
            return unexpected(std::string("tem um token especial sem id ou conteúdo"));
        if (id->get<std::int64_t>() < 0 || id->get<std::int64_t>() >= vocabulary)
            return unexpected("tem o token especial “" + content->get<std::string>() +
                              "” fora do vocabulário");
        const auto index = id->get<std::size_t>();
        bytes[index].clear();
        seen[index] = true;
        const std::string &name = content->get_ref<const std::string &>();
        if (name == "<|0.00|>")
            zeroSeconds = static_cast<int>(index);
        else if (name == "<|nocaptions|>" || name == "<|nospeech|>")
            noSpeech = static_cast<int>(index);
    }
    if (noSpeech < 0)
        return unexpected(std::string("não tem o token de fala ausente (<|nocaptions|>)"));
    tokens.noSpeech = noSpeech;
    tokens.firstTimestamp = zeroSeconds >= 0 ? zeroSeconds : tokens.noTimestamps + 1;
    tokens.lastTimestamp = tokens.firstTimestamp + 1500;
    if (tokens.lastTimestamp >= vocabulary)
        return unexpected(std::string("não tem os tokens de tempo até 30 s"));
    for (int id = tokens.firstTimestamp; id <= tokens.lastTimestamp; ++id) {
        bytes[static_cast<std::size_t>(id)].clear();
        seen[static_cast<std::size_t>(id)] = true;
    }
    const auto missing = std::find(seen.begin(), seen.end(), false);
    if (missing != seen.end())
        return unexpected("não tem o token " + std::to_string(missing - seen.begin()) + " do vocabulário");
    return bytes;
}

Expected<std::shared_ptr<const WhisperModel>, std::string>
WhisperModel::load(const std::filesystem::path &folder)
{
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        return unexpected(folder.string() + ": não é uma pasta de modelo");

    std::shared_ptr<WhisperModel> model(new WhisperModel);
    model->m_folder = folder;

    auto configText = readText(folder / "config.json");
    if (!configText)
        return unexpected(inFile("config.json", configText.error()));
    auto config = parseWhisperConfig(*configText);
    if (!config)
        return unexpected(inFile("config.json", config.error()));
    model->m_config = *config;
    const WhisperConfig &shape = model->m_config;

    auto generationText = readText(folder / "generation_config.json");
    if (!generationText)
        return unexpected(inFile("generation_config.json", generationText.error()));
    auto generation = parseWhisperGeneration(*generationText, model->m_tokens);
    if (!generation)
        return unexpected(inFile("generation_config.json", generation.error()));
    model->m_generation = std::move(generation).value();

    auto tokenizerText = readText(folder / "tokenizer.json");
    if (!tokenizerText)
        return unexpected(inFile("tokenizer.json", tokenizerText.error()));
    auto vocabulary = parseWhisperVocabulary(*tokenizerText, shape.vocabulary, model->m_tokens);
    if (!vocabulary)
        return unexpected(inFile("tokenizer.json", vocabulary.error()));
    model->m_tokenBytes = std::move(vocabulary).value();
    const WhisperTokens &tokens = model->m_tokens;
    for (const int id : {tokens.endOfText, tokens.startOfTranscript, tokens.portuguese, tokens.transcribe,
                         tokens.startOfPrevious, tokens.noTimestamps})
        if (id >= shape.vocabulary || !model->m_tokenBytes[static_cast<std::size_t>(id)].empty())
            return unexpected(inFile("generation_config.json", "dá o token " + std::to_string(id) +
                                                                   " como especial, e tokenizer.json não"));

    // The generation config was read before the vocabulary's size was known: its lists index the logits.
    for (const std::vector<int> *list :
         {&model->m_generation.suppressed, &model->m_generation.suppressedAtBegin})
        for (const int id : *list)
            if (id >= shape.vocabulary)
                return unexpected(inFile("generation_config.json", "suprime o token " + std::to_string(id) +
                                                                       ", que o vocabulário não tem"));

    auto tensors = SafeTensors::open(folder / "model.safetensors");
    if (!tensors)
        return unexpected(inFile("model.safetensors", tensors.error()));
    model->m_tensors = std::move(tensors).value();

    const std::int64_t d = shape.width;
    const std::int64_t ff = shape.feedForward;
    WhisperWeights &w = model->m_weights;
    WeightBinder binder;
    binder.expect("encoder.conv1.weight", {d, shape.melBins, 3}, &w.conv1.weight);
    binder.expect("encoder.conv1.bias", {d}, &w.conv1.bias);
    binder.expect("encoder.conv2.weight", {d, d, 3}, &w.conv2.weight);
    binder.expect("encoder.conv2.bias", {d}, &w.conv2.bias);
    binder.expect("encoder.embed_positions.weight", {shape.audioPositions, d}, &w.audioPositions);
    w.encoderLayers.resize(static_cast<std::size_t>(shape.encoderLayers));
    for (std::size_t i = 0; i < w.encoderLayers.size(); ++i) {
        const std::string layer = "encoder.layers." + std::to_string(i);
        EncoderLayerWeights &l = w.encoderLayers[i];
        binder.norm(layer + ".self_attn_layer_norm", d, l.attentionNorm);
        binder.attention(layer + ".self_attn", d, l.attention);
        binder.norm(layer + ".final_layer_norm", d, l.feedForwardNorm);
        binder.linear(layer + ".fc1", ff, d, l.fc1);
        binder.linear(layer + ".fc2", d, ff, l.fc2);
    }
    binder.norm("encoder.layer_norm", d, w.encoderNorm);
    binder.expect("decoder.embed_tokens.weight", {shape.vocabulary, d}, &w.tokenEmbedding);
    binder.expect("decoder.embed_positions.weight", {shape.textPositions, d}, &w.textPositions);
    w.decoderLayers.resize(static_cast<std::size_t>(shape.decoderLayers));
    for (std::size_t i = 0; i < w.decoderLayers.size(); ++i) {
        const std::string layer = "decoder.layers." + std::to_string(i);
        DecoderLayerWeights &l = w.decoderLayers[i];
        binder.norm(layer + ".self_attn_layer_norm", d, l.selfAttentionNorm);
        binder.attention(layer + ".self_attn", d, l.selfAttention);
        binder.norm(layer + ".encoder_attn_layer_norm", d, l.crossAttentionNorm);
        binder.attention(layer + ".encoder_attn", d, l.crossAttention);
        binder.norm(layer + ".final_layer_norm", d, l.feedForwardNorm);
        binder.linear(layer + ".fc1", ff, d, l.fc1);
        binder.linear(layer + ".fc2", d, ff, l.fc2);
    }
    binder.norm("decoder.layer_norm", d, w.decoderNorm);
    auto bound = binder.bind(*model->m_tensors);
    if (!bound)
        return unexpected(inFile("model.safetensors", bound.error()));

    return std::shared_ptr<const WhisperModel>(std::move(model));
}

} // namespace nuvra
