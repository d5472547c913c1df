#pragma once

#include <QDialog>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace Sesvira {

class AppModel;

// Creates a project: a name and the folder for its recordings, by default a new folder named after
// the project in the recordings folder. The model does the checks; the sheet stays open with the
// model's error text when it refuses.
class NewProjectSheet : public QDialog {
    Q_OBJECT
public:
    explicit NewProjectSheet(AppModel& model, QWidget* parent = nullptr);

    // The picked folder, else "<recordings folder>/<cleaned name>" unless the cleaned name is empty or
    // starts with "."; the name is trimmed and "/" and ":" become "-".
    static std::optional<QString> targetFolder(const QString& name, const std::optional<QString>& picked,
                                               const QString& recordingsFolder);
    std::optional<QString> targetFolder() const;

    // Runs the folder chooser; a confirmed folder is taken and fills a blank name.
    void chooseFolder();
    // Takes a folder as the chooser would.
    void pickFolder(const QString& folder);
    void resetFolder();
    void create();

    QLineEdit* nameField() const { return name_; }
    QLabel* pathLabel() const { return path_; }
    QPushButton* defaultButton() const { return standard_; }
    QPushButton* chooseButton() const { return choose_; }
    QPushButton* createButton() const { return create_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* errorLabel() const { return error_; }

private:
    void update();

    AppModel& model_;
    std::optional<QString> folder_;
    QLineEdit* name_;
    QLabel* path_;
    QPushButton* standard_;
    QPushButton* choose_;
    QPushButton* create_;
    QPushButton* cancel_;
    QLabel* error_;
};

} // namespace Sesvira
