#pragma once
// General helpers of the application layer: the documents folder, emptying one of its folders,
// a call of an object's method built from a list of parameters (run at once, on the main thread
// or on a thread of its own) and the local clock time.
#include <QByteArray>
#include <QDateTime>
#include <QMetaMethod>
#include <QPointer>
#include <QString>
#include <QTimeZone>
#include <QVariant>
#include <QVariantList>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

// Raised for a number parameter of a type the conversion table does not know.
class MissingConversion : public std::runtime_error {
public:
    MissingConversion() : std::runtime_error("Missing conversion for native NSNumber type") {}
    static constexpr const char* name = "Missing conversion";
};

// A method call of a target object: the method, its arguments from index 2 on (0 and 1 are the
// receiver and the method), not yet run.
class Invocation : public std::enable_shared_from_this<Invocation> {
public:
    Invocation(QObject* target, QMetaMethod method) : target_(target), method_(method) {}

    QObject* target() const { return target_; }
    QByteArray selector() const { return method_.name(); }
    const QMetaMethod& methodSignature() const { return method_; }
    void setArgument(int index, const QVariant& value) { arguments_[index] = value; }
    // The argument written at the index, or nothing when it was left unset.
    std::optional<QVariant> argument(int index) const;
    bool argumentsRetained() const { return true; }

    // Calls the method; unset arguments take the parameter type's default value. False when the
    // target is gone or the call fails.
    bool invoke();
    // Calls it on the main thread later, without waiting.
    void invokeOnMainThread();
    // Calls it on a new thread of its own, without waiting.
    void invokeInBackground();

private:
    QPointer<QObject> target_;
    QMetaMethod method_;
    std::map<int, QVariant> arguments_;
};

class BrastowUtilities {
public:
    static QString pathToDocumentsFolder();
    // Removes every entry of the folder, which must lie inside the documents folder; the folder
    // itself stays. Failures are logged and the next entry is tried.
    static void deleteContentsOfDirectory(const QString& path);
    // Booleans, doubles, floats, 32-bit and 64-bit integers become arguments of their own type,
    // other numbers raise MissingConversion, geometric values are left unset and everything else
    // is passed as it is. Null when the target has no method of that name.
    static std::shared_ptr<Invocation> createMultiParamInvocationWithTarget(QObject* target, const char* atSelector,
                                                                           const QVariantList& withParams);
    // The present moment shifted by the time zone's offset from GMT: read as GMT, it shows the
    // local clock.
    static QDateTime localTime(const QTimeZone& zone = QTimeZone::systemTimeZone());
};
