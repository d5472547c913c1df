/*
 * Checks the table of known meeting apps and the static rules of MeetingDetector that decide over
 * it, without polling or a sound server. The table's order and stored keys matter beyond display:
 * rows are searched from the top, and the enabled set holds the same key prefixes. The tests go
 * from the rows themselves, through matching an input name to a row and its JSON form, to the Meet
 * title test and finally findMeeting(), which combines them all with the current meeting.
 */
#include "Sesvira/recording/MeetingApp.h"
#include "Sesvira/recording/MeetingDetector.h"
#include "SesviraKit/core/JsonCoding.h"

#include <gtest/gtest.h>

using Sesvira::MeetingApp;
using Sesvira::MeetingDetector;

namespace {
// Finds a row by its exact key. The reference points into the table, so knownApps() has to return
// one that lives on. An unknown key throws, which gtest reports as a failure of the test.
const MeetingApp& row(const QString& prefix) {
    for (const MeetingApp& app : MeetingApp::knownApps()) {
        if (app.keyPrefix == prefix) {
            return app;
        }
    }
    throw std::runtime_error("no row");
}
} // namespace

TEST(MeetingApp, TableKeepsItsRowsOrderAndFlags) {
    const auto& apps = MeetingApp::knownApps();
    // Only apps that exist on Linux; the stored keys of the rows that stayed are unchanged.
    const QStringList prefixes = {"com.microsoft.teams",
                                  "us.zoom.",
                                  "Cisco-Systems.Spark",
                                  "com.tinyspeck.slackmacgap",
                                  "com.csipsimple.easybell",
                                  "starface",
                                  "3cx",
                                  "org.mozilla.firefox",
                                  "org.chromium.Chromium",
                                  "com.google.Chrome",
                                  "com.brave.Browser",
                                  "com.vivaldi.Vivaldi",
                                  "com.microsoft.edgemac"};
    // An ASSERT, because the loop below uses the index of one list to read the other.
    ASSERT_EQ(apps.size(), size_t(prefixes.size()));
    QStringList names;
    for (size_t i = 0; i < apps.size(); ++i) {
        EXPECT_EQ(apps[i].keyPrefix, prefixes[qsizetype(i)]);
        // The flags follow the position: rows 0 to 3 have neither, 4 to 6 are phones, 7 to 12 are
        // browsers. A row inserted in the middle shifts these limits.
        EXPECT_FALSE(apps[i].isBrowser && apps[i].isPhone);
        EXPECT_EQ(apps[i].isBrowser, i >= 7) << i;
        EXPECT_EQ(apps[i].isPhone, i >= 4 && i <= 6) << i;
        names << apps[i].name;
    }
    EXPECT_EQ(names.mid(7),
              (QStringList{"Firefox", "Chromium", "Google Chrome", "Brave", "Vivaldi", "Microsoft Edge"}));
    for (const char* gone : {"FaceTime", "Telefon", "Safari", "Arc"}) {
        EXPECT_FALSE(names.contains(QString::fromLatin1(gone))) << gone;
    }
    // Just the first three rows are enabled by default; phones and browsers have to be switched
    // on.
    EXPECT_EQ(MeetingDetector::defaultEnabled(),
              (QSet<QString>{"com.microsoft.teams", "us.zoom.", "Cisco-Systems.Spark"}));
}

TEST(MeetingApp, MatchesPrefixesKeywordsAndLinuxIdentities) {
    // The table mixes matches with near misses. "Zoom" fails where "zoom" matches, since only
    // keywords ignore case, and "chrome" and "chromium" must each reach their own row and not the
    // other's. The key "com.microsoft.edgemac" stays as stored, although the names it has to match
    // on Linux look different.
    struct Case {
        const char* prefix;
        const char* identity;
        bool matches;
    };
    const Case cases[] = {
        {"starface", "STARFACE-Client", true}, // keyword, any case
        {"starface", "de.Starface.App", true}, // keyword inside
        {"3cx", "com.3CX.Phone", true},
        {"3cx", "3cxdesktop", true},
        {"com.microsoft.teams", "com.Microsoft.teams", false}, // prefixes are case-sensitive
        {"us.zoom.", "us.zoom.Zoom", true},
        {"us.zoom.", "zoom", true},
        {"us.zoom.", "Zoom", false},
        {"com.tinyspeck.slackmacgap", "com.slack.Slack", true},
        {"com.microsoft.teams", "teams-for-linux", true},
        {"us.zoom.", "parec", false},
        // Browsers by Flatpak id, snap name and the binaries of their packages.
        {"org.mozilla.firefox", "org.mozilla.firefox", true},
        {"org.mozilla.firefox", "firefox-esr", true},
        {"org.mozilla.firefox", "snap.firefox.firefox", true},
        {"org.chromium.Chromium", "org.chromium.Chromium", true},
        {"org.chromium.Chromium", "chromium", true},
        {"org.chromium.Chromium", "chromium-browser", true},
        {"org.chromium.Chromium", "chrome", false},
        {"com.google.Chrome", "chrome", true},
        {"com.google.Chrome", "google-chrome-stable", true},
        {"com.google.Chrome", "com.google.Chrome", true},
        {"com.google.Chrome", "chromium", false},
        {"com.brave.Browser", "com.brave.Browser", true},
        {"com.brave.Browser", "brave-browser", true},
        {"com.vivaldi.Vivaldi", "vivaldi-bin", true},
        {"com.vivaldi.Vivaldi", "com.vivaldi.Vivaldi", true},
        {"com.microsoft.edgemac", "com.microsoft.Edge", true},
        {"com.microsoft.edgemac", "msedge", true},
        {"com.microsoft.edgemac", "microsoft-edge-stable", true},
    };
    for (const Case& c : cases) {
        // The message names the pair, since all cases fail on this same line.
        EXPECT_EQ(row(QString::fromLatin1(c.prefix)).matches(QString::fromLatin1(c.identity)), c.matches)
            << c.prefix << " / " << c.identity;
    }
}

TEST(MeetingApp, CodesAsJsonWithItsFieldNames) {
    const MeetingApp& firefox = row(QStringLiteral("org.mozilla.firefox"));
    const QJsonObject json = firefox.toJson();
    // QJsonObject returns its keys sorted, so the list is alphabetical and does not show the order
    // of writing. The C++ member keyPrefix is not among them: renaming a member must leave these
    // stored names alone.
    EXPECT_EQ(json.keys(),
              (QStringList{"bundlePrefix", "isBrowser", "isPhone", "keywords", "name", "otherPrefixes"}));
    EXPECT_EQ(MeetingApp::fromJson(json), firefox);
    // MeetingApp has its own equality and hash; equal values must hash alike or lookups in a QSet
    // or QHash would miss them.
    EXPECT_EQ(qHash(MeetingApp::fromJson(json)), qHash(firefox));
    QJsonObject broken = json;
    // A missing flag must be an error and not quietly become false, which would turn a phone row
    // into an ordinary app.
    broken.remove(QStringLiteral("isPhone"));
    EXPECT_THROW(MeetingApp::fromJson(broken), SesviraKit::Json::DecodeError);
}

TEST(MeetingDetector, MeetTitleTest) {
    struct Case {
        const char* title;
        bool meet;
    };
    // A title counts if "meet" stands in it as a whole word, in any case, or if it holds a code of
    // three, four and three letters joined by hyphens. "Meeting" and "Meetup" only begin with the
    // word, and "abc-defg-hijk" has one letter too many.
    const Case cases[] = {
        {"Meet – Wochenplanung", true},
        {"meet abc", true},
        {"Besprechung - Google Meet - Mozilla Firefox", true},
        {"https://meet.google.com/landing", true},
        {"abc-defg-hij - Chromium", true},
        {"ABC-DEFG-HIJ", true},
        {"xabc-defg-hij", false}, // not a whole word
        {"abc-defg-hijk", false},
        {"Meeting notes", false},
        {"Meetup: Rust Berlin", false},
        {"Zoom Meeting", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // fromUtf8, because the first title contains a dash outside ASCII.
        EXPECT_EQ(MeetingDetector::isMeetTitle(QString::fromUtf8(c.title)), c.meet) << c.title;
    }
}

TEST(MeetingDetector, FindMeetingFollowsTheTableTheEnabledSetAndTheTitleTest) {
    // Stands for windows without a Meet title; where the title test is off, its answer must make
    // no difference.
    const auto noTitles = [](const MeetingApp&) { return false; };
    // Built by a lambda called on the spot, so the finished set can be const.
    const QSet<QString> all = [] {
        QSet<QString> set;
        for (const auto& app : MeetingApp::knownApps()) {
            set.insert(app.keyPrefix);
        }
        return set;
    }();

    EXPECT_FALSE(MeetingDetector::findMeeting({"us.zoom.Zoom"}, {}, false, std::nullopt, noTitles));
    // Keys are compared whole: "us.zoom" lacks the final dot of the row's "us.zoom." and enables
    // nothing.
    EXPECT_FALSE(MeetingDetector::findMeeting({"us.zoom.Zoom"}, {"us.zoom"}, false, std::nullopt, noTitles));
    // An input that fits no row is passed over and does not stop the search.
    EXPECT_EQ(MeetingDetector::findMeeting({"parec", "zoom"}, all, false, std::nullopt, noTitles)->name,
              "Zoom");
    // Table order decides, not the order of the inputs.
    EXPECT_EQ(
        MeetingDetector::findMeeting({"slack", "teams-for-linux"}, all, false, std::nullopt, noTitles)->name,
        "Teams");

    // A browser: without the title test it counts as itself; with it, only with a Meet window, and a
    // browser without one does not stop the search.
    EXPECT_EQ(MeetingDetector::findMeeting({"firefox-esr"}, all, false, std::nullopt, noTitles)->name,
              "Firefox");
    // The same input as above gave Firefox; with the title test on and no Meet window it gives
    // nothing.
    EXPECT_FALSE(MeetingDetector::findMeeting({"firefox-esr"}, all, true, std::nullopt, noTitles));
    QStringList asked;
    // Chromium comes first in the inputs, but Firefox stands higher in the table and is asked
    // first. Its answer is false, so the search moves on to Chromium, which has the Meet window.
    const auto found = MeetingDetector::findMeeting({"chromium", "firefox-esr"}, all, true, std::nullopt,
                                                    [&](const MeetingApp& app) {
                                                        asked.append(app.keyPrefix);
                                                        return app.name == QLatin1String("Chromium");
                                                    });
    ASSERT_TRUE(found);
    EXPECT_EQ(asked, (QStringList{"org.mozilla.firefox", "org.chromium.Chromium"}));
    EXPECT_EQ(found->name, "Google Meet");
    // Only the name becomes "Google Meet". The key stays that of the browser, so the meeting can
    // still be matched to its inputs in later scans.
    EXPECT_EQ(found->keyPrefix, "org.chromium.Chromium");
    EXPECT_TRUE(found->isBrowser);
    EXPECT_TRUE(found->keywords.isEmpty());

    // The current meeting stays while any input matches it, titles are not read again.
    int reads = 0;
    // Zoom is enabled and stands above Chromium in the table, so a fresh search would choose it.
    // Passing the current meeting prevents that, because "chromium-browser" still matches it.
    const auto kept =
        MeetingDetector::findMeeting({"zoom", "chromium-browser"}, all, true, found, [&](const MeetingApp&) {
            ++reads;
            return false;
        });
    EXPECT_EQ(kept, found);
    // Zero reads also means that a user who switches to another tab, and so changes the window
    // title, does not lose the meeting.
    EXPECT_EQ(reads, 0);
}
