/*
 * Checks how a listing turns a library, a list of recordings and a filter into what the main
 * window shows: the filtered recordings, the groups, the folder counts and the text for an empty
 * view. The tests go through listing(), which joins the two fixture projects with a fixed moment
 * in March 2025, so periods do not depend on the day of the run. Lists keep the order they are
 * given, so comparisons include the order. Groups and the empty state work on the result of
 * filtered(), while folder counts come from the unfiltered recordings.
 */
#include "Sesvira/views/main/RecordingListing.h"
#include "SesviraKit/core/JsonCoding.h"
#include "support/TimeZoneScope.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

using Sesvira::Folder;
using Sesvira::Period;
using Sesvira::RecordingListing;
using SesviraKit::Project;
using SesviraKit::Recording;

namespace {

// A recordings folder with two project folders in a temporary folder; the recordings are values with
// the times the test gives them, listed as the library would: newest first. No widget is involved.
class RecordingListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The zone comes first because now() and the recording times are local dates.
        zone_.emplace("Europe/Berlin");
        ASSERT_TRUE(temp_.isValid());
        folder_ = temp_.filePath(QStringLiteral("Aufnahmen"));
        // The model keeps projects sorted by name; the listing follows whatever order it is given.
        kunde_ = Project(QStringLiteral("Kunde"), QDir(folder_).filePath(QStringLiteral("Kunde")));
        intern_ = Project(QStringLiteral("Intern"), QDir(folder_).filePath(QStringLiteral("Intern")));
        // The folders really exist on disk, unlike the recordings, which are only paths with a
        // time.
        for (const QString& path : {folder_, kunde_.folder, intern_.folder}) {
            ASSERT_TRUE(QDir().mkpath(path));
        }
    }
    void TearDown() override { zone_.reset(); }

    // The month is fixed to March 2025, so cases in February build their dates by hand.
    static QDateTime local(int day, int hour, int minute = 0) {
        return QDateTime(QDate(2025, 3, day), QTime(hour, minute), Qt::LocalTime);
    }
    // Wednesday, 12 March 2025, 15:00.
    static QDateTime now() { return local(12, 15); }

    // The folder part of the path is what ties a recording to the inbox or to a project.
    Recording in(const QString& folder, const QString& name, const QDateTime& created) const {
        return Recording(QDir(folder).filePath(name + QStringLiteral(".m4a")), created);
    }

    // Inbox: "Müllabfuhr Termin", "Team Runde"; Kunde: "Kunde Anruf", "Budget Planung"; Intern: none.
    std::vector<Recording> sample() const {
        // Two recordings per folder, taking turns, so grouping has to gather entries that are not
        // neighbours. Tests also rely on the positions: entry 0 lies in the inbox and entry 1 in
        // Kunde.
        return {in(folder_, QStringLiteral("Müllabfuhr Termin"), local(12, 10)),
                in(kunde_.folder, QStringLiteral("Kunde Anruf"), local(11, 9)),
                in(folder_, QStringLiteral("Team Runde"), local(5, 14)),
                in(kunde_.folder, QStringLiteral("Budget Planung"), local(1, 8))};
    }

    // The projects are passed as Kunde, then Intern, which is not alphabetical; groups and folder
    // entries are expected in this same order. The default filter restricts nothing.
    RecordingListing listing(std::vector<Recording> recordings, RecordingListing::Filter filter = {}) const {
        return RecordingListing(SesviraKit::RecordingLibrary(folder_, {kunde_, intern_}),
                                std::move(recordings), std::move(filter), now());
    }

    static QStringList names(const std::vector<Recording>& recordings) {
        QStringList result;
        for (const Recording& recording : recordings) {
            result << recording.name();
        }
        return result;
    }

    QTemporaryDir temp_;
    QString folder_;
    Project kunde_;
    Project intern_;
    std::optional<SesviraTest::TimeZoneScope> zone_;
};

} // namespace

TEST_F(RecordingListingTest, SearchKeepsNamesHoldingEveryWordWithoutCaseOrAccents) {
    struct Case {
        QString search;
        QStringList found;
        bool filtering;
    };
    const QStringList all{"Müllabfuhr Termin", "Kunde Anruf", "Team Runde", "Budget Planung"};
    // The words are separate parts of a name, in any order: "an" is found inside Anruf and
    // Planung, and the double space adds no empty word. "runde kunde" finds nothing because no
    // single name holds both words.
    const Case cases[] = {
        {QString(), all, false},
        {QStringLiteral("MULL"), {"Müllabfuhr Termin"}, true},
        {QStringLiteral("planung  budget"), {"Budget Planung"}, true},
        {QStringLiteral("an"), {"Kunde Anruf", "Budget Planung"}, true},
        {QStringLiteral("runde kunde"), {}, true},
        {QStringLiteral("   "), all, true}, // spaces restrict nothing, yet count as a search
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search.toStdString());
        const RecordingListing shown = listing(sample(), {c.search});
        EXPECT_EQ(names(shown.filtered(Folder::allRecordings())), c.found) << "in listing order";
        EXPECT_EQ(shown.isFiltering(), c.filtering);
    }
}

TEST_F(RecordingListingTest, PeriodsTakeWholeLocalDays) {
    // The times sit close to the edges of the periods: midnight at the start of today, one minute
    // before it, and one minute before the week begins.
    const std::vector<Recording> recordings{
        in(folder_, QStringLiteral("heute früh"), local(12, 0)),
        in(folder_, QStringLiteral("gestern spät"), local(11, 23, 59)),
        in(folder_, QStringLiteral("vor sechs Tagen"), local(6, 10)),
        in(folder_, QStringLiteral("vor sieben Tagen"), local(5, 23, 59)),
        in(folder_, QStringLiteral("vor neunundzwanzig Tagen"),
           QDateTime(QDate(2025, 2, 11), QTime(8, 0), Qt::LocalTime)),
        in(folder_, QStringLiteral("vor dreißig Tagen"),
           QDateTime(QDate(2025, 2, 10), QTime(12, 0), Qt::LocalTime)),
    };
    struct Case {
        Period period;
        QDateTime from;
        QDateTime to;
        QStringList found;
    };
    // Today counts in both spans. The week runs from 6 to 12 March, so 5 March at 23:59 is out.
    // The month runs from 11 February to 12 March, 18 + 12 = 30 days, so 10 February is out.
    const Case cases[] = {
        {Period::all, {}, {}, names(recordings)},
        {Period::today, {}, {}, {"heute früh"}},
        {Period::yesterday, {}, {}, {"gestern spät"}},
        {Period::week, {}, {}, {"heute früh", "gestern spät", "vor sechs Tagen"}},
        {Period::month,
         {},
         {},
         {"heute früh", "gestern spät", "vor sechs Tagen", "vor sieben Tagen", "vor neunundzwanzig Tagen"}},
        // The days of a custom span in either order, both days whole.
        {Period::custom, local(6, 23), local(5, 1), {"vor sechs Tagen", "vor sieben Tagen"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period.rawValue().toStdString());
        // The bounds are empty except for the custom period; the other periods are worked out from
        // the fixed now().
        const RecordingListing shown = listing(recordings, {QString(), c.period, c.from, c.to});
        EXPECT_EQ(names(shown.filtered(Folder::allRecordings())), c.found);
        // Any period other than all counts as filtering, even without a search text.
        EXPECT_EQ(shown.isFiltering(), c.period != Period::all);
    }
}

TEST_F(RecordingListingTest, FoldersHoldTheirOwnRecordingsAndStoredTextsResolve) {
    const RecordingListing shown = listing(sample());
    struct Case {
        QString raw;
        Folder folder;
        QStringList found;
    };
    const QStringList all{"Müllabfuhr Termin", "Kunde Anruf", "Team Runde", "Budget Planung"};
    // The id of a project resolves in both spellings used here. The name of a project does not:
    // "Kunde" falls back to all recordings like any unknown text. Intern has no recordings but
    // still resolves to itself, because the project exists.
    const Case cases[] = {
        {QStringLiteral("all"), Folder::allRecordings(), all},
        {QStringLiteral("inbox"), Folder::inboxFolder(), {"Müllabfuhr Termin", "Team Runde"}},
        {SesviraKit::Json::uuidText(kunde_.id),
         Folder::projectFolder(kunde_.id),
         {"Kunde Anruf", "Budget Planung"}},
        {kunde_.id.toString(QUuid::WithoutBraces),
         Folder::projectFolder(kunde_.id),
         {"Kunde Anruf", "Budget Planung"}},
        {SesviraKit::Json::uuidText(intern_.id), Folder::projectFolder(intern_.id), {}},
        // A project that is gone, and texts that name nothing, read as all recordings.
        {SesviraKit::Json::uuidText(QUuid::createUuid()), Folder::allRecordings(), all},
        {QString(), Folder::allRecordings(), all},
        {QStringLiteral("Kunde"), Folder::allRecordings(), all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw.toStdString());
        const Folder folder = shown.resolve(c.raw);
        EXPECT_EQ(folder, c.folder);
        EXPECT_EQ(names(shown.filtered(folder)), c.found);
    }
    // The project is found through the folder of the recording; one in the inbox has none.
    EXPECT_EQ(shown.projectOf(sample()[1]), std::optional(kunde_));
    EXPECT_EQ(shown.projectOf(sample()[0]), std::nullopt);
}

TEST_F(RecordingListingTest, GroupsFollowTheProjectsAndDropEmptyOnesOnlyWhileFiltering) {
    struct Case {
        const char* name;
        RecordingListing::Filter filter;
        // Group keys with the names in each group.
        std::vector<std::pair<QString, QStringList>> groups;
    };
    // Project groups are keyed by the text of their id, the same text that resolve() reads.
    const QString kunde = SesviraKit::Json::uuidText(kunde_.id);
    const QString intern = SesviraKit::Json::uuidText(intern_.id);
    // Without a filter the empty Intern group stays. While filtering, projects without a match
    // disappear, but the inbox group remains even when it is empty. The week leaves the recordings
    // of 12 and 11 March, one in each of the first two groups.
    const Case cases[] = {
        {"no filter",
         {},
         {{"inbox", {"Müllabfuhr Termin", "Team Runde"}},
          {kunde, {"Kunde Anruf", "Budget Planung"}},
          {intern, {}}}},
        {"a search that only a project matches",
         {QStringLiteral("budget")},
         {{"inbox", {}}, {kunde, {"Budget Planung"}}}},
        {"nothing matches", {QStringLiteral("nichts")}, {{"inbox", {}}}},
        {"a period", {QString(), Period::week}, {{"inbox", {"Müllabfuhr Termin"}}, {kunde, {"Kunde Anruf"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordingListing shown = listing(sample(), c.filter);
        std::vector<std::pair<QString, QStringList>> groups;
        // groups() is handed the recordings that passed the filter; it divides them up and keeps
        // their order.
        for (const RecordingListing::Group& group : shown.groups(shown.filtered(Folder::allRecordings()))) {
            groups.emplace_back(group.folder.raw(), names(group.recordings));
            // A group carries a project exactly when its folder is a project folder, so the inbox
            // group has none.
            EXPECT_EQ(group.project.has_value(), group.folder.kind == Folder::project);
        }
        EXPECT_EQ(groups, c.groups);
    }
}

TEST_F(RecordingListingTest, FolderCountsIgnoreTheFilters) {
    // The inbox and Kunde hold two recordings each and Intern none, which adds up to the four of
    // the first entry.
    const std::vector<RecordingListing::FolderEntry> expected{
        {Folder::allRecordings(), QStringLiteral("Alle Aufnahmen"), 4},
        {Folder::inboxFolder(), QStringLiteral("Ohne Projekt"), 2},
        {Folder::projectFolder(kunde_.id), QStringLiteral("Kunde"), 2},
        {Folder::projectFolder(intern_.id), QStringLiteral("Intern"), 0},
    };
    EXPECT_EQ(listing(sample()).folders(), expected);
    // This filter matches nothing, so a count that respected it would show 0.
    EXPECT_EQ(listing(sample(), {QStringLiteral("nichts"), Period::today}).folders(), expected);
    EXPECT_EQ(listing({}).folders().front().count, 0);
}

TEST_F(RecordingListingTest, CollapsedGroupsShowOpenWhileFiltering) {
    // Collapsed groups are remembered by their raw key, the same "inbox" that the groups report.
    const QSet<QString> collapsed{QStringLiteral("inbox")};
    const Folder kunde = Folder::projectFolder(kunde_.id);
    EXPECT_FALSE(listing(sample()).isExpanded(Folder::inboxFolder(), collapsed));
    EXPECT_TRUE(listing(sample()).isExpanded(kunde, collapsed));
    // The search matches no recording, and the group still opens: filtering alone decides, not
    // whether something was found. The stored set is left untouched.
    EXPECT_TRUE(listing(sample(), {QStringLiteral("x")}).isExpanded(Folder::inboxFolder(), collapsed));
    EXPECT_TRUE(
        listing(sample(), {QString(), Period::yesterday}).isExpanded(Folder::inboxFolder(), collapsed));
}

TEST_F(RecordingListingTest, EmptyStates) {
    using Placeholder = RecordingListing::Placeholder;
    const Placeholder none{QStringLiteral("waveform"), QStringLiteral("Noch keine Aufnahmen"),
                           QStringLiteral("Starte eine Aufnahme oder einen Teams-Anruf.")};
    const Placeholder noMatch{QStringLiteral("magnifyingglass"), QStringLiteral("Keine Treffer"),
                              QStringLiteral("Suche oder Zeitraum ändern.")};
    const Placeholder emptyProject{
        QStringLiteral("folder"), QStringLiteral("Keine Aufnahmen im Projekt"),
        QStringLiteral("Aufnahmen hierher ziehen oder „Neue Aufnahmen hier ablegen“ wählen.")};
    // One row gives the inputs of emptyState() and the placeholder expected, or none where the
    // list speaks for itself. recording has a default, so rows that leave it out mean no running
    // recording.
    struct Case {
        const char* name;
        bool anyRecordings;
        RecordingListing::Filter filter;
        Folder folder;
        bool columns;
        bool finishing;
        std::optional<Placeholder> shown;
        bool recording = false;
    };
    const Folder intern = Folder::projectFolder(intern_.id);
    // The rows fix the order of the decisions. A recording being finished suppresses the
    // placeholder in both an empty library and an empty project. An empty library comes before the
    // filter: searching it still says that there are no recordings yet, not that nothing matched.
    // With recordings present, a filter without a match gives the search text, and an empty
    // project has its own text in the columns view only. In the tree it has none.
    const Case cases[] = {
        {"an empty library, tree", false, {}, Folder::allRecordings(), false, false, none},
        {"an empty library, even while filtering", false, {QStringLiteral("x")}, intern, true, false, none},
        // Not while its first recording runs or is finished (its row stands in the list).
        {"an empty library while recording",
         false,
         {},
         Folder::allRecordings(),
         false,
         false,
         Placeholder{QStringLiteral("record.circle"), QStringLiteral("Aufnahme läuft"),
                     QStringLiteral("Sobald du sie stoppst, erscheint sie hier.")},
         true},
        {"an empty library while finishing", false, {QStringLiteral("x")}, intern, true, true, std::nullopt},
        {"recordings shown", true, {}, Folder::allRecordings(), true, false, std::nullopt},
        {"no match, tree", true, {QStringLiteral("nichts")}, Folder::allRecordings(), false, false, noMatch},
        {"no match in a project's column", true, {QStringLiteral("nichts")}, intern, true, false, noMatch},
        {"an empty project's column", true, {}, intern, true, false, emptyProject},
        {"an empty project's column with a recording being finished",
         true,
         {},
         intern,
         true,
         true,
         std::nullopt},
        {"the tree without a filter", true, {}, intern, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordingListing shown =
            listing(c.anyRecordings ? sample() : std::vector<Recording>{}, c.filter);
        // emptyState() receives the filtered recordings of the folder, not the folder itself. An
        // empty list there does not mean an empty library, so the listing has to tell the two
        // apart from its own recordings.
        EXPECT_EQ(shown.emptyState(shown.filtered(c.folder), c.columns, c.finishing, c.recording), c.shown);
    }
}
