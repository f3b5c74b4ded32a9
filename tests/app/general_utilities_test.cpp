// The general utilities: the invocation's argument table and its calls, emptying a folder of
// the documents folder (and refusing any other) and the local clock time.
#include "app/general_utilities.h"
#include "platform/dispatch/dispatch.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

class Receiver : public QObject {
    Q_OBJECT
public:
    double d = 0;
    int i = 0;
    QString s;
    bool b = false;
    QThread* ranOn = nullptr;
    Q_INVOKABLE void take(double dv, int iv, QString sv) {
        d = dv;
        i = iv;
        s = sv;
        ranOn = QThread::currentThread();
        emit ran();
    }
    Q_INVOKABLE void flag(bool bv) { b = bv; }
signals:
    void ran();
};

class GeneralUtilitiesTest : public QObject {
    Q_OBJECT
    QTemporaryDir home;

private slots:
    void initTestCase() {
        // The documents folder inside a folder of our own.
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
        QVERIFY(QDir(home.path()).mkpath("Documents"));
    }

    void argumentTable() {
        Receiver receiver;
        struct Case {
            QVariant param;
            std::optional<QVariant> written;  // nothing: left unset
        } cases[] = {
            {QVariant(2.5), QVariant(2.5)},
            {QVariant(qint32(7)), QVariant(qint32(7))},
            {QVariant(1.5f), QVariant(1.5f)},
            {QVariant(qint64(1) << 40), QVariant(qint64(1) << 40)},
            {QVariant(true), QVariant(true)},
            {QVariant(QString("text")), QVariant(QString("text"))},
            {QVariant::fromValue<QObject*>(&receiver), QVariant::fromValue<QObject*>(&receiver)},
            {QVariant(QPointF(1, 2)), std::nullopt},
        };
        for (const Case& c : cases) {
            auto invocation = BrastowUtilities::createMultiParamInvocationWithTarget(&receiver, "take", {c.param});
            QVERIFY(invocation);
            QCOMPARE(invocation->argument(2).has_value(), c.written.has_value());
            if (c.written) {
                QCOMPARE(invocation->argument(2)->metaType(), c.written->metaType());
                QCOMPARE(*invocation->argument(2), *c.written);
            }
        }
        // Numbers outside the table: a character, a 16-bit integer, an unsigned one.
        for (const QVariant& odd : {QVariant::fromValue<char>('c'), QVariant::fromValue<short>(3), QVariant(3u)})
            QVERIFY_THROWS_EXCEPTION(MissingConversion,
                                     BrastowUtilities::createMultiParamInvocationWithTarget(&receiver, "take", {odd}));
        auto empty = BrastowUtilities::createMultiParamInvocationWithTarget(&receiver, "take", {});
        QCOMPARE(empty->target(), &receiver);
        QCOMPARE(empty->selector(), QByteArray("take"));
        QVERIFY(!empty->argument(2));
        QVERIFY(!BrastowUtilities::createMultiParamInvocationWithTarget(&receiver, "missing", {}));
    }

    void invocationsRunHereOnTheMainThreadOrInTheBackground() {
        Receiver receiver;
        auto invocation = BrastowUtilities::createMultiParamInvocationWithTarget(
            &receiver, "take", {2.5, qint32(7), QString("seven")});
        QVERIFY(invocation->invoke());
        QCOMPARE(receiver.d, 2.5);
        QCOMPARE(receiver.i, 7);
        QCOMPARE(receiver.s, QString("seven"));
        // A point is left unset: the parameter's default is passed.
        receiver.i = 1;
        QVERIFY(BrastowUtilities::createMultiParamInvocationWithTarget(&receiver, "take", {1.0, QPointF(1, 1)})->invoke());
        QCOMPARE(receiver.i, 0);
        QVERIFY(BrastowUtilities::createMultiParamInvocationWithTarget(&receiver, "flag", {true})->invoke());
        QVERIFY(receiver.b);

        receiver.ranOn = nullptr;
        invocation->invokeOnMainThread();
        QVERIFY(!receiver.ranOn);  // not waited for
        QTRY_COMPARE(receiver.ranOn, QThread::currentThread());
        // The signal comes from the background thread: it is counted here, queued to this
        // thread, which also orders the receiver's writes before the reads below.
        int ran = 0;
        QObject::connect(&receiver, &Receiver::ran, this, [&ran] { ++ran; }, Qt::QueuedConnection);
        invocation->invokeInBackground();
        QTRY_COMPARE(ran, 1);
        QVERIFY(receiver.ranOn != QThread::currentThread());
    }

    void emptyingAFolderOfTheDocumentsFolder() {
        const QString documents = BrastowUtilities::pathToDocumentsFolder();
        QCOMPARE(QFileInfo(documents).canonicalFilePath(), QFileInfo(home.path() + "/Documents").canonicalFilePath());
        QDir docs(documents);
        QVERIFY(docs.mkpath("cache/deep/er"));
        for (const char* file : {"cache/a.jpg", "cache/b.png", "cache/deep/er/c.txt", "keep.txt"}) {
            QFile f(docs.filePath(file));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // A link inside that points at a file outside: the link goes, the file stays.
        QVERIFY(QFile::link(docs.filePath("keep.txt"), docs.filePath("cache/link")));
        BrastowUtilities::deleteContentsOfDirectory(docs.filePath("cache"));
        QVERIFY(docs.exists("cache"));
        QVERIFY(QDir(docs.filePath("cache")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
        QVERIFY(docs.exists("keep.txt"));

        // The documents folder itself, the home folder and folders elsewhere are refused.
        QTemporaryDir elsewhere;
        QFile outside(elsewhere.filePath("x"));
        QVERIFY(outside.open(QIODevice::WriteOnly));
        outside.close();
        for (const QString& refused : {documents, home.path(), elsewhere.path(), docs.filePath("cache/../..")})
            BrastowUtilities::deleteContentsOfDirectory(refused);
        QVERIFY(docs.exists("keep.txt"));
        QVERIFY(QFile::exists(elsewhere.filePath("x")));
    }

    void localTimeShowsTheLocalClock() {
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const QDateTime shifted = BrastowUtilities::localTime(QTimeZone(7200));  // two hours east
        const qint64 shift = before.secsTo(shifted);
        QVERIFY(shift >= 7200 && shift <= 7201);
        const qint64 west = QDateTime::currentDateTimeUtc().secsTo(BrastowUtilities::localTime(QTimeZone(-3600)));
        QVERIFY(west >= -3600 && west <= -3599);
    }
};

QTEST_MAIN(GeneralUtilitiesTest)
#include "general_utilities_test.moc"
