#include "platform/foundation/bundle.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/localization.h"
#include "tests/support/test_support.h"

#include <QFile>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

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
