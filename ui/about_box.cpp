/*
 * Builds the About dialog: the product name in a larger bold font, a version line made by
 * AboutVersionText from the build's version macros, a one-line description, and an OK button that
 * accepts the dialog.
 */
#include "ui/about_box.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#ifndef ZK_VERSION_TEXT
// A build that defines no version text shows "0.0", and one without a build number shows build 0.
#define ZK_VERSION_TEXT "0.0"
#endif
#ifndef ZK_VERSION_BUILD
#define ZK_VERSION_BUILD 0
#endif

namespace zk {

// For example, version "1.2" and build 7 give "Version 1.2 (Build 7)".
QString AboutVersionText(const QString& version, int build) {
    return QStringLiteral("Version ") + version + QStringLiteral(" (Build ") + QString::number(build) +
           QStringLiteral(")");
}

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(QStringLiteral("About ZK Rtu Server"));
    auto* name = new QLabel(QStringLiteral("ZK Rtu Server"), this);
    name->setObjectName(QStringLiteral("ProductName"));
    QFont big = name->font();
    // The name is four points larger than the label's default font.
    big.setPointSize(big.pointSize() + 4);
    big.setBold(true);
    name->setFont(big);
    auto* version = new QLabel(AboutVersionText(QStringLiteral(ZK_VERSION_TEXT), ZK_VERSION_BUILD), this);
    version->setObjectName(QStringLiteral("Version"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(name);
    layout->addWidget(version);
    layout->addWidget(new QLabel(QStringLiteral("Telemetry front-end server for remote measuring stations."), this));
    layout->addWidget(buttons);
}

} // namespace zk
