/*
 * Checks which texts are accepted as the service's base address and that the NUVRA_SERVICE_URL
 * variable can replace the built-in one. An accepted text has to come back as a bare origin; a
 * refused one has to give an error that quotes it.
 */
#include "common/ServiceConfig.h"

#include <QTest>

using namespace nuvra;

class TestServiceConfig : public QObject
{
    Q_OBJECT

private slots:
    void parseServiceBase_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("base"); // empty: refused

        QTest::newRow("https origin") << "https://nuvraia.com.br" << "https://nuvraia.com.br";
        QTest::newRow("https with slash") << "https://nuvraia.com.br/" << "https://nuvraia.com.br";
        QTest::newRow("https with port") << "https://example.org:8443" << "https://example.org:8443";
        QTest::newRow("http loopback v4") << "http://127.0.0.1:8080" << "http://127.0.0.1:8080";
        QTest::newRow("http loopback 127/8") << "http://127.1.2.3:9" << "http://127.1.2.3:9";
        QTest::newRow("http localhost") << "http://localhost:5000" << "http://localhost:5000";
        QTest::newRow("http loopback v6") << "http://[::1]:5000" << "http://[::1]:5000";
        QTest::newRow("http remote") << "http://nuvraia.com.br" << "";
        QTest::newRow("http lan") << "http://192.168.0.10" << "";
        // The host has to match as a whole; beginning with localhost is not enough.
        QTest::newRow("http localhost lookalike") << "http://localhost.evil.example" << "";
        QTest::newRow("path") << "https://nuvraia.com.br/api" << "";
        QTest::newRow("query") << "https://nuvraia.com.br?x=1" << "";
        QTest::newRow("user info") << "https://user:pw@nuvraia.com.br" << "";
        QTest::newRow("other scheme") << "ftp://nuvraia.com.br" << "";
        QTest::newRow("no host") << "https://" << "";
        QTest::newRow("not a url") << "nuvraia" << "";
    }

    void parseServiceBase()
    {
        QFETCH(QString, text);
        QFETCH(QString, base);
        const auto parsed = nuvra::parseServiceBase(text);
        if (base.isEmpty()) {
            QVERIFY(!parsed);
            QVERIFY(parsed.error().contains(text));
        } else {
            // An error text exists only when parsing failed, and the message may be evaluated even
            // when the check passes, hence the condition inside it.
            QVERIFY2(parsed, parsed ? "" : qPrintable(parsed.error()));
            QCOMPARE(parsed->toString(), base);
        }
    }

    void serviceBaseUrl_overrideRefusedIsAnErrorNotTheBuiltInAddress()
    {
        qputenv("NUVRA_SERVICE_URL", "http://nuvraia.com.br");
        // Falling back silently would hide a mistyped override, so a refused address has to
        // surface as an error.
        QVERIFY(!serviceBaseUrl());
        qputenv("NUVRA_SERVICE_URL", "http://127.0.0.1:1234");
        QCOMPARE(serviceBaseUrl()->toString(), QString("http://127.0.0.1:1234"));
        qunsetenv("NUVRA_SERVICE_URL");
        // With the variable gone the built-in address is used again.
        QVERIFY(serviceBaseUrl()->scheme() == "https");
    }
};

QTEST_GUILESS_MAIN(TestServiceConfig)
#include "tst_serviceconfig.moc"
