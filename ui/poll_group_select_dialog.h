#pragma once
// "Select Poll Group": the operator picks one of the loaded poll groups to run at once.
#include <QDialog>

#include <optional>
#include <string>
#include <vector>

#include "app/poll_group.h"

class QLabel;
class QListWidget;
class QDialogButtonBox;

namespace zk {

class TPollGroupSelectForm final : public QDialog {
    Q_OBJECT
public:
    // `listed`: the list entries of the groups (their numbers as the setup lists them).
    TPollGroupSelectForm(const TPollGroupList& groups, const std::vector<std::string>& listed,
                         QWidget* parent = nullptr);

    // After OK: the selected number, 0 when nothing is selected or the entry is not a number.
    // After Cancel (or before closing): nothing.
    std::optional<int> SelectedNumber() const { return result_; }
    // Shows the dialog and waits for the answer.
    std::optional<int> Choose();

    QListWidget* GroupList() const { return list_; }
    QLabel* Detail(const char* name) const;
    QLabel* Warning() const { return warning_; }

private:
    static constexpr int kEntryRole = Qt::UserRole + 1;   // the listed entry ("1")
    void ShowGroup(int row);
    void Accept();
    // The listed entry of a line, without the name shown beside it.
    std::string Entry(int row) const;

    const TPollGroupList& groups_;
    QListWidget* list_;
    QListWidget* stations_;
    QLabel* description_;
    QLabel* baseTime_;
    QLabel* interval_;
    QLabel* pollType_;
    QLabel* timeSync_;
    QLabel* control_;
    QLabel* warning_;
    std::optional<int> result_;
};

} // namespace zk
