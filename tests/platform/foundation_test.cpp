#include "platform/foundation/bundle.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "tests/support/scoped_trace.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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
