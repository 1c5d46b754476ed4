#pragma once
// "Select Setup File": which file a station's setup is fetched into or sent from. OK accepts
// only a name that can be used for the mode; Cancel leaves the name empty, and the caller then
// sends nothing.
#include <QDialog>

#include <functional>
#include <optional>

class QLineEdit;

namespace zk {

struct TSetupFilePrompts {
    std::function<void(const QString& text)> error;
    std::function<bool(const QString& question)> ask;
    // The file dialog: start folder and filters; nullopt when cancelled.
    std::function<std::optional<QString>(const QString& folder, const QString& filters)> browse;
};

class TfmSetupFile final : public QDialog {
    Q_OBJECT
public:
    enum class Mode { Fetch, Send };

    static constexpr const char* kNoName = "Error 106: Please enter a file name";
    static constexpr const char* kFilters =
        "Applications (*.exe *.EXE);;INI Files (*.ini *.INI);;Text files (*.txt *.TXT);;"
        "Setup files (*.set *.ssf *.SET *.SSF);;All files (*)";

    TfmSetupFile(const QString& setupDir, const QString& setupFile, Mode mode, TSetupFilePrompts prompts,
                 QWidget* parent = nullptr);

    // The chosen name; empty after Cancel.
    QString FileName() const { return name_; }
    QLineEdit* Edit() const { return edit_; }

    void OkClick();
    void BrowseClick();

private:
    bool Acceptable(QString& name);

    QString setupDir_;
    Mode mode_;
    TSetupFilePrompts prompts_;
    QLineEdit* edit_ = nullptr;
    QString name_;
};

} // namespace zk
