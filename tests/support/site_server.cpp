/*
 * Runs one server of a shared site as child processes on a private session bus. Prepare starts the
 * bus and writes the registry file that Environment hands to every program through ZKRTU_REGISTRY,
 * so it comes before any Start method. Each Start method goes through Launch, which keeps the
 * QProcess under a fixed key and appends its merged output to a buffer under the same key for
 * Output and Lines to read. StopAll stops the programs in a fixed order, drains their last output
 * and then stops the bus; the destructor calls it and drops the named D-Bus connection.
 */
#include "tests/support/site_server.h"
#include "tests/support/demo_site.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QtTest>

namespace zk::test {

namespace {
// The identity of every server's broadcasts, followed by the server's name when it has one.
const QString kIdentityBase = QStringLiteral("{7C3A5E21-94B0-4D6F-A1E8-2F5B9C0D3E47}");
// Well-known name that zksetup owns on the bus: StartSetup waits for it and CallSetup addresses
// it.
const QString kSetupService = QStringLiteral("org.zkrtu.Setup");
} // namespace

// The connection name is unique per server name, so two SiteServer objects in one test process do
// not share one D-Bus connection.
SiteServer::SiteServer(QString name, QString folder)
    : name_(std::move(name)), folder_(std::move(folder)), connectionName_(QStringLiteral("site-server-") + name_) {
    // This is the folder that Prepare writes into the registry as Home=.
    QDir().mkpath(Path(QStringLiteral("home")));
}

SiteServer::~SiteServer() {
    StopAll();
    // Dropping the named connection after the bus is stopped means a later connectToBus under the
    // same name opens a new connection instead of returning the old one.
    QDBusConnection::disconnectFromBus(connectionName_);
}

// A server named ZK1 gets the shared base identity, a slash and ZK1.
QString SiteServer::Identity() const { return kIdentityBase + QLatin1Char('/') + name_; }

bool SiteServer::Prepare(const QByteArray& sections) {
    if (!bus_.Start()) return false;
    QFile registry(Path(QStringLiteral("registry.ini")));
    if (!registry.open(QIODevice::WriteOnly)) return false;
    // Home always ends with a slash, and `sections` follows the Home line's newline verbatim.
    const QByteArray text = "[Settings]\nHome=" + Path(QStringLiteral("home")).toLocal8Bit() + "/\n" + sections;
    // A short write counts as failure; the file closes when `registry` goes out of scope.
    return registry.write(text) == text.size();
}

QProcessEnvironment SiteServer::Environment() const {
    QProcessEnvironment env = bus_.Environment();
    env.insert(QStringLiteral("ZKRTU_REGISTRY"), Path(QStringLiteral("registry.ini")));
    // zkrtu stays the headless core even where a display is at hand.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
    return env;
}

// connectToBus with a name already in use returns that connection, so repeated calls share one
// connection per server.
QDBusConnection SiteServer::Bus() const { return QDBusConnection::connectToBus(bus_.Address(), connectionName_); }

bool SiteServer::OnBus(const QString& service) const {
    auto* bus = Bus().interface();
    // interface() is null when the connection failed, and a failed isServiceRegistered reply gives
    // false from value().
    return bus && bus->isServiceRegistered(service).value();
}

bool SiteServer::Launch(const QString& key, const QString& program, const QStringList& args) {
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(Environment());
    p->setProcessChannelMode(QProcess::MergedChannels);
    // operator[] creates the buffer before the start, so a program that fails to start still has
    // an empty entry; the reference stays valid because std::map never moves its elements.
    QByteArray& sink = output_[key];
    QProcess* raw = p.get();
    // The process is the lambda's context object, so the connection ends when that QProcess is
    // destroyed.
    QObject::connect(raw, &QProcess::readyReadStandardOutput, raw, [raw, &sink] { sink += raw->readAllStandardOutput(); });
    p->start(BuiltProgram(program), args);
    // On failure the QProcess is destroyed with `p`, and programs_ gets no entry for the key.
    if (!p->waitForStarted(10000)) {
        qWarning().noquote() << name_ << "did not start:" << program;
        return false;
    }
    // A second launch under the same key replaces the earlier QProcess and destroys it.
    programs_[key] = std::move(p);
    return true;
}

bool SiteServer::StartSetup(const QString& conninfo) {
    if (!Launch(QStringLiteral("zksetup"), QStringLiteral("tools/zksetup/zksetup"),
                {QStringLiteral("--pg"), conninfo, QStringLiteral("--server"), name_, QStringLiteral("--cache"),
                 Path(QStringLiteral("setup-cache.db"))}))
        return false;
    // Waits up to 20 s until zksetup owns its name or has exited; the second OnBus tells the two
    // apart, so an early exit returns false without waiting the full time.
    return QTest::qWaitFor([&] { return OnBus(kSetupService) || programs_[QStringLiteral("zksetup")]->state() == QProcess::NotRunning; },
                           20000) &&
           OnBus(kSetupService);
}

bool SiteServer::StartServer() {
    return Launch(QStringLiteral("zkrtu"), QStringLiteral("ui/zkrtu"), {QStringLiteral("--headless"), QStringLiteral("--server"), name_});
}

bool SiteServer::StartStations(const QString& config, int port) {
    return Launch(QStringLiteral("zkstation"), QStringLiteral("tools/zkstation/zkstation"),
                  {QStringLiteral("--config"), config, QStringLiteral("--tcp-connect"),
                   QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--quiet")});
}

bool SiteServer::StartDataStore(const QString& archive) {
    const QString service = QStringLiteral("org.zkrtu.DataStore");
    if (!Launch(QStringLiteral("zkdatastore"), QStringLiteral("tools/zkdatastore/zkdatastore"),
                {QStringLiteral("--server"), name_, QStringLiteral("--db"), archive}))
        return false;
    return QTest::qWaitFor([&] { return OnBus(service) || programs_[QStringLiteral("zkdatastore")]->state() == QProcess::NotRunning; },
                           20000) &&
           OnBus(service);
}

QDBusMessage SiteServer::CallSetup(const QString& method, const QList<QVariant>& args) const {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kSetupService, QStringLiteral("/org/zkrtu/Setup"), QStringLiteral("org.zkrtu.Setup1"), method);
    call.setArguments(args);
    return Bus().call(call, QDBus::Block, 15000);
}

QString SiteServer::Output(const QString& program) const {
    auto p = programs_.find(program);
    // What arrived since the last turn of the event loop is read here too.
    if (p != programs_.end()) output_[program] += p->second->readAllStandardOutput();
    // An unknown program name gives an empty string.
    auto o = output_.find(program);
    return o == output_.end() ? QString() : QString::fromLocal8Bit(o->second);
}

int SiteServer::Lines(const QString& program, const QString& text) const {
    int n = 0;
    // Counts lines, not occurrences: a line holding the text twice counts once.
    for (const QString& line : Output(program).split(QLatin1Char('\n')))
        if (line.contains(text)) ++n;
    return n;
}

void SiteServer::StopAll() {
    // The server first: its data store and setup server outlive it, as on a real machine.
    for (const char* key : {"zkrtu", "zkdatastore", "zkstation", "zksetup"}) {
        auto p = programs_.find(QString::fromLatin1(key));
        if (p == programs_.end()) continue;
        StopProcess(*p->second);
        // The last output is collected after the stop, so Output still shows it afterwards.
        output_[p->first] += p->second->readAllStandardOutput();
    }
    // The bus goes last, after every program connected to it has been stopped.
    bus_.Stop();
}

} // namespace zk::test
