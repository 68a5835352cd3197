#include "SpeechCorpus.h"

#include <QTest>

using namespace nuvra::test;

class SpeechCorpusTest : public QObject
{
    Q_OBJECT

private slots:
    void normalize_writesWhatBothSidesWouldSay_data();
    void normalize_writesWhatBothSidesWouldSay();
    void wordErrors_countEachKindOverTheCorpus_data();
    void wordErrors_countEachKindOverTheCorpus();
};

void SpeechCorpusTest::normalize_writesWhatBothSidesWouldSay_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("normalized");
    QTest::newRow("a day") << QStringLiteral("Dia 15 de março.") << QStringLiteral("dia quinze de março");
    QTest::newRow("a year") << QStringLiteral("2027") << QStringLiteral("dois mil e vinte e sete");
    QTest::newRow("round hundreds after mil") << QStringLiteral("1500") << QStringLiteral("mil e quinhentos");
    QTest::newRow("thousands grouped with a dot")
        << QStringLiteral("1.500") << QStringLiteral("mil e quinhentos");
    QTest::newRow("no e before a long last group")
        << QStringLiteral("1234") << QStringLiteral("mil duzentos e trinta e quatro");
    QTest::newRow("tens and units") << QStringLiteral("21") << QStringLiteral("vinte e um");
    QTest::newRow("cem and cento") << QStringLiteral("100 101") << QStringLiteral("cem cento e um");
    QTest::newRow("largest six digits")
        << QStringLiteral("999999")
        << QStringLiteral("novecentos e noventa e nove mil novecentos e noventa e nove");
    QTest::newRow("millions") << QStringLiteral("2.000.000") << QStringLiteral("dois milhões");
    QTest::newRow("a leading zero is read digit by digit")
        << QStringLiteral("0800") << QStringLiteral("zero oito zero zero");
    QTest::newRow("decimal comma") << QStringLiteral("2,05") << QStringLiteral("dois vírgula zero cinco");
    QTest::newRow("percent") << QStringLiteral("30% e 18 %")
                             << QStringLiteral("trinta por cento e dezoito por cento");
    QTest::newRow("money with a scale")
        << QStringLiteral("R$ 500 mil") << QStringLiteral("quinhentos mil reais");
    QTest::newRow("money in millions")
        << QStringLiteral("R$ 1.000.000") << QStringLiteral("um milhão de reais");
    QTest::newRow("money with cents")
        << QStringLiteral("R$2,5") << QStringLiteral("dois reais e cinquenta centavos");
    QTest::newRow("accents kept, case folded")
        << QStringLiteral("JOÃO e Márcia: AÇÃO já!") << QStringLiteral("joão e márcia ação já");
    QTest::newRow("decomposed accents compose")
        << QStringLiteral("a\u0300 tarde, reunia\u0303o") << QStringLiteral("à tarde reunião");
    QTest::newRow("quotes, dashes, parentheses")
        << QStringLiteral("Ok — “vamos” (agora)… ‘sim’; não?") << QStringLiteral("ok vamos agora sim não");
    QTest::newRow("a hyphen separates words")
        << QStringLiteral("quinta-feira") << QStringLiteral("quinta feira");
    QTest::newRow("both spellings of 14")
        << QStringLiteral("quatorze 14") << QStringLiteral("catorze catorze");
    QTest::newRow("letters glued to digits") << QStringLiteral("14h30") << QStringLiteral("catorze h trinta");
    QTest::newRow("whitespace") << QStringLiteral("  bom\t dia\n\u00a0todos ")
                                << QStringLiteral("bom dia todos");
}

void SpeechCorpusTest::normalize_writesWhatBothSidesWouldSay()
{
    QFETCH(QString, text);
    QFETCH(QString, normalized);
    QCOMPARE(normalizeTranscript(text), normalized);
}

void SpeechCorpusTest::wordErrors_countEachKindOverTheCorpus_data()
{
    QTest::addColumn<QStringList>("references");
    QTest::addColumn<QStringList>("hypotheses");
    QTest::addColumn<int>("substitutions");
    QTest::addColumn<int>("deletions");
    QTest::addColumn<int>("insertions");
    QTest::addColumn<int>("referenceWords");
    QTest::addColumn<double>("rate");
    QTest::newRow("equal once normalized")
        << QStringList{QStringLiteral("Temos 15 clientes.")}
        << QStringList{QStringLiteral("temos quinze clientes")} << 0 << 0 << 0 << 3 << 0.0;
    QTest::newRow("substitution") << QStringList{QStringLiteral("A reunião é amanhã.")}
                                  << QStringList{QStringLiteral("a reunião é hoje")} << 1 << 0 << 0 << 4
                                  << 0.25;
    QTest::newRow("a lost accent is an error")
        << QStringList{QStringLiteral("Vamos à reunião")} << QStringList{QStringLiteral("vamos a reuniao")}
        << 2 << 0 << 0 << 3 << 2.0 / 3;
    QTest::newRow("deletion") << QStringList{QStringLiteral("vamos começar a reunião")}
                              << QStringList{QStringLiteral("vamos começar reunião")} << 0 << 1 << 0 << 4
                              << 0.25;
    QTest::newRow("insertion") << QStringList{QStringLiteral("Bom dia!")}
                               << QStringList{QStringLiteral("bom dia a todos")} << 0 << 0 << 2 << 2 << 1.0;
    QTest::newRow("all three") << QStringList{QStringLiteral("o prazo do contrato vence sexta")}
                               << QStringList{QStringLiteral("prazo do acordo vence na sexta feira")} << 1
                               << 1 << 2 << 6 << 4.0 / 6;
    // Weighed by words, not averaged by sentence: one miss in eleven words, not half of one sentence's rate.
    QTest::newRow("corpus level") << QStringList{QStringLiteral("O prazo é dia 15."),
                                                 QStringLiteral("A meta subiu 30%.")}
                                  << QStringList{QStringLiteral("o prazo é dia quinze"),
                                                 QStringLiteral("a meta subiu trinta cento")}
                                  << 0 << 1 << 0 << 11 << 1.0 / 11;
    QTest::newRow("a missing hypothesis")
        << QStringList{QStringLiteral("bom dia a todos")} << QStringList{} << 0 << 4 << 0 << 4 << 1.0;
    QTest::newRow("nothing to say") << QStringList{QString()} << QStringList{QStringLiteral("olá")} << 0 << 0
                                    << 1 << 0 << 1.0;
}

void SpeechCorpusTest::wordErrors_countEachKindOverTheCorpus()
{
    QFETCH(QStringList, references);
    QFETCH(QStringList, hypotheses);
    QFETCH(int, substitutions);
    QFETCH(int, deletions);
    QFETCH(int, insertions);
    QFETCH(int, referenceWords);
    QFETCH(double, rate);
    WordErrors total;
    for (qsizetype i = 0; i < references.size(); ++i)
        total += wordErrors(references[i], hypotheses.value(i));
    QCOMPARE(total.substitutions, substitutions);
    QCOMPARE(total.deletions, deletions);
    QCOMPARE(total.insertions, insertions);
    QCOMPARE(total.referenceWords, referenceWords);
    QCOMPARE(wordErrorRate(references, hypotheses), rate);
}

QTEST_GUILESS_MAIN(SpeechCorpusTest)
#include "tst_speechcorpus.moc"
