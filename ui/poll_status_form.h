#pragma once
// The status window "Status": the newest status lines on top (at most 512) and the panel of
// the poll group scheduler.
#include <QStringList>
#include <QWidget>

#include "app/status_router.h"

class QLabel;
class QListWidget;
class QGroupBox;

namespace zk {

class TPollStatusForm final : public QWidget, public IStatusView {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 512;

    explicit TPollStatusForm(QWidget* parent = nullptr);

    void AddStatusLine(const std::string& line) override;
    void BringStatusToFront() override;
    QStringList Lines() const;
    QListWidget* StatusMemo() const { return statusMemo_; }

    // The scheduler panel; the poll group scheduler writes it.
    void SetNextPollGroup(const QString& text);
    void SetNextPollTime(const QString& text);
    void SetNextStations(const QStringList& stations);

private:
    QListWidget* statusMemo_;
    QLabel* nextGroup_;
    QLabel* nextTime_;
    QListWidget* nextStations_;
};

} // namespace zk
