#include "ui/FormatElapsed.h"
#include "ui/LinesDelegate.h"
#include "ui/LinesView.h"
#include "ui/Style.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

using namespace nuvra;

namespace {

const QColor accent = style::colors(style::Scheme::light).accent;
// Plain black on plain white gives the widest possible distance between text and background, which
// the pixel thresholds below rely on.
const QColor ink(0, 0, 0);
const QColor background(255, 255, 255);

std::vector<SpokenLine> makeLines(int count, const QString &prefix = QStringLiteral("l"))
{
    std::vector<SpokenLine> lines;
    for (int i = 0; i < count; ++i)
        lines.push_back(
            {prefix + QString::number(i), i * 7.5,
             i % 2 ? QStringLiteral("Participantes") : QStringLiteral("Você"),
             QStringLiteral("Fala número %1 com palavras bastantes para quebrar a linha em duas").arg(i),
             false});
    return lines;
}

// A view with a palette of its own, so colours can be told apart in what it paints.
std::unique_ptr<LinesView> makeView(int width = 320, int height = 240)
{
    auto view = std::make_unique<LinesView>();
    QPalette palette = view->palette();
    palette.setColor(QPalette::Base, background);
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::Text, ink);
    palette.setColor(QPalette::WindowText, ink);
    palette.setColor(QPalette::Highlight, accent);
    view->setPalette(palette);
    // In the panel the list is see-through; on its own here it gets an opaque background to tell the ink
    // from.
    view->viewport()->setAutoFillBackground(true);
    view->resize(width, height);
    return view;
}

// Sum of the differences of the three channels, from 0 for equal colours to 765 between black and
// white. Alpha is ignored, so a translucent colour has to be blended with over() first.
int distance(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// The opaque colour seen when `color` is painted on an opaque `under`. Black at half alpha over
// white gives a middle grey of about 0.5 in each channel.
QColor over(const QColor &color, const QColor &under)
{
    const double a = color.alphaF();
    return QColor::fromRgbF(color.redF() * a + under.redF() * (1 - a),
                            color.greenF() * a + under.greenF() * (1 - a),
                            color.blueF() * a + under.blueF() * (1 - a));
}

// The runs of pixel rows of `area` that hold anything but the background: a row's header, then its text.
std::vector<std::pair<int, int>> inkBands(const QImage &image, const QRect &area)
{
    // Both ends of a band are inclusive. If rows 3, 4, 5 and 9 hold ink, the result is {3, 5} and
    // {9, 9}. `area` has to lie inside the image, because its pixels are read without a bounds
    // check.
    std::vector<std::pair<int, int>> bands;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        bool inked = false;
        // A row counts as soon as one pixel differs by more than 30, which passes over the
        // faintest edges of smoothed glyphs. The scan of the row stops there.
        for (int x = area.left(); x <= area.right() && !inked; ++x)
            inked = distance(image.pixelColor(x, y), background) > 30;
        if (!inked)
            continue;
        if (!bands.empty() && bands.back().second == y - 1)
            bands.back().second = y;
        else
            bands.push_back({y, y});
    }
    return bands;
}

// The painted pixel of the rows first..last closest to `color`, as a distance.
int nearest(const QImage &image, int first, int last, const QColor &color)
{
    // Larger than any distance can be (765), so the first pixel looked at replaces it.
    int best = 1 << 20;
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < image.width(); ++x)
            best = std::min(best, distance(image.pixelColor(x, y), color));
    return best;
}

// The lowest grey value in the rows first..last, both included. It starts at white, so an empty
// range reads as no ink at all.
int darkest(const QImage &image, int first, int last)
{
    int best = 255;
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < image.width(); ++x)
            best = std::min(best, qGray(image.pixel(x, y)));
    return best;
}

} // namespace

class TestLinesView : public QObject
{
    Q_OBJECT

    static QScrollBar *bar(LinesView &view) { return view.verticalScrollBar(); }
    // Stricter than comparing the scroll bar with its maximum, which would also hold if the range
    // were computed from an outdated layout. QRect::bottom() is the last row inside the rectangle,
    // hence the + 1: in a viewport 240 high the last line has to end at pixel row 239.
    static bool lastRowAtBottomEdge(LinesView &view)
    {
        const QRect last = view.visualRect(view.model()->index(view.model()->rowCount() - 1, 0));
        return last.bottom() + 1 == view.viewport()->height();
    }

private slots:
    void formatElapsed_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "00:00";
        QTest::newRow("fraction rounds down") << 59.9 << "00:59";
        QTest::newRow("one minute one") << 61.0 << "01:01";
        QTest::newRow("65 s") << 65.0 << "01:05";
        // Fractions are cut, not rounded; rounding would turn this into 3600 and bring in the
        // hours field too early.
        QTest::newRow("just below an hour") << 3599.99 << "59:59";
        QTest::newRow("one hour") << 3600.0 << "1:00:00";
        QTest::newRow("hours unpadded") << 3723.0 << "1:02:03";
        // 3725.4 is 1 × 3600 + 2 × 60 + 5.4, and the 0.4 is dropped.
        QTest::newRow("1:02:05.4") << 3725.4 << "1:02:05";
        QTest::newRow("ten hours") << 36000.0 << "10:00:00";
        QTest::newRow("negative reads as zero") << -3.0 << "00:00";
        QTest::newRow("not a number reads as zero") << std::nan("") << "00:00";
    }

    void formatElapsed()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        // The namespace is needed: inside this class the plain name finds the test method, which
        // hides the function under test.
        QCOMPARE(nuvra::formatElapsed(seconds), text);
    }

    void model_rowGivesItsWords_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<double>("start");
        QTest::addColumn<bool>("live");
        QTest::addColumn<QString>("elapsed");
        QTest::newRow("own line at 65 s") << "Você" << 65.0 << false << "01:05";
        QTest::newRow("others at 1:02:05.4, live") << "Participantes" << 3725.4 << true << "1:02:05";
    }

    void model_rowGivesItsWords()
    {
        QFETCH(QString, name);
        QFETCH(double, start);
        QFETCH(bool, live);
        QFETCH(QString, elapsed);
        LinesView view;
        view.setLines({{"a", start, name, "Bom dia a todos", live}});

        const QModelIndex row = view.model()->index(0, 0);
        QCOMPARE(row.data(LinesModel::NameRole).toString(), name);
        QCOMPARE(row.data(LinesModel::ElapsedRole).toString(), elapsed);
        QCOMPARE(row.data(LinesModel::TextRole).toString(), QStringLiteral("Bom dia a todos"));
        QCOMPARE(row.data(LinesModel::LiveRole).toBool(), live);
        // The same sentence is expected from the accessible and the display role, so a reader that
        // asks for either hears speaker, time and words together.
        const QString spoken = name + ", " + elapsed + ": Bom dia a todos";
        QCOMPARE(row.data(Qt::AccessibleTextRole).toString(), spoken);
        QCOMPARE(row.data(Qt::DisplayRole).toString(), spoken);
    }

    void accessibility_rowsAreReadAsText()
    {
        auto view = makeView();
        view->setLines(makeLines(3));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QAccessibleInterface *list = QAccessible::queryAccessibleInterface(view.get());
        QVERIFY(list);
        QStringList texts;
        for (int i = 0; i < list->childCount(); ++i)
            texts << list->child(i)->text(QAccessible::Name);
        QVERIFY2(texts.contains(QStringLiteral("Participantes, 00:07: ") + view->lines()[1].text),
                 qPrintable(texts.join(" | ")));
    }

    void colours_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("live");
        QTest::newRow("own, final") << "Você" << false;
        QTest::newRow("own, live") << "Você" << true;
        QTest::newRow("others, final") << "Participantes" << false;
        QTest::newRow("service speaker, live") << "Ana" << true;
        // The match with the user's own label is case-sensitive: a lower-case first letter makes
        // it another speaker.
        QTest::newRow("almost own") << "você" << false;
    }

    // Checked in what is painted: the speaker in the accent colour only for "Você", the text greyed while
    // live.
    void colours()
    {
        QFETCH(QString, name);
        QFETCH(bool, live);
        auto view = makeView();
        view->setLines({{"a", 5, name, "Texto", live}});
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        const QImage image = view->viewport()->grab().toImage();
        const auto bands = inkBands(image, view->visualRect(view->model()->index(0, 0)));
        // The text is one short word so that it stays on one line; a wrapped text would add a
        // third band and shift what the indices below mean.
        QCOMPARE(bands.size(), std::size_t(2)); // header, text

        const bool own = name == QStringLiteral("Você");
        const QColor expectedName = own ? accent : QColor(speakerColor(name, view->palette()));
        const QColor otherName = own ? speakerColor("Participantes", view->palette()) : accent;
        // Every speaker but the user shares one colour. This checks the function; the next two
        // lines check that it is what gets painted.
        QCOMPARE(speakerColor(name, view->palette()),
                 own ? accent : speakerColor("Participantes", view->palette()));
        QVERIFY(nearest(image, bands[0].first, bands[0].second, expectedName) < 40);
        // The header band holds the time as well, so this also shows that the time is not painted
        // in the other speaker's colour.
        QVERIFY(nearest(image, bands[0].first, bands[0].second, otherName) > 80);

        // The darkest pixel of the text is its ink where a glyph covers a whole pixel, lighter at worst.
        const int expectedInk = qGray(over(lineTextColor(live, view->palette()), background).rgb());
        // Only the text band is searched, as the header has colours of its own. The limits are
        // lopsided because smoothing can only lighten thin strokes: 60 levels of room upwards, 5
        // downwards for rounding.
        const int inkSeen = darkest(image, bands[1].first, bands[1].second);
        QVERIFY2(inkSeen >= expectedInk - 5 && inkSeen <= expectedInk + 60,
                 qPrintable(QStringLiteral("ink %1, expected %2").arg(inkSeen).arg(expectedInk)));
    }

    void emptyText_paintedOnlyWhileEmpty()
    {
        auto view = makeView();
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        // Taken before any empty text is set, as the reference for a view that paints nothing.
        const QImage blank = view->viewport()->grab().toImage();
        view->setEmptyText(QStringLiteral("Ouvindo… as falas aparecem aqui enquanto as pessoas falam."));
        const QImage withText = view->viewport()->grab().toImage();
        QVERIFY(blank != withText);
        const auto bands = inkBands(withText, withText.rect());
        QVERIFY(!bands.empty());
        QVERIFY(bands.front().first < 20); // at the top
        QCOMPARE(view->accessibleDescription(), view->emptyText());

        view->setLines(makeLines(1));
        const QImage withLine = view->viewport()->grab().toImage();
        // Changed while a line is shown, the empty text must alter neither the pixels nor the
        // description, but it has to be kept: once the list is emptied below, this new text is the
        // one described.
        view->setEmptyText(QStringLiteral("Outro texto"));
        QCOMPARE(view->viewport()->grab().toImage(), withLine);
        QCOMPARE(view->accessibleDescription(), QString());

        view->setLines({});
        QCOMPARE(view->viewport()->grab().toImage() == blank, false);
        QCOMPARE(view->accessibleDescription(), QStringLiteral("Outro texto"));
    }

    // Names, times, text and the empty text keep off the surface's rounded edges; two lines need no scroll
    // bar.
    void text_keepsOffTheSurfacesEdges_data()
    {
        QTest::addColumn<int>("lines");
        QTest::newRow("empty text") << 0;
        QTest::newRow("two lines") << 2;
    }

    void text_keepsOffTheSurfacesEdges()
    {
        QFETCH(int, lines);
        auto view = makeView();
        // This test grabs the whole view with its margins, not just the viewport, so the area
        // around the viewport needs the opaque background too.
        view->setAutoFillBackground(true);
        view->setEmptyText(QStringLiteral("Ouvindo… as falas aparecem aqui enquanto as pessoas falam."));
        view->setLines(makeLines(lines));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        // A visible bar would be counted as ink near the right edge and spoil the measurement.
        QVERIFY(!view->verticalScrollBar()->isVisible());
        const QImage image = view->grab().toImage();
        // Start values that any inked pixel replaces: the leftmost column can only go down, the
        // rightmost only up.
        int left = image.width(), right = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (distance(image.pixelColor(x, y), background) > 30) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        // Without this a blank image would pass, since the start values satisfy both edge checks.
        QVERIFY(right >= 0);
        QVERIFY2(left >= style::textInset, qPrintable(QString::number(left)));
        // `right` is the index of a column, so strictly less leaves the full inset free. With an
        // inset of 10 in an image 320 wide, ink may fill columns 10 to 309.
        QVERIFY2(right < image.width() - style::textInset, qPrintable(QString::number(right)));
    }

    void setLines_changesOnlyTheTail()
    {
        LinesView view;
        auto lines = makeLines(100);
        view.setLines(lines);
        // The spies are created after the first setLines(), so the signals of the initial fill are
        // not counted.
        QSignalSpy reset(view.model(), &QAbstractItemModel::modelReset);
        QSignalSpy inserted(view.model(), &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(view.model(), &QAbstractItemModel::dataChanged);
        QSignalSpy removed(view.model(), &QAbstractItemModel::rowsRemoved);

        // Three updates follow, each touching row 100 alone: it is added, its text grows, it goes
        // away. Each must give exactly one signal of its kind and no reset, which would throw away
        // selection and current row.
        lines.push_back({"new", 800, "Você", "Nova fala", true});
        view.setLines(lines);
        lines.back().text += " que cresce";
        view.setLines(lines);
        lines.pop_back();
        view.setLines(lines);

        QCOMPARE(reset.count(), 0);
        QCOMPARE(inserted.count(), 1);
        // The arguments of rowsInserted are parent, first and last, so 1 and 2 are the range of
        // rows.
        QCOMPARE(inserted[0][1].toInt(), 100);
        QCOMPARE(inserted[0][2].toInt(), 100);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed[0][0].value<QModelIndex>().row(), 100);
        QCOMPARE(changed[0][1].value<QModelIndex>().row(), 100);
        QCOMPARE(removed.count(), 1);
        QCOMPARE(view.lines(), lines);
    }

    void follow_notScrolledOnFirstShow()
    {
        auto view = makeView();
        view->setLines(makeLines(60));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        // Makes sure that there is something to scroll; otherwise a value of 0 would prove
        // nothing.
        QVERIFY(bar(*view)->maximum() > 0);
        QCOMPARE(bar(*view)->value(), 0);
    }

    void follow_lastLineChangeScrollsToTheBottom_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("new line") << "append";
        QTest::newRow("live text grows over lines") << "grow";
        QTest::newRow("line turns final") << "final";
        QTest::newRow("list shrinks to another last line") << "shrink";
        QTest::newRow("whole list replaced") << "replace";
    }

    void follow_lastLineChangeScrollsToTheBottom()
    {
        QFETCH(QString, change);
        auto view = makeView();
        auto lines = makeLines(60);
        // Live from the start, so that the "final" case has a flag to clear.
        lines.back().live = true;
        view->setLines(lines);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));

        // Each branch leaves a last line that differs from the one before, be it by id, text or
        // live flag. Shrinking to 40 makes l39 the last line in place of l59.
        if (change == "append")
            lines.push_back({"new", 900, "Você", "Mais uma", false});
        else if (change == "grow")
            lines.back().text +=
                QStringLiteral(" e continua falando por mais um bom tempo, o bastante para ocupar "
                               "várias linhas na largura estreita do painel");
        else if (change == "final")
            lines.back().live = false;
        else if (change == "shrink")
            lines.resize(40);
        else
            lines = makeLines(70, QStringLiteral("outra"));
        view->setLines(lines);

        QTRY_COMPARE(bar(*view)->value(), bar(*view)->maximum());
        // The comparison above also holds when both are 0, so the range must be shown to exist.
        QVERIFY(bar(*view)->maximum() > 0);
        QVERIFY(lastRowAtBottomEdge(*view));
    }

    void follow_equalLastLineAfterWholeReplacementDoesNotScroll()
    {
        auto view = makeView();
        auto lines = makeLines(60);
        view->setLines(lines);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        bar(*view)->setValue(100);

        auto other = makeLines(80, QStringLiteral("outra"));
        // 79 of the 80 lines are new and the count grows, yet the last line equals the old one.
        // Following depends on the last line alone, so the user's place at 100 must be kept.
        other.back() = lines.back();
        view->setLines(other);
        // Gives a scroll that was put off to the event loop the chance to happen. A waiting
        // comparison would not do here, because the value is already 100 before anything runs.
        QCoreApplication::processEvents();

        QCOMPARE(bar(*view)->value(), 100);
        QCOMPARE(view->model()->rowCount(), 80);
    }

    void follow_userScrolledUpIsBroughtBackByTheNextChange()
    {
        auto view = makeView();
        auto lines = makeLines(60);
        view->setLines(lines);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        lines.push_back({"x", 600, "Você", "Primeira nova", true});
        view->setLines(lines);
        QTRY_COMPARE(bar(*view)->value(), bar(*view)->maximum());

        // Goes through the slider's action as a key or a click on the bar does, and so emits
        // actionTriggered, which setValue() does not.
        bar(*view)->triggerAction(QAbstractSlider::SliderToMinimum);
        QCOMPARE(bar(*view)->value(), 0);
        // The number of rows stays the same; growing text alone has to bring the view back down.
        lines.back().text += QStringLiteral(" e mais");
        view->setLines(lines);

        QTRY_COMPARE(bar(*view)->value(), bar(*view)->maximum());
        QVERIFY(lastRowAtBottomEdge(*view));
    }

    void follow_bottomStaysInViewWhenTheWidthChanges()
    {
        auto view = makeView();
        auto lines = makeLines(60);
        view->setLines(lines);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        // The first show leaves the list at the top, so a new last line is needed to get the view
        // to the bottom before the resize.
        lines.push_back({"x", 600, "Você", "Nova", false});
        view->setLines(lines);
        QTRY_COMPARE(bar(*view)->value(), bar(*view)->maximum());
        const int before = bar(*view)->maximum();

        view->resize(220, 240);

        QTRY_VERIFY(bar(*view)->maximum() > before); // narrower rows wrap into more lines
        // No waiting here: once the range has grown, the value must already have moved with it.
        QCOMPARE(bar(*view)->value(), bar(*view)->maximum());
        QVERIFY(lastRowAtBottomEdge(*view));
    }

    void follow_emptiedListDoesNotScrollAndShowsTheEmptyText()
    {
        auto view = makeView();
        view->setEmptyText(QStringLiteral("Gravando pela extensão… as falas aparecem aqui."));
        view->setLines(makeLines(60));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));

        // Emptying changes the last line too, but there is no row left to scroll to, so both value
        // and range must be 0.
        view->setLines({});

        QCOMPARE(bar(*view)->value(), 0);
        QCOMPARE(bar(*view)->maximum(), 0);
        QCOMPARE(view->accessibleDescription(), view->emptyText());
    }

    void copy_takesTheSelectedRowsTextWithoutHeaders()
    {
        auto view = makeView(320, 400);
        const auto lines = makeLines(5);
        view->setLines(lines);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        // Emptied first, so that a copy that does nothing cannot pass on text left from before.
        QApplication::clipboard()->clear();

        // A click on a row's header (not on its words) selects the row.
        const auto header = [&](int row) {
            // Four pixels in from the right edge and eight below the top of the row: inside the
            // header band, to the right of the speaker's name.
            return view->visualRect(view->model()->index(row, 0)).topRight() + QPoint(-4, 8);
        };
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, header(1));
        QTest::keyClick(view.get(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), lines[1].text);

        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ShiftModifier, header(3));
        QTest::keyClick(view.get(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(),
                 lines[1].text + "\n" + lines[2].text + "\n" + lines[3].text);

        QTest::keyClick(view.get(), Qt::Key_A, Qt::ControlModifier);
        // Five selected rows are joined by four line breaks, as the texts hold none themselves.
        QCOMPARE(view->selectedText().count(QLatin1Char('\n')), 4);
        QVERIFY(!view->selectedText().contains(QStringLiteral("Você")));
    }

    // Words of a line, or a stretch across lines, dragged over with the mouse: only those letters are copied,
    // without the speakers and times between them.
    void copy_takesTheWordsDraggedOver()
    {
        auto view = makeView(320, 400);
        const auto lines = makeLines(4);
        view->setLines(lines);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QApplication::clipboard()->clear();
        const QFontMetrics metrics(view->font());
        // The first text line of a row sits at the bottom of its header band.
        const auto textPoint = [&](int row, const QString &prefix) {
            // The point just after `prefix` in the first text line of the row, in viewport
            // coordinates. The advance is counted from x = 0, so the text is taken to start at the
            // viewport's left edge. Band 0 is the header and band 1 the first text line, found in
            // a fresh grab at each call; half the font height reaches the middle of the letters.
            const QRect rect = view->visualRect(view->model()->index(row, 0));
            const auto bands = inkBands(view->viewport()->grab().toImage(), rect);
            return QPoint(metrics.horizontalAdvance(prefix), bands.at(1).first + metrics.height() / 2 - 2);
        };
        QWidget *viewport = view->viewport();

        // "Fala número 1 com" → "número 1"
        QTest::mousePress(viewport, Qt::LeftButton, {}, textPoint(1, "Fala "));
        // Pressed after "Fala " and moved to after the digit, the selection covers exactly the
        // letters between the two points.
        QTest::mouseMove(viewport, textPoint(1, "Fala número 1"));
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, textPoint(1, "Fala número 1"));
        QVERIFY(view->hasTextSelection());
        QCOMPARE(view->selectedText(), QString("número 1"));
        QTest::keyClick(view.get(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QString("número 1"));

        // From the middle of line 1 to the start of line 3: the end of 1, all of 2, the beginning of 3.
        QTest::mousePress(viewport, Qt::LeftButton, {}, textPoint(1, "Fala número 1 com "));
        QTest::mouseMove(viewport, textPoint(3, "Fala"));
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, textPoint(3, "Fala"));
        const QString across =
            lines[1].text.mid(QString("Fala número 1 com ").size()) + "\n" + lines[2].text + "\nFala";
        QCOMPARE(view->selectedText(), across);
        view->copySelection();
        QCOMPARE(QApplication::clipboard()->text(), across);

        // A double click takes one word.
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, textPoint(2, "Fala núm"));
        // The click landed inside the word, after "núm", and the selection has to spread to both
        // of its ends.
        QCOMPARE(view->selectedText(), QString("número"));

        // Choosing rows again replaces the words.
        QTest::keyClick(view.get(), Qt::Key_A, Qt::ControlModifier);
        // The selected words have to be gone, since selectedText() must now give whole rows: four
        // of them, with three line breaks.
        QVERIFY(!view->hasTextSelection());
        QCOMPARE(view->selectedText().count(QLatin1Char('\n')), 3);
    }

    // The words selected are painted as selected, in their own row only, and no longer once let go.
    void paint_selectedWordsAreHighlightedInTheirRow()
    {
        auto view = makeView(320, 400);
        view->setLines(makeLines(2));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        const QColor selection = style::colorsFor(view->palette()).selection;
        const QRect first = view->visualRect(view->model()->index(0, 0));
        const QRect second = view->visualRect(view->model()->index(1, 0));
        // A highlight is a filled box behind the words; the edges of the blue name blend into a few such
        // pixels.
        const auto highlighted = [&](const QImage &image, const QRect &row) {
            int count = 0;
            for (int y = row.top(); y <= row.bottom(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    count += distance(image.pixelColor(x, y), selection) < 12;
            return count;
        };
        const int box = QFontMetrics(view->font()).horizontalAdvance(QStringLiteral("número 1")) *
                        QFontMetrics(view->font()).height() / 2;
        QImage image = view->viewport()->grab().toImage();
        QVERIFY(highlighted(image, first) + highlighted(image, second) < box / 4);

        view->selectText(1, 5, 1, 13); // "número 1"
        image = view->viewport()->grab().toImage();
        QVERIFY2(highlighted(image, second) > box, qPrintable(QString::number(highlighted(image, second))));
        QVERIFY(highlighted(image, first) < box / 4);

        view->clearTextSelection();
        image = view->viewport()->grab().toImage();
        QVERIFY(highlighted(image, first) + highlighted(image, second) < box / 4);
    }

    void keyboard_rowsAreReachable()
    {
        auto view = makeView();
        view->setLines(makeLines(60));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QVERIFY(view->focusPolicy() & Qt::TabFocus);
        // Moves the current row, not just the bar; Up then steps from row 59 to 58, which shows
        // that the keyboard goes on from there.
        QTest::keyClick(view.get(), Qt::Key_End);
        QCOMPARE(view->currentIndex().row(), 59);
        QCOMPARE(bar(*view)->value(), bar(*view)->maximum());
        QTest::keyClick(view.get(), Qt::Key_Up);
        QCOMPARE(view->currentIndex().row(), 58);
    }
};

QTEST_MAIN(TestLinesView)
#include "tst_linesview.moc"
