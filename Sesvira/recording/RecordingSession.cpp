#include "Sesvira/recording/RecordingSession.h"

#include "SesviraKit/audio/TrackWriter.h"
#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/HostTime.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/RecordingLibrary.h"
#include "SesviraKit/library/RecordingMixdown.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

using namespace SesviraKit;

namespace Sesvira {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("Sesvira", text);
}

// Silence after which a track counts as stalled and is restarted.
constexpr double stallSeconds = 3.0;
// A system track whose mix peak stays below this carried no sound.
constexpr float silentPeak = 0.0001f;

QString stallReason(double silence) {
    return tr("seit %1 s kein Ton").arg(int(std::trunc(silence)));
}

// The app name becomes part of a file name: a slash would reach into another
// folder.
QString appSuffix(const std::optional<QString>& app) {
    if (!app) {
        return {};
    }
    QString name = app->trimmed();
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    name.replace(QLatin1Char(':'), QLatin1Char('-'));
    name.remove(QChar(0));
    return name.isEmpty() ? QString() : QLatin1Char(' ') + name;
}

// The sidecar folder first, then the stage; a failed stage leaves the (empty)
// sidecar folder.
RecordingStage makeFolders(const Recording& recording) {
    FileSystem::makeFolder(recording.sidecarFolder());
    return RecordingStage(recording);
}

RecordingSession::TrackFacts factsOf(const std::shared_ptr<TrackWriter>& writer) {
    if (!writer) {
        return {};
    }
    return {writer->firstHostTime(), writer->frames()};
}

double silenceOf(const std::shared_ptr<TrackWriter>& writer) {
    return writer ? writer->secondsSinceLastBuffer() : 0.0;
}

} // namespace

RecordingSession::RecordingSession(const QString& folder, const std::optional<QString>& app, Clock clock)
    : started_(QDateTime::currentDateTimeUtc())
    , startedHost_(HostTime::now())
    , recording_(audioPath(folder, app, clock), QDateTime::currentDateTimeUtc())
    , app_(app)
    , stage_(makeFolders(recording_)) {}

RecordingSession::~RecordingSession() = default;

QString RecordingSession::audioPath(const QString& folder, const std::optional<QString>& app,
                                    const Clock& clock) {
    // The name tells the local time, whatever zone the clock answers in.
    const Clock now = [&clock] { return (clock ? clock() : QDateTime::currentDateTime()).toLocalTime(); };
    const QString base = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QString suffix = appSuffix(app);
    QString name = now().toString(QStringLiteral("yyyy-MM-dd HH.mm")) + suffix;
    // Taken also by an audio file with another extension or a sidecar folder of
    // that name, so a new recording never shares the sidecar of an older or
    // interrupted one.
    for (int n = 2; RecordingLibrary::nameTaken(base, name); ++n) {
        name = now().toString(QStringLiteral("yyyy-MM-dd HH.mm")) + suffix + QStringLiteral(" (%1)").arg(n);
    }
    return base + QLatin1Char('/') + name + QStringLiteral(".m4a");
}

void RecordingSession::start() {
    const auto cleanUp = [this] {
        // Only an empty sidecar folder is ours to remove.
        try {
            FileSystem::removeItem(recording_.sidecarFolder());
        } catch (const std::exception&) {
        }
        stage_.discard();
    };
    try {
        mic_.start(stage_.micTrackPath());
    } catch (...) {
        cleanUp();
        throw;
    }
    try {
        system_.start(stage_.systemTrackPath());
    } catch (...) {
        mic_.stop();
        cleanUp();
        throw;
    }
}

RecordingSession::Stalls RecordingSession::checkStalls() {
    Stalls stalls;
    const double micSilence = silenceOf(mic_.writer());
    const double systemSilence = silenceOf(system_.writer());
    if (micSilence > stallSeconds) {
        stalls.mic = true;
        mic_.restart(stallReason(micSilence));
    }
    if (systemSilence > stallSeconds) {
        stalls.system = true;
        try {
            system_.restart(stallReason(systemSilence));
        } catch (const std::exception& error) {
            SV_LOG_ERROR() << QStringLiteral("Systemton-Neustart fehlgeschlagen: %1").arg(describe(error));
        }
    }
    return stalls;
}

Recording RecordingSession::finish(const Mixer::Progress& progress) {
    return finish(factsOf(mic_.writer()), factsOf(system_.writer()), progress);
}

Recording RecordingSession::finish(TrackFacts mic, TrackFacts system, const Mixer::Progress& progress) {
    try {
        Recording result = finishSteps(mic, system, progress);
        handOverTracks();
        return result;
    } catch (...) {
        handOverTracks();
        throw;
    }
}

Recording RecordingSession::finishSteps(TrackFacts mic, TrackFacts system, const Mixer::Progress& progress) {
    RecordingMeta meta(started_, app_);
    const uint64_t micFirst = mic.firstHostTime;
    const uint64_t systemFirst = system.firstHostTime;
    if (micFirst != 0 && systemFirst != 0) {
        const double distance =
            HostTime::seconds(micFirst > systemFirst ? micFirst - systemFirst : systemFirst - micFirst);
        if (systemFirst < micFirst) {
            meta.micOffset = distance;
        } else {
            meta.systemOffset = distance;
        }
    }

    shiftNotes(mic, system);

    TrackList tracks;
    if (mic.frames > 0) {
        tracks.push_back({stage_.micTrackPath(), meta.micOffset});
    }
    if (system.frames > 0) {
        tracks.push_back({stage_.systemTrackPath(), meta.systemOffset});
    }
    if (tracks.empty()) {
        throw SesviraError::message(tr("Aufnahme ist leer"));
    }
    const TrackList readable = Mixdown::readableTracks(tracks);
    if (readable.empty()) {
        throw SesviraError::message(tr("Keine Spur der Aufnahme ist lesbar."));
    }
    const auto readableIndex = [&readable](const QString& path) -> std::optional<size_t> {
        for (size_t i = 0; i < readable.size(); ++i) {
            if (readable[i].path == path) {
                return i;
            }
        }
        return std::nullopt;
    };
    TrackList dropped;
    const auto listLost = [&] {
        lostTracks_.clear();
        for (const TrackEntry& track : tracks) {
            const bool lost = !readableIndex(track.path) ||
                              std::any_of(dropped.begin(), dropped.end(),
                                          [&](const TrackEntry& d) { return d.path == track.path; });
            if (lost) {
                lostTracks_ << (track.path == stage_.micTrackPath() ? tr("Mikrofon (Ich)")
                                                                    : tr("Systemton (Andere)"));
            }
        }
    };
    listLost();

    // The offsets are on disk before the mix, so an interrupted mix is recovered
    // aligned.
    recording_.saveMeta(meta);
    // A track that fails only while it is mixed is left out, and the user told so.
    const std::vector<float> peaks = Mixdown::mixdown(recording_, readable, progress, &dropped);
    listLost();
    const auto systemIndex = readableIndex(stage_.systemTrackPath());
    meta.systemSilent = !systemIndex || *systemIndex >= peaks.size() || peaks[*systemIndex] < silentPeak;
    recording_.saveMeta(meta);
    return Recording(recording_.audio(), started_);
}

std::optional<double> RecordingSession::audioDelay(uint64_t startedHost, TrackFacts mic, TrackFacts system) {
    std::optional<uint64_t> earliest;
    for (const uint64_t first : {mic.firstHostTime, system.firstHostTime}) {
        if (first > startedHost) {
            earliest = earliest ? std::min(*earliest, first) : first;
        }
    }
    if (!earliest) {
        return std::nullopt;
    }
    return HostTime::seconds(*earliest - startedHost);
}

std::optional<double> RecordingSession::audioDelay() const {
    return audioDelay(startedHost_, factsOf(mic_.writer()), factsOf(system_.writer()));
}

// Notes are stamped from the session's start; the audio begins with the earlier
// first buffer.
void RecordingSession::shiftNotes(TrackFacts mic, TrackFacts system) const {
    const std::optional<double> delay = audioDelay(startedHost_, mic, system);
    if (!delay) {
        return;
    }
    const double shift = *delay;
    std::vector<RecordingNote> notes = recording_.loadNotes();
    if (notes.empty()) {
        return;
    }
    for (RecordingNote& note : notes) {
        note.time = std::max(0.0, note.time - shift);
    }
    try {
        recording_.saveNotes(std::move(notes));
    } catch (const std::exception& error) {
        SV_LOG_ERROR() << QStringLiteral("Notizen nicht verschoben: %1").arg(describe(error));
    }
}

void RecordingSession::handOverTracks() {
    try {
        stage_.finalize();
    } catch (const std::exception& error) {
        SV_LOG_ERROR() << QStringLiteral("Spuren nicht übergeben, nächster Start versucht es erneut: %1")
                              .arg(describe(error));
    }
    // The recorder is done: a stage left behind is the next start's.
    stage_.releaseLock();
}

} // namespace Sesvira
