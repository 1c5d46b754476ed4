/*
 * Asks for the file a station's setup is fetched into or sent from. The constructor fills in any
 * empty prompt with a message box or file dialog, so the checks below can always call them. Browse
 * only puts the chosen path into the edit. OK runs Acceptable: for Send the name must be an
 * existing file; for Fetch it must be a new file, possibly in a folder created on request.
 * FileName() holds a name only after such an OK.
 */
#include "ui/setup_file_form.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace zk {

TfmSetupFile::TfmSetupFile(const QString& setupDir, const QString& setupFile, Mode mode, TSetupFilePrompts prompts,
                           QWidget* parent)
    : QDialog(parent), setupDir_(setupDir), mode_(mode), prompts_(std::move(prompts)) {
    setObjectName(QStringLiteral("fmSetupFile"));
    setWindowTitle(QStringLiteral("Select Setup File"));
    if (!prompts_.error) prompts_.error = [this](const QString& t) { QMessageBox::critical(this, windowTitle(), t); };
    if (!prompts_.ask)
        prompts_.ask = [this](const QString& q) {
            return QMessageBox::question(this, windowTitle(), q, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
        };
    if (!prompts_.browse)
        prompts_.browse = [this](const QString& folder, const QString& filters) -> std::optional<QString> {
            // Preselects the fourth entry of the filter list, the setup files, as the dialog's
            // starting filter.
            QString selected = filters.split(QStringLiteral(";;")).value(3);
            const QString name = QFileDialog::getOpenFileName(this, windowTitle(), folder, filters, &selected);
            if (name.isEmpty()) return std::nullopt;
            return name;
        };

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Setup file name:"), this));
    edit_ = new QLineEdit(this);
    edit_->setObjectName(QStringLiteral("edtItem"));
    // The setup directory goes straight in front of the station's name, as the setup keeps it.
    edit_->setText(setupDir + setupFile);
    layout->addWidget(edit_);
    auto* row = new QHBoxLayout;
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    auto* browse = new QPushButton(QStringLiteral("Browse..."), this);
    ok->setDefault(true);
    row->addWidget(ok);
    row->addWidget(cancel);
    row->addWidget(browse);
    layout->addLayout(row);
    connect(ok, &QPushButton::clicked, this, &TfmSetupFile::OkClick);
    connect(edit_, &QLineEdit::returnPressed, this, &TfmSetupFile::OkClick);
    // Clearing the name here keeps FileName() empty after Cancel, even if an earlier OK had set
    // it.
    connect(cancel, &QPushButton::clicked, this, [this] {
        name_.clear();
        reject();
    });
    connect(browse, &QPushButton::clicked, this, &TfmSetupFile::BrowseClick);
}

void TfmSetupFile::BrowseClick() {
    QString folder = setupDir_.trimmed();
    // An empty setup folder starts the browser in the home folder; otherwise a separator is added
    // so the dialog opens inside the folder.
    if (folder.isEmpty()) folder = QDir::homePath();
    else if (!folder.endsWith(QLatin1Char('/')) && !folder.endsWith(QLatin1Char('\\'))) folder += QLatin1Char('/');
    if (const auto chosen = prompts_.browse(folder, QString::fromLatin1(kFilters))) edit_->setText(*chosen);
}

bool TfmSetupFile::Acceptable(QString& name) {
    name = edit_->text().trimmed();
    if (name.isEmpty()) {
        prompts_.error(QString::fromLatin1(kNoName));
        return false;
    }
    // Send only needs an existing regular file; a missing one keeps the dialog open with no
    // message.
    if (mode_ == Mode::Send) return QFileInfo(name).isFile();
    QFileInfo info(name);
    if (info.fileName().isEmpty()) {
        prompts_.error(QString::fromLatin1(kNoName));
        return false;
    }
    // A bare name with no '/' is placed in the home folder, so "ST1" becomes the home folder's
    // "ST1.SET".
    const QString dir = name.contains(QLatin1Char('/')) ? info.path() : QDir::homePath();
    if (!QDir(dir).exists()) {
        if (!prompts_.ask(dir + QStringLiteral(" does not exist.  Do you wish to create it?"))) return false;
        if (!QDir().mkpath(dir)) {
            prompts_.error(dir + QStringLiteral(" could not be created."));
            return false;
        }
    }
    if (!name.contains(QLatin1Char('/'))) name = QDir(dir).filePath(name);
    // Only a name with no suffix gets ".SET": "/data/st1" becomes "/data/st1.SET", while
    // "/data/st1.cfg" is kept.
    if (QFileInfo(name).suffix().isEmpty()) name += QStringLiteral(".SET");
    // A fetch never writes over an existing file; the operator must pick another name.
    if (QFileInfo::exists(name)) {
        prompts_.error(name + QStringLiteral(" already exists."));
        return false;
    }
    return true;
}

void TfmSetupFile::OkClick() {
    QString name;
    if (!Acceptable(name)) return;
    name_ = name;
    accept();
}

} // namespace zk
