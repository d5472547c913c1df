#include "Sesvira/services/CommandLine.h"

#include <gtest/gtest.h>

using Sesvira::answerCommandLine;
using Sesvira::commandLineFiles;

// What the program answers itself, and what starts it: Qt's own options (with their values) start
// it, files start it, anything else is refused with exit code 2.
TEST(CommandLine, AnswersRefusalsAndStarts) {
    struct Case {
        QStringList arguments;
        std::optional<int> exitCode; // none: the program starts
        bool toErrorOutput = false;
        const char* begins = "";
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{"--help"}, 0, false, "Aufruf: sesvira [OPTION] [DATEI …]\n"},
        {{"-h"}, 0, false, "Aufruf: sesvira"},
        {{"--version"}, 0, false, "Sesvira 1.2.3\n"},
        {{"--bogus"}, 2, true, "sesvira: unbekannte Option „--bogus“\n"},
        {{"-x"}, 2, true, "sesvira: unbekannte Option „-x“\n"},
        {{"-"}, 2, true, "sesvira: unbekannte Option „-“\n"},
        {{"Besprechung.m4a", "--bogus"}, 2, true, "sesvira: unbekannte Option „--bogus“"},
        {{"-platform", "xcb"}, std::nullopt},
        {{"--platform", "xcb", "Besprechung.m4a"}, std::nullopt},
        {{"-style=fusion", "-reverse"}, std::nullopt},
        {{"-platform", "--bogus"}, std::nullopt}, // the value of -platform, not an option
        {{"-platform", "xcb", "--version"}, 0, false, "Sesvira 1.2.3\n"},
        {{"--", "--bogus"}, std::nullopt},                       // a file named so
        {{"--bogus", "--help"}, 2, true, "sesvira: unbekannte"}, // the first that speaks answers
        {{"--help", "--bogus"}, 0, false, "Aufruf: sesvira"},
    };
    for (const Case& c : cases) {
        const QStringList arguments = QStringList{QStringLiteral("sesvira")} + c.arguments;
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const auto answer = answerCommandLine(arguments, QStringLiteral("1.2.3"));
        ASSERT_EQ(answer.has_value(), c.exitCode.has_value());
        if (!answer) {
            continue;
        }
        EXPECT_EQ(answer->exitCode, *c.exitCode);
        EXPECT_EQ(answer->toErrorOutput, c.toErrorOutput);
        EXPECT_TRUE(answer->text.startsWith(QString::fromUtf8(c.begins))) << answer->text.toStdString();
        if (c.toErrorOutput) {
            EXPECT_TRUE(answer->text.endsWith(QStringLiteral("„sesvira --help“ zeigt die Optionen.\n")));
        }
    }
}

TEST(CommandLine, FilesAreAbsoluteAndOptionsAreLeftOut) {
    struct Case {
        QStringList arguments;
        QStringList files;
    };
    const Case cases[] = {
        {{}, {}},
        {{"a.m4a", "sub/../b c.wav"}, {"/arbeit/a.m4a", "/arbeit/b c.wav"}},
        {{"/tmp/x.mp3"}, {"/tmp/x.mp3"}},
        {{"-platform", "xcb", "a.m4a", "-reverse"}, {"/arbeit/a.m4a"}},
        {{"--", "-a.m4a", "--"}, {"/arbeit/-a.m4a", "/arbeit/--"}},
        {{"file:///tmp/Tr%C3%A4ume.flac"}, {"/tmp/Träume.flac"}},
        {{"file://anderer-rechner/x.m4a", ""}, {}}, // not a local file, and an empty argument
        // This computer by name, as file managers send it.
        {{"file://localhost/home/u/a.wav", "file://LocalHost/b.m4a"}, {"/home/u/a.wav", "/b.m4a"}},
    };
    for (const Case& c : cases) {
        const QStringList arguments = QStringList{QStringLiteral("sesvira")} + c.arguments;
        SCOPED_TRACE(arguments.join(' ').toStdString());
        EXPECT_EQ(commandLineFiles(arguments, QStringLiteral("/arbeit")), c.files);
    }
}
