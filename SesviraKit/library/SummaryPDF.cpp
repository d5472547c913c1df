#include "SesviraKit/library/SummaryPDF.h"

#include "SesviraKit/core/Format.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/PlainTextLine.h"
#include "SesviraKit/library/Recording.h"

#include <QCoreApplication>
#include <QLocale>
#include <QRegularExpression>

#include <cmath>

namespace SesviraKit {

QString SummaryPDF::path(const QString& audio) {
    const qsizetype slash = audio.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = audio.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > slash + 1 ? audio.left(dot) : audio;
    return stem + QStringLiteral(" \u2013 Zusammenfassung.pdf");
}

QString SummaryPDF::durationText(double seconds) {
    if (seconds < 3600) {
        const long long minutes = std::max(1LL, std::llround(seconds / 60));
        return QCoreApplication::translate("SesviraKit", "%1 Min.").arg(minutes);
    }
    return Format::time(seconds) + QStringLiteral(" h");
}

const QString& SummaryPDF::participantsLabel() {
    static const QString label = QCoreApplication::translate("SesviraKit", "Beteiligt");
    return label;
}

std::vector<SummaryPDF::Block> SummaryPDF::blocks() const {
    std::vector<Block> result;
    std::optional<std::vector<Block>> box;
    const auto closeBox = [&] {
        if (box) {
            result.push_back(Block{Block::box, {}, false, std::move(*box)});
            box.reset();
        }
    };
    for (const QString& piece : summary.text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString t = trimBlanks(piece);
        if (t.startsWith(QLatin1Char('#'))) {
            closeBox();
            qsizetype hashes = 0;
            while (hashes < t.size() && t[hashes] == QLatin1Char('#')) {
                ++hashes;
            }
            const QString heading = trimBlanks(t.mid(hashes));
            const QString lower = heading.toLower();
            if (lower.startsWith(QStringLiteral("kurzfassung")) ||
                lower.startsWith(QStringLiteral("summary"))) {
                box.emplace();
            } else {
                result.push_back(Block{Block::heading, heading, false, {}});
            }
            continue;
        }
        Block block;
        if (t.startsWith(QStringLiteral("- [ ]")) || t.toLower().startsWith(QStringLiteral("- [x]"))) {
            block = Block{Block::task, trimBlanks(t.mid(5)), !t.startsWith(QStringLiteral("- [ ]")), {}};
        } else if (t.startsWith(QStringLiteral("- ")) || t.startsWith(QStringLiteral("* "))) {
            block = Block{Block::bullet, t.mid(2), false, {}};
        } else if (t.isEmpty()) {
            continue;
        } else {
            block = Block{Block::paragraph, t, false, {}};
        }
        if (box) {
            box->push_back(std::move(block));
        } else {
            result.push_back(std::move(block));
        }
    }
    closeBox();
    return result;
}

namespace {

// The platform's long date without the weekday ("18. Dezember 2025").
QString longDate(const QLocale& locale, const QDate& date) {
    QString format = locale.dateFormat(QLocale::LongFormat);
    static const QRegularExpression weekday(QStringLiteral("dddd[,.]?\\s*"));
    format.remove(weekday);
    while (!format.isEmpty() && (format.back() == QLatin1Char(',') || format.back().isSpace())) {
        format.chop(1);
    }
    return locale.toString(date, format);
}

} // namespace

std::vector<SummaryPDF::Fact> SummaryPDF::factsOf(const Recording& recording) {
    const QLocale locale;
    const QDateTime created = recording.created().toLocalTime();
    std::vector<Fact> facts;
    facts.push_back({QCoreApplication::translate("SesviraKit", "Datum"), longDate(locale, created.date())});
    facts.push_back({QCoreApplication::translate("SesviraKit", "Uhrzeit"),
                     QCoreApplication::translate("SesviraKit", "%1 Uhr")
                         .arg(locale.toString(created.time(), QLocale::ShortFormat))});
    const auto transcript = recording.loadTranscript();
    if (transcript && !transcript->segments.empty() && transcript->segments.back().end > 0) {
        facts.push_back({QCoreApplication::translate("SesviraKit", "Dauer"),
                         durationText(transcript->segments.back().end)});
    }
    if (const auto meta = recording.loadMeta(); meta && meta->app) {
        facts.push_back({QCoreApplication::translate("SesviraKit", "Über"), *meta->app});
    }
    if (transcript) {
        QStringList names;
        for (const QString& speaker : transcript->speakers()) {
            names << transcript->displayName(speaker);
        }
        if (!names.isEmpty()) {
            facts.push_back({participantsLabel(), names.join(QStringLiteral(", "))});
        }
    }
    return facts;
}

QString SummaryPDF::make(const Recording& recording) {
    const auto summary = recording.loadSummary();
    if (!summary) {
        throw SesviraError::message(
            QCoreApplication::translate("SesviraKit", "Noch keine Zusammenfassung zum Exportieren."));
    }
    SummaryPDF pdf;
    pdf.title = recording.name();
    pdf.facts = factsOf(recording);
    pdf.summary = *summary;
    const QString target = path(recording.audio());
    pdf.render(target);
    return target;
}

} // namespace SesviraKit
