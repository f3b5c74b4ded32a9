#include "platform/foundation/defaults.h"

#include "platform/foundation/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

namespace {

// A settings file larger than this is not read: parsing it would hold up the start for long,
// and this program stores a handful of numbers.
constexpr qint64 kMaxSettingsFileBytes = 1 << 20;

std::recursive_mutex g_defaultsMutex;
bool g_open = false;
// The values in use. They come from the settings file and are written back to it whole; when the
// file cannot be used (too large, not a regular file) they live in memory only and the file stays
// as it is.
std::map<QString, QVariant> g_values;
QString g_file;         // empty: memory only
bool g_unsaved = false;  // the last write failed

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

// Reads the values; false when the file is not one of settings.
bool ReadValues(const QString& path) {
    const QSettings in(path, QSettings::IniFormat);
    const QStringList keys = in.allKeys();  // the file is read at the first look
    if (in.status() == QSettings::FormatError) return false;
    for (const QString& key : keys) g_values[key] = in.value(key);
    return true;
}

// Writes the values as a settings file to the path.
bool WriteValuesTo(const QString& path) {
    QSettings out(path, QSettings::IniFormat);
    out.clear();
    for (const auto& [key, value] : g_values) out.setValue(key, value);
    out.sync();
    return out.status() == QSettings::NoError;
}

// Whether the settings file at the path holds every value: a write the disk cut short is not
// taken for a complete one. The path must be new to this process, as the settings of a path
// once opened are kept in memory and not read again.
bool HoldsTheValues(const QString& path) {
    const QSettings back(path, QSettings::IniFormat);
    const QStringList keys = back.allKeys();
    if (back.status() != QSettings::NoError || size_t(keys.size()) != g_values.size()) return false;
    for (const auto& [key, value] : g_values) {
        QVariant read = back.value(key);
        if (read.metaType() != value.metaType() && !read.convert(value.metaType())) return false;
        if (read != value) return false;
    }
    return true;
}

// The text of the settings file, made and checked in a scratch file beside it.
bool MakeSettingsText(const QString& folder, const QString& name, QByteArray* text, std::string* why) {
    QTemporaryFile scratch(folder + "/." + name + ".XXXXXX");
    if (!scratch.open()) {
        *why = scratch.errorString().toStdString();
        return false;
    }
    scratch.close();
    if (!WriteValuesTo(scratch.fileName())) {
        *why = "the scratch file cannot be written";
        return false;
    }
    const QString check = scratch.fileName() + "-check";
    if (!QFile::rename(scratch.fileName(), check)) {
        *why = "the scratch file cannot be renamed";
        return false;
    }
    const bool whole = HoldsTheValues(check);
    QFile made(check);
    const bool read = whole && made.open(QIODevice::ReadOnly);
    if (read) *text = made.readAll();
    made.close();
    made.remove();
    if (!whole) *why = "the text could not be written whole";
    else if (!read) *why = made.errorString().toStdString();
    return whole && read;
}

// Replaces the settings file all or nothing: a temporary file beside it, renamed over it once
// the complete text is in it; a failure leaves the old file as it was.
bool WriteSettingsFile(std::string* why) {
    const QFileInfo target(g_file);
    if (!QDir().mkpath(target.absolutePath())) {
        *why = "cannot make its folder";
        return false;
    }
    QByteArray text;
    if (!MakeSettingsText(target.absolutePath(), target.fileName(), &text, why)) return false;
    QSaveFile file(g_file);
    if (!file.open(QIODevice::WriteOnly)) {
        *why = file.errorString().toStdString();
        return false;
    }
    if (file.write(text) != text.size() || !file.flush()) {
        *why = file.errorString().toStdString();
        file.cancelWriting();
        file.commit();
        return false;
    }
    if (!file.commit()) {
        *why = file.errorString().toStdString();
        return false;
    }
    return true;
}

void Write() {
    if (g_file.isEmpty()) return;
    std::string why;
    g_unsaved = !WriteSettingsFile(&why);
    if (g_unsaved)
        Warn("the settings cannot be written to " + g_file.toStdString() + " (" + why +
             "): the file is left as it was");
}

void Open(const QString& iniPath) {
    const QString path = iniPath.isEmpty() ? UserSettingsPath() : iniPath;
    const std::string shown = path.toStdString();
    g_open = true;
    g_values.clear();
    g_file.clear();
    g_unsaved = false;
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
    if (it != g_values.end() && it->second == value && it->second.metaType() == value.metaType()) return;
    g_values[key] = value;
    Write();
}

void Defaults::Remove(const QString& key) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    EnsureOpen();
    if (g_values.erase(key) > 0) Write();
}

void Defaults::Synchronize() {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    EnsureOpen();
    if (g_unsaved) Write();
}

void Defaults::UseFile(const QString& iniPath) {
    std::lock_guard<std::recursive_mutex> lock(g_defaultsMutex);
    Open(iniPath);
}

}  // namespace platform
