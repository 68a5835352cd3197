#include "app/CursorBlink.h"
#include "common/Clock.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QStyleHints>
#include <QTest>
#include <QVBoxLayout>

using namespace nuvra;

namespace {

// Counts the paints a widget gets: each blink of its cursor is one.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

// Returns once the widget has painted nothing for 150 ms, shorter than a blink (the paint it still owed is
// done); false when it keeps painting.
bool paintsSettled(PaintCounter &counter)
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

} // namespace

class CursorBlinkTest : public QObject
{
    Q_OBJECT

private slots:
    void cursor_stopsBlinkingWhenNobodyTypesAndBlinksAgainAtTheNextKey()
    {
        QGuiApplication::styleHints()->setCursorFlashTime(500); // a blink each 250 ms
        Clock::setSpeedUp(4);                                   // the timeout: 2.5 s
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *field = new QLineEdit;
        layout->addWidget(field);
        CursorBlink blink;
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        PaintCounter counter;
        field->installEventFilter(&counter);

        // Three blinks well within the 2.5 s.
        QTRY_VERIFY_WITH_TIMEOUT(counter.paints >= 3, 2000);
        QVERIFY(blink.blinking());

        QTRY_VERIFY_WITH_TIMEOUT(!blink.blinking(), 5000);
        QVERIFY(paintsSettled(counter));
        counter.paints = 0;
        QTest::qWait(1000);
        QCOMPARE(counter.paints, 0);
        QVERIFY(field->hasFocus()); // still where the user left it, the cursor shown

        QTest::keyClick(field, Qt::Key_A);
        QCOMPARE(field->text(), QStringLiteral("a"));
        QVERIFY(blink.blinking());
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), 500);
        counter.paints = 0;
        QTRY_VERIFY_WITH_TIMEOUT(counter.paints >= 3, 2000);
        Clock::setSpeedUp(1);
    }
};

QTEST_MAIN(CursorBlinkTest)
#include "tst_cursorblink.moc"
