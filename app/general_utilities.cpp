/*
 * Invocation holds a target through QPointer, so the target reads null once its object is
 * destroyed. It also holds a meta-method and arguments keyed from index 2.
 * createMultiParamInvocationWithTarget finds the method by name and turns a variant list into
 * those arguments. invoke matches each argument to its parameter's meta type before a direct call.
 * The two asynchronous runners capture a shared pointer, so the invocation stays alive until its
 * task runs. The folder helpers resolve the documents folder and empty one folder inside it.
 */
#include "app/general_utilities.h"

#include "platform/foundation/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <thread>

std::optional<QVariant> Invocation::argument(int index) const {
    auto it = arguments_.find(index);
    if (it == arguments_.end()) return std::nullopt;
    return it->second;
}

bool Invocation::invoke() {
    if (!target_ || !method_.isValid()) return false;
    const int count = method_.parameterCount();
    // QMetaMethod::invoke takes at most ten generic arguments, so a method with more parameters is
    // refused.
    if (count > 10) return false;
    std::vector<QVariant> values(static_cast<size_t>(count));
    QGenericArgument args[10];
    for (int i = 0; i < count; ++i) {
        const QMetaType type = method_.parameterMetaType(i);
        // Parameter i reads argument index i+2; a missing argument becomes a default-constructed
        // value of the parameter's type.
        QVariant value = argument(i + 2).value_or(QVariant(type));
        // A value that cannot be converted falls back to the type's default; for example, the
        // string "abc" for an int parameter gives 0.
        if (value.metaType() != type && !value.convert(type)) value = QVariant(type);
        values[size_t(i)] = value;
        // values is sized once before the loop, so the data pointers stored here stay valid
        // through the call below.
        args[i] = QGenericArgument(type.name(), values[size_t(i)].constData());
    }
    // Unused slots keep a default QGenericArgument, which invoke treats as no argument.
    return method_.invoke(target_, Qt::DirectConnection, args[0], args[1], args[2], args[3], args[4], args[5], args[6],
                          args[7], args[8], args[9]);
}

void Invocation::invokeOnMainThread() {
    // shared_from_this needs the invocation to be owned by a shared_ptr, as
    // createMultiParamInvocationWithTarget returns it.
    auto self = shared_from_this();
    // The call is queued on the application object, so it runs later in that object's event loop.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [self] { self->invoke(); }, Qt::QueuedConnection);
}

void Invocation::invokeInBackground() {
    auto self = shared_from_this();
    // The thread is detached: nothing waits for it, its result is dropped, and the target is
    // called directly from this new thread.
    std::thread([self] { self->invoke(); }).detach();
}

QString BrastowUtilities::pathToDocumentsFolder() {
    platform::Log("pathToDocumentsFolder");
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

void BrastowUtilities::deleteContentsOfDirectory(const QString& path) {
    // Only a folder inside the documents folder is emptied: a wrong path must never wipe the
    // user's home or the documents folder itself.
    const QString documents = QFileInfo(pathToDocumentsFolder()).canonicalFilePath();
    const QString folder = QFileInfo(path).canonicalFilePath();
    // Canonical paths resolve links and "..", and a missing folder gives an empty path, so only a
    // real folder strictly inside the documents folder passes. The trailing "/" stops a sibling
    // such as "Documents2" from matching.
    if (documents.isEmpty() || folder.isEmpty() || !folder.startsWith(documents + "/")) {
        platform::Log("deleteContentsOfDirectory: not a folder inside the documents folder, nothing removed: " +
                      path.toStdString());
        return;
    }
    // Hidden and system entries are included so the folder is really emptied; "." and ".." are
    // left out.
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        // A link is removed itself; what it points to stays.
        const bool removed = entry.isDir() && !entry.isSymLink() ? QDir(entry.filePath()).removeRecursively()
                                                                 : QFile::remove(entry.filePath());
        if (!removed) platform::Log("error deleting file: " + entry.filePath().toStdString());
    }
}

std::shared_ptr<Invocation> BrastowUtilities::createMultiParamInvocationWithTarget(QObject* target, const char* atSelector,
                                                                                  const QVariantList& withParams) {
    // A null target or name gives null.
    if (!target || !atSelector) return nullptr;
    const QMetaObject* meta = target->metaObject();
    QMetaMethod method;
    // The first method with a matching name is taken, whatever its parameters, so a later overload
    // is never chosen.
    for (int i = 0; i < meta->methodCount(); ++i)
        if (meta->method(i).name() == atSelector) {
            method = meta->method(i);
            break;
        }
    if (!method.isValid()) return nullptr;
    auto invocation = std::make_shared<Invocation>(target, method);
    // Arguments start at index 2 to match Invocation's numbering.
    int index = 2;
    for (const QVariant& param : withParams) {
        platform::Log("createMultiParamInvocationWithTarget");
        switch (param.metaType().id()) {
        case QMetaType::Bool:
            invocation->setArgument(index, param.toBool());
            break;
        case QMetaType::Double:
            invocation->setArgument(index, param.toDouble());
            break;
        case QMetaType::Float:
            invocation->setArgument(index, param.toFloat());
            break;
        case QMetaType::Int:
            invocation->setArgument(index, qint32(param.toInt()));
            break;
        case QMetaType::LongLong:
            invocation->setArgument(index, qint64(param.toLongLong()));
            break;
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::UChar:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
        case QMetaType::Char16:
        case QMetaType::Char32:
            // The exception leaves this function, and the invocation built so far is dropped.
            throw MissingConversion();
        case QMetaType::QPoint:
        case QMetaType::QPointF:
        case QMetaType::QSize:
        case QMetaType::QSizeF:
        case QMetaType::QRect:
        case QMetaType::QRectF:
        case QMetaType::QLine:
        case QMetaType::QLineF:
            break;  // a value that is not a number: left unset
        default:
            // Any other type, strings included, is stored unchanged and converted only in invoke.
            invocation->setArgument(index, param);
            break;
        }
        // An argument left unset still uses up its index, so the parameters after it keep their
        // positions.
        ++index;
    }
    return invocation;
}

QDateTime BrastowUtilities::localTime(const QTimeZone& zone) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Example: at 12:00 UTC with a zone two hours ahead, the result reads 14:00 but still carries
    // UTC as its zone.
    return now.addSecs(zone.offsetFromUtc(now));
}
