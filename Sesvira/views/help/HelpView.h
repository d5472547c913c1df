/*
 * Keeps everything one help dialog shows as plain fields: the question asked, its answer or error,
 * the sources found and the running task. Callers read these through const accessors and change
 * them through the public methods; the private refresh methods are split by area into status,
 * answer and buttons. The accessors that return references point into the dialog, so what they
 * refer to changes with its state and ends with it.
 */
#pragma once

#include "SesviraKit/ai/AskContext.h"
#include "SesviraKit/ai/HelpDocument.h"
#include "SesviraKit/ai/SummaryModelInfo.h"
#include "SesviraKit/core/CancelToken.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace Sesvira {

class AppModel;

// The help window "Frag Sesvira": self-diagnosis, the assistant's answers to a question with the
// recordings and help sections it drew on, and the help topics.
class HelpView : public QDialog {
    Q_OBJECT

public:
    // `dismiss` closes the presenting sheet; without one the dialog rejects itself.
    explicit HelpView(AppModel& model, std::function<void()> dismiss = {}, QWidget* parent = nullptr);
    ~HelpView() override;

    // What the answer area shows.
    enum class AnswerState { idle, thinking, answered, failed, noAnswer, section };
    // No field stores an AnswerState, so the value has to be worked out from the other state when
    // asked.
    AnswerState answerState() const;

    QString question() const;
    void setQuestion(const QString& text);
    const QString& asked() const { return asked_; }
    const std::optional<QString>& answer() const { return answer_; }
    const std::optional<QString>& error() const { return error_; }
    const QList<SesviraKit::HelpSection>& sections() const { return sections_; }
    const std::vector<SesviraKit::AskSource>& recordings() const { return recordings_; }
    const std::optional<SesviraKit::HelpSection>& shownSection() const { return shown_; }
    // The task pointer doubles as the busy flag. Whatever ends a task must reset task_, or the
    // dialog goes on reporting that it is thinking.
    bool isThinking() const { return task_ != nullptr; }

    QLineEdit* questionField() const { return field_; }
    QPushButton* askButton() const { return ask_; }
    QPushButton* cancelButton() const { return cancel_; }
    QWidget* answerArea() const { return answerArea_; }

    void askHelp();
    void cancelAnswer();
    void sendQuestionToUs();
    void openRecording(const SesviraKit::Recording& recording);
    void showSection(const std::optional<SesviraKit::HelpSection>& section);
    void takePendingQuestion();

    // The share of the budget the help sections may take; the rest goes to the recordings.
    static qsizetype budget(const std::optional<SesviraKit::SummaryModelInfo>& model);

protected:
    // QDialog sends accept() and reject() through done(), and its closeEvent() calls reject()
    // while the dialog is visible. One close can therefore reach both overrides, so their cleanup
    // must tolerate running twice. A show event can also arrive more than once for the same
    // dialog.
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void done(int result) override;

private:
    // Only declared here. std::shared_ptr accepts an incomplete type, so users of this header need
    // no task details.
    struct Task;

    // Apart from the shared task, the inputs are taken by value, so later changes to asked_ or
    // sections_ do not reach a call already under way.
    void answerTask(std::shared_ptr<Task> task, QString question,
                    std::vector<SesviraKit::Recording> recordings, qsizetype budget,
                    std::optional<std::pair<QString, QList<SesviraKit::HelpSection>>> help,
                    std::optional<SesviraKit::SummaryModelInfo> model, QString status);
    void finishTask(const std::shared_ptr<Task>& task);
    void dismiss();
    void stopAnswer();
    void refreshStatus();
    void refreshAnswer();
    void refreshButtons();
    void addSectionBody(QVBoxLayout* layout, const SesviraKit::HelpSection& section);
    void addSectionLink(QVBoxLayout* layout, const SesviraKit::HelpSection& section);
    void addHeading(QVBoxLayout* layout, const QString& text);
    void addNoAnswerHint(QVBoxLayout* layout);
    void addSources(QVBoxLayout* layout);

    // Borrowed, not owned: the model must outlive the dialog.
    AppModel& model_;
    // May be empty. Calling an empty std::function throws, so it has to be tested first.
    std::function<void()> dismiss_;
    bool opened_ = false;

    QString asked_;
    // Unset means there is no answer, which differs from an answer with empty text.
    std::optional<QString> answer_;
    std::optional<SesviraKit::SummaryModelInfo> answeredBy_;
    QList<SesviraKit::HelpSection> sections_;
    std::vector<SesviraKit::AskSource> recordings_;
    std::optional<SesviraKit::HelpSection> shown_;
    std::optional<QString> error_;
    std::shared_ptr<Task> task_;

    QWidget* status_ = nullptr;
    QLineEdit* field_ = nullptr;
    QPushButton* ask_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* answerArea_ = nullptr;
};

} // namespace Sesvira
