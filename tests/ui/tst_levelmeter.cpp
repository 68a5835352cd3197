#include "recording/SourceActivity.h"
#include "ui/LevelMeter.h"
#include "ui/Style.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace nuvra;
using namespace std::chrono_literals;

namespace {

// Counts a widget's paints.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Every name a widget has to screen readers, in turn, looked at far more often than the meter reads its
// level.
class NameWatch : public QObject
{
public:
    explicit NameWatch(QWidget *widget) : m_accessible(QAccessible::queryAccessibleInterface(widget))
    {
        names.push_back(m_accessible->text(QAccessible::Name));
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const QString name = m_accessible->text(QAccessible::Name);
            if (name != names.back())
                names.push_back(name);
        });
        m_timer.start(5);
    }
    QStringList names;

private:
    QAccessibleInterface *m_accessible;
    QTimer m_timer;
};

} // namespace

class TestLevelMeter : public QObject
{
    Q_OBJECT

    // A panel of its own with one meter, whose level the test sets, and which counts its reads.
    std::unique_ptr<QWidget> m_window;
    LevelMeter *m_meter = nullptr;
    double m_level = 0;
    int m_reads = 0;

    // Lets the meter run for a while as the event loop would.
    void runFor(std::chrono::milliseconds span) { QTest::qWait(int(span.count())); }
    // Lets the meter read its level once more, after whatever the test just set.
    bool nextRead()
    {
        const int until = m_reads + 1;
        return QTest::qWaitFor([&] { return m_reads >= until; }, 5000);
    }
    // Returns once the window has painted nothing for 150 ms (the paints it still owed are done); false when
    // it keeps painting.
    static bool paintsSettled(PaintCounter &counter)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000) {
            counter.paints = 0;
            QTest::qWait(150);
            if (counter.paints == 0)
                return true;
        }
        return false;
    }

private slots:
    void initTestCase() { style::applyScheme(style::Scheme::light); }

    void init()
    {
        m_level = 0;
        m_reads = 0;
        m_window = std::make_unique<QWidget>();
        auto *layout = new QHBoxLayout(m_window.get());
        m_meter = new LevelMeter(
            QStringLiteral("Você"),
            [this] {
                ++m_reads;
                return m_level;
            },
            m_window.get());
        layout->addWidget(m_meter);
        m_window->resize(200, 40);
    }

    void cleanup() { m_window.reset(); }

    void litSegments_followTheLevelInDecibels_data()
    {
        QTest::addColumn<double>("level");
        QTest::addColumn<int>("lit");
        QTest::newRow("digital silence") << 0.0 << 0;
        QTest::newRow("hiss below the sound threshold") << SourceActivity::soundThreshold * 0.9 << 0;
        QTest::newRow("the sound threshold") << SourceActivity::soundThreshold << 1;
        QTest::newRow("quiet speech, -40 dBFS") << 0.01 << 3;
        QTest::newRow("speech, -20 dBFS") << 0.1 << 6;
        QTest::newRow("-6 dBFS") << 0.5 << 8;
        QTest::newRow("clipping") << 1.5 << 8;
        QTest::newRow("not a number") << std::nan("") << 0;
    }

    void litSegments_followTheLevelInDecibels()
    {
        QFETCH(double, level);
        QFETCH(int, lit);
        QCOMPARE(litSegments(level, LevelMeter::segmentCount), lit);
    }

    // The meter costs nothing where nobody sees it: no reads, no paints, no timer while the panel is hidden
    // or minimised, while the recording does not run, or before it is shown; and one read a frame
    // otherwise.
    void reading_onlyWhileLiveAndOnScreen()
    {
        m_meter->setLive(true);
        QVERIFY(!m_meter->reading());
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QVERIFY(m_meter->reading());

        PaintCounter counter(m_meter);
        m_reads = 0;
        QElapsedTimer clock;
        clock.start();
        m_level = 0.1;
        QTRY_VERIFY_WITH_TIMEOUT(m_reads >= 5 && m_meter->lit() == 6 && counter.paints >= 1, 10000);
        // Never more than one read a frame.
        QVERIFY2(m_reads <= 1 + clock.elapsed() / LevelMeter::frameInterval.count(),
                 qPrintable(QString::number(m_reads)));

        // Nothing the meter does: the window painted as it went.
        const auto settle = [&] {
            QVERIFY(paintsSettled(counter));
            m_reads = 0;
            counter.paints = 0;
        };
        for (const auto &[what, leave, back] :
             {std::tuple{"hidden", std::function<void()>([this] { m_window->hide(); }),
                         std::function<void()>([this] { m_window->show(); })},
              std::tuple{"minimised", std::function<void()>([this] { m_window->showMinimized(); }),
                         std::function<void()>([this] { m_window->showNormal(); })},
              std::tuple{"not live", std::function<void()>([this] { m_meter->setLive(false); }),
                         std::function<void()>([this] { m_meter->setLive(true); })}}) {
            leave();
            QVERIFY2(!m_meter->reading(), what);
            settle();
            m_level = m_level > 0.05 ? 0.01 : 0.2;
            runFor(300ms);
            QVERIFY2(m_reads == 0, what);
            QVERIFY2(counter.paints == 0, what);
            back();
            QVERIFY2(m_meter->reading(), what);
            QTRY_VERIFY2(m_meter->lit() == litSegments(m_level, LevelMeter::segmentCount), what);
        }

        // A recording that starts while the panel is minimised shows the face with the meter in a window that
        // is not on screen.
        m_meter->hide();
        m_window->showMinimized();
        m_meter->show();
        QVERIFY(!m_meter->reading());
        m_window->showNormal();
        QVERIFY(m_meter->reading());

        m_meter->setLive(false);
        QCOMPARE(m_meter->lit(), 0);
        QVERIFY(!m_meter->hearsSound());
    }

    // Reads that change nothing a user could see repaint nothing.
    void paints_onlyWhenASegmentLightsOrGoesOut()
    {
        m_meter->setLive(true);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        m_level = 0.1;
        QTRY_COMPARE(m_meter->lit(), 6);
        PaintCounter counter(m_meter);
        QVERIFY(paintsSettled(counter));
        counter.paints = 0;
        for (double level : {0.1, 0.105, 0.095, 0.1}) {
            m_level = level;
            QVERIFY(nextRead());
            QVERIFY(nextRead());
        }
        QCOMPARE(counter.paints, 0);
        m_level = 0.5;
        QTRY_COMPARE(m_meter->lit(), 8);
        QTRY_VERIFY(counter.paints >= 1);
    }

    // A screen reader hears the state in words, once per change that lasted: not the short gaps between
    // words, not a number at every frame. The holds are counted on a clock of the test's own, so that a late
    // frame on a loaded machine cannot stretch a short sound past its hold.
    void accessibleState_changesOnlyAfterItHeld()
    {
        auto now = std::chrono::steady_clock::now();
        m_meter->setTimeSource([&now] { return now; });
        m_meter->setLive(true);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(m_meter);
        QVERIFY(accessible);
        QCOMPARE(accessible->role(), QAccessible::StaticText);
        QCOMPARE(accessible->text(QAccessible::Name), QString("Você: sem som"));
        QCOMPARE(accessible->text(QAccessible::Value), QString("sem som"));
        NameWatch watch(m_meter);
        const auto name = [accessible] { return accessible->text(QAccessible::Name); };

        // Sound shorter than its hold is shown but not told.
        m_level = 0.1;
        QVERIFY(nextRead());
        QCOMPARE(m_meter->lit(), 6);
        now += LevelMeter::soundHold - 1ms;
        QVERIFY(nextRead());
        m_level = 0;
        QVERIFY(nextRead());
        QCOMPARE(name(), QString("Você: sem som"));

        // Sound that lasts its hold is told, at the hold and not before.
        m_level = 0.1;
        QVERIFY(nextRead());
        now += LevelMeter::soundHold - 1ms;
        QVERIFY(nextRead());
        QCOMPARE(name(), QString("Você: sem som"));
        now += 1ms;
        QVERIFY(nextRead());
        QCOMPARE(name(), QString("Você: com som"));
        QCOMPARE(accessible->text(QAccessible::Value), QString("com som"));

        // A pause between sentences.
        m_level = 0;
        QVERIFY(nextRead());
        now += LevelMeter::silenceHold - 1ms;
        QVERIFY(nextRead());
        m_level = 0.1;
        QVERIFY(nextRead());
        QCOMPARE(name(), QString("Você: com som"));

        // Silence that lasts.
        m_level = 0;
        QVERIFY(nextRead());
        now += LevelMeter::silenceHold - 1ms;
        QVERIFY(nextRead());
        QCOMPARE(name(), QString("Você: com som"));
        now += 1ms;
        QVERIFY(nextRead());
        QCOMPARE(name(), QString("Você: sem som"));
        QCOMPARE(m_meter->lit(), 0);
        // Renaming is what tells screen readers (Qt sends NameChanged): once per lasting change.
        QTRY_COMPARE(watch.names, QStringList({"Você: sem som", "Você: com som", "Você: sem som"}));
    }

    void colours_areTheSpeakersInBothSchemes_data()
    {
        QTest::addColumn<int>("scheme");
        QTest::newRow("light") << int(style::Scheme::light);
        QTest::newRow("dark") << int(style::Scheme::dark);
    }

    // Lit segments are in the speaker's colour of the transcript, which stands out from the card (3:1 for
    // graphics) in both schemes.
    void colours_areTheSpeakersInBothSchemes()
    {
        QFETCH(int, scheme);
        style::applyScheme(style::Scheme(scheme));
        const style::Colors &colors = style::colors(style::Scheme(scheme));
        auto *other = new LevelMeter(
            QStringLiteral("Participantes"), [] { return 0.5; }, m_window.get());
        m_window->layout()->addWidget(other);
        m_meter->setLive(true);
        other->setLive(true);
        m_level = 0.5;
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QTRY_VERIFY(m_meter->lit() == 8 && other->lit() == 8);
        for (auto [meter, colour] : {std::pair{m_meter, colors.accent}, std::pair{other, colors.orange}}) {
            QImage image = meter->grab().toImage();
            QSet<QRgb> seen;
            for (int y = 0; y < image.height(); ++y)
                for (int x = image.width() - 30; x < image.width(); ++x)
                    seen.insert(image.pixel(x, y) | 0xff000000);
            QVERIFY2(seen.contains(colour.rgb() | 0xff000000), qPrintable(meter->name()));
            QVERIFY(style::contrast(colour, colors.window) >= 3);
        }
        style::applyScheme(style::Scheme::light);
    }
};

QTEST_MAIN(TestLevelMeter)
#include "tst_levelmeter.moc"
