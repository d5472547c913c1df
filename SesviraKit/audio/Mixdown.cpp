#include "SesviraKit/audio/Mixdown.h"

#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/core/FileError.h"
#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace SesviraKit::Mixdown {

namespace {

bool existsAt(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Moves without ever replacing what is at the target, also when it appears meanwhile.
void moveIntoPlace(const QString& from, const QString& to) {
    int error = 0;
    if (FileSystem::renameNoReplace(from, to, error)) {
        return;
    }
    if (error == EEXIST) {
        throw SesviraError::message(
            QStringLiteral("„%1“ gibt es schon.").arg(QFileInfo(to).completeBaseName()));
    }
    throw SesviraError::message(
        QStringLiteral("„%1“ lässt sich nicht nach „%2“ bewegen: %3")
            .arg(QFileInfo(from).fileName(), QFileInfo(to).fileName(), systemErrorText(error)));
}

} // namespace

TrackList readableTracks(const TrackList& tracks) {
    TrackList readable;
    for (const TrackEntry& track : tracks) {
        bool usable = false;
        try {
            AudioFile file(track.path);
            file.setReportsDamage(false); // the mix reports it
            // Only a track without any decodable audio is lost: the reader skips damaged stretches,
            // so one decoded frame anywhere settles it, whatever length the container states.
            std::vector<float> probe;
            usable = file.read(probe, 1) > 0;
        } catch (const std::exception&) {
            usable = false;
        }
        if (usable) {
            readable.push_back(track);
        } else {
            SV_LOG_ERROR() << QStringLiteral("Spur nicht lesbar, wird ausgelassen: %1")
                                  .arg(QFileInfo(track.path).fileName());
        }
    }
    return readable;
}

std::vector<float> mixdown(const QString& audioPath, const QString& mixPath, const TrackList& tracks,
                           const Mixer::Progress& progress, TrackList* dropped) {
    if (FileSystem::holdsNul(audioPath) || FileSystem::holdsNul(mixPath)) {
        FileSystem::fail(QStringLiteral("kann nicht geschrieben werden"), audioPath, EINVAL);
    }
    // The name is the file name without its last extension ("a.b.m4a" is "a.b").
    if (existsAt(audioPath)) {
        throw SesviraError::message(
            QStringLiteral("„%1“ gibt es schon.").arg(QFileInfo(audioPath).completeBaseName()));
    }
    // Indices into `tracks` of the ones still mixed.
    std::vector<size_t> kept(tracks.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        kept[i] = i;
    }
    for (;;) {
        TrackList mixing;
        for (const size_t i : kept) {
            mixing.push_back(tracks[i]);
        }
        QFile::remove(mixPath);
        try {
            const std::vector<float> mixed = Mixer::mix(mixing, mixPath, progress, 48000.0);
            moveIntoPlace(mixPath, audioPath);
            std::vector<float> peaks(tracks.size(), 0.0f);
            for (size_t k = 0; k < kept.size() && k < mixed.size(); ++k) {
                peaks[kept[k]] = mixed[k];
            }
            return peaks;
        } catch (const Mixer::TrackReadError& error) {
            QFile::remove(mixPath);
            // A damaged track must not cost the good one, at this mix or at any later start.
            if (kept.size() <= 1 || error.track >= kept.size()) {
                throw;
            }
            const TrackEntry& lost = tracks[kept[error.track]];
            SV_LOG_ERROR() << QStringLiteral("Spur beim Mischen nicht lesbar, wird ausgelassen: %1 (%2)")
                                  .arg(QFileInfo(lost.path).fileName(), error.errorDescription());
            if (dropped) {
                dropped->push_back(lost);
            }
            kept.erase(kept.begin() + std::ptrdiff_t(error.track));
        } catch (...) {
            QFile::remove(mixPath);
            throw;
        }
    }
}

} // namespace SesviraKit::Mixdown
