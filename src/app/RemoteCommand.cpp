#include "app/RemoteCommand.h"

#include "app/SingleInstance.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <cstdio>

namespace nuvra::remote {

namespace {

// Left to the client after the instance's answer is due: the answer's way back and the printing.
constexpr std::chrono::milliseconds answerMargin{300};
constexpr std::chrono::milliseconds retryPause{100};

void print(const Answer &answer)
{
    if (answer.text.isEmpty())
        return;
    std::FILE *stream = answer.refusal ? stderr : stdout;
    std::fputs((answer.text + u'\n').toUtf8().constData(), stream);
    std::fflush(stream);
}

Answer noInstanceAnswer(const Request &request)
{
    // Not a refusal for status: "closed" is a state that status bars show like the others.
    if (request.verb == verbs::status) {
        const QString text = QStringLiteral("fechado");
        if (request.json)
            return Answer::output(noInstance, QString::fromUtf8(QJsonDocument(QJsonObject{
                                                                                  {"state", "closed"},
                                                                                  {"class", "closed"},
                                                                                  {"text", text},
                                                                              })
                                                                    .toJson(QJsonDocument::Compact)));
        return Answer::output(noInstance, text);
    }
    return Answer::refused(noInstance, QStringLiteral("O Nuvra IA não está aberto."));
}

// A normal launch of this same program, on its own: its output goes nowhere, so that a terminal or a caller
// reading ours is not held open (nor written into) for as long as the program runs.
bool openProgram()
{
    QProcess program;
    program.setProgram(QCoreApplication::applicationFilePath());
    program.setStandardInputFile(QProcess::nullDevice());
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(QProcess::nullDevice());
    return program.startDetached();
}

} // namespace

QStringList knownVerbs()
{
    return {verbs::record, verbs::stop, verbs::toggle, verbs::status, verbs::show};
}

QString unknownVerb(const QString &verb)
{
    return QStringLiteral("Comando desconhecido: “%1”. Os comandos são %2 (veja nuvra --help).")
        .arg(verb, knownVerbs().join(QStringLiteral(", ")));
}

bool startsProgram(const QString &verb)
{
    return verb == verbs::record || verb == verbs::toggle || verb == verbs::show;
}

QByteArray Request::encode() const
{
    QJsonObject object{{"verb", verb}};
    if (!title.isEmpty())
        object.insert("title", title);
    if (json)
        object.insert("json", true);
    if (answerBy)
        object.insert("answerBy", double(*answerBy));
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

Request Request::decode(const QByteArray &line)
{
    const QByteArray trimmed = line.trimmed();
    const QJsonDocument document = QJsonDocument::fromJson(trimmed);
    if (!document.isObject())
        return Request(QString::fromUtf8(trimmed));
    const QJsonObject object = document.object();
    Request request;
    request.verb = object.value("verb").toString();
    request.title = object.value("title").toString();
    request.json = object.value("json").toBool();
    if (const QJsonValue by = object.value("answerBy"); by.isDouble())
        request.answerBy = qint64(by.toDouble());
    return request;
}

QByteArray Answer::encode() const
{
    return QJsonDocument(QJsonObject{{"code", code}, {refusal ? "error" : "output", text}})
               .toJson(QJsonDocument::Compact) +
           '\n';
}

std::optional<Answer> Answer::decode(const QByteArray &line)
{
    const QJsonDocument document = QJsonDocument::fromJson(line.trimmed());
    const QJsonObject object = document.object();
    if (!document.isObject() || !object.value("code").isDouble())
        return std::nullopt;
    const int code = object.value("code").toInt();
    if (object.contains("error"))
        return refused(code, object.value("error").toString());
    return output(code, object.value("output").toString());
}

int runVerb(const Request &asked)
{
    const QDeadlineTimer deadline(answerLimit);
    Request request = asked;
    request.answerBy = deadline.deadline() - answerMargin.count();
    SingleInstance instance;
    std::optional<Answer> answer = instance.ask(request, deadline);
    if (!answer && startsProgram(request.verb)) {
        // The client opens the program and hands it the verb, rather than becoming the program itself: the
        // command returns within its bound (a terminal or a key binding is not held for as long as the
        // program runs), and every verb reaches an instance the same way.
        if (!openProgram()) {
            print(Answer::refused(failed, QStringLiteral("Não deu para abrir o Nuvra IA.")));
            return failed;
        }
        while (!answer && !deadline.hasExpired()) {
            QThread::msleep(static_cast<unsigned long>(retryPause.count()));
            answer = instance.ask(request, deadline);
        }
        if (!answer)
            answer =
                Answer::refused(noAnswer, QStringLiteral("O Nuvra IA foi aberto, mas não respondeu em %1 s.")
                                              .arg(answerLimit.count() / 1000));
    }
    if (!answer)
        answer = noInstanceAnswer(request);
    print(*answer);
    return answer->code;
}

} // namespace nuvra::remote
