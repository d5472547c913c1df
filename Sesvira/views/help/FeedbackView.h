#pragma once

#include <QWidget>

#include <functional>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace Sesvira {

class AppModel;

// The sheet in which the user writes to the makers; sent as an e-mail, with the diagnostic report
// attached when asked. It writes no files of its own.
class FeedbackView : public QWidget {
    Q_OBJECT

public:
    enum class Kind { problem, feature, other };
    static constexpr Kind allKinds[] = {Kind::problem, Kind::feature, Kind::other};
    static QString rawValue(Kind kind); // also its title
    static std::optional<Kind> kindFromRawValue(const QString& raw);
    static QString title(Kind kind);
    static QString prompt(Kind kind);
    static QString mailSubject(Kind kind);

    // `dismiss` closes the presenting sheet; without one the model's sheet is cleared.
    explicit FeedbackView(AppModel& model, std::function<void()> dismiss = {}, QWidget* parent = nullptr);

    Kind kind() const { return kind_; }
    void setKind(Kind kind);
    QString text() const;
    void setText(const QString& text);
    bool attachDiagnosis() const;
    void setAttachDiagnosis(bool on);

    QPushButton* sendButton() const { return send_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPlainTextEdit* editor() const { return editor_; }

    void sendFeedback();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void takeFeedbackDraft();
    void kindChanged();
    void updateSendEnabled();
    void dismiss();

    AppModel& model_;
    std::function<void()> dismiss_;
    Kind kind_ = Kind::problem;
    bool shown_ = false;
    bool sending_ = false;

    QButtonGroup* kinds_ = nullptr;
    QLabel* prompt_ = nullptr;
    QPlainTextEdit* editor_ = nullptr;
    QCheckBox* attach_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* send_ = nullptr;
};

} // namespace Sesvira
