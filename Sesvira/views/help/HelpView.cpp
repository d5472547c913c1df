#include "Sesvira/views/help/HelpView.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/model/HelpFinding.h"
#include "Sesvira/services/BuildInfo.h"
#include "Sesvira/views/common/MarkdownText.h"
#include "Sesvira/views/common/Symbols.h"
#include "SesviraKit/ai/HelpAssistant.h"
#include "SesviraKit/ai/HelpLibrary.h"
#include "SesviraKit/ai/RecordingSearch.h"
#include "SesviraKit/ai/SearchTerms.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/transcription/EngineManager.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTextBrowser>
#include <QTextCursor>
#include <QThreadPool>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace Sesvira {

using namespace SesviraKit;

namespace {

// A one-line field cannot wrap its prompt, and the window has a fixed width: it shows the longest of
// its prompts that fits whole (the full one as its tip), never one that is cut off.
class PromptField : public QLineEdit {
public:
    PromptField(QStringList prompts, QWidget* parent)
        : QLineEdit(parent)
        , prompts_(std::move(prompts)) {
        setToolTip(prompts_.value(0));
        choosePrompt();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLineEdit::resizeEvent(event);
        choosePrompt();
    }

private:
    void choosePrompt() {
        // The text's room: the field less its frame and margins (the frame's inner margin is 2 + 2).
        const int room = contentsRect().width() - textMargins().left() - textMargins().right() - 4;
        for (const QString& prompt : prompts_) {
            if (fontMetrics().horizontalAdvance(prompt) <= room || prompt == prompts_.last()) {
                setPlaceholderText(prompt);
                return;
            }
        }
    }

    QStringList prompts_;
};

constexpr int maxTopics = 10;
constexpr int maxMoreSections = 3;
constexpr qsizetype budgetWithoutModel = 20000;

QColor secondaryColor(const QWidget* widget) {
    return widget->palette().color(QPalette::PlaceholderText);
}

QLabel* textLabel(const QString& text, QWidget* parent, const QColor& color = QColor(), qreal scale = 1.0,
                  bool bold = false) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setBold(bold);
    label->setFont(font);
    if (color.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
    }
    return label;
}

QPushButton* linkButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(
        QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; color: palette(link); }"));
    return button;
}

// Makes a text view as tall as its text at the width it is given and never scroll itself: the
// window's scroll area scrolls, and when a scroll bar appears there the text wraps anew and grows
// instead of being cut off.
template <class Text> class Growing : public Text {
public:
    explicit Growing(QWidget* parent)
        : Text(parent) {
        this->setFrameShape(QFrame::NoFrame);
        this->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        this->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        this->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
        this->viewport()->setAutoFillBackground(false);
        QObject::connect(this->document()->documentLayout(),
                         &QAbstractTextDocumentLayout::documentSizeChanged, this,
                         [this] { this->updateGeometry(); });
    }
    QSize sizeHint() const override {
        const int width = this->viewport()->width() > 0 ? this->viewport()->width() : 560;
        return {560, heightForWidth(width)};
    }
    QSize minimumSizeHint() const override { return {100, sizeHint().height()}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const_cast<QTextDocument*>(this->document())->setTextWidth(width);
        return int(std::ceil(this->document()->size().height())) + 4;
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        Text::resizeEvent(event);
        this->updateGeometry();
    }
};

// A section's text: links open through the one rule for links.
class GrowingText : public Growing<QTextBrowser> {
public:
    explicit GrowingText(QWidget* parent)
        : Growing<QTextBrowser>(parent) {
        setOpenLinks(false);
        connect(this, &QTextBrowser::anchorClicked, this,
                [](const QUrl& url) { MarkdownText::openLink(url); });
    }
};

// A help section's body: inline Markdown only, line by line, whitespace kept.
void renderInline(QTextBrowser* view, const QString& body) {
    QTextDocument* document = view->document();
    document->clear();
    QTextCursor cursor(document);
    const QStringList lines = body.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            cursor.insertText(QStringLiteral("\n"));
        }
        for (const MarkdownText::Span& span : MarkdownText::inlineSpans(lines[i])) {
            QTextCharFormat format;
            if (span.strong) {
                format.setFontWeight(QFont::Bold);
            }
            format.setFontItalic(span.emphasis);
            format.setFontStrikeOut(span.strikethrough);
            if (span.code) {
                format.setFontFamilies({QStringLiteral("monospace")});
            }
            if (!span.link.isEmpty()) {
                format.setAnchor(true);
                format.setAnchorHref(span.link);
                format.setForeground(view->palette().color(QPalette::Link));
                format.setFontUnderline(true);
            }
            cursor.insertText(span.text, format);
        }
    }
}

void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Hidden at once: the deletion waits for the event loop.
            widget->hide();
            widget->deleteLater();
        } else if (QLayout* child = item->layout()) {
            clearLayout(child);
        }
        delete item;
    }
}

QString recordingName(const Recording& recording) {
    return QFileInfo(recording.audio()).completeBaseName();
}

} // namespace

// One answer being worked out. Only the view's current task may clear `task_`.
struct HelpView::Task {
    CancelToken token;
};

HelpView::HelpView(AppModel& model, std::function<void()> dismiss, QWidget* parent)
    : QDialog(parent)
    , model_(model)
    , dismiss_(std::move(dismiss)) {
    setWindowTitle(QStringLiteral("Frag Sesvira"));
    setFixedSize(620, 660);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);

    layout->addWidget(textLabel(QStringLiteral("Frag Sesvira"), this, QColor(), 1.5, true));

    status_ = new QWidget(this);
    new QVBoxLayout(status_);
    status_->layout()->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(status_);

    auto* row = new QHBoxLayout;
    field_ = new PromptField(
        {QStringLiteral("z. B. „Warum wurde mein Meeting nicht aufgenommen?“ oder „Was hat die "
                        "Projektleitung zugesagt?“"),
         QStringLiteral("z. B. „Warum wurde mein Meeting nicht aufgenommen?“"),
         QStringLiteral("Deine Frage")},
        this);
    field_->setClearButtonEnabled(false);
    row->addWidget(field_, 1);
    ask_ = new QPushButton(QStringLiteral("Fragen"), this);
    ask_->setDefault(true);
    cancel_ = new QPushButton(QStringLiteral("Abbrechen"), this);
    cancel_->setAutoDefault(false);
    row->addWidget(ask_);
    row->addWidget(cancel_);
    layout->addLayout(row);
    // Return in the field asks once: the field's own signal, and the default button stays out of it.
    connect(field_, &QLineEdit::returnPressed, this, &HelpView::askHelp);
    connect(field_, &QLineEdit::textChanged, this, &HelpView::refreshButtons);
    connect(ask_, &QPushButton::clicked, this, &HelpView::askHelp);
    connect(cancel_, &QPushButton::clicked, this, &HelpView::cancelAnswer);

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setMinimumHeight(220);
    scroll_->setFrameShape(QFrame::NoFrame);
    answerArea_ = new QWidget;
    auto* answerLayout = new QVBoxLayout(answerArea_);
    answerLayout->setContentsMargins(0, 0, 0, 0);
    answerLayout->setSpacing(12);
    scroll_->setWidget(answerArea_);
    layout->addWidget(scroll_, 1);

    auto* bottom = new QHBoxLayout;
    auto* toUs = new QPushButton(QStringLiteral("Frage an uns schicken …"), this);
    toUs->setAutoDefault(false);
    connect(toUs, &QPushButton::clicked, this, &HelpView::sendQuestionToUs);
    bottom->addWidget(toUs);
    const QString web = BuildInfo::helpWebURL();
    if (!web.isEmpty()) {
        auto* webLink = linkButton(QStringLiteral("Hilfe im Web"), this);
        connect(webLink, &QPushButton::clicked, this, [web] { MarkdownText::openLink(QUrl(web)); });
        bottom->addWidget(webLink);
    }
    bottom->addStretch();
    auto* close = new QPushButton(QStringLiteral("Schließen"), this);
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, &HelpView::dismiss);
    bottom->addWidget(close);
    layout->addLayout(bottom);

    // What the status area and the topics read may change while the window is open.
    connect(&model_, &AppModel::findingsChanged, this, &HelpView::refreshStatus);
    connect(&model_.help(), &HelpLibrary::documentChanged, this, &HelpView::refreshAnswer);

    refreshStatus();
    refreshAnswer();
    refreshButtons();
}

HelpView::~HelpView() {
    stopAnswer();
}

qsizetype HelpView::budget(const std::optional<SummaryModelInfo>& model) {
    return model ? qsizetype(HelpAssistant::askCharacters(*model)) : budgetWithoutModel;
}

QString HelpView::question() const {
    return field_->text();
}

void HelpView::setQuestion(const QString& text) {
    field_->setText(text);
}

HelpView::AnswerState HelpView::answerState() const {
    if (shown_) {
        return AnswerState::section;
    }
    if (task_) {
        return AnswerState::thinking;
    }
    if (!asked_.isEmpty()) {
        return error_ ? AnswerState::failed : answer_ ? AnswerState::answered : AnswerState::noAnswer;
    }
    return AnswerState::idle;
}

void HelpView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!opened_) {
        opened_ = true;
        model_.help().refreshHelp();
        takePendingQuestion();
    }
}

void HelpView::takePendingQuestion() {
    field_->setFocus();
    const QString pending = model_.windows().askQuestion();
    if (pending.isEmpty()) {
        return;
    }
    field_->setText(pending);
    model_.windows().setAskQuestion(QString());
    askHelp();
}

void HelpView::askHelp() {
    // The model is asked what the searches read of a pasted page, not the whole of it.
    const QString trimmed = searchedQuestion(field_->text().trimmed());
    if (trimmed.isEmpty() || task_) {
        return;
    }
    asked_ = trimmed;
    answer_.reset();
    answeredBy_.reset();
    error_.reset();
    shown_.reset();
    // A new question never shows the sources of the one before, not even after a cancel.
    recordings_.clear();

    const std::optional<HelpDocument> document = model_.help().document();
    const std::optional<SummaryModelInfo> assistant = model_.summaries().assistantModel();
    const qsizetype characters = budget(assistant);
    std::vector<Recording> recordings = model_.listing().recordings();
    const QString status = model_.helpStatusReport();
    std::optional<std::pair<QString, QList<HelpSection>>> help;
    if (document) {
        help = document->helpContext(trimmed, characters / 2);
    }
    sections_ = help ? help->second : QList<HelpSection>();

    task_ = std::make_shared<Task>();
    refreshAnswer();
    refreshButtons();
    answerTask(task_, trimmed, std::move(recordings), characters, help, assistant, status);
}

void HelpView::answerTask(std::shared_ptr<Task> task, QString question, std::vector<Recording> recordings,
                          qsizetype budget, std::optional<std::pair<QString, QList<HelpSection>>> help,
                          std::optional<SummaryModelInfo> model, QString status) {
    const qsizetype helpLength = help ? help->first.size() : 0;
    QPointer<HelpView> self(this);
    // The recordings are searched away from the main thread, on copied values.
    QThreadPool::globalInstance()->start([self, task, question, recordings = std::move(recordings), budget,
                                          helpLength, help, model, status]() mutable {
        std::optional<AskContext> context;
        try {
            context = RecordingSearch::askContext(question, recordings, budget - helpLength);
        } catch (const std::exception& error) {
            SV_LOG_ERROR() << "Suche in den Aufnahmen fehlgeschlagen:" << describe(error);
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, task, question, context = std::move(context), help, model, status] {
                // A window closed meanwhile drops the result.
                if (!self || task->token.isCancelled()) {
                    if (self) {
                        self->finishTask(task);
                    }
                    return;
                }
                self->recordings_ = context ? context->sources : std::vector<AskSource>();
                if (!model) {
                    self->finishTask(task);
                    return;
                }
                SV_LOG() << QStringLiteral("Frage gestellt (%1, Aufnahmen: %2)")
                                .arg(model->name)
                                .arg(context ? qlonglong(context->sources.size()) : 0);
                self->refreshAnswer();
                std::optional<QString> excerpts;
                if (context) {
                    excerpts = context->text;
                }
                self->model_.summaries().ask(
                    question, help ? help->first : QString(), status, excerpts, *model,
                    [self, task, model](Outcome<QString> outcome) {
                        if (!self) {
                            return;
                        }
                        if (!task->token.isCancelled()) {
                            if (outcome.ok()) {
                                self->answer_ = outcome.value();
                                self->answeredBy_ = model;
                            } else if (!outcome.isCancelled()) {
                                self->error_ = QStringLiteral("Die Antwort hat nicht geklappt: %1")
                                                   .arg(outcome.errorDescription());
                            }
                        }
                        self->finishTask(task);
                    },
                    task->token);
            },
            Qt::QueuedConnection);
    });
}

void HelpView::finishTask(const std::shared_ptr<Task>& task) {
    // A task cancelled by "Abbrechen" must not clear the one asked after it.
    if (task_ == task) {
        task_.reset();
    }
    refreshAnswer();
    refreshButtons();
}

void HelpView::cancelAnswer() {
    stopAnswer();
    refreshAnswer();
    refreshButtons();
}

void HelpView::stopAnswer() {
    if (task_) {
        task_->token.cancel();
        task_.reset();
    }
}

void HelpView::sendQuestionToUs() {
    const QString text = !asked_.isEmpty() ? asked_ : field_->text();
    if (!text.isEmpty()) {
        model_.windows().setFeedbackDraft(QStringLiteral("Frage an die Hilfe: ") + text +
                                          QStringLiteral("\n\n"));
    } else {
        model_.windows().setFeedbackDraft(std::nullopt);
    }
    model_.windows().setSheet(Sheet::feedback);
}

void HelpView::openRecording(const Recording& recording) {
    model_.listing().setSelection(recording.audio());
    dismiss();
}

void HelpView::showSection(const std::optional<HelpSection>& section) {
    shown_ = section;
    refreshAnswer();
}

void HelpView::dismiss() {
    if (dismiss_) {
        dismiss_();
    } else {
        // The presenting router clears the model's sheet when the dialog finishes.
        reject();
    }
}

void HelpView::closeEvent(QCloseEvent* event) {
    stopAnswer();
    model_.help().cancelRefresh();
    QDialog::closeEvent(event);
}

void HelpView::done(int result) {
    // Escape, "Schließen" and a replacing sheet all end here; the refresh started on opening
    // ends with the window.
    stopAnswer();
    model_.help().cancelRefresh();
    QDialog::done(result);
}

void HelpView::refreshButtons() {
    ask_->setVisible(!task_);
    cancel_->setVisible(bool(task_));
    ask_->setEnabled(!field_->text().trimmed().isEmpty());
}

void HelpView::refreshStatus() {
    auto* layout = static_cast<QVBoxLayout*>(status_->layout());
    clearLayout(layout);
    const QList<HelpFinding> findings = model_.helpFindings();
    if (findings.isEmpty()) {
        layout->addWidget(textLabel(QStringLiteral("✔ Sesvira ist startklar, keine Auffälligkeiten."),
                                    status_, QColor(0x2e, 0x9d, 0x4a)));
        return;
    }
    auto* box = new QFrame(status_);
    box->setObjectName(QStringLiteral("findings"));
    box->setStyleSheet(
        QStringLiteral("QFrame#findings { background: rgba(128, 128, 128, 0.12); border-radius: 8px; }"));
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(10, 10, 10, 10);
    rows->setSpacing(8);
    for (const HelpFinding& finding : findings) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* icon = new QLabel(box);
        const QIcon symbol =
            finding.level == HelpFinding::Level::info
                ? style()->standardIcon(QStyle::SP_MessageBoxInformation)
                : Symbols::icon(QStringLiteral("exclamationmark.triangle.fill"), QColor(0xf0, 0x8c, 0x00));
        icon->setPixmap(symbol.pixmap(16, 16));
        row->addWidget(icon, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(textLabel(finding.title, box, QColor(), 1.0, true));
        texts->addWidget(textLabel(finding.detail, box, secondaryColor(this), 0.95));
        row->addLayout(texts, 1);
        if (finding.action) {
            auto* button = new QPushButton(finding.action->label, box);
            button->setAutoDefault(false);
            const HelpFinding::Action action = finding.action->action;
            connect(button, &QPushButton::clicked, this,
                    [this, action] { model_.performFindingAction(action); });
            row->addWidget(button, 0, Qt::AlignTop);
        }
        rows->addLayout(row);
    }
    layout->addWidget(box);
}

void HelpView::addHeading(QVBoxLayout* layout, const QString& text) {
    layout->addSpacing(4);
    layout->addWidget(textLabel(text, answerArea_, QColor(), 1.1, true));
}

void HelpView::addSectionBody(QVBoxLayout* layout, const HelpSection& section) {
    auto* body = new GrowingText(answerArea_);
    renderInline(body, section.body);
    layout->addWidget(body);
}

void HelpView::addSectionLink(QVBoxLayout* layout, const HelpSection& section) {
    auto* link = linkButton(section.title, answerArea_);
    connect(link, &QPushButton::clicked, this, [this, section] { showSection(section); });
    layout->addWidget(link);
}

void HelpView::addNoAnswerHint(QVBoxLayout* layout) {
    if (sections_.isEmpty() && recordings_.empty()) {
        layout->addWidget(
            textLabel(QStringLiteral("Dazu habe ich nichts gefunden. Geht es um Sesvira, schick uns die "
                                     "Frage mit „Frage an uns schicken“."),
                      answerArea_));
        return;
    }
    if (!sections_.isEmpty()) {
        layout->addWidget(textLabel(sections_.first().title, answerArea_, QColor(), 1.1, true));
        addSectionBody(layout, sections_.first());
    }
    layout->addWidget(
        textLabel(QStringLiteral("Mit einem KI-Modell (Einstellungen › Engines) antwortet Sesvira direkt "
                                 "auf deine Frage."),
                  answerArea_, secondaryColor(this), 0.85));
}

void HelpView::addSources(QVBoxLayout* layout) {
    if (!recordings_.empty()) {
        addHeading(layout, QStringLiteral("Aus deinen Aufnahmen"));
        for (const AskSource& source : recordings_) {
            auto* button = new QToolButton(answerArea_);
            button->setAutoRaise(true);
            button->setCursor(Qt::PointingHandCursor);
            button->setToolTip(QStringLiteral("Aufnahme öffnen"));
            button->setText(QStringLiteral("[%1]  %2   %3")
                                .arg(source.number)
                                .arg(recordingName(source.recording),
                                     RecordingSearch::headerDate(source.recording.created())));
            const Recording recording = source.recording;
            connect(button, &QToolButton::clicked, this, [this, recording] { openRecording(recording); });
            layout->addWidget(button, 0, Qt::AlignLeft);
        }
    }
    if (!sections_.isEmpty()) {
        addHeading(layout, QStringLiteral("Mehr dazu in der Hilfe"));
        for (int i = 0; i < sections_.size() && i < maxMoreSections; ++i) {
            addSectionLink(layout, sections_[i]);
        }
    }
}

void HelpView::refreshAnswer() {
    auto* layout = static_cast<QVBoxLayout*>(answerArea_->layout());
    clearLayout(layout);
    switch (answerState()) {
    case AnswerState::section: {
        auto* back = linkButton(QStringLiteral("‹ Zurück"), answerArea_);
        connect(back, &QPushButton::clicked, this, [this] { showSection(std::nullopt); });
        layout->addWidget(back, 0, Qt::AlignLeft);
        layout->addWidget(textLabel(shown_->title, answerArea_, QColor(), 1.1, true));
        addSectionBody(layout, *shown_);
        break;
    }
    case AnswerState::thinking: {
        auto* row = new QHBoxLayout;
        auto* spinner = new QProgressBar(answerArea_);
        spinner->setRange(0, 0);
        spinner->setFixedSize(60, 10);
        spinner->setTextVisible(false);
        row->addWidget(spinner);
        const auto assistant = model_.summaries().assistantModel();
        row->addWidget(textLabel(QStringLiteral("%1 denkt nach …")
                                     .arg(assistant ? assistant->name : QStringLiteral("Sesvira")),
                                 answerArea_, secondaryColor(this)),
                       1);
        layout->addLayout(row);
        break;
    }
    case AnswerState::answered:
    case AnswerState::failed:
    case AnswerState::noAnswer:
        if (error_) {
            layout->addWidget(textLabel(*error_, answerArea_, QColor(0xd0, 0x2b, 0x2b)));
        }
        if (answer_) {
            auto* text = new Growing<MarkdownText>(answerArea_);
            text->setObjectName(QStringLiteral("HelpView.answer"));
            text->setLines(answer_->split(QLatin1Char('\n')));
            layout->addWidget(text);
            if (answeredBy_) {
                layout->addWidget(
                    textLabel(answeredBy_->isRemote()
                                  ? QStringLiteral("Antwort vom externen Server. KI kann sich irren.")
                                  : QStringLiteral("Antwort von %1, berechnet auf deinem Computer. KI kann "
                                                   "sich irren.")
                                        .arg(answeredBy_->name),
                              answerArea_, secondaryColor(this), 0.85));
            }
        }
        if (!answer_ && !error_) {
            addNoAnswerHint(layout);
        }
        addSources(layout);
        break;
    case AnswerState::idle: {
        const auto& document = model_.help().document();
        if (!document) {
            break;
        }
        layout->addWidget(
            textLabel(QStringLiteral("Du kannst nach der Bedienung fragen oder nach dem Inhalt deiner "
                                     "Aufnahmen."),
                      answerArea_, secondaryColor(this)));
        addHeading(layout, QStringLiteral("Häufige Themen"));
        for (int i = 0; i < document->sections.size() && i < maxTopics; ++i) {
            addSectionLink(layout, document->sections[i]);
        }
        break;
    }
    }
    layout->addStretch();
}

} // namespace Sesvira
