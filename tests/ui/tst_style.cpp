#include "ui/LinesDelegate.h"
#include "ui/Style.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace nuvra;
using namespace nuvra::style;

namespace {

// WCAG AA: 4.5 : 1 for text, 3 : 1 for large text and for the outlines of controls.
constexpr double textRatio = 4.5;
constexpr double largeRatio = 3.0;
// What may lie behind the panel at its lowest transparency: a neutral grey, as far from a light as from a
// dark scheme.
const QColor backdrop(128, 128, 128);

} // namespace

// The contrast of the colours shipped, computed from the palettes themselves, in both schemes.
class TestStyle : public QObject
{
    Q_OBJECT

private slots:
    void contrast_knownValues()
    {
        QCOMPARE(contrast(Qt::black, Qt::white), 21.0);
        QCOMPARE(contrast(Qt::white, Qt::white), 1.0);
        QVERIFY(qAbs(contrast(QColor(0x76, 0x76, 0x76), Qt::white) - 4.54) < 0.01);
    }

    void contrast_meetsAA_data()
    {
        QTest::addColumn<Scheme>("scheme");
        QTest::newRow("light") << Scheme::light;
        QTest::newRow("dark") << Scheme::dark;
    }

    void contrast_meetsAA()
    {
        QFETCH(Scheme, scheme);
        const Colors &c = colors(scheme);
        const QColor surface = over(c.base, surfaceAlpha, c.window);
        const QColor card35 = over(c.window, 0.35, backdrop);
        const QColor surface35 = over(c.base, surfaceAlpha, card35);
        const QList<std::pair<const char *, QColor>> texts{{"text", c.text},     {"secondary", c.secondary},
                                                           {"accent", c.accent}, {"red", c.red},
                                                           {"orange", c.orange}, {"green", c.green}};
        for (const auto &[name, color] : texts) {
            const auto check = [&, name = name, color = color](const char *where, const QColor &behind,
                                                               double ratio) {
                const double measured = contrast(color, behind);
                QVERIFY2(measured >= ratio,
                         qPrintable(QStringLiteral("%1 on %2: %3 : 1").arg(name, where).arg(measured)));
            };
            check("the card", c.window, textRatio);
            check("a surface", surface, textRatio);
            check("a field", c.base, textRatio);
            // At 35 % over grey: the lines, answers and fields keep AA, the short texts on the card the
            // large-text ratio.
            check("a surface at 35 %", surface35, textRatio);
            check("the card at 35 %", card35, largeRatio);
        }
        for (const QColor &fill :
             {c.accentFill, c.accentHover, c.accentPressed, c.redFill, c.redHover, c.redPressed})
            QVERIFY2(contrast(c.onFill, fill) >= textRatio, qPrintable(fill.name()));
        // Selected text, selected tab, hovered tab.
        QVERIFY(contrast(c.text, c.selection) >= textRatio);
        QVERIFY(contrast(c.text, c.base) >= textRatio);
        QVERIFY(contrast(c.text, over(c.pressed, c.pressed.alphaF(), c.window)) >= textRatio);
        // Outlines of fields and the focus ring stand out from what surrounds them.
        for (const QColor &behind : {c.window, c.base}) {
            QVERIFY(contrast(c.border, behind) >= largeRatio);
            QVERIFY(contrast(c.focus, behind) >= largeRatio);
        }
        // A disabled button looks unlike an enabled one (grey, not a paler accent), and its words can still
        // be read.
        QVERIFY(c.disabledFill.hsvSaturation() < 30 && c.accentFill.hsvSaturation() > 120);
        QVERIFY(contrast(c.disabledText, c.disabledFill) >= largeRatio);
        QVERIFY(contrast(c.disabledText, c.disabledFill) < contrast(c.onFill, c.accentFill));
        QCOMPARE(schemeOf(palette(scheme)), scheme);
    }

    // The card's edge stands out from whatever page lies behind it, in both schemes: frameless translucent
    // windows get no shadow, so the hairline is all there is.
    void hairline_isSeenOverWhiteAndDarkPages_data()
    {
        QTest::addColumn<int>("scheme");
        QTest::addColumn<QColor>("page");
        for (auto [name, scheme] :
             {std::pair{"light", style::Scheme::light}, std::pair{"dark", style::Scheme::dark}})
            for (auto [pageName, page] :
                 {std::pair{"white", QColor(Qt::white)}, std::pair{"dark", QColor(0x1e, 0x1e, 0x1e)}})
                QTest::addRow("%s scheme over a %s page", name, pageName) << int(scheme) << page;
    }

    void hairline_isSeenOverWhiteAndDarkPages()
    {
        QFETCH(int, scheme);
        QFETCH(QColor, page);
        const style::Colors &c = style::colors(style::Scheme(scheme));
        const QColor card = style::over(c.window, 0.92, page);
        const QColor edge = style::over(c.hairline, c.hairline.alphaF(), card);
        QVERIFY2(style::contrast(edge, page) >= 1.5, qPrintable(QString("edge %1 on page %2: %3")
                                                                    .arg(edge.name(), page.name())
                                                                    .arg(style::contrast(edge, page))));
    }

    void speakerColours_comeFromTheScheme()
    {
        for (Scheme scheme : {Scheme::light, Scheme::dark}) {
            const QPalette p = palette(scheme);
            QCOMPARE(speakerColor("Você", p), colors(scheme).accent);
            QCOMPARE(speakerColor("Participantes", p), colors(scheme).orange);
            QCOMPARE(lineTextColor(true, p), colors(scheme).secondary);
            QCOMPARE(lineTextColor(false, p), colors(scheme).text);
        }
    }

    // The application's scheme reaches widgets made before the switch: their roles and buttons change colour.
    void applyScheme_recoloursLiveWidgets()
    {
        QWidget window;
        auto *error = new QLabel("Falhou", &window);
        setRole(error, Role::error);
        auto *button = new QPushButton("Entrar", &window);
        button->setProperty("kind", "primary");
        button->setEnabled(false);
        window.show();
        for (Scheme scheme : {Scheme::dark, Scheme::light, Scheme::dark}) {
            applyScheme(scheme);
            QCOMPARE(QApplication::palette().color(QPalette::Window), colors(scheme).window);
            QCOMPARE(error->palette().color(QPalette::WindowText), colors(scheme).red);
            // Disabled: grey, not a paler accent.
            const QImage shot = button->grab().toImage();
            QCOMPARE(shot.pixelColor(shot.width() / 2, 4).rgb(), colors(scheme).disabledFill.rgb());
        }
        qApp->setStyleSheet({});
    }
};

QTEST_MAIN(TestStyle)
#include "tst_style.moc"
