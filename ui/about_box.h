#pragma once
#include <QDialog>
#include <QString>

namespace zk {

// "Version 0.1 (Build 0)": the version text of the program and the fourth part of its
// four-part file version.
QString AboutVersionText(const QString& version, int build);

class TAboutBox final : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);
};

} // namespace zk
