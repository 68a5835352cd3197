#include "WhisperTestModel.h"

#include "speech/WhisperModel.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <functional>

using namespace nuvra;

namespace {

QByteArray readFile(const std::filesystem::path &file)
{
    QFile input(QString::fromStdString(file.string()));
    return input.open(QIODevice::ReadOnly) ? input.readAll() : QByteArray();
}

void writeFile(const std::filesystem::path &file, const QByteArray &bytes)
{
    std::filesystem::remove(file);
    QFile output(QString::fromStdString(file.string()));
    QVERIFY(output.open(QIODevice::WriteOnly));
    QCOMPARE(output.write(bytes), bytes.size());
}

QByteArray editedJson(const std::filesystem::path &file, const std::function<void(nlohmann::json &)> &edit)
{
    auto value = nlohmann::json::parse(readFile(file).toStdString());
    edit(value);
    return QByteArray::fromStdString(value.dump());
}

// A safetensors file holding one tensor under a name the model has, in the dtype given.
QByteArray oneTensorFile(const char *dtype, int elementBytes)
{
    constexpr int elements = 384 * 80 * 3;
    std::string header =
        nlohmann::json{
            {"model.encoder.conv1.weight",
             {{"dtype", dtype}, {"shape", {384, 80, 3}}, {"data_offsets", {0, elements * elementBytes}}}}}
            .dump() +
        "        ";
    header.resize(header.size() / 8 * 8); // the tensors start aligned, as writers of the format pad them
    QByteArray bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
    return bytes + QByteArray::fromStdString(header) + QByteArray(elements * elementBytes, '\0');
}

} // namespace

using Breakage =
    std::function<void(const std::filesystem::path &source, const std::filesystem::path &folder)>;
Q_DECLARE_METATYPE(Breakage)

class WhisperModelTest : public QObject
{
    Q_OBJECT

private slots:
    void load_acceptsTheHubsFolder();
    void load_namesTheFileAndWhatIsWrong_data();
    void load_namesTheFileAndWhatIsWrong();
};

void WhisperModelTest::load_acceptsTheHubsFolder()
{
    NUVRA_REQUIRE_MODEL(folder, "openai/whisper-tiny");
    const auto model = WhisperModel::load(folder);
    QVERIFY2(model.hasValue(), model ? "" : model.error().c_str());
    const WhisperConfig &config = (*model)->config();
    QCOMPARE(config.width, 384);
    QCOMPARE(config.encoderLayers, 4);
    const WhisperTokens &tokens = (*model)->tokens();
    QCOMPARE(tokens.portuguese, 50267);
    QCOMPARE(tokens.noSpeech, 50362);
    QCOMPARE(tokens.firstTimestamp, 50364);
    QCOMPARE((*model)->tokenBytes()[2723], std::string(" voc\xC3\xAA"));
    QVERIFY((*model)->tokenBytes()[tokens.endOfText].empty());
}

void WhisperModelTest::load_namesTheFileAndWhatIsWrong_data()
{
    QTest::addColumn<Breakage>("breakage");
    QTest::addColumn<QString>("error");
    using path = std::filesystem::path;
    QTest::newRow("no config") << Breakage([](const path &, const path &f) {
        std::filesystem::remove(f / "config.json");
    }) << QStringLiteral("config.json: não existe");
    QTest::newRow("config not JSON") << Breakage([](const path &, const path &f) {
        writeFile(f / "config.json", "{\"d_model\": 3");
    }) << QStringLiteral("config.json: não é JSON válido");
    QTest::newRow("another kind of model") << Breakage([](const path &s, const path &f) {
        writeFile(f / "config.json",
                  editedJson(s / "config.json", [](auto &c) { c["model_type"] = "bert"; }));
    }) << QStringLiteral("config.json: não é de um modelo Whisper");
    QTest::newRow("config from another size")
        << Breakage([](const path &s, const path &f) {
               writeFile(f / "config.json",
                         editedJson(s / "config.json", [](auto &c) { c["d_model"] = 768; }));
           })
        << QStringLiteral(
               "model.safetensors: o tensor “model.encoder.conv1.weight” tem a forma [384, 80, 3] em "
               "vez de [768, 80, 3]");
    QTest::newRow("an English-only model") << Breakage([](const path &s, const path &f) {
        writeFile(f / "generation_config.json",
                  editedJson(s / "generation_config.json", [](auto &c) { c.erase("lang_to_id"); }));
    }) << QStringLiteral("generation_config.json: não tem “lang_to_id”");
    QTest::newRow("a suppressed token past the vocabulary") << Breakage([](const path &s, const path &f) {
        writeFile(f / "generation_config.json", editedJson(s / "generation_config.json", [](auto &c) {
                      c["suppress_tokens"].push_back(51865);
                  }));
    }) << QStringLiteral("generation_config.json: suprime o token 51865, que o vocabulário não tem");
    QTest::newRow("no tokenizer") << Breakage([](const path &, const path &f) {
        std::filesystem::remove(f / "tokenizer.json");
    }) << QStringLiteral("tokenizer.json: não existe");
    QTest::newRow("weights missing") << Breakage([](const path &, const path &f) {
        std::filesystem::remove(f / "model.safetensors");
    }) << QStringLiteral("model.safetensors: não existe");
    QTest::newRow("weights cut short") << Breakage([](const path &s, const path &f) {
        writeFile(f / "model.safetensors", readFile(s / "model.safetensors").left(3'000'000));
    }) << QStringLiteral("model.safetensors: o tensor");
    QTest::newRow("weights cut in the header") << Breakage([](const path &s, const path &f) {
        writeFile(f / "model.safetensors", readFile(s / "model.safetensors").left(4000));
    }) << QStringLiteral("model.safetensors: o arquivo está truncado: termina dentro do cabeçalho");
    QTest::newRow("weights not safetensors") << Breakage([](const path &, const path &f) {
        writeFile(f / "model.safetensors", QByteArray(4096, 'x'));
    }) << QStringLiteral("model.safetensors: o cabeçalho diz ter");
    QTest::newRow("weights in half precision") << Breakage([](const path &, const path &f) {
        writeFile(f / "model.safetensors", oneTensorFile("F16", 2));
    }) << QStringLiteral("model.safetensors: o tensor “model.encoder.conv1.weight” é F16, não F32");
    QTest::newRow("a tensor missing") << Breakage([](const path &, const path &f) {
        writeFile(f / "model.safetensors", oneTensorFile("F32", 4));
    }) << QStringLiteral("model.safetensors: falta o tensor “model.encoder.conv1.bias”");
    QTest::newRow("not a folder") << Breakage([](const path &, const path &f) {
        std::filesystem::remove_all(f);
    }) << QStringLiteral("não é uma pasta de modelo");
}

void WhisperModelTest::load_namesTheFileAndWhatIsWrong()
{
    QFETCH(Breakage, breakage);
    QFETCH(QString, error);
    NUVRA_REQUIRE_MODEL(source, "openai/whisper-tiny");
    QTemporaryDir scratch;
    const std::filesystem::path folder = std::filesystem::path(scratch.path().toStdString()) / "model";
    std::filesystem::create_directory(folder);
    for (const char *file : {"config.json", "generation_config.json", "tokenizer.json", "model.safetensors"})
        std::filesystem::create_symlink(std::filesystem::canonical(source / file), folder / file);
    breakage(source, folder);

    const auto model = WhisperModel::load(folder);
    QVERIFY(!model.hasValue());
    QVERIFY2(QString::fromStdString(model.error()).contains(error), model.error().c_str());
}

QTEST_GUILESS_MAIN(WhisperModelTest)
#include "tst_whispermodel.moc"
