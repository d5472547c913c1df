#pragma once

#include "SesviraKit/library/Recording.h"
#include "SesviraKit/library/Summary.h"

#include <QWidget>

#include <optional>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace Sesvira {

class AdaptiveRows;
class AppModel;
class EmptyState;
class MarkdownText;

// The summary tab of the detail pane: model picker, summarize or progress and cancel, PDF and
// copy, why the chosen model cannot be used, the last error, the footer and the summary text, or
// the empty state. It owns no data: it shows the summary the pane loaded and follows the model's
// job tables and the summary manager.
class SummaryView : public QWidget {
    Q_OBJECT
public:
    SummaryView(AppModel& model, SesviraKit::Recording recording, QWidget* parent = nullptr);

    void setSummary(const std::optional<SesviraKit::Summary>& summary);
    const std::optional<SesviraKit::Summary>& summary() const { return summary_; }

    // "<model> · <date> · <n> s Rechenzeit · Bitte prüfen: KI kann sich irren."
    static QString footerText(const SesviraKit::Summary& summary);
    // The whole percentage, truncated: "42 %".
    static QString percentText(double progress);

    void cancelSummary();
    void copySummary();
    // Shows what the model state says now; every observed change calls it.
    void refresh();

    AdaptiveRows* header() const { return header_; }
    QComboBox* modelPicker() const { return picker_; }
    QPushButton* summarizeButton() const { return summarize_; }
    QProgressBar* progressBar() const { return progress_; }
    QLabel* percentLabel() const { return percent_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* pdfButton() const { return pdf_; }
    QPushButton* copyButton() const { return copy_; }
    QWidget* notice() const { return notice_; }
    QProgressBar* noticeProgress() const { return noticeProgress_; }
    QLabel* noticeText() const { return noticeText_; }
    QPushButton* noticeButton() const { return noticeButton_; }
    QLabel* errorLine() const { return error_; }
    // Beside a summary that failed on a locked keyring: asks it for its password again.
    QPushButton* unlockButton() const { return unlock_; }
    QLabel* footer() const { return footer_; }
    MarkdownText* text() const { return text_; }
    EmptyState* emptyState() const { return empty_; }

private:
    void fillPicker();
    void updateNotice();
    bool canSummarize() const;

    AppModel& model_;
    SesviraKit::Recording recording_;
    std::optional<SesviraKit::Summary> summary_;
    AdaptiveRows* header_;
    QComboBox* picker_;
    QWidget* pickerBox_;
    QPushButton* summarize_;
    QProgressBar* progress_;
    QLabel* percent_;
    QPushButton* cancel_;
    QPushButton* pdf_;
    QPushButton* copy_;
    QWidget* notice_;
    QProgressBar* noticeProgress_;
    QLabel* noticeText_;
    QPushButton* noticeButton_;
    QLabel* error_;
    QPushButton* unlock_;
    QLabel* footer_;
    MarkdownText* text_;
    EmptyState* empty_;
    QWidget* idle_ = nullptr;
};

} // namespace Sesvira
