#include "WhisperTestModel.h"

#include "speech/WhisperModel.h"
#include "speech/WhisperText.h"

#include <QFile>
#include <QTest>

#include <algorithm>

using namespace nuvra;

class WhisperTextTest : public QObject
{
    Q_OBJECT

private slots:
    void spelling_mapsThePrintableTableBackToBytes_data();
    void spelling_mapsThePrintableTableBackToBytes();
    void tokens_joinBytesBeforeDecodingCharacters_data();
    void tokens_joinBytesBeforeDecodingCharacters();
    void text_isValidUtf8ForAnyBytes_data();
    void text_isValidUtf8ForAnyBytes();

private:
    std::vector<std::string> m_vocabulary;
};

void WhisperTextTest::spelling_mapsThePrintableTableBackToBytes_data()
{
    QTest::addColumn<QByteArray>("spelling");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::newRow("ascii") << QByteArray("reuni") << QByteArray("reuni") << true;
    QTest::newRow("a space is Ġ") << QByteArray("Ġdia") << QByteArray(" dia") << true;
    QTest::newRow("newline is Ċ") << QByteArray("Ċ") << QByteArray("\n") << true;
    QTest::newRow("ç as its two bytes") << QByteArray("Ã§") << QByteArray("ç") << true;
    QTest::newRow("a lone lead byte") << QByteArray("ĠÃ") << QByteArray(" \xC3") << true;
    QTest::newRow("soft hyphen byte is shifted") << QByteArray("Ń") << QByteArray("\xAD") << true;
    QTest::newRow("a character outside the table") << QByteArray("€") << QByteArray() << false;
    QTest::newRow("invalid UTF-8 in the file") << QByteArray("\xC3") << QByteArray() << false;
}

void WhisperTextTest::spelling_mapsThePrintableTableBackToBytes()
{
    QFETCH(QByteArray, spelling);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    const auto decoded = bytesOfTokenSpelling(std::string_view(spelling.constData(), spelling.size()));
    QCOMPARE(decoded.has_value(), valid);
    if (valid)
        QCOMPARE(QByteArray::fromStdString(*decoded), bytes);
}

// Sequences spelled with the model's own vocabulary: each part is looked up by its bytes, so the ids are the
// model's and the split characters are the ones its tokenizer really produces.
void WhisperTextTest::tokens_joinBytesBeforeDecodingCharacters_data()
{
    QTest::addColumn<QList<QByteArray>>("parts");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("provisional");
    QTest::newRow("whole words with accents")
        << QList<QByteArray>{" Jo\xC3\xA3o", " est\xC3\xA1", " tamb\xC3\xA9m", " \xC3\xA0", " voc\xC3\xAA"}
        << QStringLiteral("João está também à você") << QStringLiteral(" João está também à você");
    QTest::newRow("ç split between two tokens")
        << QList<QByteArray>{" or", "\xC3", "\xA7", "amento"} << QStringLiteral("orçamento")
        << QStringLiteral(" orçamento");
    QTest::newRow("cut after the lead byte")
        << QList<QByteArray>{" or", "\xC3"} << QStringLiteral("or\uFFFD") << QStringLiteral(" or");
    QTest::newRow("ã õ ê split") << QList<QByteArray>{" n", "\xC3", "\xA3", "o", " p", "\xC3", "\xB5", "e"}
                                 << QStringLiteral("não põe") << QStringLiteral(" não põe");
}

void WhisperTextTest::tokens_joinBytesBeforeDecodingCharacters()
{
    QFETCH(QList<QByteArray>, parts);
    QFETCH(QString, text);
    QFETCH(QString, provisional);
    if (m_vocabulary.empty()) {
        NUVRA_REQUIRE_MODEL(folder, "openai/whisper-tiny");
        QFile file(QString::fromStdString((folder / "tokenizer.json").string()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        WhisperTokens tokens;
        tokens.noTimestamps = 50363;
        auto vocabulary = parseWhisperVocabulary(file.readAll().toStdString(), 51865, tokens);
        QVERIFY2(vocabulary.hasValue(), vocabulary ? "" : vocabulary.error().c_str());
        m_vocabulary = std::move(vocabulary).value();
    }
    std::vector<int> ids;
    for (const QByteArray &part : parts) {
        const auto found = std::find(m_vocabulary.begin(), m_vocabulary.end(), part.toStdString());
        QVERIFY2(found != m_vocabulary.end(), part.toHex().constData());
        ids.push_back(static_cast<int>(found - m_vocabulary.begin()));
    }
    const std::string bytes = bytesOfTokens(ids, m_vocabulary);
    QCOMPARE(QString::fromStdString(textOfBytes(bytes)), text);
    QCOMPARE(QString::fromStdString(std::string(completeUtf8Prefix(bytes))), provisional);
}

void WhisperTextTest::text_isValidUtf8ForAnyBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("trimmed") << QByteArray("  Bom dia. ") << QStringLiteral("Bom dia.");
    QTest::newRow("a stray continuation byte") << QByteArray("a\xA7"
                                                             "b")
                                               << QStringLiteral("a\uFFFDb");
    QTest::newRow("an overlong form") << QByteArray("\xC0\xAF") << QStringLiteral("\uFFFD\uFFFD");
    QTest::newRow("a surrogate") << QByteArray("\xED\xA0\x80") << QStringLiteral("\uFFFD\uFFFD\uFFFD");
    QTest::newRow("four bytes") << QByteArray("\xF0\x9F\x98\x80") << QStringLiteral("😀");
}

void WhisperTextTest::text_isValidUtf8ForAnyBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(textOfBytes(bytes.toStdString())), text);
}

QTEST_GUILESS_MAIN(WhisperTextTest)
#include "tst_whispertext.moc"
