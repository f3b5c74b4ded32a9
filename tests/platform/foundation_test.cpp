#include "platform/foundation/bundle.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "tests/support/scoped_trace.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <vector>

using platform::Bundle;
using platform::Defaults;

namespace {
void Touch(const std::string& path, const std::string& text = "x") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

struct BundleFixture : ::testing::Test {
    std::string root = testing_support::MakeTempDir("bundle");
    std::string user = testing_support::MakeTempDir("userdata");
    void SetUp() override {
        Bundle::SetResourceRoot(root);
        Bundle::SetUserDataFolder(user);
    }
    void TearDown() override {
        Bundle::SetResourceRoot({});
        Bundle::SetUserDataFolder({});
        platform::ReloadLocalizationTable();
    }
};
}  // namespace

TEST_F(BundleFixture, FindsResourcesByNameTypeAndFolder) {
    Touch(root + "/Presets/preset01.json");
    Touch(root + "/toolbar.png");
    Touch(user + "/MobileNetSSD_deploy.prototxt");
    EXPECT_EQ(Bundle::PathForResource("preset01", "json", "Presets"), root + "/Presets/preset01.json");
    EXPECT_EQ(Bundle::PathForResource("toolbar", "png"), root + "/toolbar.png");
    EXPECT_EQ(Bundle::PathForResource("MobileNetSSD_deploy", "prototxt"), user + "/MobileNetSSD_deploy.prototxt");
    EXPECT_FALSE(Bundle::PathForResource("preset01", "json"));
    EXPECT_FALSE(Bundle::PathForResource("missing", "json", "Presets"));
    EXPECT_FALSE(Bundle::PathForResource("Presets", ""));  // folders are not resources
}

TEST_F(BundleFixture, NamesCannotLeaveTheBundle) {
    Touch(root + "/../outside.json");
    EXPECT_FALSE(Bundle::PathForResource("../outside", "json"));
    EXPECT_FALSE(Bundle::PathForResource("outside", "json", ".."));
}

TEST_F(BundleFixture, LocalizationTableWithMissingKeysGivingTheKey) {
    Touch(root + "/Localizable.json", R"({"Processing...": "Verarbeitung...", "bad": 3})");
    platform::ReloadLocalizationTable();
    EXPECT_EQ(platform::LocalizedString("Processing..."), "Verarbeitung...");
    EXPECT_EQ(platform::LocalizedString("Masking..."), "Masking...");
    EXPECT_EQ(platform::LocalizedString("bad"), "bad");
}

namespace {

void LogEveryKind() {
    platform::Log("a line");
    platform::LogF("%d lines of %s", 2, "text");
    platform::Warn("a warning");
    platform::WarnF("warning %d", 2);
}

}  // namespace

// Built outside the libraries, a source logs to "lumetto.other".
TEST(Log, TraceShowsOnlyWhileARuleTurnsItOnAndWarningsAlways) {
    using Message = testing_support::CapturedMessages::Message;
    const std::vector<Message> warnings = {{QtWarningMsg, "lumetto.other", "a warning"},
                                           {QtWarningMsg, "lumetto.other", "warning 2"}};
    testing_support::CapturedMessages logged;
    EXPECT_FALSE(platform::TraceOn());
    LogEveryKind();
    EXPECT_EQ(logged.take(), warnings);
    {
        const testing_support::ScopedTrace trace;
        EXPECT_TRUE(platform::TraceOn());
        LogEveryKind();
        EXPECT_EQ(logged.take(), (std::vector<Message>{{QtDebugMsg, "lumetto.other", "a line"},
                                                       {QtDebugMsg, "lumetto.other", "2 lines of text"},
                                                       warnings[0], warnings[1]}));
    }
    EXPECT_FALSE(platform::TraceOn());
    LogEveryKind();
    EXPECT_EQ(logged.take(), warnings);
}

// Each library has its area, which a rule turns on alone; the settings' warnings come from the
// foundation library's.
TEST(Log, AreasAreCategoriesOfTheirOwn) {
    QLoggingCategory::setFilterRules("lumetto.engine.debug=true");
    EXPECT_STREQ(platform::LogCategory("engine").categoryName(), "lumetto.engine");
    EXPECT_TRUE(platform::LogCategory("engine").isDebugEnabled());
    EXPECT_FALSE(platform::LogCategory("app").isDebugEnabled());
    EXPECT_FALSE(platform::TraceOn());
    QLoggingCategory::setFilterRules(QString());
    EXPECT_FALSE(platform::LogCategory("engine").isDebugEnabled());
    EXPECT_TRUE(platform::LogCategory("engine").isWarningEnabled());
    EXPECT_EQ(&platform::LogCategory("engine"), &platform::LogCategory("engine"));

    const std::string dir = testing_support::MakeTempDir("defaults");
    const QString file = QString::fromStdString(dir + "/defaults.ini");
    std::ofstream(file.toStdString()) << "\x01[unterminated\n\x89PNG\n";
    testing_support::CapturedMessages logged;
    Defaults::UseFile(file);
    const std::vector<testing_support::CapturedMessages::Message> messages = logged.take();
    Defaults::UseFile(QString::fromStdString(dir + "/other.ini"));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, QtWarningMsg);
    EXPECT_EQ(messages[0].category, "lumetto.platform.foundation");
    EXPECT_NE(messages[0].text.find("it is moved aside to"), std::string::npos) << messages[0].text;
}

TEST(Defaults, StoreIntegersInTheFileInUse) {
    const std::string dir = testing_support::MakeTempDir("defaults");
    const QString file = QString::fromStdString(dir + "/defaults.ini");
    Defaults::UseFile(file);
    EXPECT_FALSE(Defaults::HasKey("LaunchCount"));
    EXPECT_EQ(Defaults::IntegerForKey("LaunchCount"), 0);
    Defaults::SetInteger("LaunchCount", 4);
    Defaults::SetInteger("SOURCELIMITATION", 3);
    Defaults::Synchronize();
    Defaults::UseFile(file);  // read back from the file
    EXPECT_TRUE(Defaults::HasKey("LaunchCount"));
    EXPECT_EQ(Defaults::IntegerForKey("LaunchCount"), 4);
    EXPECT_EQ(Defaults::IntegerForKey("SOURCELIMITATION"), 3);
    Defaults::Remove("LaunchCount");
    EXPECT_FALSE(Defaults::HasKey("LaunchCount"));
    Defaults::UseFile(QString::fromStdString(dir + "/other.ini"));
}

// A settings file far larger than any this program writes is not parsed: the defaults start
// empty, work in memory, and the file is neither rewritten nor deleted.
TEST(Defaults, OversizedSettingsFileIsLeftAloneAndDefaultsStartEmpty) {
    const std::string dir = testing_support::MakeTempDir("defaults");
    const QString file = QString::fromStdString(dir + "/huge.ini");
    QByteArray content("[General]\nLaunchCount=7\n");
    for (int i = 0; content.size() < (2 << 20); ++i) content += "Key" + QByteArray::number(i) + "=" + QByteArray(200, 'x') + "\n";
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
    Defaults::UseFile(file);
    EXPECT_FALSE(Defaults::HasKey("LaunchCount"));
    Defaults::SetInteger("LaunchCount", 1);
    Defaults::Synchronize();
    EXPECT_EQ(Defaults::IntegerForKey("LaunchCount"), 1);
    Defaults::Remove("LaunchCount");
    EXPECT_FALSE(Defaults::HasKey("LaunchCount"));
    Defaults::UseFile(QString::fromStdString(dir + "/other.ini"));
    QFile in(file);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_TRUE(in.readAll() == content);
}

namespace {

QByteArray ReadAll(const QString& path) {
    QFile in(path);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("<unreadable>");
}

void WriteAll(const QString& path, const QByteArray& data) {
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(data);
}

}  // namespace

// Something other than a regular file at the settings path is never opened for reading (a FIFO
// would block the start until a writer came): the defaults start empty in memory and the path
// keeps what it was. A link to a regular file is read as the file.
TEST(Defaults, SettingsPathThatIsNotARegularFileStartsFromTheDefaults) {
    const std::string dir = testing_support::MakeTempDir("defaults");
    const std::string fifo = dir + "/fifo.ini", folder = dir + "/folder.ini", linkToFifo = dir + "/link.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder);
    std::filesystem::create_symlink(fifo, linkToFifo);
    for (const std::string& path : {fifo, folder, linkToFifo}) {
        SCOPED_TRACE(path);
        const std::filesystem::file_type typeBefore = std::filesystem::status(path).type();
        auto opened = std::async(std::launch::async, [&] { Defaults::UseFile(QString::fromStdString(path)); });
        if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // A writer that comes and goes ends the reader's wait, so that the test can end.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            opened.wait();
            ADD_FAILURE() << "opening the settings blocked";
        }
        EXPECT_FALSE(Defaults::HasKey("LaunchCount"));
        Defaults::SetInteger("LaunchCount", 2);
        Defaults::Synchronize();
        EXPECT_EQ(Defaults::IntegerForKey("LaunchCount"), 2);
        Defaults::UseFile(QString::fromStdString(dir + "/other.ini"));
        EXPECT_EQ(std::filesystem::status(path).type(), typeBefore);
    }

    const QString real = QString::fromStdString(dir + "/real.ini");
    WriteAll(real, "[General]\nLaunchCount=6\n");
    const std::string linkToFile = dir + "/link-to-real.ini";
    std::filesystem::create_symlink(real.toStdString(), linkToFile);
    Defaults::UseFile(QString::fromStdString(linkToFile));
    EXPECT_EQ(Defaults::IntegerForKey("LaunchCount"), 6);
    Defaults::SetInteger("LaunchCount", 7);  // written through the link, which stays
    EXPECT_TRUE(std::filesystem::is_symlink(linkToFile));
    EXPECT_EQ(ReadAll(real), "[General]\nLaunchCount=7\n");
    Defaults::UseFile(QString::fromStdString(dir + "/other.ini"));
}

// A settings file that cannot be parsed is moved aside under a name of its own, byte for byte,
// and the defaults start from nothing in a new file; a second one does not replace the first.
TEST(Defaults, UnparsableSettingsFileIsMovedAsideAndKept) {
    const std::string dir = testing_support::MakeTempDir("defaults");
    const QString file = QString::fromStdString(dir + "/defaults.ini");
    QByteArray utf16("\xff\xfe");
    for (char c : QByteArray("[General]\nLaunchCount=9\n")) utf16 += QByteArray(1, c) + QByteArray(1, '\0');
    // Not the size of the file the first round writes: Qt keeps a parsed file while its size and
    // time stamp stay, and a time stamp can repeat within one clock tick.
    const QByteArray garbage("\x01\x02[unterminated\nA=1\n\x89PNG\r\n\x1a\n");
    const QByteArray contents[] = {utf16, garbage};
    const QString asides[] = {file + ".unreadable", file + ".unreadable-2"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        WriteAll(file, contents[i]);
        Defaults::UseFile(file);
        EXPECT_FALSE(Defaults::HasKey("LaunchCount"));
        Defaults::SetInteger("LaunchCount", 1);
        Defaults::Synchronize();
        Defaults::UseFile(QString::fromStdString(dir + "/other.ini"));
        for (int j = 0; j <= i; ++j) EXPECT_EQ(ReadAll(asides[j]), contents[j]);
        Defaults::UseFile(file);
        EXPECT_EQ(Defaults::IntegerForKey("LaunchCount"), 1);
        Defaults::UseFile(QString::fromStdString(dir + "/other.ini"));
    }
}

// A write that fails midway (here the file-size limit, as a full disk would) leaves the settings
// file as it was, and no other file beside it.
TEST(Defaults, FailedWriteLeavesTheOldSettingsFile) {
    const std::string dir = testing_support::MakeTempDir("defaults");
    const QString file = QString::fromStdString(dir + "/defaults.ini");
    const QByteArray before("[General]\nLaunchCount=7\n");
    WriteAll(file, before);
    Defaults::UseFile(file);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Defaults::SetObject("Note", QString(8192, 'n'));
    Defaults::Synchronize();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(ReadAll(file), before);
    EXPECT_EQ(QDir(QString::fromStdString(dir)).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList{"defaults.ini"});
    Defaults::Remove("Note");
    Defaults::UseFile(QString::fromStdString(dir + "/other.ini"));
}

namespace {

// The settings in the file, parsed afresh: QSettings keeps a file it has read while its size and
// time stamp stay, so the file is copied to a path this process has never read.
using Settings = std::map<std::string, std::string>;
Settings SettingsIn(const QString& path) {
    const QString copy = QString::fromStdString(testing_support::MakeTempDir("settings-copy") + "/copy.ini");
    if (!QFile::copy(path, copy)) return {{"<unreadable>", path.toStdString()}};
    const QSettings settings(copy, QSettings::IniFormat);
    Settings values;
    for (const QString& key : settings.allKeys()) values[key.toStdString()] = settings.value(key).toString().toStdString();
    return values;
}

std::vector<std::string> EntriesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the body in a child process (another instance of the program, as far as the settings
// file knows) and returns its wait status.
template <class Body>
int InChildProcess(Body body) {
    const pid_t child = fork();
    if (child == 0) {
        body();
        _exit(0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return status;
}

}  // namespace

// Lines a user adds, changes or removes by hand while the program runs stay when it writes its
// own change: only that change is written, into the file as it is then.
TEST(Defaults, EditsMadeToTheFileWhileItIsInUseSurviveItsWrites) {
    const QByteArray start("[General]\nLaunchCount=3\nSOURCELIMITATION=2\n");
    const Settings started{{"LaunchCount", "3"}, {"SOURCELIMITATION", "2"}};
    struct Edit {
        const char* name;
        QByteArray text;
        Settings expected;
    };
    const Edit edits[] = {
        {"a line added", start + "VirtualCamera=/tmp/x\n",
         {{"LaunchCount", "3"}, {"SOURCELIMITATION", "2"}, {"VirtualCamera", "/tmp/x"}}},
        {"a value changed", "[General]\nLaunchCount=40\nSOURCELIMITATION=2\n",
         {{"LaunchCount", "40"}, {"SOURCELIMITATION", "2"}}},
        {"a line removed", "[General]\nSOURCELIMITATION=2\n", {{"SOURCELIMITATION", "2"}}},
        {"a group added", start + "[Camera]\nFolder=/tmp/y\n",
         {{"LaunchCount", "3"}, {"SOURCELIMITATION", "2"}, {"Camera/Folder", "/tmp/y"}}},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.name);
        const std::string dir = testing_support::MakeTempDir("defaults");
        const QString file = QString::fromStdString(dir + "/defaults.ini");
        WriteAll(file, start);
        Defaults::UseFile(file);
        ASSERT_EQ(SettingsIn(file), started);
        WriteAll(file, edit.text);
        Defaults::SetObject("Note", QString("written"));
        Settings expected = edit.expected;
        expected["Note"] = "written";
        EXPECT_EQ(SettingsIn(file), expected);
        Defaults::Remove("Note");
        expected.erase("Note");
        EXPECT_EQ(SettingsIn(file), expected);
        Defaults::UseFile(QString::fromStdString(dir + "/other.ini"));
    }
}

// Two instances on one file: the one that ends last keeps what the other one wrote meanwhile, and
// storing a value it read at its start (the size index at its end) writes nothing over it.
TEST(Defaults, AnotherInstancesChangesSurviveThisInstancesWrites) {
    const std::string dir = testing_support::MakeTempDir("defaults");
    const QString file = QString::fromStdString(dir + "/defaults.ini");
    WriteAll(file, "[General]\nLaunchCount=1\nSOURCELIMITATION=2\n");
    Defaults::UseFile(file);
    const int other = InChildProcess([&] {
        Defaults::UseFile(file);
        Defaults::SetInteger("LaunchCount", 2);
        Defaults::SetInteger("SOURCELIMITATION", 5);
    });
    ASSERT_TRUE(WIFEXITED(other) && WEXITSTATUS(other) == 0);
    ASSERT_EQ(SettingsIn(file), (Settings{{"LaunchCount", "2"}, {"SOURCELIMITATION", "5"}}));
    Defaults::SetInteger("SOURCELIMITATION", 2);
    EXPECT_EQ(SettingsIn(file), (Settings{{"LaunchCount", "2"}, {"SOURCELIMITATION", "5"}}));
    Defaults::SetObject("VirtualCamera", QString("/tmp/x"));
    EXPECT_EQ(SettingsIn(file),
              (Settings{{"LaunchCount", "2"}, {"SOURCELIMITATION", "5"}, {"VirtualCamera", "/tmp/x"}}));
    Defaults::UseFile(QString::fromStdString(dir + "/other.ini"));
}

// A value read from the file is text; storing the same value again, as an integer or as text,
// leaves the file as the user wrote it (a rewrite would drop the comment and the spaces).
TEST(Defaults, StoringTheValueTheFileHoldsWritesNothing) {
    const std::string dir = testing_support::MakeTempDir("defaults");
    const QString file = QString::fromStdString(dir + "/defaults.ini");
    const QByteArray text("; written by hand\n[General]\nSOURCELIMITATION = 2\nLaunchCount=05\nVirtualCamera=/tmp/cam\n");
    WriteAll(file, text);
    Defaults::UseFile(file);
    Defaults::SetInteger("SOURCELIMITATION", 2);
    Defaults::SetInteger("LaunchCount", 5);
    Defaults::SetObject("VirtualCamera", QString("/tmp/cam"));
    Defaults::SetObject("SOURCELIMITATION", QString("2"));
    Defaults::Synchronize();
    EXPECT_EQ(ReadAll(file).toStdString(), text.toStdString());
    EXPECT_EQ(EntriesIn(dir), std::vector<std::string>{"defaults.ini"});

    Defaults::SetInteger("SOURCELIMITATION", 3);
    EXPECT_EQ(SettingsIn(file),
              (Settings{{"SOURCELIMITATION", "3"}, {"LaunchCount", "05"}, {"VirtualCamera", "/tmp/cam"}}));
    Defaults::UseFile(QString::fromStdString(dir + "/other.ini"));
}

// A run killed in the middle of a write (here by the file-size limit's signal, as a kill -9 would
// hit it) leaves its lock and scratch files; the next start clears them and writes again.
TEST(Defaults, NextStartClearsWhatAKilledWriteLeftBesideTheFile) {
    const std::string dir = testing_support::MakeTempDir("defaults");
    const QString file = QString::fromStdString(dir + "/defaults.ini");
    const QByteArray before("[General]\nLaunchCount=7\n");
    WriteAll(file, before);
    const int killed = InChildProcess([&] {
        prctl(PR_SET_DUMPABLE, 0);  // no core file
        Defaults::UseFile(file);
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit small{1024, 1024};
        setrlimit(RLIMIT_FSIZE, &small);
        Defaults::SetObject("Note", QString(8192, 'n'));
    });
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGXFSZ) << killed;
    ASSERT_GT(EntriesIn(dir).size(), 1u) << "the write was not under way when the run was killed";

    Defaults::UseFile(file);
    EXPECT_EQ(EntriesIn(dir), std::vector<std::string>{"defaults.ini"});
    EXPECT_EQ(ReadAll(file), before);

    // The lock QLockFile takes while it clears a stale lock, left by a run killed just then.
    InChildProcess([&] { (new QLockFile(file + ".lock.rmlock"))->lock(); });
    ASSERT_TRUE(QFileInfo::exists(file + ".lock.rmlock"));
    Defaults::UseFile(file);
    EXPECT_EQ(EntriesIn(dir), std::vector<std::string>{"defaults.ini"});
    Defaults::SetInteger("LaunchCount", 8);
    EXPECT_EQ(SettingsIn(file), (Settings{{"LaunchCount", "8"}}));
    EXPECT_EQ(EntriesIn(dir), std::vector<std::string>{"defaults.ini"});
    Defaults::UseFile(QString::fromStdString(dir + "/other.ini"));
}
