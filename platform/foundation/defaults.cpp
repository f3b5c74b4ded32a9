#include "platform/foundation/defaults.h"

#include "platform/foundation/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace platform {

namespace {

// A settings file larger than this is not read: parsing it would hold up the start for long,
// and this program stores a handful of numbers.
constexpr qint64 kMaxSettingsFileBytes = 1 << 20;
// Another instance holds the lock only while it writes a few lines.
constexpr int kLockWaitMs = 5000;

std::recursive_mutex g_defaultsMutex;
bool g_open = false;
// The values as this run knows them: those read from the file at the start and this run's own.
// When the file cannot be used (too large, not a regular file) they live in memory only.
std::map<QString, QVariant> g_values;
// This run's changes that are not in the file yet (no value: removed). Only they are written,
// into the file as it is on disk then, so that edits by hand and by other instances stay.
std::map<QString, std::optional<QVariant>> g_unwritten;
QString g_file;  // empty: memory only

QString UserSettingsPath() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath("Quorvane/Lumetto.conf");
}

enum class FileKind { Missing, Regular, Other, Unreadable };

// What is at the path, asked without blocking: opening a FIFO for reading would wait for a writer.
FileKind Inspect(const QString& path, qint64* size, int* error) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    *error = errno;
    if (fd < 0) return *error == ENOENT ? FileKind::Missing : FileKind::Unreadable;
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    *error = errno;
    ::close(fd);
    if (!known) return FileKind::Unreadable;
    if (!S_ISREG(st.st_mode)) return FileKind::Other;
    *size = st.st_size;
    return FileKind::Regular;
}

// A free name beside the file for a copy that is kept, never overwritten.
QString AsideName(const QString& path) {
    QString aside = path + ".unreadable";
    for (int i = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++i)
        aside = path + ".unreadable-" + QString::number(i);
    return aside;
}

void StartInMemory(const std::string& why) { Warn(why); }

// Whether a stored value is the one given: a value read from the file is text, "5" is the integer 5.
bool SameValue(const QVariant& stored, const QVariant& value) {
    if (stored.metaType() == value.metaType()) return stored == value;
    QVariant converted = stored;
    return converted.convert(value.metaType()) && converted == value;
}

// Reads the values; false when the file is not one of settings.
bool ReadValues(const QString& path) {
    const QSettings in(path, QSettings::IniFormat);
    const QStringList keys = in.allKeys();  // the file is read at the first look
    if (in.status() == QSettings::FormatError) return false;
    for (const QString& key : keys) g_values[key] = in.value(key);
    return true;
}

// Whether the settings file at the path holds these values and no others. The path must be new to
// this process: QSettings keeps a file it has read while its size and time stamp stay.
bool HoldsTheValues(const QString& path, const std::map<QString, QVariant>& values) {
    const QSettings back(path, QSettings::IniFormat);
    const QStringList keys = back.allKeys();
    if (back.status() != QSettings::NoError || size_t(keys.size()) != values.size()) return false;
    for (const auto& [key, value] : values)
        if (!SameValue(back.value(key), value)) return false;
    return true;
}

// The path the file is written to: a link is written through, as the file it names.
QString WrittenPath() {
    const QString canonical = QFileInfo(g_file).canonicalFilePath();
    return canonical.isEmpty() ? g_file : canonical;
}

// The settings file as it is on disk now, through the guards of the start.
bool ReadSettingsFile(const QString& path, QByteArray* text, std::string* why) {
    qint64 size = 0;
    int error = 0;
    switch (Inspect(path, &size, &error)) {
    case FileKind::Missing:
        text->clear();
        return true;
    case FileKind::Other:
        *why = "it is no longer a regular file";
        return false;
    case FileKind::Unreadable:
        *why = std::strerror(error);
        return false;
    case FileKind::Regular:
        break;
    }
    QFile file(path);
    if (size > kMaxSettingsFileBytes || !file.open(QIODevice::ReadOnly)) {
        *why = size > kMaxSettingsFileBytes ? "it has grown over 1 MB" : file.errorString().toStdString();
        return false;
    }
    *text = file.read(kMaxSettingsFileBytes);
    return true;
}

// Writes this run's changes into the file as it is on disk now, all or nothing, under the lock
// every instance takes to write it. QSettings merges them into a copy of the file in a scratch
// folder beside it; the complete text is then renamed over the file, and a failure leaves the
// old file as it was. QSettings does not write the file itself: Qt 6.4 takes a write that the
// disk cut short (full, or over the file-size limit) for a whole one and renames the cut file
// over the old one. So its text is parsed again, from a path QSettings has not read, before it
// is used. Everything but the lock lives in the hidden scratch folder, which the next start
// removes when a killed run leaves it.
bool WriteSettingsFile(std::string* why) {
    const QFileInfo target(WrittenPath());
    if (!QDir().mkpath(target.absolutePath())) {
        *why = "cannot make its folder";
        return false;
    }
    // The lock of a run killed while it wrote is stale: QLockFile sees that its process has gone.
    QLockFile lock(target.filePath() + ".lock");
    if (!lock.tryLock(kLockWaitMs)) {
        *why = lock.error() == QLockFile::LockFailedError ? "another instance holds its lock" : "it cannot be locked";
        return false;
    }
    QByteArray onDisk;
    if (!ReadSettingsFile(target.filePath(), &onDisk, why)) return false;
    const QTemporaryDir scratch(target.absolutePath() + "/." + target.fileName() + ".XXXXXX");
    const QString merged = scratch.filePath("merged"), check = scratch.filePath("check");
    QFile copy(merged);
    if (!scratch.isValid() || !copy.open(QIODevice::WriteOnly) || copy.write(onDisk) != onDisk.size() ||
        !copy.flush()) {
        *why = "no scratch file can be made beside it";
        return false;
    }
    copy.close();
    std::map<QString, QVariant> values;
    {
        QSettings settings(merged, QSettings::IniFormat);
        settings.allKeys();
        if (settings.status() == QSettings::FormatError) {
            *why = "it can no longer be read as settings";
            return false;
        }
        for (const auto& [key, value] : g_unwritten) {
            if (value) settings.setValue(key, *value);
            else settings.remove(key);
        }
        settings.sync();
        for (const QString& key : settings.allKeys()) values[key] = settings.value(key);
        if (settings.status() != QSettings::NoError) {
            *why = "the scratch file cannot be written";
            return false;
        }
    }
    if (!QFile::rename(merged, check) || !HoldsTheValues(check, values)) {
        *why = "the text could not be written whole";
        return false;
    }
    if (target.exists()) QFile::setPermissions(check, target.permissions());
    if (std::rename(QFile::encodeName(check).constData(), QFile::encodeName(target.filePath()).constData()) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    return true;
}

void Write() {
    if (g_file.isEmpty() || g_unwritten.empty()) return;
    std::string why;
    if (WriteSettingsFile(&why)) {
        g_unwritten.clear();
        return;
    }
    Warn("the settings cannot be written to " + g_file.toStdString() + " (" + why + "): the file is left as it was");
}

// Removes what a run killed while it wrote the file left beside it: its scratch folder (and the
// scratch files and their copies of earlier versions). Only the holder of the lock writes, so
// while it is held no such name belongs to a live run.
void RemoveLeftovers() {
    const QFileInfo target(WrittenPath());
    QLockFile lock(target.filePath() + ".lock");
    if (!lock.tryLock(kLockWaitMs)) return;
    // The lock QLockFile takes while it removes a stale lock, left when a run was killed then.
    QLockFile(lock.fileName() + ".rmlock").tryLock(0);
    const QString hidden = "." + target.fileName() + ".";
    const QRegularExpression scratch("^" + QRegularExpression::escape(hidden) +
                                     "[A-Za-z0-9]{6}(-check|\\.lock|\\.[A-Za-z0-9]{6})?$");
    const QDir folder = target.absoluteDir();
    for (const QFileInfo& entry : folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (!scratch.match(entry.fileName()).hasMatch()) continue;
        const bool removed = entry.isDir() && !entry.isSymLink() ? QDir(entry.filePath()).removeRecursively()
                                                                : QFile::remove(entry.filePath());
        Log((removed ? "removed " : "cannot remove ") + entry.filePath().toStdString() +
            ", left by a run that ended while it wrote the settings");
    }
}

void Open(const QString& iniPath) {
    const QString path = iniPath.isEmpty() ? UserSettingsPath() : iniPath;
    const std::string shown = path.toStdString();
    g_open = true;
    g_values.clear();
    g_unwritten.clear();
    g_file.clear();
    qint64 size = 0;
    int error = 0;
    switch (Inspect(path, &size, &error)) {
    case FileKind::Missing:
        break;
    case FileKind::Other:
        return StartInMemory("the settings file " + shown +
                             " is not a regular file: starting from the defaults, it is left as it is");
    case FileKind::Unreadable:
        return StartInMemory("the settings file " + shown + " cannot be read (" + std::strerror(error) +
                             "): starting from the defaults, the file is left as it is");
    case FileKind::Regular:
        if (size > kMaxSettingsFileBytes)
            return StartInMemory("the settings file " + shown + " is too large (" + std::to_string(size) +
                                 " bytes): starting from the defaults, the file is left as it is");
        break;
    }
    if (!ReadValues(path)) {
        // Writing over it would throw away what it holds: it is kept under another name.
        g_values.clear();
        const QString aside = AsideName(path);
        if (!QFile::rename(path, aside))
            return StartInMemory("the settings file " + shown +
                                 " cannot be read as settings and cannot be moved aside: starting from the "
                                 "defaults, the file is left as it is");
        Warn("the settings file " + shown + " cannot be read as settings: it is moved aside to " +
             aside.toStdString() + ", starting from the defaults");
    }
    g_file = path;
    RemoveLeftovers();
}

void EnsureOpen() {
    if (!g_open) Open(QString());
}

}  // namespace

bool Defaults::HasKey(const QString& key) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    EnsureOpen();
    return g_values.count(key) > 0;
}

int Defaults::IntegerForKey(const QString& key) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    bool ok = false;
    int value = ObjectForKey(key).toInt(&ok);
    return ok ? value : 0;
}

void Defaults::SetInteger(const QString& key, int value) { SetObject(key, value); }

QVariant Defaults::ObjectForKey(const QString& key) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    EnsureOpen();
    const auto it = g_values.find(key);
    return it == g_values.end() ? QVariant() : it->second;
}

// A change is written at once: the program stores a few numbers, rarely.
void Defaults::SetObject(const QString& key, const QVariant& value) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    EnsureOpen();
    const auto it = g_values.find(key);
    if (it != g_values.end() && SameValue(it->second, value)) return;
    g_values[key] = value;
    g_unwritten[key] = value;
    Write();
}

void Defaults::Remove(const QString& key) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    EnsureOpen();
    if (g_values.erase(key) == 0) return;
    g_unwritten[key] = std::nullopt;
    Write();
}

void Defaults::Synchronize() {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    EnsureOpen();
    Write();
}

void Defaults::UseFile(const QString& iniPath) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    Open(iniPath);
}

}  // namespace platform
