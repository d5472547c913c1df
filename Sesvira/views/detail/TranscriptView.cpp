#include "Sesvira/views/detail/TranscriptView.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/DetailStyle.h"
#include "Sesvira/views/detail/SpeakerBar.h"
#include "Sesvira/views/detail/TranscriptList.h"
#include "SesviraKit/core/Format.h"
#include "SesviraKit/transcription/EngineInfo.h"

#include <QLabel>
#include <QVBoxLayout>

#include <cmath>

namespace Sesvira {

TranscriptView::TranscriptView(AppModel& model, SesviraKit::Recording recording, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , recording_(std::move(recording))
    , header_(DetailStyle::plainLabel(QString(), this))
    , speakerBar_(new SpeakerBar(model, recording_, this))
    , list_(new TranscriptList(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    header_->setFont(DetailStyle::captionFont(font()));
    header_->setWordWrap(true);
    DetailStyle::setTextColor(header_, DetailStyle::secondary(palette()));
    layout->addWidget(header_);
    layout->addWidget(speakerBar_);
    layout->addWidget(list_, 1);
    header_->hide();
    speakerBar_->hide();

    list_->onSeek = [this](double seconds) {
        if (onSeek) {
            onSeek(seconds);
        }
    };
    list_->onDeleteNote = [this](const SesviraKit::RecordingNote& note) {
        if (onDeleteNote) {
            onDeleteNote(note);
        }
    };
    list_->onReassign = [this](const SesviraKit::TranscriptSegment& segment,
                               const std::optional<QString>& speaker) { reassign(segment, speaker); };
}

void TranscriptView::setContent(const std::optional<SesviraKit::Transcript>& transcript,
                                const std::vector<SesviraKit::RecordingNote>& notes) {
    header_->setVisible(transcript.has_value());
    speakerBar_->setVisible(transcript.has_value());
    if (transcript) {
        header_->setText(headerLine(*transcript, notes.size()));
        speakerBar_->setTranscript(std::make_shared<const SesviraKit::Transcript>(*transcript));
    } else {
        header_->clear();
        speakerBar_->setTranscript(nullptr);
    }
    list_->setContent(transcript, notes);
}

void TranscriptView::setCurrentTime(double seconds) {
    list_->setCurrentTime(seconds);
}

QString TranscriptView::headerLine(const SesviraKit::Transcript& transcript, size_t noteCount) {
    QStringList parts;
    QString engine = transcript.engine;
    for (const SesviraKit::EngineInfo& info : SesviraKit::EngineInfo::all()) {
        if (info.id == transcript.engine) {
            engine = info.name;
            break;
        }
    }
    parts << engine;
    parts << SesviraKit::Format::count(transcript.segments.size(), tr("Abschnitt"), tr("Abschnitte"));
    parts << SesviraKit::Format::count(noteCount, tr("Notiz"), tr("Notizen"));
    qsizetype uncertain = 0;
    for (const auto& segment : transcript.segments) {
        if (segment.words) {
            uncertain +=
                std::count_if(segment.words->begin(), segment.words->end(),
                              [](const SesviraKit::TranscriptWord& word) { return word.isUncertain(); });
        }
    }
    if (uncertain > 0) {
        parts << SesviraKit::Format::count(uncertain, tr("unsicheres Wort (unterstrichen)"),
                                           tr("unsichere Wörter (unterstrichen)"));
    }
    if (transcript.language) {
        QString name = *transcript.language;
        for (const auto& language : AppModel::transcriptionLanguages()) {
            if (language.first == *transcript.language) {
                name = language.second;
                break;
            }
        }
        parts << tr("Sprache: %1").arg(name);
    }
    const double seconds = std::isfinite(transcript.seconds) ? std::trunc(transcript.seconds) : 0;
    const qint64 whole = qint64(std::clamp(seconds, -9.0e15, 9.0e15));
    // For a server the time is how long the job took, not work of this computer.
    const auto server = SesviraKit::EngineInfo::find(QStringLiteral("remote"));
    if (server && transcript.engine == server->name) {
        parts << SesviraKit::Format::count(whole, tr("s Dauer"), tr("s Dauer"));
    } else {
        parts << SesviraKit::Format::count(whole, tr("s Rechenzeit"), tr("s Rechenzeit"));
    }
    return parts.join(QStringLiteral(" · "));
}

bool TranscriptView::openSeekLink(const QUrl& url) {
    return list_->openSeekLink(url);
}

void TranscriptView::reassign(const SesviraKit::TranscriptSegment& segment,
                              const std::optional<QString>& speaker) {
    const QUuid id = segment.id;
    model_.updateTranscript(recording_,
                            [&](SesviraKit::Transcript& transcript) { transcript.setSpeaker(id, speaker); });
}

} // namespace Sesvira
