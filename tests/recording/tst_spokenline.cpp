/*
 * Checks how a number becomes the text used in a line's id, and how a transcript segment becomes a
 * SpokenLine whose id joins that text with the speaker's name.
 */
#include "recording/SpokenLine.h"

#include <QTest>

using namespace nuvra;

class TestSpokenLine : public QObject
{
    Q_OBJECT

private slots:
    void decimalText_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "0.0";
        QTest::newRow("whole") << 3.0 << "3.0";
        QTest::newRow("half") << 12.5 << "12.5";
        QTest::newRow("millisecond") << 0.001 << "0.001";
        QTest::newRow("tenth") << 0.1 << "0.1";
        // Needs 17 significant digits; fewer would read back as a different double.
        QTest::newRow("sum that is not 0.3") << 0.1 + 0.2 << "0.30000000000000004";
        QTest::newRow("one million") << 1000000.0 << "1000000.0";
        QTest::newRow("just under a million") << 999999.999 << "999999.999";
        QTest::newRow("long fraction") << 123.456789 << "123.456789";
        QTest::newRow("negative") << -2.5 << "-2.5";
    }

    void decimalText()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        // Qualified because the slot of the same name hides the function inside this class.
        QCOMPARE(nuvra::decimalText(value), text);
        QCOMPARE(text.toDouble(), value); // reads back as the same number
    }

    void lineFromSegment_namesTheLineAfterStartAndSpeaker()
    {
        // Without a speaker the id ends at the dash, as in 3.0-, and the label passed as second
        // argument fills only the speaker field. A named speaker wins over that label.
        const SpokenLine unnamed = lineFromSegment({3, 4, std::nullopt, "oi"}, "Participantes");
        QCOMPARE(unnamed, (SpokenLine{"3.0-", 3.0, "Participantes", "oi", false}));
        const SpokenLine named = lineFromSegment({12.5, 20, QString("Você"), "tudo bem"}, "Fala");
        QCOMPARE(named, (SpokenLine{"12.5-Você", 12.5, "Você", "tudo bem", false}));
    }
};

QTEST_GUILESS_MAIN(TestSpokenLine)
#include "tst_spokenline.moc"
