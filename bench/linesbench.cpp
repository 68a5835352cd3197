// Appending one line to the transcript list at 100 and at 10 000 lines, layout and paint included.
// Prints the median cost per append at both sizes and their ratio; exits 1 when the ratio is above 1.5.
// The two lists are appended to in turn, so that both see the same load of the machine; the cost is the
// thread's CPU time (wall time alongside), which time spent waiting for a busy CPU does not inflate.
// For comparison, the same with a plain QListView laying the rows out itself (word-wrapped display text).
// Usage: linesbench [samples]   (offscreen unless QT_QPA_PLATFORM says otherwise)

#include "ui/LinesDelegate.h"

#include <QApplication>
#include <QListView>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

using namespace nuvra;

namespace {

SpokenLine line(int i)
{
    return {QStringLiteral("l%1").arg(i), i * 4.0, i % 3 ? QStringLiteral("Participantes") : QStringLiteral("Você"),
            QStringLiteral("Fala %1: então a gente fecha o cronograma na semana que vem e revisa o orçamento").arg(i),
            false};
}

std::vector<SpokenLine> lines(int count)
{
    std::vector<SpokenLine> result;
    for (int i = 0; i < count; ++i)
        result.push_back(line(i));
    return result;
}

double threadCpuMicroseconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// One list under test: append() hands it one more line and lets it lay out, scroll and paint.
struct Subject
{
    std::function<void()> append;
    std::vector<double> cpu;
    std::vector<double> wall;

    void measure(bool keep)
    {
        const auto wallStart = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuMicroseconds();
        append();
        const double cpuEnd = threadCpuMicroseconds();
        const auto wallEnd = std::chrono::steady_clock::now();
        if (!keep)
            return;
        cpu.push_back(cpuEnd - cpuStart);
        wall.push_back(std::chrono::duration<double, std::micro>(wallEnd - wallStart).count());
    }
};

struct LinesViewSubject : Subject
{
    LinesView view;
    std::vector<SpokenLine> all;

    explicit LinesViewSubject(int size) : all(lines(size))
    {
        view.resize(340, 480);
        view.setLines(all);
        view.show();
        QCoreApplication::processEvents();
        append = [this] {
            all.push_back(line(static_cast<int>(all.size())));
            view.setLines(all);
            QCoreApplication::processEvents();
            const bool painted = !view.grab().isNull();
            if (!painted || view.verticalScrollBar()->value() != view.verticalScrollBar()->maximum())
                std::fprintf(stderr, "the list did not follow its last line\n");
        };
    }
};

struct ListViewSubject : Subject
{
    LinesModel model;
    QListView view;
    std::vector<SpokenLine> all;

    explicit ListViewSubject(int size) : all(lines(size))
    {
        view.setModel(&model);
        view.setWordWrap(true);
        view.setResizeMode(QListView::Adjust);
        view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        view.resize(340, 480);
        model.setLines(all);
        view.show();
        QCoreApplication::processEvents();
        append = [this] {
            all.push_back(line(static_cast<int>(all.size())));
            model.setLines(all);
            view.scrollToBottom();
            QCoreApplication::processEvents();
            if (view.grab().isNull())
                std::fprintf(stderr, "the list was not painted\n");
        };
    }
};

void run(Subject &small, Subject &large, int samples)
{
    const int warmUp = std::min(20, samples);
    for (int i = 0; i < warmUp + samples; ++i) {
        small.measure(i >= warmUp);
        large.measure(i >= warmUp);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;

    LinesViewSubject small(100);
    LinesViewSubject large(10000);
    run(small, large, samples);
    const double ratio = median(large.cpu) / median(small.cpu);
    std::printf("LinesView, median of %d appends (CPU time / wall time):\n", samples);
    std::printf("  at 100 lines:    %8.1f us / %8.1f us\n", median(small.cpu), median(small.wall));
    std::printf("  at 10000 lines:  %8.1f us / %8.1f us\n", median(large.cpu), median(large.wall));
    std::printf("  ratio: %.2f CPU, %.2f wall (at most 1.50)\n", ratio, median(large.wall) / median(small.wall));

    const int listSamples = std::max(1, samples / 10);
    ListViewSubject listSmall(100);
    ListViewSubject listLarge(10000);
    run(listSmall, listLarge, listSamples);
    std::printf("For comparison, QListView's own layout, median of %d (CPU time): %.1f us at 100, %.1f us at "
                "10000 lines (ratio %.1f)\n",
                listSamples, median(listSmall.cpu), median(listLarge.cpu), median(listLarge.cpu) / median(listSmall.cpu));
    return ratio <= 1.5 ? 0 : 1;
}
