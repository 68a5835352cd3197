#include "service/SecretServiceBackend.h"

#include "common/MainThread.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QFutureWatcher>
#include <QDir>
#include <QPromise>
#include <QFileInfo>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <pthread.h>

// libsecret's headers use "signals" as a name, which Qt defines as a keyword.
#undef signals
#include <libsecret/secret.h>

namespace nuvra {

namespace {

using Clock = std::chrono::steady_clock;

const SecretSchema *credentialSchema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "daz.udizure.rav.Credential";
        // Also match items stored by other tools without our schema name.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

class AttributeTable
{
public:
    explicit AttributeTable(const SecretBackend::Attributes &attributes) : m_table(g_hash_table_new(g_str_hash, g_str_equal))
    {
        for (const auto &[name, value] : attributes)
            g_hash_table_insert(m_table, const_cast<char *>(name.c_str()), const_cast<char *>(value.c_str()));
    }
    ~AttributeTable() { g_hash_table_unref(m_table); }
    AttributeTable(const AttributeTable &) = delete;
    AttributeTable &operator=(const AttributeTable &) = delete;
    GHashTable *get() const { return m_table; }

private:
    GHashTable *m_table;
};

// One keyring operation's connection and error state, on the worker thread.
class Call
{
public:
    explicit Call(GCancellable *cancellable) : m_cancellable(cancellable)
    {
        m_service = secret_service_get_sync(SECRET_SERVICE_NONE, m_cancellable, &m_error);
    }
    ~Call()
    {
        if (m_service)
            g_object_unref(m_service);
        if (m_error) {
            // A keyring that restarted or hung keeps failing on the old connection: start afresh next time.
            g_error_free(m_error);
            secret_service_disconnect();
        }
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    bool ok() const { return m_service && !m_error; }

    // Every item with at least these attributes (locked ones included; callers skip them).
    std::vector<SecretItem *> search(const SecretBackend::Attributes &attributes, bool loadSecrets)
    {
        std::vector<SecretItem *> items;
        if (!ok())
            return items;
        const AttributeTable table(attributes);
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
        GList *found = secret_service_search_sync(m_service, credentialSchema(), table.get(), flags, m_cancellable, &m_error);
        for (GList *l = found; l; l = l->next)
            items.push_back(SECRET_ITEM(l->data));
        g_list_free(found);
        return items;
    }

    bool create(const SecretBackend::Attributes &attributes, const QByteArray &secret, const QString &label)
    {
        if (!ok())
            return false;
        SecretCollection *collection = secret_collection_for_alias_sync(
            m_service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, m_cancellable, &m_error);
        // No default collection: making one, or unlocking a locked one, would prompt for a password.
        if (!collection)
            return false;
        bool created = false;
        if (!secret_collection_get_locked(collection)) {
            const AttributeTable table(attributes);
            SecretValue *value = secret_value_new(secret.constData(), secret.size(), "text/plain");
            const QByteArray labelUtf8 = label.toUtf8();
            SecretItem *item = secret_item_create_sync(collection, credentialSchema(), table.get(), labelUtf8.constData(),
                                                       value, SECRET_ITEM_CREATE_REPLACE, m_cancellable, &m_error);
            secret_value_unref(value);
            if (item) {
                created = true;
                g_object_unref(item);
            }
        }
        g_object_unref(collection);
        return created;
    }

    void remove(SecretItem *item)
    {
        if (!m_error)
            secret_item_delete_sync(item, m_cancellable, &m_error);
    }

private:
    GCancellable *m_cancellable;
    SecretService *m_service = nullptr;
    GError *m_error = nullptr;
};

void unrefAll(const std::vector<SecretItem *> &items)
{
    for (auto *item : items)
        g_object_unref(item);
}

// GLib would otherwise autolaunch a bus (and a keyring that then prompts) when none is running.
bool sessionBusReachable()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(QDir(runtime).filePath(QStringLiteral("bus")));
}

} // namespace

class SecretServiceBackend::Worker
{
public:
    explicit Worker(Limits limits) : m_limits(limits)
    {
        m_thread = std::thread([this] { runJobs(); });
        m_watchdog = std::thread([this] { watch(); });
        // Connect now, so that the first read does not pay for it.
        post([](GCancellable *cancellable) { Call call(cancellable); }, false);
    }

    ~Worker()
    {
        {
            std::lock_guard lock(m_mutex);
            m_ending = true;
            if (m_current)
                g_cancellable_cancel(m_current);
        }
        m_wake.notify_all();
        m_thread.join();
        m_watchdog.join();
    }

    // Runs job on the worker and waits for it within the caller's bound. Returns whether it ran to the end in
    // time. A job that may be skipped is dropped when its caller stopped waiting before it began, and is not even
    // queued while the worker is stuck.
    bool run(std::function<void(GCancellable *)> job, bool mayBeSkipped,
             std::optional<std::chrono::milliseconds> callerWait = std::nullopt)
    {
        const auto wait = callerWait.value_or(isGuiThread() ? m_limits.guiThreadWait : m_limits.otherThreadWait);
        auto state = post(std::move(job), mayBeSkipped, wait, std::nullopt, true);
        if (!state)
            return false;
        std::unique_lock lock(m_mutex);
        const bool done = m_wake.wait_for(lock, wait, [&] { return state->done; });
        state->abandoned = !done;
        return done;
    }

    // Runs job on the worker unless `abandoned` is set by then; the future finishes when it has run, or at once
    // (cancelled) when the worker is stuck or goes away before running it. `wait` is how long the caller is
    // prepared to wait: the job may take that long before it is cancelled, and a worker busy longer than that
    // counts as stuck. A job that may not be skipped is queued even then, and runs when the worker is free.
    QFuture<void> runAwaited(std::function<void(GCancellable *)> job, std::shared_ptr<std::atomic_bool> abandoned,
                             std::chrono::milliseconds wait, bool mayBeSkipped = true)
    {
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        QFuture<void> future = promise->future();
        post(
            [job = std::move(job), promise, abandoned](GCancellable *cancellable) {
                if (!*abandoned)
                    job(cancellable);
                promise->finish();
            },
            mayBeSkipped, wait, std::max(wait, m_limits.callLimit));
        return future; // a job never queued drops the promise, which cancels the future
    }

    const Limits &limits() const { return m_limits; }

private:
    struct JobState
    {
        bool done = false;      // guarded by m_mutex
        bool abandoned = false; // guarded by m_mutex
    };
    struct Job
    {
        std::function<void(GCancellable *)> run;
        std::shared_ptr<JobState> state;
        bool mayBeSkipped;
        std::chrono::milliseconds callLimit;
    };

    std::shared_ptr<JobState> post(std::function<void(GCancellable *)> job, bool mayBeSkipped,
                                   std::chrono::milliseconds stuckAfter = std::chrono::milliseconds::max(),
                                   std::optional<std::chrono::milliseconds> callLimit = std::nullopt,
                                   bool givenUp = false)
    {
        auto state = std::make_shared<JobState>();
        {
            std::lock_guard lock(m_mutex);
            // For a caller that waits on its own thread, also when an earlier one already gave up on the call in
            // progress: it need not find that out again by waiting its whole bound.
            const bool stuck = m_current && ((givenUp && m_currentState->abandoned) ||
                                             Clock::now() - m_startedAt > stuckAfter);
            if (stuck && mayBeSkipped)
                return nullptr;
            m_jobs.push_back({std::move(job), state, mayBeSkipped, callLimit.value_or(m_limits.callLimit)});
            if (stuck)
                state->abandoned = true;
        }
        m_wake.notify_all();
        return state->abandoned ? nullptr : state;
    }

    void runJobs()
    {
        pthread_setname_np(pthread_self(), "nuvra.keyring");
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_ending || !m_jobs.empty(); });
            if (m_ending)
                return;
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            if (job.mayBeSkipped && job.state->abandoned)
                continue;
            GCancellable *cancellable = g_cancellable_new();
            m_current = cancellable;
            m_currentState = job.state;
            m_startedAt = Clock::now();
            m_currentLimit = job.callLimit;
            ++m_sequence;
            lock.unlock();
            m_wake.notify_all();
            job.run(cancellable);
            lock.lock();
            m_current = nullptr;
            m_currentState.reset();
            g_object_unref(cancellable);
            job.state->done = true;
            m_wake.notify_all();
        }
    }

    // Cancels a call that outlives its call limit, so that a hung keyring cannot hold the worker for long.
    void watch()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_ending || m_current; });
            if (m_ending)
                return;
            const auto sequence = m_sequence;
            const auto ended = [&] { return m_ending || m_sequence != sequence || !m_current; };
            if (!m_wake.wait_until(lock, m_startedAt + m_currentLimit, ended))
                g_cancellable_cancel(m_current);
            m_wake.wait(lock, ended);
        }
    }

    const Limits m_limits;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;              // guarded by m_mutex
    bool m_ending = false;               // guarded by m_mutex
    GCancellable *m_current = nullptr;   // guarded by m_mutex: the call in progress
    std::shared_ptr<JobState> m_currentState; // guarded by m_mutex: and what its caller knows of it
    Clock::time_point m_startedAt;       // guarded by m_mutex
    std::chrono::milliseconds m_currentLimit{}; // guarded by m_mutex
    unsigned long m_sequence = 0;        // guarded by m_mutex
    std::thread m_thread;
    std::thread m_watchdog;
};

SecretServiceBackend::SecretServiceBackend() : SecretServiceBackend(Limits()) {}

SecretServiceBackend::SecretServiceBackend(Limits limits)
    : m_worker(sessionBusReachable() ? std::make_unique<Worker>(limits) : nullptr)
{
}

SecretServiceBackend::~SecretServiceBackend() = default;

namespace {
std::function<void(GCancellable *)> findJob(SecretBackend::Attributes attributes,
                                            std::shared_ptr<std::optional<QByteArray>> result)
{
    return [attributes = std::move(attributes), result](GCancellable *cancellable) {
            Call call(cancellable);
            const auto items = call.search(attributes, true);
            for (auto *item : items) {
                if (secret_item_get_locked(item))
                    continue;
                if (SecretValue *value = secret_item_get_secret(item)) {
                    gsize length = 0;
                    const gchar *data = secret_value_get(value, &length);
                    *result = QByteArray(data, static_cast<qsizetype>(length));
                    secret_value_unref(value);
                    break;
                }
            }
            unrefAll(items);
    };
}
} // namespace

std::optional<QByteArray> SecretServiceBackend::find(const Attributes &attributes,
                                                     std::optional<std::chrono::milliseconds> wait)
{
    if (!m_worker)
        return std::nullopt;
    auto result = std::make_shared<std::optional<QByteArray>>();
    const bool answered = m_worker->run(findJob(attributes, result), true, wait);
    return answered ? *result : std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> SecretServiceBackend::findAsync(Attributes attributes,
                                                                       std::optional<std::chrono::milliseconds> wait)
{
    if (!m_worker)
        co_return std::nullopt;
    auto result = std::make_shared<std::optional<QByteArray>>();
    if (!co_await awaitJob(findJob(std::move(attributes), result), wait.value_or(m_worker->limits().awaitedWait), true))
        co_return std::nullopt;
    // The worker wrote the result before it finished the promise.
    co_return *result;
}

QCoro::Task<bool> SecretServiceBackend::awaitJob(std::function<void(GCancellable *)> job,
                                                 std::chrono::milliseconds wait, bool mayBeSkipped)
{
    auto abandoned = std::make_shared<std::atomic_bool>(false);
    QFuture<void> done = m_worker->runAwaited(std::move(job), abandoned, wait, mayBeSkipped);
    QFutureWatcher<void> watcher;
    watcher.setFuture(done);
    if (!done.isFinished() && !done.isCanceled())
        co_await qCoro(&watcher, &QFutureWatcher<void>::finished, wait);
    if (!done.isFinished() || done.isCanceled()) {
        *abandoned = true;
        co_return false;
    }
    co_return true;
}

namespace {
std::function<void(GCancellable *)> addJob(SecretBackend::Attributes attributes, QByteArray secret, QString label,
                                           std::shared_ptr<std::atomic_bool> created)
{
    return [attributes = std::move(attributes), secret = std::move(secret), label = std::move(label),
            created](GCancellable *cancellable) {
        Call call(cancellable);
        *created = call.create(attributes, secret, label);
    };
}
} // namespace

SecretBackend::AddStatus SecretServiceBackend::add(const Attributes &attributes, const QByteArray &secret,
                                                   const QString &label)
{
    if (!m_worker)
        return AddStatus::failed;
    auto created = std::make_shared<std::atomic_bool>(false);
    const bool answered = m_worker->run(addJob(attributes, secret, label, created), false);
    return answered && *created ? AddStatus::added : AddStatus::failed;
}

QCoro::Task<SecretBackend::AddStatus> SecretServiceBackend::addAsync(Attributes attributes, QByteArray secret,
                                                                     QString label, std::chrono::milliseconds wait)
{
    if (!m_worker)
        co_return AddStatus::failed;
    auto created = std::make_shared<std::atomic_bool>(false);
    // Not skipped when the keyring is busy: it waits behind the stuck call and runs once the worker is free. Like
    // every call it is cancelled once it has run for the longer of `wait` and the call limit, so a keyring that
    // answers later than that stores nothing; a save not answered within `wait` is reported as failed.
    const bool answered =
        co_await awaitJob(addJob(std::move(attributes), std::move(secret), std::move(label), created), wait, false);
    co_return answered && *created ? AddStatus::added : AddStatus::failed;
}

void SecretServiceBackend::remove(const Attributes &attributes)
{
    if (!m_worker)
        return;
    m_worker->run(
        [attributes](GCancellable *cancellable) {
            Call call(cancellable);
            const auto items = call.search(attributes, false);
            for (auto *item : items)
                if (!secret_item_get_locked(item))
                    call.remove(item);
            unrefAll(items);
        },
        false);
}

} // namespace nuvra
