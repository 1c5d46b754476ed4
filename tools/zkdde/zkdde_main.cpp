// zkdde: talks to a running ZKRtu over its DDE-style D-Bus service.
//
//   zkdde request DATA ST1.STAGE [ITEM...]
//   zkdde poke CONTROL POLL,ST1,CURRENT 10
//   zkdde advise DATA ST1.STAGE ST1.$CURRENT      (until Ctrl-C)
//   zkdde execute CONTROL "[...]"
//   zkdde topics
//
// Exit status: 0 done, 1 the server refused or failed, 2 usage or unknown topic, 3 ZKRtu not
// reachable.
#include "platform/version.h"
#include "frontends/dde_records.h"
#include "frontends/dde_service.h"
#include "tools/common/client_cli.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDateTime>

#include <cstdio>
#include <optional>
#include <string>

namespace {

using zk::DdeBusName;
using zk::cli::kExitRefused;
using zk::cli::kExitUnreachable;
using zk::cli::kExitUsage;

// To standard output when asked for (-h), to standard error after a bad command line.
void Usage(std::FILE* to) {
    std::fputs(
        "usage: zkdde [--service NAME] [--address BUS-ADDRESS | --system] COMMAND ...\n"
        "Options may stand anywhere on the line; after -- every word is an argument.\n"
        "  request TOPIC ITEM [ITEM...]   print the item's value; with several items one\n"
        "                                 ITEM=VALUE line each\n"
        "  poke TOPIC ITEM VALUE          write a value (CONTROL: run a command, e.g.\n"
        "                                 zkdde poke CONTROL POLL,ST1,CURRENT 10)\n"
        "  advise [--batched] TOPIC ITEM [ITEM...]\n"
        "                                 print every change until Ctrl-C: when it was\n"
        "                                 measured, topic, item and value, and the quality\n"
        "                                 of a value that is not good ([bad_comm_failure])\n"
        "                                 (--batched: receive changes in batches)\n"
        "  execute TOPIC TEXT             send an execute string\n"
        "  topics                         list the service's topics\n"
        "  -h, --help                     this text\n"
        "  --version                      the version\n"
        "Topics: SYSTEM, DATA, CONTROL, COMMAND, AUTO, DATASERVE.\n"
        "Exit status: 0 done, 1 refused by the server, 2 usage or unknown topic,\n"
        "3 ZKRtu not reachable.\n",
        to);
}

// `measured` and `quality` come with record advise; a server that sends the plain form gets
// the arrival time. The value stays the last field of a good value's line, as scripts read
// it; a value that is not good says so after it, in brackets.
void PrintLine(const QString& topic, const QString& item, const QString& value,
               const QDateTime& measured = QDateTime::currentDateTime(), const QString& quality = {}) {
    const QString stamp = measured.toLocalTime().toString("yyyy-MM-dd HH:mm:ss.zzz");
    const bool flagged = !quality.isEmpty() && quality != QLatin1String("good");
    std::printf("%s  %s  %s  %s%s%s%s\n", qPrintable(stamp), qPrintable(topic), qPrintable(item), qPrintable(value),
                flagged ? "  [" : "", flagged ? qPrintable(quality) : "", flagged ? "]" : "");
    std::fflush(stdout);
}

class AdvisePrinter : public QObject {
    Q_OBJECT
public slots:
    void OnAdvise(const QString& topic, const QString& item, const QString& value) { PrintLine(topic, item, value); }
    void OnBatch(const QString& topic, const QStringList& items, const QStringList& values) {
        for (qsizetype i = 0; i < items.size() && i < values.size(); ++i) PrintLine(topic, items[i], values[i]);
    }
    void OnRecords(const QDBusMessage& m) {
        const QString topic = m.arguments().value(0).toString();
        if (const auto records = zk::ReadDdeRecords(m.arguments(), 1))
            for (const zk::TDdeRecord& r : *records)
                PrintLine(topic, r.item, r.value, QDateTime::fromMSecsSinceEpoch(r.sourceMs), r.quality);
    }
    void OnServerGone(const QString& name, const QString&, const QString& newOwner) {
        if (name == busName && newOwner.isEmpty()) {
            std::fprintf(stderr, "zkdde: ZKRtu left the bus\n");
            QCoreApplication::exit(kExitUnreachable);
        }
    }

public:
    QString busName;
};

class Session {
public:
    Session(QDBusConnection bus, QString program) : bus_(std::move(bus)), program_(std::move(program)) {}

    // The reason the service cannot be reached, or nothing.
    std::optional<std::string> Unreachable() const {
        if (!bus_.isConnected())
            return "no D-Bus session bus (" + bus_.lastError().message().toStdString() +
                   "); is DBUS_SESSION_BUS_ADDRESS set?";
        if (!bus_.interface()->isServiceRegistered(DdeBusName(program_)).value())
            return program_.toStdString() + " is not running (nobody owns " + DdeBusName(program_).toStdString() +
                   " on this bus)";
        return std::nullopt;
    }

    QDBusMessage Call(const QString& topic, const QString& method, const QVariantList& args) {
        QDBusMessage m = QDBusMessage::createMethodCall(DdeBusName(program_), zk::DdeTopicPath(program_, topic),
                                                        zk::kDdeInterface, method);
        m.setArguments(args);
        return bus_.call(m, QDBus::BlockWithGui, 15000);
    }

    // The topics the service lists on SYSTEM, or nothing when it does not answer.
    QStringList Topics() {
        const QDBusMessage reply = Call("SYSTEM", "Request", {QString("Topics")});
        if (reply.type() != QDBusMessage::ReplyMessage) return {};
        return reply.arguments().value(0).toString().split('\t', Qt::SkipEmptyParts);
    }

    QDBusConnection& Bus() { return bus_; }
    const QString& Program() const { return program_; }

private:
    QDBusConnection bus_;
    QString program_;
};

// A topic the service does not serve has no object on the bus; the bus's own error for that
// names an object path, which tells a user nothing.
bool IsUnknownTopic(const QDBusMessage& reply) {
    const QString name = reply.errorName();
    return name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.UnknownInterface" ||
           name == "org.freedesktop.DBus.Error.UnknownMethod";
}

int UnknownTopic(Session& session, const QString& topic) {
    const QStringList topics = session.Topics();
    std::fprintf(stderr, "zkdde: %s has no topic %s%s%s\n", qPrintable(session.Program()), qPrintable(topic),
                 topics.isEmpty() ? "" : "; its topics are ", qPrintable(topics.join(", ")));
    return kExitUsage;
}

bool Failed(const QDBusMessage& reply, const QString& what) {
    if (reply.type() == QDBusMessage::ReplyMessage) return false;
    std::fprintf(stderr, "zkdde: %s: %s (%s)\n", qPrintable(what), qPrintable(reply.errorMessage()),
                 qPrintable(reply.errorName()));
    return true;
}

QString TopicArg(const QString& text) { return text.toUpper(); }

} // namespace

int main(int argc, char** argv) {
    if (zk::PrintVersionIfAsked(argc, argv, "zkdde")) return 0;
    QCoreApplication app(argc, argv);
    qDBusRegisterMetaType<QList<qint64>>();
    QCoreApplication::setApplicationName(QStringLiteral("zkdde"));
    bool batched = false;
    zk::cli::ClientCommandLine line;
    const auto own = [&batched](const QString& opt, QStringList&, zk::cli::ClientCommandLine& l) -> std::optional<bool> {
        if (opt == "--session") l.bus = zk::BusKind::Session;
        else if (opt == "--batched") batched = true;
        else return false;
        return true;
    };
    if (auto exit = zk::cli::ParseClientCommandLine(app.arguments().mid(1), Usage, line, own)) return *exit;
    const QString& program = line.program;
    const QString& command = line.command;
    QStringList args = line.args;

    Session session(zk::cli::ClientBus(line, "zkdde"), program);
    if (auto why = session.Unreachable()) {
        std::fprintf(stderr, "zkdde: %s\n", why->c_str());
        return kExitUnreachable;
    }

    if (command == "topics" && args.isEmpty()) {
        const QDBusMessage reply = session.Call("SYSTEM", "Request", {QString("Topics")});
        if (Failed(reply, "topics")) return kExitRefused;
        for (const QString& t : reply.arguments().value(0).toString().split('\t')) std::printf("%s\n", qPrintable(t));
        return 0;
    }
    if (command == "request" && args.size() >= 2) {
        const QString topic = TopicArg(args.takeFirst());
        // One item prints its bare value, for scripts; several name theirs.
        const bool named = args.size() > 1;
        int rc = 0;
        for (const QString& item : args) {
            const QDBusMessage reply = session.Call(topic, "Request", {item});
            if (IsUnknownTopic(reply)) return UnknownTopic(session, topic);
            if (Failed(reply, "request " + topic + " " + item)) {
                rc = kExitRefused;
                continue;
            }
            const QString value = reply.arguments().value(0).toString();
            if (named) std::printf("%s=%s\n", qPrintable(item), qPrintable(value));
            else std::printf("%s\n", qPrintable(value));
        }
        return rc;
    }
    if (command == "poke" && args.size() == 3) {
        const QString topic = TopicArg(args[0]);
        const QDBusMessage reply = session.Call(topic, "Poke", {args[1], args[2]});
        if (IsUnknownTopic(reply)) return UnknownTopic(session, topic);
        return Failed(reply, "poke " + topic + " " + args[1]) ? kExitRefused : 0;
    }
    if (command == "execute" && args.size() == 2) {
        const QString topic = TopicArg(args[0]);
        const QDBusMessage reply = session.Call(topic, "Execute", {args[1]});
        if (IsUnknownTopic(reply)) return UnknownTopic(session, topic);
        return Failed(reply, "execute on " + topic) ? kExitRefused : 0;
    }
    if (command == "advise" && args.size() >= 2) {
        const QString topic = TopicArg(args.takeFirst());
        AdvisePrinter printer;
        printer.busName = DdeBusName(program);
        const QString path = zk::DdeTopicPath(program, topic);
        session.Bus().connect(DdeBusName(program), path, zk::kDdeInterface, "Advise", &printer,
                              SLOT(OnAdvise(QString, QString, QString)));
        session.Bus().connect(DdeBusName(program), path, zk::kDdeInterface, "AdviseBatch", &printer,
                              SLOT(OnBatch(QString, QStringList, QStringList)));
        session.Bus().connect(DdeBusName(program), path, zk::kDdeInterface, "AdviseRecords", &printer,
                              SLOT(OnRecords(QDBusMessage)));
        session.Bus().connect("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameOwnerChanged", &printer, SLOT(OnServerGone(QString, QString, QString)));
        // Ctrl-C is caught before the first link exists: changes print as soon as a link
        // is made, while the calls for the next ones are still under way.
        bool interrupted = false;
        zk::cli::InterruptPipe interrupt;
        if (!interrupt.Open([&interrupted] {
                interrupted = true;
                QCoreApplication::exit(0);
            }))
            return kExitRefused;

        // The calls wait in an event loop, so that each change is printed when it arrives,
        // in the order it was sent, even while the next link is being made.
        // Each change with its measurement time and quality; a server without record advise
        // sends the plain form, printed with the arrival time.
        if (const QDBusMessage reply = session.Call(topic, "SetRecordAdvise", {true}); IsUnknownTopic(reply))
            return UnknownTopic(session, topic);
        if (batched) {
            const QDBusMessage reply = session.Call(topic, "SetBatchedAdvise", {true});
            if (IsUnknownTopic(reply)) return UnknownTopic(session, topic);
            if (Failed(reply, "batched advise")) return kExitRefused;
        }
        for (const QString& item : args) {
            const QDBusMessage reply = session.Call(topic, "AdviseStart", {item});
            if (interrupted) break;  // Ctrl-C ended the wait as well
            if (IsUnknownTopic(reply)) return UnknownTopic(session, topic);
            if (Failed(reply, "advise " + topic + " " + item)) return kExitRefused;
        }
        const int rc = interrupted ? 0 : app.exec();
        // Leaving the bus ends the links anyway; saying so is the polite form.
        if (rc == 0) session.Call(topic, "Disconnect", {});
        return rc;
    }
    Usage(stderr);
    return kExitUsage;
}

#include "zkdde_main.moc"
