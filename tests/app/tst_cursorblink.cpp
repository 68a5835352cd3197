#include "app/CursorBlink.h"
#include "common/Clock.h"

#include <QApplication>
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

        QTest::qWait(1000);
        QVERIFY2(counter.paints >= 3, qPrintable(QString::number(counter.paints)));
        QVERIFY(blink.blinking());

        QTRY_VERIFY_WITH_TIMEOUT(!blink.blinking(), 5000);
        QTest::qWait(100); // a paint already under way
        counter.paints = 0;
        QTest::qWait(1000);
        QCOMPARE(counter.paints, 0);
        QVERIFY(field->hasFocus()); // still where the user left it, the cursor shown

        QTest::keyClick(field, Qt::Key_A);
        QCOMPARE(field->text(), QStringLiteral("a"));
        QVERIFY(blink.blinking());
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), 500);
        counter.paints = 0;
        QTest::qWait(1000);
        QVERIFY2(counter.paints >= 3, qPrintable(QString::number(counter.paints)));
        Clock::setSpeedUp(1);
    }
};

QTEST_MAIN(CursorBlinkTest)
#include "tst_cursorblink.moc"
