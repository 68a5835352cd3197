#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <map>
#include <memory>
#include <set>

namespace nuvra {

// Tells when other programs take a microphone and let it go again (a call starting and ending somewhere
// else). A platform part reports which programs hold a microphone now; this class turns that into events and
// tells uses that last apart from short probes (a browser listing devices or asking for permission). GUI
// thread.
class MicrophoneUseWatcher : public QObject
{
    Q_OBJECT
public:
    // Only a use at least this long counts.
    static constexpr std::chrono::seconds lastingUse{5};

    explicit MicrophoneUseWatcher(QObject *parent = nullptr);
    ~MicrophoneUseWatcher() override;

    // Begins or ends watching. Ending forgets every use without announcing anything.
    virtual void start() = 0;
    virtual void stop() = 0;
    // Whether the platform part has told what is in use (after start, until stop or until the server goes
    // away).
    bool isWatching() const { return m_watching; }

    // The programs holding a microphone now, whether their use lasts yet or not.
    QStringList programsUsing() const;
    // The programs whose current use has lasted lastingUse, in the order they reached it.
    QStringList lastingUses() const { return m_lasting; }

signals:
    void watchingChanged(bool watching);
    // program opened a microphone while it held none.
    void microphoneTaken(const QString &program);
    // program has now held a microphone for lastingUse without a break; once per such use.
    void useLasted(const QString &program);
    // program let go of its last microphone; lasted tells whether its use had counted.
    void microphoneReleased(const QString &program, bool lasted);

protected:
    // The platform part, on the GUI thread: the programs that hold a microphone now (the first report after
    // start makes the watcher watching).
    void report(const std::set<QString> &programs);
    // The platform part can no longer tell (stopped, or the sound server went away).
    void lost();

private:
    void lasted(const QString &program);

    std::map<QString, std::unique_ptr<QTimer>> m_using; // a use that does not count yet keeps its timer
    QStringList m_lasting;
    bool m_watching = false;
};

} // namespace nuvra
