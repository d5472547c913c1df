// Transcription of one track by the external server: parts of 300 s, multipart uploads, pieces.
#include "SesviraKit/remote/RemoteAI.h"

#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/audio/AudioFileWriter.h"
#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/core/MainThread.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/core/TextUnits.h"
#include "SesviraKit/library/TranscriptSegment.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <limits>

namespace SesviraKit {

namespace {

// The German text in the code is the lookup key and also what comes back when no translation is
// installed.
QString localized(const char* text) {
    return QCoreApplication::translate("SesviraKit", text);
}

// Only a 400 counts here. nextPart takes it as the sign to send the same part again as plain
// "json".
bool isBadRequest(const std::exception_ptr& error) {
    return RemoteAI::RemoteError::hasStatus(error, {400});
}

// A 400 to the plain "json" upload too: the server could not take the part itself. A 404, 405 or
// 501: it cannot transcribe at all (llama.cpp without an audio model, whisper.cpp at another path).
std::exception_ptr explainedUploadFailure(const std::exception_ptr& error) {
    // An error without a server status keeps its own type and text, so the receiver of the job's
    // result can still tell it apart.
    const auto remote = RemoteAI::RemoteError::from(error);
    if (!remote || !remote->statusPayload()) {
        return error;
    }
    if (RemoteAI::isRefusedAbility(error)) {
        return std::make_exception_ptr(SesviraError::message(RemoteAI::cannotTranscribeText(*remote)));
    }
    // Other codes, such as a 500, are passed on unchanged: they say nothing about the audio
    // format.
    if (remote->statusPayload()->code != 400) {
        return error;
    }
    return std::make_exception_ptr(
        SesviraError::message(RemoteAI::unreadableAudioText(remote->statusPayload()->message)));
}

// The detail takes the place of %1. parsePieces uses this for replies it cannot read, so a broken
// JSON text and a missing field reach the user in the same form.
SesviraError unexpectedTranscriptionReply(const QString& detail) {
    return SesviraError::message(
        localized("Die Antwort des Servers hat ein unerwartetes Format (%1).").arg(detail));
}

} // namespace

// Shares of the reported progress: cutting the track into parts, then per part (weighted by its
// length) its upload and the server's work on it.
constexpr double splitShare = 0.05;
// The other 0.8 of a part belongs to the server's work. For a track of a single part, the finished
// upload alone stands at 0.05 + 0.95 * 0.2 = 0.24.
constexpr double uploadShare = 0.2;

// State of one track's run, held through shared pointers by the callbacks of cutting, uploading
// and parsing. It changes on the main thread; the worker that cuts the audio only reads the file
// and folder paths.
struct RemoteAI::TranscribeJob {
    QString file;
    QString speaker;
    // Seconds added to the start and end of each segment, on top of the start of its part within
    // the track.
    double offset = 0;
    std::optional<QString> language;
    std::function<void(double)> progress;
    std::function<void(Outcome<std::vector<TranscriptSegment>>)> done;
    CancelToken token;
    QString folder;
    // Empty until the cutting is finished. The progress of the cutting depends on that, see
    // transcribe.
    std::vector<Part> parts;
    // The part under way; equal to parts.size() once the last one is transcribed.
    size_t index = 0;
    std::vector<TranscriptSegment> segments;

    double seconds = 0;     // length of all parts
    double doneSeconds = 0; // length of the parts transcribed
    double reported = 0;
    // The part under way: its upload, and since when the server works on it.
    double uploaded = 0;
    // Holds a usable time only while serverWorking is true, since QElapsedTimer has no defined
    // value before start().
    QElapsedTimer waiting;
    bool serverWorking = false;
    // Exists only while a part is under way. Its callback holds the job weakly, otherwise job and
    // timer would keep each other alive.
    std::unique_ptr<QTimer> ticker;

    // Never backwards: a report only when the share grew.
    void report(double value) {
        value = std::clamp(value, 0.0, 1.0);
        if (value > reported) {
            reported = value;
            progress(value);
        }
    }
    // The part's own share done: its upload, then the server's work, estimated from the time it has
    // taken so far against the time it is expected to take (approaching, never reaching, the end).
    void reportPart(double expectedSeconds) {
        // Guards the division by the total length and the access to parts[index] below.
        if (parts.empty() || seconds <= 0) {
            return;
        }
        double server = 0;
        if (serverWorking && expectedSeconds > 0) {
            // With 60 s expected, 60 s of waiting give 1 - 1/e, about 0.63. After about 180 s the
            // cap of 0.95 holds, so a server slower than expected leaves the display just short of
            // the end.
            server = std::min(0.95, 1.0 - std::exp(-double(waiting.elapsed()) / 1000.0 / expectedSeconds));
        }
        const double part = uploadShare * uploaded + (1.0 - uploadShare) * server;
        const double weight = parts[index].duration / seconds;
        // Example: 300 of 750 s are done and the next part of 300 s is half finished. Its weight
        // is 0.4, so the report is 0.05 + 0.95 * (0.4 + 0.5 * 0.4) = 0.62.
        report(splitShare + (1.0 - splitShare) * (doneSeconds / seconds + part * weight));
    }
};

// Builds a path and creates nothing. The random UUID keeps runs apart, which splitAudio needs
// because it insists on making the folder anew.
QString RemoteAI::makeTemporaryFolderPath() {
    return QDir(QDir::tempPath())
        .filePath(QStringLiteral("sesvira-remote-") +
                  QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
}

// A folder that does not exist is no error, so this may follow a failure at any stage. The path
// must not be empty: QDir would take that for the working directory.
void RemoteAI::removeTemporaryFolder(const QString& folder) {
    QDir(folder).removeRecursively();
}

// Cuts the track on a worker, then goes on in the main thread: nextPart uploads one part after the
// other and finishJob hands over the result. The call itself returns before there is a result.
void RemoteAI::transcribe(const QString& file, const QString& speaker, double offset,
                          const std::optional<QString>& language, std::function<void(double)> progress,
                          std::function<void(Outcome<std::vector<TranscriptSegment>>)> done,
                          CancelToken token) {
    auto job = std::make_shared<TranscribeJob>();
    job->file = file;
    job->speaker = speaker;
    job->offset = offset;
    job->language = language;
    // An empty function is replaced by one that does nothing, so report() can call it without a
    // check.
    job->progress = progress ? std::move(progress) : [](double) {};
    job->done = std::move(done);
    job->token = token;
    job->folder = makeTemporaryFolderPath();
    // Called directly, because report() passes on only values above the initial 0.
    job->progress(0);

    // The RemoteAI may be destroyed while the worker runs. The worker only carries this pointer
    // along; it is tested and used on the main thread.
    QPointer<RemoteAI> self(this);
    runLongJob([self, job] {
        std::exception_ptr error;
        std::vector<Part> parts;
        try {
            // Reported from the worker; each share is handed to the main thread.
            const auto cut = [self, job](double share) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [self, job, share] {
                        // Once the parts are known, reportPart sets the progress, and a share from
                        // the cutting no longer counts.
                        if (self && job->parts.empty()) {
                            job->report(splitShare * share);
                        }
                    },
                    Qt::QueuedConnection);
            };
            parts = splitAudio(job->file, job->folder, 300.0, cut);
        } catch (...) {
            // An exception cannot cross to the main thread by itself, so it travels as a pointer
            // and is handed to finishJob there.
            error = std::current_exception();
        }
        // Posted to the application object, not to the RemoteAI: Qt drops a queued call whose
        // receiver is destroyed, and then nobody would remove the folder.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, job, parts = std::move(parts), error] {
                if (!self) {
                    removeTemporaryFolder(job->folder);
                    return;
                }
                if (error) {
                    self->finishJob(job, error);
                    return;
                }
                job->parts = parts;
                for (const Part& part : parts) {
                    // The sum of the lengths really written, so the weights of the parts add up to
                    // 1.
                    job->seconds += part.duration;
                }
                // Starts the loop over the parts. Without any part it ends at once with an empty
                // list of segments.
                self->nextPart(job);
            },
            Qt::QueuedConnection);
    });
}

// One step of the loop; the callback of a finished part calls it again. With only one part under
// way at a time, the segments are appended in the order of the track.
void RemoteAI::nextPart(std::shared_ptr<TranscribeJob> job) {
    // Tested before the cancellation: a cancel that comes after the last part still delivers the
    // finished transcript.
    if (job->index >= job->parts.size()) {
        finishJob(job, nullptr);
        return;
    }
    if (job->token.isCancelled()) {
        finishJob(job, std::make_exception_ptr(CancellationError()));
        return;
    }
    // A copy, since the callbacks below keep it until the reply is there.
    const Part part = job->parts[job->index];
    // The server's pace so far (seconds of work per second of audio), for the estimate while it works.
    const double expected = part.duration * secondsPerAudioSecond_;
    // Reset before the report, or the upload of the previous part would be counted for this one.
    job->uploaded = 0;
    job->serverWorking = false;
    job->reportPart(expected);
    job->ticker = std::make_unique<QTimer>();
    // Between the end of the upload and the reply nothing else moves the progress, so the timer
    // recomputes the estimate four times a second.
    job->ticker->setInterval(250);
    // Weak: the job owns the timer.
    QObject::connect(job->ticker.get(), &QTimer::timeout, this,
                     [weak = std::weak_ptr<TranscribeJob>(job), expected] {
                         if (const auto running = weak.lock()) {
                             running->reportPart(expected);
                         }
                     });
    job->ticker->start();
    const UploadProgress onUpload = [job, expected](qint64 sent, qint64 total) {
        job->uploaded = double(sent) / double(total);
        // The clock starts when the last byte is sent. The flag keeps later upload reports from
        // starting it again.
        if (sent >= total && !job->serverWorking) {
            job->serverWorking = true;
            job->waiting.start();
        }
        job->reportPart(expected);
    };

    auto accept = [this, job, part](Outcome<std::vector<Piece>> pieces) {
        // Stopped first, so no tick can report once the index has moved on, possibly past the last
        // part.
        job->ticker.reset();
        if (!pieces.ok()) {
            const std::exception_ptr error = explainedUploadFailure(pieces.error());
            // Asks the original error: the explained one is a plain message and no longer carries
            // the status code.
            if (isRefusedAbility(pieces.error())) {
                // New recordings go elsewhere from now on; this one fails with the reason.
                learnTranscription(Ability::no, describe(error));
            }
            // One failed part ends the whole run, and the segments collected so far are not
            // delivered.
            finishJob(job, error);
            return;
        }
        // A readable reply is enough, even one without any pieces, as for a silent part.
        learnTranscription(Ability::yes);
        // A part below one second would give a misleading pace. Example: 30 s of work on 300 s of
        // audio give 0.1, so the next full part is expected to take 30 s.
        if (job->serverWorking && part.duration >= 1.0) {
            secondsPerAudioSecond_ =
                std::clamp(double(job->waiting.elapsed()) / 1000.0 / part.duration, 0.01, 20.0);
        }
        for (const Piece& piece : pieces.value()) {
            // Times in the reply count from the start of the part. A piece at 12.5 s in the part
            // starting at 300 s, with an offset of 2 s, begins at 314.5 s.
            job->segments.emplace_back(piece.start + part.start + job->offset,
                                       part.start + piece.end + job->offset, job->speaker, piece.text);
        }
        job->index += 1;
        job->doneSeconds += part.duration;
        // The last part reports exactly 1.0; the computed sum could miss it by a rounding error.
        job->report(job->index == job->parts.size()
                        ? 1.0
                        : splitShare + (1.0 - splitShare) * job->doneSeconds / job->seconds);
        nextPart(job);
    };
    transcribePart(
        part.path, job->language, QStringLiteral("verbose_json"), part.duration,
        [this, job, part, accept, onUpload](Outcome<std::vector<Piece>> pieces) {
            // Only the first attempt passes through here. The second one goes straight to accept,
            // so a part is uploaded at most twice and a second 400 is explained to the user.
            if (!pieces.ok() && isBadRequest(pieces.error())) {
                // Servers without segment timestamps refuse "verbose_json"; plain "json" gives the text.
                transcribePart(part.path, job->language, QStringLiteral("json"), part.duration, accept,
                               job->token, onUpload);
                return;
            }
            accept(std::move(pieces));
        },
        job->token, onUpload);
}

// The common end of success, failure and cancellation. It moves the segments out of the job, so it
// must run once per job.
void RemoteAI::finishJob(const std::shared_ptr<TranscribeJob>& job, std::exception_ptr error) {
    job->ticker.reset();
    // Removed before the callback runs, so the receiver finds no part files any more.
    removeTemporaryFolder(job->folder);
    if (error) {
        job->done(Outcome<std::vector<TranscriptSegment>>::failure(error));
    } else {
        job->done(Outcome<std::vector<TranscriptSegment>>(std::move(job->segments)));
    }
}

// Writes the track as consecutive m4a files and returns them in order, each starting where the
// previous one ended. On an exception the folder stays behind; the caller has to remove it.
std::vector<RemoteAI::Part> RemoteAI::splitAudio(const QString& input, const QString& folder, double seconds,
                                                 const std::function<void(double)>& progress) {
    const QFileInfo info(folder);
    // mkpath creates the parents, mkdir the folder itself. mkdir fails if the folder already
    // exists, so no foreign folder is taken over, and only the owner gets access to the audio.
    if (!QDir().mkpath(info.absolutePath()) ||
        !QDir().mkdir(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        throw SesviraError::message(localized("Der Ordner „%1“ konnte nicht angelegt werden.").arg(folder));
    }
    AudioFile file(input);
    const double rate = file.sampleRate();
    const double partFrames = std::floor(seconds * rate);
    // Written as a negation so that a NaN rate is refused too. The upper bound also keeps the
    // conversion to int64_t below within its range.
    if (!(rate >= 1) || partFrames > double(std::numeric_limits<uint32_t>::max())) {
        throw SesviraError::message(localized("Audio konnte nicht gelesen werden."));
    }
    const auto framesPerPart = int64_t(partFrames);
    // One second of audio per read.
    const auto bufferFrames = int64_t(std::floor(rate));
    // The writer takes mono or stereo; more channels are folded into stereo.
    const uint32_t channels = std::clamp<uint32_t>(file.channelCount(), 1, 2);
    // Must come before the first read: the buffer size and the writer both assume this channel
    // count.
    file.setOutputFormat(rate, channels);

    AudioFileWriter::Options options;
    options.sampleRate = rate;
    options.channels = channels;
    // 64 kbit/s per channel from 32 kHz on; below that the encoder's own choice.
    options.bitRate = rate >= 32000 ? int64_t(64000) * channels : 0;

    std::vector<Part> parts;
    std::vector<float> buffer;
    buffer.reserve(size_t(bufferFrames) * channels);
    int64_t position = 0;
    // At least 1, so a reported length of 0 does not lead to a division by zero.
    const double totalFrames = double(std::max<int64_t>(1, file.length()));
    int64_t sinceReport = 0;
    // The outer loop makes one file per round, the inner one fills it second by second. A track of
    // 750 s becomes parts of 300, 300 and 150 s.
    while (!file.atEnd()) {
        const int64_t startFrame = position;
        const QString path =
            QDir(folder).filePath(QStringLiteral("part-%1.m4a").arg(qulonglong(parts.size() + 1)));
        AudioFileWriter writer(path, options);
        int64_t written = 0;
        while (written < framesPerPart && !file.atEnd()) {
            buffer.clear();
            // The last read of a part is shortened to what is left, so a part never exceeds its
            // length.
            const int64_t got = file.read(buffer, std::min(framesPerPart - written, bufferFrames));
            // Nothing read although the end is not reported: leaves this part, and if it is still
            // empty, the check further down ends the outer loop too. Without both the loops could
            // run forever.
            if (got == 0) {
                break;
            }
            writer.write(buffer.data(), got);
            written += got;
            sinceReport += got;
            // About every ten seconds of audio.
            if (progress && sinceReport >= 10 * bufferFrames) {
                sinceReport = 0;
                // The position moves on only after the part is closed, hence the addition. The cap
                // covers a stated length that is too short.
                progress(std::min(1.0, double(position + written) / totalFrames));
            }
        }
        // Closed before the part is listed, since the upload reads the finished file from disk.
        writer.close();
        position += written;
        // An empty file is not listed as a part; it disappears with the folder.
        if (written == 0) {
            break;
        }
        // Start and length come from the frames counted, not from the nominal 300 s, so the times
        // stay exact for the shorter last part.
        parts.push_back(Part{path, double(startFrame) / rate, double(written) / rate});
    }
    return parts;
}

QList<RemoteAI::Field> RemoteAI::transcriptionFields(const std::optional<QString>& language,
                                                     const QString& format) const {
    // Values from settings end up in form lines; a line break there would forge fields.
    const auto clean = [](QString text) {
        text.remove(QLatin1Char('\r'));
        text.remove(QLatin1Char('\n'));
        return text;
    };
    QList<Field> fields;
    fields.append({QStringLiteral("model"), clean(transcriptionModel_.trimmed())});
    fields.append({QStringLiteral("response_format"), format});
    if (language) {
        // Without a language the field is left out altogether, not sent empty.
        fields.append({QStringLiteral("language"), clean(*language)});
    }
    // Segment timestamps can be asked for only together with "verbose_json". The brackets are part
    // of the field's name.
    if (format == QLatin1String("verbose_json")) {
        fields.append({QStringLiteral("timestamp_granularities[]"), QStringLiteral("segment")});
    }
    return fields;
}

// Holds the whole part in memory. At 128 kbit/s in stereo, 300 s come to about 4.8 MB.
QByteArray RemoteAI::multipartBody(const QList<Field>& fields, const QString& partFile,
                                   const QString& boundary) {
    QFile file(partFile);
    if (!file.open(QIODevice::ReadOnly)) {
        throw SesviraError::message(localized("„%1“ konnte nicht gelesen werden (%2).")
                                        .arg(QFileInfo(partFile).fileName(), file.errorString()));
    }
    const QByteArray audio = file.readAll();
    // The boundary must be the one named in the Content-Type header. Each delimiter is "--" and
    // the boundary, and the last one has "--" at its end as well.
    const QByteArray dashes = "--" + boundary.toUtf8();
    QByteArray body;
    body.reserve(audio.size() + 1024);
    for (const Field& field : fields) {
        body += dashes + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + field.first.toUtf8() + "\"\r\n";
        body += "\r\n";
        body += field.second.toUtf8() + "\r\n";
    }
    body += dashes + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"" +
            QFileInfo(partFile).fileName().toUtf8() + "\"\r\n";
    body += "Content-Type: audio/mp4\r\n";
    body += "\r\n";
    body += audio;
    // This line break belongs to the delimiter that follows, not to the audio.
    body += "\r\n";
    body += dashes + "--\r\n";
    return body;
}

void RemoteAI::transcribePart(const QString& partFile, const std::optional<QString>& language,
                              const QString& format, double duration,
                              std::function<void(Outcome<std::vector<Piece>>)> done, CancelToken token,
                              UploadProgress onUpload) {
    QNetworkRequest request;
    QByteArray body;
    try {
        request = makeRequest(QStringLiteral("audio/transcriptions"), 900);
        const QString boundary =
            QStringLiteral("sesvira-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary.toUtf8());
        body = multipartBody(transcriptionFields(language, format), partFile, boundary);
    } catch (...) {
        auto error = std::current_exception();
        // Queued, so the callback does not run before this function has returned, and it is
        // dropped if the RemoteAI is destroyed first.
        QMetaObject::invokeMethod(
            this, [done, error] { done(Outcome<std::vector<Piece>>::failure(error)); }, Qt::QueuedConnection);
        return;
    }
    send(
        request, "POST", body,
        [done, duration](Outcome<QByteArray> reply) {
            if (!reply.ok()) {
                done(Outcome<std::vector<Piece>>::failure(reply.error()));
                return;
            }
            // Parsing errors become a failed outcome here; an exception must not escape into Qt's
            // event loop.
            try {
                done(Outcome<std::vector<Piece>>(parsePieces(reply.value(), duration)));
            } catch (...) {
                done(Outcome<std::vector<Piece>>::failure(std::current_exception()));
            }
        },
        token, transcriptionReplyLimit, std::move(onUpload));
}

// Prefers the segments of the reply and otherwise spreads the plain text over the duration. Times
// are relative to the part. The server check uses it too, to see whether a reply is readable at
// all.
std::vector<RemoteAI::Piece> RemoteAI::parsePieces(const QByteArray& body, double duration) {
    struct Segment {
        double start;
        double end;
        QString text;
    };
    QString text;
    std::optional<std::vector<Segment>> segments;
    try {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            throw unexpectedTranscriptionReply(parseError.errorString());
        }
        if (!document.isObject()) {
            throw unexpectedTranscriptionReply(QStringLiteral("no object"));
        }
        const QJsonObject reply = document.object();
        if (!reply.contains(QLatin1String("text")) && !reply.contains(QLatin1String("segments"))) {
            throw unexpectedTranscriptionReply(QStringLiteral("neither text nor segments"));
        }
        text = Json::optionalString(reply, "text").value_or(QString());
        if (const auto list = Json::optionalArray(reply, "segments")) {
            segments.emplace();
            for (const QJsonValue& value : *list) {
                const QJsonObject segment = Json::object(value, "segment");
                segments->push_back({Json::requireDouble(segment, "start"),
                                     Json::requireDouble(segment, "end"),
                                     Json::requireString(segment, "text")});
            }
        }
    } catch (const SesviraError&) {
        // Passed on as it is, so the messages thrown above are not wrapped a second time by the
        // next handler.
        throw;
    } catch (const std::exception& error) {
        throw unexpectedTranscriptionReply(QString::fromUtf8(error.what()));
    }

    std::vector<Piece> pieces;
    // An empty list is treated like a missing one: the text may still hold something.
    if (segments && !segments->empty()) {
        for (const Segment& segment : *segments) {
            const QString trimmed = segment.text.trimmed();
            // Servers pad the last window: what starts at the part's end or later is not in it.
            if (trimmed.isEmpty() || !(segment.start < duration)) {
                continue;
            }
            const double start = std::max(0.0, segment.start);
            // In a part of 150 s, a segment from 148 to 160 s ends at 150 s, and an end before its
            // start is raised to the start. The check above keeps start within the duration, as
            // std::clamp requires.
            const double end = std::clamp(segment.end, start, duration);
            pieces.push_back({start, end, trimmed});
        }
        // Returns even when every segment was dropped; the plain text is then not used instead.
        return pieces;
    }

    QStringList sentences;
    QString current;
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    // Any run of blanks and line breaks separates words. Skipping empty parts also guarantees that
    // word.back() has a character to return.
    for (const QString& word : text.split(blanks, Qt::SkipEmptyParts)) {
        if (!current.isEmpty()) {
            current += QLatin1Char(' ');
        }
        current += word;
        const QChar last = word.back();
        // Only the last character of a word counts: "3.5" does not end a sentence, while an
        // abbreviation such as "etc." does.
        if (last == QLatin1Char('.') || last == QLatin1Char('?') || last == QLatin1Char('!')) {
            sentences.append(current);
            current.clear();
        }
    }
    // The rest of a text that does not end with a full stop, question mark or exclamation mark.
    if (!current.isEmpty()) {
        sentences.append(current);
    }
    qsizetype total = 0;
    for (const QString& sentence : sentences) {
        total += TextUnits::length(sentence);
    }
    total = std::max<qsizetype>(total, 1);
    double t = 0;
    for (const QString& sentence : sentences) {
        // Each sentence gets time in proportion to its length. With 10 s and sentences of 30 and
        // 10 units, the first runs from 0 to 7.5 s and the second from 7.5 to 10 s, without a gap.
        const double end = t + double(TextUnits::length(sentence)) * duration / double(total);
        pieces.push_back({t, end, sentence});
        t = end;
    }
    return pieces;
}

} // namespace SesviraKit
